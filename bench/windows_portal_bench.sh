#!/usr/bin/env bash
# The portal server measurements of bench/portal_bench.sh, against the Windows
# program under Wine (not a test; prints figures):
#   bench/windows_portal_bench.sh [BUILD_WINDOWS_DIR]     (default: build-windows)
#   BENCH_SCENARIOS=slow_head,flood bench/windows_portal_bench.sh
# Runs in a private network namespace with a Wine prefix of its own and two
# virtual mics of a private PulseAudio daemon (Wine's audio driver serves them as
# capture endpoints), and prints the JSON of bench/portal_bench.js with, beside
# the program's CPU, that of Wine's own server (wineserver, through which every
# socket wait of a Wine process goes) in each scenario under load. The load comes
# from bench/portal_load.js and the Linux build's connect_flood (build/).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wbuild=$(cd "${1:-$root/build-windows}" && pwd)
exe="$wbuild/corvella-sonobridge.exe"
for f in "$exe" "$root/build/fifo_feeder" "$root/build/connect_flood"; do
  [ -e "$f" ] || { echo "missing $f (./scripts/build-windows, and the Linux build in build/)" >&2; exit 1; }
done
# shellcheck disable=SC1091
source "$root/tests/e2e/lib/node_env.sh"
e2e_node_ready >&2 || exit 1

# shellcheck disable=SC1091
source "$root/scripts/test-env"
test_env_private_net "$wbuild"
test_env_wine_found || { echo "wine64 is not installed" >&2; exit 1; }
export CVSB_FEEDER="$root/build/fifo_feeder" NO_COLOR=1
cli="$E2E_LIB/portal_cli.js"
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-winportal.XXXXXX")
prog=""
cleanup() {
  [ -n "$prog" ] && kill -KILL "$prog" 2>/dev/null
  WINEPREFIX="$work/wine-prefix" "$TEST_ENV_WINESERVER" -k 2>/dev/null
  test_env_stop
  rm -rf "$work"
}
trap cleanup EXIT
test_env_start
test_env_pulse_ok || { echo "no PulseAudio test daemon" >&2; exit 1; }
test_env_wine "$work/wine-prefix" || { echo "cannot make the Wine prefix" >&2; exit 1; }
cfg=$TEST_ENV_WINE_USER/AppData/Roaming/Corvella/Sonobridge

prefix_pid() {
  local dir
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/cmdline"; } 2>/dev/null | head -n 1 | grep -q "$1\$" || continue
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && { echo "${dir#/proc/}"; return; }
  done
}

mkdir -p "$cfg"
names=()
for i in 0 1; do
  fifo=$(test_env_add_mic "wpb_$i" "Bench Portal Mic $i" 1) || { echo "cannot add a mic" >&2; exit 1; }
  test_env_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -12 >/dev/null
  names+=("Bench Portal Mic $i")
done
test_env_save_array "$cfg/device_selection.json" Desk "${names[@]}"
node "$cli" keypair "$work/keys" >/dev/null || exit 1
node "$cli" portal-json "$cfg" "$work/keys/public.pem" >/dev/null || exit 1

"$root/scripts/wine-run" "$exe" >"$work/program.log" 2>&1 &
for ((i = 0; i < 600; i++)); do
  grep -aqs "ws server listening port=7866" "$work/program.log" && break
  sleep 0.1
done
grep -aq "ws server listening port=7866" "$work/program.log" || { echo "the program did not start:" >&2; cat "$work/program.log" >&2; exit 1; }
prog=$(prefix_pid 'corvella-sonobridge\.exe')
server=$(prefix_pid 'wineserver64\|wineserver')
PRIVATE_PEM="$work/keys/private.pem" INSTALL_TOKEN=$(tr -d '[:space:]' <"$cfg/install_token") \
  PROGRAM_PID=$prog SERVER_PID=$server CONNECT_FLOOD="$root/build/connect_flood" \
  node "$root/bench/portal_bench.js" || { echo "the measurement failed" >&2; tail -n 30 "$work/program.log" >&2; exit 1; }
