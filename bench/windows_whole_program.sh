#!/usr/bin/env bash
# The Windows program under Wine beside the Linux program, on the same feeds; run
# by hand (not part of the test run):
#
#   bench/windows_whole_program.sh [--mics "1 4 18"] [--seconds S] [--warmup S]
#                                  [--server pulse|pipewire] [--window hidden|shown]
#                                  [--feed-period MS] [--fragment-bytes B]
#                                  [--build DIR] [--windows-build DIR]
#
# For each mic count it makes that many virtual mics in a private audio server
# (scripts/test-env; a sine on each, fed every 20 ms unless --feed-period), saves
# them as the array of both programs and runs first the Linux program (build/),
# then the Windows one (build-windows/, under Wine in a prefix of its own), each
# with a portal client that probes /version every 10 ms from the program's start
# and streams (bench/portal_listener.js). The window is hidden through the tray's
# menu (the Linux program's through a stand-in StatusNotifier watcher, the Windows
# one's in Wine's own system-tray window) unless --window shown. After the warm-up
# it measures over S seconds: the program's CPU time (all its threads) in ms per
# second and % of one core, its wake-ups a second (voluntary and involuntary
# context switches of all its threads) and those of its busiest thread, Wine's own
# server (wineserver: every wait, event and message of a Wine process goes
# through it) and the audio server in % of one core and wake-ups a second, the
# program's peak RSS, the sidecar records per second that reached the client, the
# start-up (ms from the program's start to the first /version answer and to the
# first sidecar; a second start, the first binds the mics' stable ids) and, once
# the program has been closed, the capture
# discontinuities it logged (frames lost to a late capture thread). Both programs
# capture exactly the saved mics (Wine's own "PulseAudio" endpoint is not in the
# array). Last, the anchor on the same feeds: one `parec` per mic asking for the
# Linux program's fragment (--fragment-bytes, 4096: 1024 frames of float).
#
# The machine should be quiet while it runs: the load average is printed before
# and after; the anchor, measured in the same run, is the figure to compare with.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mics_list="1 4 18"
seconds=20
warmup=5
server=pulse
window=hidden
period=20
fragment=4096
build="$root/build"
wbuild="$root/build-windows"
usage() {
  echo "usage: $0 [--mics LIST] [--seconds S] [--warmup S] [--server pulse|pipewire] [--window hidden|shown]" \
    "[--feed-period MS] [--fragment-bytes B] [--build DIR] [--windows-build DIR]" >&2
  exit 2
}
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --mics) mics_list=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --feed-period) period=$2; shift 2 ;;
    --fragment-bytes) fragment=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --windows-build) wbuild=$(cd "$2" && pwd); shift 2 ;;
    *) usage ;;
  esac
done
case "$server" in pulse|pipewire) ;; *) usage ;; esac
case "$window" in hidden|shown) ;; *) usage ;; esac

linux_bin="$build/corvella-sonobridge"
exe="$wbuild/corvella-sonobridge.exe"
for f in "$linux_bin" "$build/fifo_feeder" "$exe"; do
  [ -e "$f" ] || { echo "missing $f (./scripts/build, ./scripts/build-windows)" >&2; exit 1; }
done

# shellcheck disable=SC1091
source "$root/tests/e2e/lib/node_env.sh"
e2e_node_ready >&2 || exit 1

# shellcheck disable=SC1091
source "$root/scripts/test-env"
test_env_private_net "${args[@]}"
test_env_wine_found || { echo "wine64 is not installed" >&2; exit 1; }
# shellcheck source=bench/lib/sampling.sh
source "$root/bench/lib/sampling.sh"
export CVSB_AUDIO_SERVER=$server
export CVSB_FEEDER="$build/fifo_feeder"
export NO_COLOR=1
cli="$E2E_LIB/portal_cli.js"
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-winbench.XXXXXX")
prog_pid=""
client_pid=""
watcher_pid=""
anchor_pids=()
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
  [ -n "$prog_pid" ] && kill -KILL "$prog_pid" 2>/dev/null
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null
  [ "${#anchor_pids[@]}" -gt 0 ] && kill "${anchor_pids[@]}" 2>/dev/null
  WINEPREFIX="$work/wine-prefix" "$TEST_ENV_WINESERVER" -k 2>/dev/null
  test_env_stop
  rm -rf "$work"
}
trap cleanup EXIT
node "$cli" keypair "$work/keys" >/dev/null || { echo "cannot make a key pair" >&2; exit 1; }
test_env_start_display
test_env_wine "$work/wine-prefix" || { echo "cannot make the Wine prefix" >&2; exit 1; }
roaming=$TEST_ENV_WINE_USER/AppData/Roaming

# measure_sets PIDS_A PIDS_B PIDS_C: samples three sets of processes over the
# window; prints "t0 t1" and leaves "cpu% wk/s top" of each in $work/w1 .. w3.
measure_sets() {
  local t0 t1 secs
  thread_stats $1 >"$work/a1"; thread_stats $2 >"$work/a2"; thread_stats $3 >"$work/a3"
  t0=$(now_ms)
  sleep "$seconds"
  thread_stats $1 >"$work/b1"; thread_stats $2 >"$work/b2"; thread_stats $3 >"$work/b3"
  t1=$(now_ms)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1000 }')
  local k
  for k in 1 2 3; do
    delta "$work/a$k" "$work/b$k" "$secs" | awk '$1 == "total" { print $2, $3, $4 }' >"$work/w$k"
  done
  echo "$t0 $t1"
}
# The pid of a process of this prefix whose command line ends in $1.
prefix_pid() {
  local dir
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/cmdline"; } 2>/dev/null | head -n 1 | grep -q "$1\$" || continue
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && { echo "${dir#/proc/}"; return; }
  done
}

# hide_window KIND ITEMS: the status window's Hide Window, through the tray menu.
hide_window() {
  local kind=$1 items=$2 log=$3 i
  if [ "$kind" = linux ]; then
    for ((i = 0; i < 300; i++)); do [ -s "$items" ] && break; sleep 0.1; done
    local item_name item_path
    read -r item_name item_path <"$items" || { echo "the Linux tray icon did not register" >&2; cat "$work/watcher.log" "$log" >&2; exit 1; }
    /usr/bin/python3 "$E2E_LIB/sni.py" click "$item_name" "$item_path" "Hide Window" ||
      { echo "cannot hide the Linux window" >&2; exit 1; }
    return
  fi
  local tray=""
  for ((i = 0; i < 300; i++)); do
    tray=$(xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -n 1)
    [ -n "$tray" ] && break
    sleep 0.1
  done
  [ -n "$tray" ] || { echo "no icon in Wine's system tray" >&2; exit 1; }
  # The menu's third item is Hide Window; keys, as a user could.
  xdotool mousemove --window "$tray" 10 10 click 3
  sleep 1
  xdotool key Down Down Down Return
  sleep 1
}

# close_program KIND: an orderly end, so the capture logs what it lost: the
# window's close message for the Windows program, SIGTERM for the Linux one.
close_program() {
  local i
  if [ "$1" = linux ]; then
    kill -TERM "$prog_pid"
  else
    local wid="" w
    for w in $(xdotool search --class '^corvella-sonobridge\.exe$' 2>/dev/null); do
      [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "Corvella Sonobridge" ] && wid=$w
    done
    /usr/bin/python3 "$E2E_LIB/x11_close.py" "$wid" 2>/dev/null || kill -TERM "$prog_pid"
  fi
  for ((i = 0; i < 300; i++)); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$prog_pid" 2>/dev/null
  wait "$prog_pid" 2>/dev/null
  prog_pid=""
}

# measure KIND N CONFIG_DIR LOG: starts the program of that kind, streams, measures
# and closes it; prints one table row.
measure() {
  local kind=$1 n=$2 dir=$3 log=$4 i
  : >"$log"
  local items="$work/items-$kind-$n"
  : >"$items"
  if [ "$kind" = linux ] && [ "$window" = hidden ]; then
    rm -f "$work/watcher.ready"
    /usr/bin/python3 "$E2E_LIB/sni.py" watcher "$work/watcher.ready" "$items" >"$work/watcher.log" 2>&1 &
    watcher_pid=$!
    for ((i = 0; i < 100; i++)); do [ -s "$work/watcher.ready" ] && break; sleep 0.05; done
  fi
  local jwt sidecars="$work/sidecars-$kind-$n.txt" started="$work/started-$kind-$n.txt"
  jwt=$(node "$cli" token "$work/keys/private.pem" "$(tr -d '[:space:]' <"$dir/install_token")" --lifetime 600 |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))')
  : >"$sidecars"
  : >"$started"
  # A first start binds the mics' stable ids (written to the store); the start
  # measured is the next one, as every start after the first.
  if [ "$kind" = linux ]; then
    XDG_CONFIG_HOME="$work/linux" "$linux_bin" >"$log" 2>&1 &
  else
    "$root/scripts/wine-run" "$exe" >"$log" 2>&1 &
  fi
  prog_pid=$!
  for ((i = 0; i < 600; i++)); do
    grep -aqs "ws server listening port=" "$log" && break
    sleep 0.1
  done
  close_program "$kind"
  : >"$items"
  : >"$log"
  local launched
  launched=$(now_ms)
  if [ "$kind" = linux ]; then
    XDG_CONFIG_HOME="$work/linux" "$linux_bin" >"$log" 2>&1 &
    prog_pid=$!
  else
    "$root/scripts/wine-run" "$exe" >"$log" 2>&1 &
    prog_pid=$!
  fi
  JWT="$jwt" STARTED="$started" node "$root/bench/portal_listener.js" "$sidecars" 2>>"$work/client.log" &
  client_pid=$!
  for ((i = 0; i < 600; i++)); do
    [ -s "$sidecars" ] && break
    sleep 0.1
  done
  [ -s "$sidecars" ] || { echo "the $kind program sent no sidecar:" >&2; cat "$log" "$work/client.log" >&2; exit 1; }
  local version_ms first_ms
  version_ms=$(awk -v l="$launched" '$1 == "version" { print $2 - l; exit }' "$started")
  first_ms=$(awk -v l="$launched" 'NR == 1 { print $1 - l }' "$sidecars")
  local measured=$prog_pid server=""
  if [ "$kind" = windows ]; then
    measured=$(prefix_pid 'corvella-sonobridge\.exe')
    server=$(prefix_pid 'wineserver64\|wineserver')
  fi
  [ "$window" = hidden ] && hide_window "$kind" "$items" "$log"
  sleep "$warmup"

  local span
  span=$(measure_sets "$measured" "$server" "$(audio_server_pids | tr '\n' ' ')")
  local rss
  rss=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$measured/status")
  kill "$client_pid" 2>/dev/null
  wait "$client_pid" 2>/dev/null
  client_pid=""

  close_program "$kind"
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null
  watcher_pid=""
  local lost
  lost=$(grep -a "capture stream lost frames" "$log" | sed -n 's/.*discontinuities=\([0-9]*\).*/\1/p' |
    awk '{ s += $1 } END { print s + 0 }')
  local channels
  channels=$(sed -n 's/.*audio capture running topology=[A-Za-z]* n_channels=\([0-9]*\).*/\1/p' "$log" | head -n 1)

  awk -v kind="$kind" -v n="$n" -v ch="$channels" -v span="$span" -v rss="$rss" -v f="$sidecars" -v lost="$lost" \
      -v w1="$(cat "$work/w1")" -v w2="$(cat "$work/w2")" -v w3="$(cat "$work/w3")" -v v="$version_ms" \
      -v first="$first_ms" 'BEGIN {
    split(span, t, " "); secs = (t[2] - t[1]) / 1000.0
    sc = 0; while ((getline line < f) > 0) { split(line, p, " "); if (p[1] >= t[1] && p[1] < t[2]) sc++ }
    split(w1, p, " "); split(w2, q, " "); split(w3, a, " ")
    ws = kind == "windows" ? sprintf("%.2f", q[1]) : "-"
    wk = kind == "windows" ? sprintf("%.0f", q[2]) : "-"
    printf "%-8s %5d %4s %9.1f %7.2f %8.0f %8.0f %8s %8s %8.2f %8.0f %8s %9.1f %8s %8s %6d\n", kind, n, ch,
      p[1] * 10, p[1], p[2], p[3], ws, wk, a[1], a[2], rss, sc / secs, v, first, lost }'
}

# anchor N SOURCES...: one parec per source with the Linux program's fragment.
anchor() {
  local n=$1 s
  shift
  anchor_pids=()
  for s in "$@"; do
    parec --device="$s" --format=float32le --rate=48000 --channels=1 --latency="$fragment" --raw >/dev/null 2>&1 &
    anchor_pids+=("$!")
  done
  sleep "$warmup"
  measure_sets "${anchor_pids[*]}" "" "$(audio_server_pids | tr '\n' ' ')" >/dev/null
  kill "${anchor_pids[@]}" 2>/dev/null
  wait "${anchor_pids[@]}" 2>/dev/null
  anchor_pids=()
  awk -v n="$n" -v w1="$(cat "$work/w1")" -v w3="$(cat "$work/w3")" 'BEGIN {
    split(w1, p, " "); split(w3, a, " ")
    printf "%-8s %5d %4s %9.1f %7.2f %8.0f %8.0f %8s %8s %8.2f %8.0f\n", "parec", n, n, p[1] * 10, p[1], p[2], p[3],
      "-", "-", a[1], a[2] }'
}

run_count() {
  local n=$1 i names=() sources=()
  test_env_start_audio
  test_env_pulse_ok || { echo "no audio test server" >&2; exit 1; }
  local -a feeders=()
  for ((i = 0; i < n; i++)); do
    local fifo
    fifo=$(test_env_add_mic "wbench_$i" "Bench Mic $i" 1) || { echo "cannot add mic $i" >&2; exit 1; }
    feeders+=("$(test_env_feed "$fifo" 1 --period-ms "$period" --signal sine --freq $((200 + 50 * i)) --dbfs -20)")
    names+=("Bench Mic $i")
    sources+=("wbench_$i")
  done
  local linux_dir="$work/linux/Corvella/Sonobridge" win_dir="$roaming/Corvella/Sonobridge"
  rm -rf "$work/linux" "$win_dir"
  mkdir -p "$linux_dir" "$win_dir"
  test_env_save_array "$linux_dir/device_selection.json" Bench "${names[@]}"
  cp "$linux_dir/device_selection.json" "$win_dir/"
  node "$cli" portal-json "$linux_dir" "$work/keys/public.pem" >/dev/null || exit 1
  node "$cli" portal-json "$win_dir" "$work/keys/public.pem" >/dev/null || exit 1
  local token
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$token" >"$linux_dir/install_token"
  printf '%s\n' "$token" >"$win_dir/install_token"
  sleep 1
  measure linux "$n" "$linux_dir" "$work/linux-$n.log"
  measure windows "$n" "$win_dir" "$work/windows-$n.log"
  command -v parec >/dev/null && anchor "$n" "${sources[@]}"
  for i in "${feeders[@]}"; do kill "$i" 2>/dev/null; done
  test_env_stop_audio
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)   cores: $(nproc)   window: ${seconds}s after ${warmup}s warm-up," \
  "feeders every ${period} ms, server $server, window $window"
printf '%-8s %5s %4s %9s %7s %8s %8s %8s %8s %8s %8s %8s %9s %8s %8s %6s\n' \
  program mics ch "cpu ms/s" "% core" "wk/s" "top wk/s" "winesrv%" "wsrv wk" "audio%" "aud wk/s" "RSS MB" \
  "sidecar/s" "version" "sidecar" "gaps"
for n in $mics_list; do
  run_count "$n"
done
echo "(wk/s: context switches a second of all the program's threads, top: of its busiest thread;"
echo " audio: the audio server; version, sidecar: ms from the start to the first /version answer and sidecar;"
echo " parec: one parec per mic with $fragment-byte fragments, the anchor)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
