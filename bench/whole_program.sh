#!/usr/bin/env bash
# Whole-program cost, run by hand (not part of the test run):
#
#   bench/whole_program.sh [--build DIR] [--mics "1 2 4 8 18 32"] [--seconds S]
#                          [--repeat R] [--warmup S] [--feed-period MS]
#
# For each mic count it starts the test environment (scripts/test-env: a private
# PulseAudio daemon with that many pipe-source mics fed in real time by
# fifo_feeder, a sine on every mic but the first), the program with no saved
# array (so it captures every mic, at most 18) and a portal client that signs in
# and streams (bench/portal_listener.js). After the warm-up it samples the
# program's CPU time per thread R times over S seconds and prints the median
# window: process CPU per second of audio (ms and % of one core), the capture,
# pipeline, runtime and other threads in % of one core, the peak RSS and the
# sidecar records per second that reached the client. The feeders write one
# period every 5 ms unless --feed-period says otherwise; a pipe source hands each
# period to the server as it comes, so this sets how often the capture thread
# wakes (a sound card's source follows the latency the stream asks for instead).
# Then it switches a tone on
# the first mic on R times and prints the median time until a sidecar's peak
# meter shows it. Last, the analysis-only benchmark of the same build
# (cvsb_bench BM_MultiDeviceWorkerSecondOfAudio18).
#
# The machine should be quiet while it runs: the load average is printed before
# and after.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
mics_list="1 2 4 8 18 32"
seconds=20
repeat=3
warmup=5
period=5
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --mics) mics_list=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --feed-period) period=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--mics LIST] [--seconds S] [--repeat R] [--warmup S] [--feed-period MS]" >&2
       exit 2 ;;
  esac
done

bin="$build/corvella-sonobridge"
for f in "$bin" "$build/fifo_feeder" "$build/cvsb_bench"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done

# shellcheck disable=SC1091
source "$root/tests/e2e/lib/node_env.sh"
e2e_node_ready >&2 || exit 1

# A private network namespace keeps the portal ports apart from any running instance.
if [ -z "${BENCH_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -rn true 2>/dev/null; then
  export BENCH_IN_NETNS=1
  exec unshare -rn bash -c 'ip link set lo up 2>/dev/null; exec bash "$0" "$@"' "$0" --build "$build" \
    --mics "$mics_list" --seconds "$seconds" --repeat "$repeat" --warmup "$warmup" --feed-period "$period"
fi

# shellcheck disable=SC1091
source "$root/scripts/test-env"
export CVSB_FEEDER="$build/fifo_feeder"
export NO_COLOR=1
cli="$E2E_LIB/portal_cli.js"
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-bench.XXXXXX")
prog_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
  [ -n "$prog_pid" ] && kill -KILL "$prog_pid" 2>/dev/null
  test_env_stop
  rm -rf "$work"
}
trap cleanup EXIT
node "$cli" keypair "$work/keys" >/dev/null || { echo "cannot make a key pair" >&2; exit 1; }

now_ms() { date +%s%3N; }

# CPU time of every thread of $1 in ns, by group: "total capture pipeline runtime other".
sample_cpu() {
  local pid=$1 t comm ns total=0 cap=0 pipe=0 rt=0 other=0
  for t in /proc/"$pid"/task/*; do
    comm=$(cat "$t/comm" 2>/dev/null) || continue
    ns=$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null) || continue
    [ -n "$ns" ] || continue
    total=$((total + ns))
    case "$comm" in
      cvsb-capture*) cap=$((cap + ns)) ;;
      cvsb-pipeline*) pipe=$((pipe + ns)) ;;
      cvsb-runtime*) rt=$((rt + ns)) ;;
      *) other=$((other + ns)) ;;
    esac
  done
  echo "$total $cap $pipe $rt $other"
}

median() { sort -g | awk '{ v[NR] = $0 } END { if (NR == 0) print "nan"; else print v[int((NR + 1) / 2)] }'; }

# Runs one mic count; prints its table row.
run_one() {
  local n=$1 i fifo pid
  test_env_start
  test_env_pulse_ok || { echo "no PulseAudio test daemon" >&2; exit 1; }
  export XDG_CONFIG_HOME="$work/config-$n"
  local dir="$XDG_CONFIG_HOME/Corvella/Sonobridge"
  mkdir -p "$dir"
  node "$cli" portal-json "$dir" "$work/keys/public.pem" >/dev/null || exit 1

  local fifo0=""
  local -a feeders=()
  for ((i = 0; i < n; i++)); do
    fifo=$(test_env_add_mic "bench_$i" "Bench Mic $i" 1) || { echo "cannot add mic $i" >&2; exit 1; }
    if [ "$i" -eq 0 ]; then
      fifo0=$fifo
      feeders+=("$(test_env_feed "$fifo" 1 --period-ms "$period" --signal silence)")
    else
      feeders+=("$(test_env_feed "$fifo" 1 --period-ms "$period" --signal sine --freq $((200 + 50 * i)) --dbfs -20)")
    fi
  done

  local log="$work/program-$n.log"
  CVSB_LOG=info "$bin" >"$log" 2>&1 &
  prog_pid=$!
  for ((i = 0; i < 300; i++)); do
    grep -aqs "ws server listening port=" "$log" && break
    kill -0 "$prog_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -aq "ws server listening port=" "$log" || { echo "program did not start:" >&2; cat "$log" >&2; exit 1; }
  local channels
  channels=$(sed -n 's/.*audio capture running topology=[A-Za-z]* n_channels=\([0-9]*\).*/\1/p' "$log" | head -n 1)

  local jwt
  jwt=$(node "$cli" token "$work/keys/private.pem" "$(cat "$dir/install_token")" --lifetime 600 |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))')
  local sidecars="$work/sidecars-$n.txt"
  : >"$sidecars"
  JWT="$jwt" node "$root/bench/portal_listener.js" "$sidecars" 2>>"$work/client-$n.log" &
  client_pid=$!
  for ((i = 0; i < 200; i++)); do
    [ -s "$sidecars" ] && break
    sleep 0.1
  done
  [ -s "$sidecars" ] || { echo "no sidecar reached the client" >&2; cat "$log" "$work/client-$n.log" >&2; exit 1; }
  sleep "$warmup"

  # CPU windows.
  local -a rows=()
  local a b t0 t1 w
  for ((w = 0; w < repeat; w++)); do
    t0=$(now_ms)
    a=$(sample_cpu "$prog_pid")
    sleep "$seconds"
    b=$(sample_cpu "$prog_pid")
    t1=$(now_ms)
    rows+=("$(awk -v a="$a" -v b="$b" -v t0="$t0" -v t1="$t1" -v f="$sidecars" 'BEGIN {
      split(a, x, " "); split(b, y, " "); secs = (t1 - t0) / 1000.0
      sc = 0; while ((getline line < f) > 0) { split(line, p, " "); if (p[1] >= t0 && p[1] < t1) sc++ }
      printf "%.3f %.3f %.3f %.3f %.3f %.2f\n", (y[1] - x[1]) / 1e6 / secs, (y[2] - x[2]) / 1e7 / secs,
        (y[3] - x[3]) / 1e7 / secs, (y[4] - x[4]) / 1e7 / secs, (y[5] - x[5]) / 1e7 / secs, sc / secs }')")
  done
  local chosen
  chosen=$(printf '%s\n' "${rows[@]}" | sort -g -k1,1 | awk -v r="${#rows[@]}" 'NR == int((r + 1) / 2)')

  # Tone on the first mic: from the moment its feeder starts to the first sidecar
  # whose channel-0 peak shows it.
  local -a lat=()
  local tone_pid on got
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
  done
  local latency="n/a"
  [ "${#lat[@]}" -gt 0 ] && latency=$(printf '%s\n' "${lat[@]}" | median)

  local rss
  rss=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$prog_pid/status")

  kill "$client_pid" 2>/dev/null
  wait "$client_pid" 2>/dev/null
  client_pid=""
  kill -TERM "$prog_pid" 2>/dev/null
  wait "$prog_pid" 2>/dev/null
  prog_pid=""
  for pid in "${feeders[@]}"; do kill "$pid" 2>/dev/null; done
  test_env_stop

  awk -v n="$n" -v ch="$channels" -v row="$chosen" -v rss="$rss" -v lat="$latency" 'BEGIN {
    split(row, r, " ")
    printf "%5d %4d %9.1f %7.2f %9.2f %9.2f %9.2f %7.2f %8s %9.1f %8s\n",
      n, ch, r[1], r[1] / 10, r[2], r[3], r[4], r[5], rss, r[6], lat }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)   cores: $(nproc)   window: ${repeat} x ${seconds}s (median)," \
  "warm-up ${warmup}s, feeders write every ${period} ms"
printf '%5s %4s %9s %7s %9s %9s %9s %7s %8s %9s %8s\n' \
  mics ch "cpu ms/s" "% core" "capture%" "pipeline%" "runtime%" "other%" "RSS MB" "sidecar/s" "tone ms"
for n in $mics_list; do
  run_one "$n"
done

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
