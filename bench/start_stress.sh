#!/usr/bin/env bash
# Many starts of the program on a busy core with a cold audio stack, run by hand
# (not part of the test run):
#
#   bench/start_stress.sh [--starts N] [--rows "linux windows-7 windows-none"]
#                         [--core C] [--limit S] [--pin-wine] [--build DIR]
#                         [--windows-build DIR] [--json FILE]
#
# Rows (each N starts, 100 unless --starts):
#   linux         the Linux program (build/) with 18 virtual mics on a private
#                 PulseAudio (scripts/test-env) saved as its array; the audio
#                 server is stopped and started again, with its mics and their
#                 feeders, before every start
#   windows-7     the Windows program (build-windows/) under Wine with 7 virtual
#                 mics saved as its array; Wine's server is ended (wineserver -k)
#                 before every start, so Wine's audio stack starts cold; Wine's
#                 own server and services come up again off the busy core (a
#                 "cmd /c exit" before the start) unless --pin-wine, where the
#                 program's start brings them up on its core (on this machine's
#                 kernel a server that shares the core with the hogs goes
#                 without CPU for seconds at a time, runnable: starts then take
#                 minutes whatever the program does)
#   windows-none  the same with no audio endpoints at all (Wine's audio driver
#                 reaches no server)
# The program and two CPU hogs (sh -c 'while :; do :; done') share one core (C,
# the last one unless --core). Each start is watched for --limit seconds (120)
# until its status window shows, then the program is left 2 s and closed as a
# user would (the window's close; SIGTERM on Linux). For each start it records
# whether the program crashed (an exit status other than 0, a signal, Wine's
# "Unhandled page fault" or "Unhandled exception" in its output, or Wine's crash
# dialog), the time from the start to the window shown, and the mics open
# against the mics saved and listed (the log's "input-device inventory" and the
# capture's records). It prints a table per row and, last, the whole as JSON
# (also to --json FILE). START_STRESS_KEEP=1 keeps the work folder with every
# start's output.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
starts=100
rows="linux windows-7 windows-none"
core=$(($(nproc) - 1))
limit=120
pin_wine=""
build="$root/build"
wbuild="$root/build-windows"
json_out=""
usage() {
  echo "usage: $0 [--starts N] [--rows LIST] [--core C] [--limit S] [--pin-wine] [--build DIR]" \
    "[--windows-build DIR] [--json FILE]" >&2
  exit 2
}
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --starts) starts=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --pin-wine) pin_wine=1; shift ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --windows-build) wbuild=$(cd "$2" && pwd); shift 2 ;;
    --json) json_out=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ "$starts" -ge 1 ] 2>/dev/null || usage
for r in $rows; do case "$r" in linux | windows-7 | windows-none) ;; *) usage ;; esac; done
linux_bin="$build/corvella-sonobridge"
exe="$wbuild/corvella-sonobridge.exe"
[[ " $rows " == *" linux "* ]] && { [ -x "$linux_bin" ] || { echo "missing $linux_bin (build first)" >&2; exit 1; }; }
[ -x "$build/fifo_feeder" ] || { echo "missing $build/fifo_feeder (build first)" >&2; exit 1; }
[[ " $rows " == *" windows"* ]] && { [ -f "$exe" ] || { echo "missing $exe (./scripts/build-windows)" >&2; exit 1; }; }

# shellcheck disable=SC1091
source "$root/scripts/test-env"
# Ports 7866-7876 of its own: the program's portal meets no running copy.
test_env_private_net "${args[@]}"
export CVSB_FEEDER="$build/fifo_feeder" CVSB_AUDIO_SERVER=pulse NO_COLOR=1
unset CVSB_LOG
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-start-stress.XXXXXX")
hogs=()
prog_pid=""
feeders=()
cleanup() {
  [ -n "$prog_pid" ] && kill -KILL "$prog_pid" 2>/dev/null
  [ "${#hogs[@]}" -gt 0 ] && kill "${hogs[@]}" 2>/dev/null
  [ -n "${WINEPREFIX:-}" ] && "${TEST_ENV_WINESERVER:-true}" -k 2>/dev/null
  test_env_stop
  if [ -n "${START_STRESS_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
test_env_start_display
test_env_display_ok || { echo "no X display (Xvfb)" >&2; exit 1; }

now_ms() { date +%s%3N; }

# The status window's X id once it is shown, else nothing.
shown_window() {
  local w
  if [ "$1" = linux ]; then
    xdotool search --onlyvisible --class '^Corvella Sonobridge$' 2>/dev/null | head -n 1
    return
  fi
  for w in $(xdotool search --onlyvisible --class '^corvella-sonobridge\.exe$' 2>/dev/null); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "Corvella Sonobridge" ] && { echo "$w"; return; }
  done
}

# Wine's crash dialog (winedbg's "Program Error") on the display.
crash_dialog() { xdotool search --onlyvisible --name 'Program Error' 2>/dev/null | head -n 1; }

# A fresh private PulseAudio with N mics, each fed a tone: its mic names in NAMES.
audio_with_mics() {
  local n=$1 i fifo
  test_env_stop_audio
  feeders=()
  NAMES=()
  test_env_start_audio pulse
  test_env_pulse_ok || { echo "the private PulseAudio did not start" >&2; exit 1; }
  for ((i = 0; i < n; i++)); do
    fifo=$(test_env_add_mic "stress_$i" "Stress Mic $i" 1) || { echo "cannot add mic $i" >&2; exit 1; }
    feeders+=("$(test_env_feed "$fifo" 1 --signal sine --freq $((300 + 40 * i)) --dbfs -20)")
    NAMES+=("Stress Mic $i")
  done
}

# The two CPU hogs on the program's core.
start_hogs() {
  local k
  for k in 1 2; do
    taskset -c "$core" sh -c 'while :; do :; done' &
    hogs+=("$!")
  done
}

# close_program KIND WID: the window's close (SIGTERM on Linux), KILL after 30 s.
# Sets STATUS: the exit status, or "killed" when it took the KILL.
close_program() {
  local kind=$1 wid=$2 i
  if [ "$kind" = linux ]; then
    kill -TERM "$prog_pid" 2>/dev/null
  elif [ -n "$wid" ]; then
    /usr/bin/python3 "$root/tests/e2e/lib/x11_close.py" "$wid" 2>/dev/null || kill -TERM "$prog_pid" 2>/dev/null
  else
    kill -TERM "$prog_pid" 2>/dev/null
  fi
  for ((i = 0; i < 300; i++)); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$prog_pid" 2>/dev/null; then
    kill -KILL "$prog_pid" 2>/dev/null
    wait "$prog_pid" 2>/dev/null
    STATUS=killed
  else
    wait "$prog_pid" 2>/dev/null
    STATUS=$?
  fi
  prog_pid=""
}

# one_start ROW K LOG: starts the program once and watches it; sets REC, its
# record: "k crashed window_ms saved listed open exit".
one_start() {
  local row=$1 k=$2 log=$3 kind=linux saved=0 t0 wid="" ms="" i crashed=0
  [ "$row" = linux ] || kind=windows
  : >"$log"
  case "$row" in
    linux)
      saved=18
      audio_with_mics 18
      test_env_save_array "$XDG_CONFIG_HOME/Corvella/Sonobridge/device_selection.json" Stress "${NAMES[@]}"
      ;;
    windows-7) saved=7 ;;
    windows-none) saved=0 ;;
  esac
  if [ "$kind" = windows ]; then
    # A cold audio stack: Wine's server and every Wine process of the prefix end.
    "$TEST_ENV_WINESERVER" -k 2>/dev/null
    timeout 30 "$TEST_ENV_WINESERVER" -w 2>/dev/null
    if [ -z "$pin_wine" ]; then
      "$TEST_ENV_WINESERVER" -p30 2>/dev/null
      timeout 60 "$root/scripts/wine-run" cmd /c exit >/dev/null 2>&1
    fi
  fi
  t0=$(now_ms)
  if [ "$kind" = linux ]; then
    taskset -c "$core" "$linux_bin" >"$log" 2>&1 &
  else
    taskset -c "$core" "$root/scripts/wine-run" "$exe" >"$log" 2>&1 &
  fi
  prog_pid=$!
  for ((i = 0; i < limit * 10; i++)); do
    wid=$(shown_window "$kind")
    if [ -n "$wid" ]; then ms=$(($(now_ms) - t0)); break; fi
    kill -0 "$prog_pid" 2>/dev/null || break
    [ "$kind" = windows ] && [ -n "$(crash_dialog)" ] && break
    sleep 0.1
  done
  # What comes right after the window (the watcher, the capture's first
  # seconds) may crash too.
  [ -n "$wid" ] && sleep 2
  [ "$kind" = windows ] && [ -n "$(crash_dialog)" ] && crashed=1
  if kill -0 "$prog_pid" 2>/dev/null; then
    close_program "$kind" "$wid"
    # One that never showed its window was stopped here: a hang, not a crash.
    if [ -z "$wid" ]; then
      STATUS=stopped
    elif [ "$STATUS" != killed ] && [ "$STATUS" != 0 ]; then
      crashed=1
    fi
  else
    wait "$prog_pid" 2>/dev/null
    STATUS=$?
    prog_pid=""
    [ "$STATUS" = 0 ] || crashed=1
  fi
  grep -aqE 'Unhandled (page fault|exception)|wine: Unhandled|has encountered a serious problem' "$log" && crashed=1
  if [ "$kind" = windows ]; then
    # A crash dialog or a hung program goes with the prefix's server.
    "$TEST_ENV_WINESERVER" -k 2>/dev/null
  fi
  local listed open
  listed=$(sed -n 's/.*input-device inventory n_detected=\([0-9]*\).*/\1/p' "$log" | head -n 1)
  open=$(sed -n 's/.*slotted capture started — indices are preset-stable n_slots=[0-9]* n_live=\([0-9]*\).*/\1/p;
                s/.*multi-device capture started n_devices=\([0-9]*\).*/\1/p;
                s/.*single multi-channel capture started n_channels=\([0-9]*\).*/\1/p' "$log" | head -n 1)
  [ -z "$open" ] && grep -aq "launching GUI in 'no audio source' mode" "$log" && open=0
  REC="$k $crashed ${ms:--} $saved ${listed:--} ${open:--} $STATUS"
}

# run_row ROW: the row's starts; their records in $work/ROW.records.
run_row() {
  local row=$1 k
  : >"$work/$row.records"
  case "$row" in
    linux)
      export XDG_CONFIG_HOME="$work/linux-config"
      mkdir -p "$XDG_CONFIG_HOME/Corvella/Sonobridge"
      ;;
    windows-*)
      test_env_wine_found || { echo "wine64 is not installed" >&2; exit 1; }
      test_env_wine "$work/wine-prefix" || { echo "cannot make the Wine prefix" >&2; exit 1; }
      local dir="$TEST_ENV_WINE_USER/AppData/Roaming/Corvella/Sonobridge"
      rm -rf "$dir"
      mkdir -p "$dir"
      if [ "$row" = windows-7 ]; then
        # Wine lists only the endpoints there are when its audio stack starts:
        # the mics are made first, and stay for the row.
        audio_with_mics 7
        test_env_save_array "$dir/device_selection.json" Stress "${NAMES[@]}"
      else
        test_env_stop_audio
        export PULSE_SERVER="unix:$work/no-audio"
      fi
      ;;
  esac
  for ((k = 1; k <= starts; k++)); do
    one_start "$row" "$k" "$work/$row-$k.log"
    echo "$REC" >>"$work/$row.records"
    printf '  %-12s %s\n' "$row" "$REC" >&2
  done
  [ "$row" = windows-none ] && unset PULSE_SERVER
  return 0
}

# The row's summary line, and its JSON in $work/ROW.json.
summarise() {
  local row=$1 times med p95 mx n
  times=$(awk '$3 != "-" { print $3 }' "$work/$row.records" | sort -n)
  n=$(grep -c . <<<"$times")
  med=$(sed -n "$(((n + 1) / 2))p" <<<"$times")
  p95=$(sed -n "$(((n * 95 + 99) / 100))p" <<<"$times")
  mx=$(tail -n 1 <<<"$times")
  awk -v row="$row" -v med="${med:-}" -v p95="${p95:-}" -v mx="${mx:-}" -v json="$work/$row.json" '
    function num(v) { return v == "-" || v == "" ? "null" : v }
    { n++; if ($2 == 1) crashes++
      if ($3 == "-") nowin++
      if ($4 > 0 && $6 != "-" && $6 + 0 >= $4 + 0) full++
      recs = recs (recs == "" ? "" : ",") sprintf("{\"start\":%d,\"crashed\":%s,\"window_ms\":%s,\"saved\":%d,\"listed\":%s,\"open\":%s,\"exit\":\"%s\"}",
        $1, $2 == 1 ? "true" : "false", num($3), $4, num($5), num($6), $7)
      saved = $4 }
    END {
      printf "%-13s %6d %7d %9d %9s %9s %9s %13s\n", row, n, crashes, nowin, (med == "" ? "-" : med),
        (p95 == "" ? "-" : p95), (mx == "" ? "-" : mx), (saved > 0 ? sprintf("%d/%d", full, n) : "-")
      printf("{\"row\":\"%s\",\"starts\":%d,\"crashes\":%d,\"no_window\":%d,\"window_ms_median\":%s,\"window_ms_p95\":%s,\"window_ms_max\":%s,\"every_saved_mic_open\":%s,\"records\":[%s]}\n",
        row, n, crashes, nowin, num(med), num(p95), num(mx), (saved > 0 ? full + 0 : "null"), recs) > json }' \
    "$work/$row.records"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)   cores: $(nproc)   program and two CPU hogs on core $core," \
  "$starts starts a row, window limit ${limit}s, Wine's server and services $([ -n "$pin_wine" ] && echo "on that core" || echo "off it")"
start_hogs
for row in $rows; do run_row "$row"; done
kill "${hogs[@]}" 2>/dev/null
hogs=()
printf '%-13s %6s %7s %9s %9s %9s %9s %13s\n' row starts crashes "no window" "median ms" "p95 ms" "max ms" "all mics open"
for row in $rows; do summarise "$row"; done
echo "(window ms: from the start to the status window shown; all mics open: starts that opened every saved mic)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
json="{\"starts\":$starts,\"core\":$core,\"rows\":[$(for row in $rows; do cat "$work/$row.json"; done | paste -sd,)]}"
echo "$json"
[ -n "$json_out" ] && echo "$json" >"$json_out"
exit 0
