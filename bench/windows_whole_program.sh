#!/usr/bin/env bash
# The Windows program under Wine beside the Linux program, on the same feeds; run
# by hand (not part of the test run):
#
#   bench/windows_whole_program.sh [--mics "1 4 18"] [--seconds S] [--warmup S]
#
# For each mic count it makes that many virtual mics in a private PulseAudio daemon
# (scripts/test-env; a sine on each, fed every 5 ms), saves them as the array of
# both programs and runs first the Linux program (build/), then the Windows one
# (build-windows/, under Wine in a prefix of its own), each with a portal client
# streaming (bench/portal_listener.js). After the warm-up it measures over S
# seconds: the program's CPU time (all its threads) in ms per second and % of one
# core, Wine's own server (wineserver: every wait, event and message of a Wine
# process goes through it) in % of one core, the program's peak RSS, the sidecar
# records per second that reached the client, and, once the program has been
# closed, the capture discontinuities it logged (frames lost to a late capture
# thread). Both programs capture exactly the saved mics (Wine's own "PulseAudio"
# endpoint is not in the array).
#
# The machine should be quiet while it runs: the load average is printed before
# and after.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mics_list="1 4 18"
seconds=20
warmup=5
while [ $# -gt 0 ]; do
  case "$1" in
    --mics) mics_list=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    *) echo "usage: $0 [--mics LIST] [--seconds S] [--warmup S]" >&2; exit 2 ;;
  esac
done

linux_bin="$root/build/corvella-sonobridge"
exe="$root/build-windows/corvella-sonobridge.exe"
for f in "$linux_bin" "$root/build/fifo_feeder" "$exe"; do
  [ -e "$f" ] || { echo "missing $f (./scripts/build, ./scripts/build-windows)" >&2; exit 1; }
done

# shellcheck disable=SC1091
source "$root/tests/e2e/lib/node_env.sh"
e2e_node_ready >&2 || exit 1

if [ -z "${BENCH_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -rn true 2>/dev/null; then
  export BENCH_IN_NETNS=1
  exec unshare -rn bash -c 'ip link set lo up 2>/dev/null; exec bash "$0" "$@"' "$0" \
    --mics "$mics_list" --seconds "$seconds" --warmup "$warmup"
fi

# shellcheck disable=SC1091
source "$root/scripts/test-env"
export CVSB_FEEDER="$root/build/fifo_feeder"
export NO_COLOR=1
cli="$E2E_LIB/portal_cli.js"
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-winbench.XXXXXX")
export CVSB_WINEPREFIX="$work/wine-prefix" WINEPREFIX="$work/wine-prefix"
roaming="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming"
prog_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
  [ -n "$prog_pid" ] && kill -KILL "$prog_pid" 2>/dev/null
  WINEPREFIX="$work/wine-prefix" /usr/lib/wine/wineserver -k 2>/dev/null
  test_env_stop
  rm -rf "$work"
}
trap cleanup EXIT
node "$cli" keypair "$work/keys" >/dev/null || { echo "cannot make a key pair" >&2; exit 1; }
test_env_start_display
"$root/scripts/wine-run" cmd /c exit >/dev/null 2>&1  # the prefix, made once

now_ms() { date +%s%3N; }
# CPU time of every thread of a process, in ns.
cpu_ns() {
  local t total=0 ns
  for t in /proc/"$1"/task/*; do
    ns=$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null) || continue
    total=$((total + ${ns:-0}))
  done
  echo "$total"
}
# The pid of a process of this prefix whose command line ends in $1.
prefix_pid() {
  local dir
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/cmdline"; } 2>/dev/null | head -n 1 | grep -q "$1\$" || continue
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && { echo "${dir#/proc/}"; return; }
  done
}

# measure KIND N CONFIG_DIR LOG: starts the program of that kind, streams, measures
# and closes it; prints one table row.
measure() {
  local kind=$1 n=$2 dir=$3 log=$4 i
  : >"$log"
  if [ "$kind" = linux ]; then
    XDG_CONFIG_HOME="$work/linux" "$linux_bin" >"$log" 2>&1 &
    prog_pid=$!
  else
    "$root/scripts/wine-run" "$exe" >"$log" 2>&1 &
    prog_pid=$!
  fi
  for ((i = 0; i < 600; i++)); do
    grep -aqs "ws server listening port=" "$log" && break
    sleep 0.1
  done
  grep -aq "ws server listening port=" "$log" || { echo "the $kind program did not start:" >&2; cat "$log" >&2; exit 1; }
  local measured=$prog_pid server=""
  if [ "$kind" = windows ]; then
    measured=$(prefix_pid 'corvella-sonobridge\.exe')
    server=$(prefix_pid 'wineserver64\|wineserver')
  fi
  local jwt sidecars="$work/sidecars-$kind-$n.txt"
  jwt=$(node "$cli" token "$work/keys/private.pem" "$(tr -d '[:space:]' <"$dir/install_token")" --lifetime 600 |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))')
  : >"$sidecars"
  JWT="$jwt" node "$root/bench/portal_listener.js" "$sidecars" 2>>"$work/client.log" &
  client_pid=$!
  sleep "$warmup"

  local t0 t1 a b sa=0 sb=0
  t0=$(now_ms)
  a=$(cpu_ns "$measured")
  [ -n "$server" ] && sa=$(cpu_ns "$server")
  sleep "$seconds"
  b=$(cpu_ns "$measured")
  [ -n "$server" ] && sb=$(cpu_ns "$server")
  t1=$(now_ms)
  local rss
  rss=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$measured/status")
  kill "$client_pid" 2>/dev/null
  wait "$client_pid" 2>/dev/null
  client_pid=""

  # An orderly end, so the capture logs what it lost: the window's close button
  # for the Windows program, SIGTERM for the Linux one.
  if [ "$kind" = linux ]; then
    kill -TERM "$prog_pid"
  else
    local wid w
    for w in $(xdotool search --onlyvisible --class '^corvella-sonobridge\.exe$' 2>/dev/null); do
      [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "Corvella Sonobridge" ] && wid=$w
    done
    /usr/bin/python3 "$E2E_LIB/x11_close.py" "$wid" 2>/dev/null || kill -TERM "$prog_pid"
  fi
  for ((i = 0; i < 300; i++)); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$prog_pid" 2>/dev/null
  wait "$prog_pid" 2>/dev/null
  prog_pid=""
  local lost
  lost=$(grep -a "capture stream lost frames" "$log" | sed -n 's/.*discontinuities=\([0-9]*\).*/\1/p' |
    awk '{ s += $1 } END { print s + 0 }')
  local channels
  channels=$(sed -n 's/.*audio capture running topology=[A-Za-z]* n_channels=\([0-9]*\).*/\1/p' "$log" | head -n 1)

  awk -v kind="$kind" -v n="$n" -v ch="$channels" -v a="$a" -v b="$b" -v sa="$sa" -v sb="$sb" -v t0="$t0" \
      -v t1="$t1" -v rss="$rss" -v f="$sidecars" -v lost="$lost" 'BEGIN {
    secs = (t1 - t0) / 1000.0
    sc = 0; while ((getline line < f) > 0) { split(line, p, " "); if (p[1] >= t0 && p[1] < t1) sc++ }
    cpu = (b - a) / 1e6 / secs
    server = kind == "windows" ? sprintf("%.2f", (sb - sa) / 1e7 / secs) : "-"
    printf "%-8s %5d %4s %9.1f %7.2f %11s %8s %9.1f %6d\n", kind, n, ch, cpu, cpu / 10, server, rss, sc / secs, lost }'
}

run_count() {
  local n=$1 i names=()
  test_env_start_audio
  test_env_pulse_ok || { echo "no PulseAudio test daemon" >&2; exit 1; }
  local -a feeders=()
  for ((i = 0; i < n; i++)); do
    local fifo
    fifo=$(test_env_add_mic "wbench_$i" "Bench Mic $i" 1) || { echo "cannot add mic $i" >&2; exit 1; }
    feeders+=("$(test_env_feed "$fifo" 1 --signal sine --freq $((200 + 50 * i)) --dbfs -20)")
    names+=("Bench Mic $i")
  done
  local linux_dir="$work/linux/Corvella/Sonobridge" win_dir="$roaming/Corvella/Sonobridge"
  rm -rf "$work/linux" "$win_dir"
  mkdir -p "$linux_dir" "$win_dir"
  /usr/bin/python3 - "$linux_dir/device_selection.json" "${names[@]}" <<'PY'
import json, sys
json.dump({"version": 4, "active": "Bench", "arrays": {"Bench": [{"name": n} for n in sys.argv[2:]]}},
          open(sys.argv[1], "w"), indent=2)
PY
  cp "$linux_dir/device_selection.json" "$win_dir/"
  node "$cli" portal-json "$linux_dir" "$work/keys/public.pem" >/dev/null || exit 1
  node "$cli" portal-json "$win_dir" "$work/keys/public.pem" >/dev/null || exit 1
  measure linux "$n" "$linux_dir" "$work/linux-$n.log"
  measure windows "$n" "$win_dir" "$work/windows-$n.log"
  for i in "${feeders[@]}"; do kill "$i" 2>/dev/null; done
  test_env_stop_audio
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)   cores: $(nproc)   window: ${seconds}s after ${warmup}s warm-up"
printf '%-8s %5s %4s %9s %7s %11s %8s %9s %6s\n' \
  program mics ch "cpu ms/s" "% core" "wineserver%" "RSS MB" "sidecar/s" "gaps"
for n in $mics_list; do
  run_count "$n"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
