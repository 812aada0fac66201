#!/usr/bin/env bash
# What the status window costs while nobody touches it, run by hand (not part of
# the test run):
#
#   bench/window_idle.sh [--build DIR] [--anchor PROGRAM] [--seconds S] [--repeat R]
#
# Starts the program (one virtual mic fed in real time, the test environment's
# Xvfb with software GL, a private session bus with a stand-in StatusNotifier
# watcher so the tray's "Hide Window" can be clicked) and samples, R times over S
# seconds each, the main thread's CPU time and its context switches (its
# wake-ups) and the whole process's CPU time: first with the window shown and
# idle, then hidden through the tray. Prints the median window of each, in % of
# one core and per second. --anchor runs another build of the program the same
# way in the same run (the one before a change), so the two compare on the
# machine's load of the moment.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
anchor=""
seconds=20
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --anchor) anchor=$(realpath "$2"); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--anchor PROGRAM] [--seconds S] [--repeat R]" >&2; exit 2 ;;
  esac
done
bin="$build/corvella-sonobridge"
for f in "$bin" "$build/fifo_feeder" ${anchor:+"$anchor"}; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done

# A private network namespace keeps the portal ports apart from any running
# instance, and a private session bus holds the stand-in tray watcher.
# shellcheck disable=SC1091
source "$root/scripts/test-env"
test_env_private_net --build "$build" ${anchor:+--anchor "$anchor"} --seconds "$seconds" --repeat "$repeat"
export CVSB_FEEDER="$build/fifo_feeder"
export NO_COLOR=1
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-window-bench.XXXXXX")
prog_pid=""
helpers=()
cleanup() {
  [ -n "$prog_pid" ] && kill -KILL "$prog_pid" 2>/dev/null
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null; done
  test_env_stop
  rm -rf "$work"
}
trap cleanup EXIT
test_env_start
test_env_pulse_ok || { echo "no PulseAudio test daemon" >&2; exit 1; }
test_env_display_ok || { echo "no test display" >&2; exit 1; }
fifo=$(test_env_add_mic bench_window "Bench Window Mic" 1) || { echo "cannot add a mic" >&2; exit 1; }
helpers+=("$(test_env_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -20)")
sni() { /usr/bin/python3 "$root/tests/e2e/lib/sni.py" "$@"; }
sni watcher "$work/watcher.ready" "$work/items" >"$work/watcher.log" 2>&1 &
helpers+=("$!")
for _ in $(seq 1 100); do [ -s "$work/watcher.ready" ] && break; sleep 0.05; done

# "main_ns main_switches process_ns" of $1 (time on a CPU, context switches).
sample() {
  local pid=$1
  printf '%s ' "$(cut -d' ' -f1 "/proc/$pid/task/$pid/schedstat")"
  awk '/ctxt_switches/ { s += $2 } END { printf "%d ", s }' "/proc/$pid/task/$pid/status"
  cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'
}

# window STATE: the median of R samples as "main% wakeups/s process%".
window() {
  local -a rows=()
  local a b t0 t1
  for ((w = 0; w < repeat; w++)); do
    t0=$(date +%s%3N)
    a=$(sample "$prog_pid")
    sleep "$seconds"
    b=$(sample "$prog_pid")
    t1=$(date +%s%3N)
    rows+=("$(awk -v a="$a" -v b="$b" -v t0="$t0" -v t1="$t1" 'BEGIN {
      split(a, x, " "); split(b, y, " "); s = (t1 - t0) / 1000.0
      printf "%.3f %.2f %.3f\n", (y[1] - x[1]) / 1e7 / s, (y[2] - x[2]) / s, (y[3] - x[3]) / 1e7 / s }')")
  done
  printf '%s\n' "${rows[@]}" | sort -g -k2,2 | awk -v r="${#rows[@]}" 'NR == int((r + 1) / 2)'
}

run() {
  local name=$1 program=$2
  export XDG_CONFIG_HOME="$work/config-$name"
  mkdir -p "$XDG_CONFIG_HOME"
  : >"$work/items"
  "$program" >"$work/$name.log" 2>&1 &
  prog_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$work/items" ] && grep -aq "ws server listening" "$work/$name.log" && break
    sleep 0.1
  done
  [ -s "$work/items" ] || { echo "$name: the tray did not register" >&2; cat "$work/$name.log" >&2; exit 1; }
  read -r item_name item_path <"$work/items"
  sleep 3
  local shown hidden
  shown=$(window)
  sni click "$item_name" "$item_path" "Hide Window" || { echo "cannot hide the window" >&2; exit 1; }
  sleep 2
  hidden=$(window)
  kill -TERM "$prog_pid" 2>/dev/null
  wait "$prog_pid" 2>/dev/null
  prog_pid=""
  printf '%-8s %-12s %8s %10s %10s\n' "$name" shown $shown
  printf '%-8s %-12s %8s %10s %10s\n' "$name" hidden $hidden
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-12s %8s %10s %10s\n' program window "main %" "wakeups/s" "process %"
[ -n "$anchor" ] && run anchor "$anchor"
run build "$bin"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
