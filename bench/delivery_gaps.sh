#!/usr/bin/env bash
# Whether the program judges mics stalled that deliver all along, run by hand
# (not part of the test run):
#
#   bench/delivery_gaps.sh [--build DIR] [--server pulse|pipewire] [--mics N] [--seconds S]
#
# It starts the test environment (scripts/test-env) with N virtual mics fed sines
# in real time (18 unless --mics), saves an array of all of them and runs the
# program for S seconds (60 unless --seconds), no fault injected. Meanwhile one
# parec per mic, each a client of its own asking for the program's fragment
# (1024 frames of float), records when its samples arrive: the anchor, the server's
# own delivery in the same run. Printed: the program's stall records (those of
# its first pass apart) and per mic the anchor's samples a second, its longest
# wait between two arrivals and how many waits were 250 ms (the longest block a
# usable source may hold) or 500 ms (the stall threshold) and longer. A program
# that logs stalls while the anchor never waited 500 ms misjudges the mics.
# SOAK_KEEP=1 keeps the work folder (the program's log).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
server=pipewire
mics=18
seconds=60
usage() {
  echo "usage: $0 [--build DIR] [--server pulse|pipewire] [--mics N] [--seconds S]" >&2
  exit 2
}
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --server) server=$2; shift 2 ;;
    --mics) mics=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) usage ;;
  esac
done
case "$server" in pulse|pipewire) ;; *) usage ;; esac
bin="$build/corvella-sonobridge"
for f in "$bin" "$build/fifo_feeder"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done
command -v python3 >/dev/null || { echo "python3 is needed for the anchor" >&2; exit 1; }

# shellcheck disable=SC1091
source "$root/scripts/test-env"
# The program's ports apart from a running instance.
test_env_private_net "${args[@]}"
export CVSB_AUDIO_SERVER=$server CVSB_FEEDER="$build/fifo_feeder" NO_COLOR=1
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-gaps.XXXXXX")
export XDG_CONFIG_HOME="$work/config"
dir="$XDG_CONFIG_HOME/Corvella/Sonobridge"
mkdir -p "$dir"
out="$work/program.log"
prog=""
cleanup() {
  [ -n "$prog" ] && kill "$prog" 2>/dev/null && wait "$prog" 2>/dev/null
  test_env_stop
  if [ -n "${SOAK_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

test_env_start
test_env_pulse_ok || { echo "no $server test server" >&2; exit 1; }
sources=()
for ((i = 0; i < mics; i++)); do
  fifo=$(test_env_add_mic "gaps_$i" "Gaps Mic $i" 1) || { echo "cannot add mic $i" >&2; exit 1; }
  test_env_feed "$fifo" 1 --signal sine --freq $((200 + 50 * i)) --dbfs -20 >/dev/null
  sources+=("gaps_$i")
done
names=()
for ((i = 0; i < mics; i++)); do names+=("Gaps Mic $i"); done
test_env_save_array "$dir/device_selection.json" Gaps "${names[@]}"
sleep 1

stall="channel stopped delivering samples — excluded from the array until it returns"
CVSB_LOG=info "$bin" >>"$out" 2>&1 &
prog=$!
for ((i = 0; i < 300; i++)); do grep -aq "pipeline worker starting" "$out" && break; sleep 0.1; done
sleep 2
at_start=$(grep -ac "$stall" "$out")

# The anchor: arrivals per source, over the window, as "source frames/s longest >=250 >=500".
python3 - "$seconds" "${sources[@]}" >"$work/anchor" <<'PY'
import os, selectors, subprocess, sys, time
secs = float(sys.argv[1]); sources = sys.argv[2:]
sel = selectors.DefaultSelector(); procs = []
for s in sources:
    p = subprocess.Popen(["parec", f"--device={s}", "--format=float32le", "--rate=48000", "--channels=1",
                          "--latency=4096", "--raw"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(p.stdout.fileno(), False)
    sel.register(p.stdout, selectors.EVENT_READ, s); procs.append(p)
seen = {s: dict(n=0, last=None, top=0.0, w250=0, w500=0) for s in sources}
start = time.monotonic() + 2; end = start + secs
while time.monotonic() < end:
    for key, _ in sel.select(0.05):
        try: b = os.read(key.fileobj.fileno(), 1 << 20)
        except BlockingIOError: continue
        now = time.monotonic(); d = seen[key.data]
        if now >= start:
            d['n'] += len(b)
            if d['last'] is not None:
                w = now - d['last']; d['top'] = max(d['top'], w)
                d['w250'] += w >= 0.25; d['w500'] += w >= 0.5
        d['last'] = now
for p in procs: p.terminate()
for s in sources:
    d = seen[s]
    print(f"{s} {d['n'] / 4 / secs:.0f} {d['top'] * 1000:.0f} {d['w250']} {d['w500']}")
PY
total=$(grep -ac "$stall" "$out")
kill "$prog" 2>/dev/null
wait "$prog" 2>/dev/null
prog=""

echo
echo "delivery gaps: $mics mics on $server, ${seconds}s, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "program: $((total - at_start)) stall record(s) after the start ($at_start at the start)"
printf '%-10s %9s %9s %7s %7s  %s\n' mic anchor/s longest_ms ">=250" ">=500" "program's stall records"
while read -r s rate top w250 w500; do
  i=${s#gaps_}
  n=$(grep -a "$stall" "$out" | grep -ac "channel=$i ")
  printf '%-10s %9s %9s %7s %7s  %s\n' "$s" "$rate" "$top" "$w250" "$w500" "$n"
done <"$work/anchor"
