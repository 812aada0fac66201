# shellcheck shell=bash
# The sampling both whole-program benches share (bench/whole_program.sh,
# bench/windows_whole_program.sh): each thread's CPU time and context switches
# from /proc, their difference over a window, and the audio server's processes.
# Sourced after scripts/test-env; the thread groups name the threads of
# $prog_pid by their role.

now_ms() { date +%s%3N; }

# One line per thread of the given processes: "tid group cpu_ns switches"
# (voluntary and involuntary context switches). The group is the program's
# thread role (capture, pipeline, runtime, main, other); every thread of
# another process is "all". Empty pids are skipped.
thread_stats() {
  local pid t comm ns rest k v sw group
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    for t in /proc/"$pid"/task/*; do
      comm=$(<"$t/comm") 2>/dev/null || continue
      read -r ns rest <"$t/schedstat" 2>/dev/null || continue
      sw=0
      while read -r k v rest; do
        case "$k" in voluntary_ctxt_switches:|nonvoluntary_ctxt_switches:) sw=$((sw + v)) ;; esac
      done <"$t/status" 2>/dev/null
      case "$comm" in
        cvsb-capture*) group=capture ;;
        cvsb-pipeline*) group=pipeline ;;
        cvsb-runtime* | cvsb-rt*) group=runtime ;;
        *) group=other ;;
      esac
      [ "${t##*/}" = "$pid" ] && group=main
      [ "$pid" = "${prog_pid:-}" ] || group=all
      echo "${t##*/} $group $ns $sw"
    done
  done
}

# delta A_FILE B_FILE SECONDS, over the threads in both samples: per group
# "group cpu% wakeups/s", then "total cpu% wakeups/s busiest-thread-wakeups/s".
delta() {
  awk -v secs="$3" 'FNR == NR { cpu[$1] = $3; sw[$1] = $4; next }
    ($1 in cpu) { d = $4 - sw[$1]; c[$2] += $3 - cpu[$1]; w[$2] += d; tc += $3 - cpu[$1]; tw += d
                  if (d > top) top = d }
    END { for (g in c) printf "%s %.3f %.1f\n", g, c[g] / 1e7 / secs, w[g] / secs
          printf "total %.3f %.1f %.1f\n", tc / 1e7 / secs, tw / secs, top / secs }' "$1" "$2"
}

# The test environment's audio server processes, one pid a line.
audio_server_pids() {
  local f
  for f in "$CVSB_TEST_ENV_DIR"/*.pid; do [ -s "$f" ] && tr -d '[:space:]' <"$f" && echo; done
}
