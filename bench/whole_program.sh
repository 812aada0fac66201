#!/usr/bin/env bash
# Whole-program cost, run by hand (not part of the test run):
#
#   bench/whole_program.sh [--build DIR] [--mics "1 4 18"] [--seconds S] [--repeat R]
#                          [--warmup S] [--feed-period MS] [--server pulse|pipewire]
#                          [--window hidden|shown] [--fragment-bytes B] [--no-anchor]
#
# For each mic count it starts the test environment (scripts/test-env: a private
# audio server, PulseAudio or PipeWire with its PulseAudio service, with that many
# pipe-source mics fed in real time by fifo_feeder, a sine on every mic but the
# first), the program with no saved array (so it captures every mic, at most 18)
# and a portal client that probes /version every 10 ms from the program's start,
# signs in and streams (bench/portal_listener.js). The window is hidden through the
# tray's menu (a stand-in StatusNotifier watcher on the test bus) unless --window
# shown. After the warm-up it samples every thread's CPU time and context switches
# R times over S seconds and prints the median window:
#   - the program: CPU per second (ms and % of one core) and per thread group
#     (capture, pipeline, runtime, main, other), and wake-ups a second (voluntary
#     and involuntary context switches) per group;
#   - the audio server: % of one core and wake-ups a second;
#   - the sidecar records per second that reached the client;
#   - start-up: ms from the program's start to its log's inventory, capture
#     running and listening records, to the first /version answer and to the
#     first sidecar at the client (a second start: the first binds the mics'
#     stable ids);
#   - the anchor, in the same run on the same sources: one `parec` per mic asking
#     for the same fragment (--fragment-bytes per channel, the program's 1024
#     frames of float unless given), their CPU and wake-ups and the server's.
# The feeders write one period every 20 ms unless --feed-period says otherwise; a
# pipe source hands each period to the server as it comes, as a sound card hands
# over a period. Then it switches a tone on the first mic on R times and prints the
# median time until a sidecar's peak meter shows it, beside the time until a
# recorder of the same fragment on that source sees it (what the feeder, the test
# mic and the server take; on PipeWire the test mic is a player with half a second
# of buffer) and the program's own part, their difference. Last, the analysis-only
# benchmark of the same build (cvsb_bench BM_MultiDeviceWorkerSecondOfAudio18).
#
# The machine should be quiet while it runs: the load average is printed before
# and after; the anchor, measured in the same run, is the figure to compare with.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
mics_list="1 4 18"
seconds=20
repeat=3
warmup=5
period=20
server=pulse
window=hidden
fragment=4096
anchor=1
usage() {
  echo "usage: $0 [--build DIR] [--mics LIST] [--seconds S] [--repeat R] [--warmup S] [--feed-period MS]" \
    "[--server pulse|pipewire] [--window hidden|shown] [--fragment-bytes B] [--no-anchor]" >&2
  exit 2
}
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --mics) mics_list=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --feed-period) period=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --fragment-bytes) fragment=$2; shift 2 ;;
    --no-anchor) anchor=0; shift ;;
    *) usage ;;
  esac
done
case "$server" in pulse|pipewire) ;; *) usage ;; esac
case "$window" in hidden|shown) ;; *) usage ;; esac

bin="$build/corvella-sonobridge"
for f in "$bin" "$build/fifo_feeder" "$build/cvsb_bench"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done
command -v parec >/dev/null || anchor=0

# shellcheck disable=SC1091
source "$root/tests/e2e/lib/node_env.sh"
e2e_node_ready >&2 || exit 1

# A private network namespace keeps the portal ports apart from any running instance.
# shellcheck disable=SC1091
source "$root/scripts/test-env"
test_env_private_net "${args[@]}"
# shellcheck source=bench/lib/sampling.sh
source "$root/bench/lib/sampling.sh"
export CVSB_AUDIO_SERVER=$server
export CVSB_FEEDER="$build/fifo_feeder"
export NO_COLOR=1
cli="$E2E_LIB/portal_cli.js"
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-bench.XXXXXX")
prog_pid=""
client_pid=""
watcher_pid=""
anchor_pids=()
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
  [ -n "$prog_pid" ] && kill -KILL "$prog_pid" 2>/dev/null
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null
  [ "${#anchor_pids[@]}" -gt 0 ] && kill "${anchor_pids[@]}" 2>/dev/null
  test_env_stop
  rm -rf "$work"
}
trap cleanup EXIT
node "$cli" keypair "$work/keys" >/dev/null || { echo "cannot make a key pair" >&2; exit 1; }

pick() { awk -v g="$2" -v f="$3" '$1 == g { print $f; found = 1 } END { if (!found) print 0 }' "$1"; }

median() { sort -g | awk '{ v[NR] = $0 } END { if (NR == 0) print "nan"; else print v[int((NR + 1) / 2)] }'; }

# measure_window SECONDS OUT PIDS...: the per-group delta over a window, into OUT.
measure_window() {
  local secs=$1 out=$2 t0 t1
  shift 2
  thread_stats "$@" >"$work/a"
  t0=$(now_ms)
  sleep "$secs"
  thread_stats "$@" >"$work/b"
  t1=$(now_ms)
  delta "$work/a" "$work/b" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1000 }')" >"$out"
  echo "$t0 $t1"
}

# log_ms LOG TEXT LAUNCHED: ms from LAUNCHED to the program's first record with TEXT.
log_ms() {
  local at
  at=$(grep -am1 -- "$2" "$1" | cut -d' ' -f1)
  [ -n "$at" ] || { echo "-"; return; }
  echo $(($(date -d "$at" +%s%3N) - $3))
}

rows_cpu=()
rows_wake=()
rows_more=()
rows_start=()

# Runs one mic count and keeps its table rows.
run_one() {
  local n=$1 i fifo pid
  test_env_start
  test_env_pulse_ok || { echo "no audio test server" >&2; exit 1; }
  mapfile -t server_pids < <(audio_server_pids)
  export XDG_CONFIG_HOME="$work/config-$n"
  local dir="$XDG_CONFIG_HOME/Corvella/Sonobridge"
  mkdir -p "$dir"
  node "$cli" portal-json "$dir" "$work/keys/public.pem" >/dev/null || exit 1
  local token
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$token" >"$dir/install_token"

  local items="$work/items-$n"
  : >"$items"
  if [ "$window" = hidden ]; then
    /usr/bin/python3 "$E2E_LIB/sni.py" watcher "$work/watcher-$n.ready" "$items" >"$work/watcher-$n.log" 2>&1 &
    watcher_pid=$!
    for ((i = 0; i < 100; i++)); do [ -s "$work/watcher-$n.ready" ] && break; sleep 0.05; done
  fi

  local fifo0=""
  local -a feeders=() sources=()
  for ((i = 0; i < n; i++)); do
    fifo=$(test_env_add_mic "bench_$i" "Bench Mic $i" 1) || { echo "cannot add mic $i" >&2; exit 1; }
    sources+=("bench_$i")
    if [ "$i" -eq 0 ]; then
      fifo0=$fifo
      feeders+=("$(test_env_feed "$fifo" 1 --period-ms "$period" --signal silence)")
    else
      feeders+=("$(test_env_feed "$fifo" 1 --period-ms "$period" --signal sine --freq $((200 + 50 * i)) --dbfs -20)")
    fi
  done
  sleep 1

  local jwt
  jwt=$(node "$cli" token "$work/keys/private.pem" "$token" --lifetime 600 |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))')
  local sidecars="$work/sidecars-$n.txt" started="$work/started-$n.txt"
  : >"$sidecars"
  : >"$started"
  # A first start binds the mics' stable ids (written to the store); the start
  # measured is the next one, as every start after the first.
  local log="$work/program-$n.log"
  CVSB_LOG=info "$bin" >"$log" 2>&1 &
  prog_pid=$!
  for ((i = 0; i < 300; i++)); do
    grep -aqs "ws server listening port=" "$log" && break
    sleep 0.1
  done
  kill -TERM "$prog_pid" 2>/dev/null
  wait "$prog_pid" 2>/dev/null
  : >"$items"
  local launched
  launched=$(now_ms)
  CVSB_LOG=info "$bin" >"$log" 2>&1 &
  prog_pid=$!
  JWT="$jwt" STARTED="$started" node "$root/bench/portal_listener.js" "$sidecars" 2>>"$work/client-$n.log" &
  client_pid=$!
  for ((i = 0; i < 300; i++)); do
    [ -s "$sidecars" ] && break
    kill -0 "$prog_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$sidecars" ] || { echo "no sidecar reached the client" >&2; cat "$log" "$work/client-$n.log" >&2; exit 1; }
  local version_ms first_ms
  version_ms=$(awk -v l="$launched" '$1 == "version" { print $2 - l; exit }' "$started")
  first_ms=$(awk -v l="$launched" 'NR == 1 { print $1 - l }' "$sidecars")
  local inventory_ms capture_ms listening_ms
  inventory_ms=$(log_ms "$log" "input-device inventory" "$launched")
  capture_ms=$(log_ms "$log" "audio capture running" "$launched")
  listening_ms=$(log_ms "$log" "ws server listening" "$launched")
  local channels
  channels=$(sed -n 's/.*audio capture running topology=[A-Za-z]* n_channels=\([0-9]*\).*/\1/p' "$log" | head -n 1)

  if [ "$window" = hidden ]; then
    for ((i = 0; i < 300; i++)); do [ -s "$items" ] && break; sleep 0.1; done
    local item_name item_path
    read -r item_name item_path <"$items" || { echo "the tray icon did not register" >&2; exit 1; }
    /usr/bin/python3 "$E2E_LIB/sni.py" click "$item_name" "$item_path" "Hide Window" ||
      { echo "cannot hide the window" >&2; exit 1; }
  fi
  sleep "$warmup"

  # CPU windows: the program and the server together.
  local -a rows=()
  local w span
  for ((w = 0; w < repeat; w++)); do
    span=$(measure_window "$seconds" "$work/d" "$prog_pid" "${server_pids[@]}")
    rows+=("$(awk -v span="$span" -v f="$sidecars" -v d="$work/d" 'BEGIN {
      split(span, s, " "); sc = 0
      while ((getline line < f) > 0) { split(line, p, " "); if (p[1] >= s[1] && p[1] < s[2]) sc++ }
      while ((getline line < d) > 0) { split(line, p, " "); c[p[1]] = p[2]; k[p[1]] = p[3] }
      printf "%.3f %.3f %.3f %.3f %.3f %.3f %.1f %.1f %.1f %.1f %.1f %.1f %.3f %.1f %.2f\n",
        c["total"] - c["all"], c["capture"], c["pipeline"], c["runtime"], c["main"], c["other"],
        k["total"] - k["all"], k["capture"], k["pipeline"], k["runtime"], k["main"], k["other"],
        c["all"], k["all"], sc / ((s[2] - s[1]) / 1000) }')")
  done
  local chosen
  chosen=$(printf '%s\n' "${rows[@]}" | sort -g -k1,1 | awk -v r="${#rows[@]}" 'NR == int((r + 1) / 2)')

  # Tone on the first mic: from the moment its feeder starts to the first sidecar
  # whose channel-0 peak shows it, and to the first block in which a recorder
  # of the program's fragment on the same source sees it (the way through the
  # feeder, the test mic and the server, which the program does not choose).
  local -a lat=() at_source=() own=()
  local tone_pid on got seen src_pid=""
  if command -v parec >/dev/null; then
    parec --device=bench_0 --format=float32le --rate=48000 --channels=1 --latency="$fragment" --raw 2>/dev/null |
      python3 -u -c '
import array, os, sys, time
loud = False
while True:
    d = os.read(0, 65536)
    if not d:
        break
    a = array.array("f")
    a.frombytes(d[: len(d) // 4 * 4])
    now = max((abs(x) for x in a), default=0.0) > 0.1
    if now and not loud:
        print(int(time.time() * 1000), flush=True)
    loud = now' >"$work/tone-source-$n.txt" &
    src_pid=$!
  fi
  for ((w = 0; w < repeat; w++)); do
    kill "${feeders[0]}" 2>/dev/null
    feeders[0]=$(test_env_feed "$fifo0" 1 --period-ms "$period" --signal silence)
    sleep 1.5
    kill "${feeders[0]}" 2>/dev/null
    on=$(now_ms)
    tone_pid=$(test_env_feed "$fifo0" 1 --period-ms "$period" --signal sine --freq 1000 --dbfs -6)
    feeders[0]=$tone_pid
    sleep 1.5
    got=$(awk -v on="$on" '$1 >= on && $3 > -20 { print $1 - on; exit }' "$sidecars")
    [ -n "$got" ] && lat+=("$got")
    seen=$(awk -v on="$on" '$1 >= on { print $1 - on; exit }' "$work/tone-source-$n.txt" 2>/dev/null)
    [ -n "$seen" ] && at_source+=("$seen")
    [ -n "$got" ] && [ -n "$seen" ] && own+=("$((got - seen))")
  done
  if [ -n "$src_pid" ]; then
    # The recorder ends at its next block, on the broken pipe.
    kill "$src_pid" 2>/dev/null
    wait "$src_pid" 2>/dev/null
  fi
  local latency="n/a" source_ms="n/a" own_ms="n/a"
  [ "${#lat[@]}" -gt 0 ] && latency=$(printf '%s\n' "${lat[@]}" | median)
  [ "${#at_source[@]}" -gt 0 ] && source_ms=$(printf '%s\n' "${at_source[@]}" | median)
  [ "${#own[@]}" -gt 0 ] && own_ms=$(printf '%s\n' "${own[@]}" | median)

  local rss
  rss=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$prog_pid/status")

  kill "$client_pid" 2>/dev/null
  wait "$client_pid" 2>/dev/null
  client_pid=""
  kill -TERM "$prog_pid" 2>/dev/null
  wait "$prog_pid" 2>/dev/null
  prog_pid=""
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null
  watcher_pid=""

  # The anchor: one parec per source with the program's fragment, on the same feeds.
  local anchor_row="- - - -"
  if [ "$anchor" = 1 ]; then
    sleep 1
    anchor_pids=()
    for s in "${sources[@]}"; do
      parec --device="$s" --format=float32le --rate=48000 --channels=1 --latency="$fragment" --raw \
        >/dev/null 2>&1 &
      anchor_pids+=("$!")
    done
    sleep "$warmup"
    local -a arows=()
    for ((w = 0; w < repeat; w++)); do arows+=("$(measure_window_split)"); done
    anchor_row=$(printf '%s\n' "${arows[@]}" | sort -g -k1,1 | awk -v r="${#arows[@]}" 'NR == int((r + 1) / 2)')
    kill "${anchor_pids[@]}" 2>/dev/null
    wait "${anchor_pids[@]}" 2>/dev/null
    anchor_pids=()
  fi

  for pid in "${feeders[@]}"; do kill "$pid" 2>/dev/null; done
  test_env_stop

  rows_cpu+=("$(awk -v n="$n" -v ch="$channels" -v row="$chosen" -v rss="$rss" -v lat="$latency" 'BEGIN {
    split(row, r, " ")
    printf "%5d %4d %9.1f %7.2f %9.2f %9.2f %9.2f %7.2f %7.2f %8s %9.2f %8s\n",
      n, ch, r[1] * 10, r[1], r[2], r[3], r[4], r[5], r[6], rss, r[15], lat }')")
  rows_wake+=("$(awk -v n="$n" -v row="$chosen" 'BEGIN {
    split(row, r, " ")
    printf "%5d %8.1f %9.1f %9.1f %9.1f %7.1f %7.1f\n", n, r[7], r[8], r[9], r[10], r[11], r[12] }')")
  rows_start+=("$(printf '%5d %9s %9s %9s %9s %9s %9s %9s %9s' "$n" "$inventory_ms" "$capture_ms" "$listening_ms" \
    "$version_ms" "$first_ms" "$latency" "$source_ms" "$own_ms")")
  rows_more+=("$(awk -v n="$n" -v row="$chosen" -v a="$anchor_row" -v v="$version_ms" -v f="$first_ms" 'BEGIN {
    split(row, r, " "); split(a, x, " ")
    ratio = (x[1] != "-" && x[1] > 0) ? sprintf("%.2f", r[1] / x[1]) : "-"
    printf "%5d %8.2f %8.1f %8s %8s %8s %8s %6s %9s %9s\n", n, r[13], r[14], x[1], x[2], x[3], x[4], ratio, v, f }')")
}

# The anchor's window: parec processes and the server apart ("cpu% wakes/s" each).
measure_window_split() {
  local t0 t1 secs
  thread_stats "${anchor_pids[@]}" >"$work/pa"
  thread_stats "${server_pids[@]}" >"$work/sa"
  t0=$(now_ms)
  sleep "$seconds"
  thread_stats "${anchor_pids[@]}" >"$work/pb"
  thread_stats "${server_pids[@]}" >"$work/sb"
  t1=$(now_ms)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1000 }')
  local p s
  p=$(delta "$work/pa" "$work/pb" "$secs" | awk '$1 == "total" { print $2, $3 }')
  s=$(delta "$work/sa" "$work/sb" "$secs" | awk '$1 == "total" { print $2, $3 }')
  echo "$p $s"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)   cores: $(nproc)   window: ${repeat} x ${seconds}s (median)," \
  "warm-up ${warmup}s, feeders write every ${period} ms, server $server, window $window"
for n in $mics_list; do
  run_one "$n"
done

echo
echo "the program, % of one core (tone ms: a tone's way to a sidecar's meter)"
printf '%5s %4s %9s %7s %9s %9s %9s %7s %7s %8s %9s %8s\n' \
  mics ch "cpu ms/s" "% core" "capture%" "pipeline%" "runtime%" "main%" "other%" "RSS MB" "sidecar/s" "tone ms"
printf '%s\n' "${rows_cpu[@]}"
echo
echo "the program's wake-ups a second (voluntary + involuntary context switches)"
printf '%5s %8s %9s %9s %9s %7s %7s\n' mics total capture pipeline runtime main other
printf '%s\n' "${rows_wake[@]}"
echo
echo "the audio server beside the program, the anchor ($fragment-byte fragments, one parec per mic) and start-up"
printf '%5s %8s %8s %8s %8s %8s %8s %6s %9s %9s\n' \
  mics "server%" "srv wk/s" "parec%" "parec wk" "server%" "srv wk/s" "ratio" "version ms" "sidecar ms"
printf '%s\n' "${rows_more[@]}"
echo "(ratio: the program's CPU over the parec processes'; version/sidecar: from the program's start)"
echo
echo "start-up, ms from the program's start to its log's inventory, capture running and listening, the first"
echo "/version answer and sidecar; a tone's way from its feeder's start to a sidecar's meter, to a recorder"
echo "on the same source (the test mic and the server), and the program's part (meter - recorder)"
printf '%5s %9s %9s %9s %9s %9s %9s %9s %9s\n' \
  mics inventory capture listening version sidecar "tone" "source" "program"
printf '%s\n' "${rows_start[@]}"

json="$work/analysis.json"
"$build/cvsb_bench" --benchmark_filter='BM_MultiDeviceWorkerSecondOfAudio18$' \
  --benchmark_repetitions="$repeat" --benchmark_format=json >"$json" 2>/dev/null
analysis=$(node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).benchmarks
    .filter((b) => b.run_type === "iteration").map((b) => b.cpu_time).sort((a, b) => a - b);
  process.stdout.write(r.length ? r[Math.floor((r.length - 1) / 2)].toFixed(1) : "n/a");' "$json")
printf '%-43s %s ms CPU per second of 18-channel audio (%s %% of a core)\n' \
  "analysis only (BM_MultiDeviceWorkerSecondOfAudio18):" "$analysis" \
  "$(awk -v a="$analysis" 'BEGIN { printf "%.2f", a / 10 }')"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
