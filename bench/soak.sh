#!/usr/bin/env bash
# The resident program through a user's bad day, run by hand (not part of the
# test run):
#
#   bench/soak.sh [--build DIR] [--server pulse|pipewire] [--mics N] [--limit S]
#                 [--seconds S]
#
# It starts the test environment (scripts/test-env: a private audio server,
# PulseAudio or PipeWire with WirePlumber and pipewire-pulse, with N pipe-source
# mics fed in real time, 18 unless --mics), saves an array of all of them and
# starts the program. Then it goes through these faults in order, each once the
# program streams every mic again:
#   1 slow-relaunch   a mic is unplugged and plugged back: the rebind watcher
#                     restarts the program, and the whole process is stopped for
#                     6 s (SIGSTOP) right then, so its shut-down runs past the
#                     4 s grace of both restart watchdogs (the watcher's and the
#                     window's)
#   2 readonly-folder the per-user folder turns read-only (a bind mount) and a
#                     mic comes back: the restart cannot happen; 10 s later the
#                     folder is writable again
#   3 open-at-start   the program is started anew while the audio server is
#                     stopped (SIGSTOP) for 6 s, so its inventory and the saved
#                     array's opens time out
#   4 server-restart  the audio server is killed (SIGKILL) and started again
#                     with the same mics; the program's streams all fail
#   5 quiet-streams   PipeWire: the links of the program's streams are removed
#                     (no stream fails and nothing links them again; a new
#                     stream is linked): the program reopens its capture;
#                     PulseAudio: every source is suspended, so that a trial
#                     stream gets nothing either: the program must not reopen
#                     (it says so), and its streams resume with the sources
#   6 block-source    PulseAudio: mic 0 is unplugged and a source of the same
#                     name that holds its samples 2 s and hands them over at
#                     once (module-sine-source) takes its place for 20 s, then
#                     the mic comes back; the note says how often the program
#                     relaunched, logged slot 0 stalling and how many mics it
#                     counted live meanwhile (PipeWire has no such source)
#   7 log-disk-full   the log folder moves onto a 64 KiB tmpfs that is filled
#                     at once; lines keep coming (a mic's feeder paused and
#                     resumed) and /version is read meanwhile (its log error
#                     must name the full disk); then the space is freed and the
#                     held lines must come with the recovery banner
#   8 session-manager PipeWire only: WirePlumber is killed and started again;
#                     the new one takes up none of the nodes that were there
#                     before it and, while any remains, links nothing, so every
#                     stream goes quiet and a trial stream gets nothing: the
#                     program must not relaunch (into a start that would open
#                     no mic and serve no portal) and /version must answer all
#                     along; then the sound server (pipewire-pulse, which owns
#                     the stuck nodes) is restarted with the same mics, and the
#                     time until every mic streams again is taken from then
# and for each it prints how long until the program streamed every mic again
# (from the moment the fault began, or for 2, 5 on PulseAudio, 6, 7 and 8 from
# the moment the cause was gone), how many copies of the program were started
# meanwhile, and
# whether a program was running afterwards (it answers /version and holds the
# instance lock) and the log's state from /version. Everything runs in a
# private mount and network namespace (a read-only bind mount, a tmpfs, and
# ports 7866-7876 apart from a running instance).
#
# Beside the faults it samples the cost of the program streaming every mic, over
# --seconds (20 unless given), once before the first fault and once after the
# last: each kind of thread's CPU (% of one core) and wake-ups a second
# (voluntary and involuntary context switches), and the audio server's. Last,
# the anchor in the same run on the same sources: one parec per mic asking for
# the program's fragment (1024 frames of float), and the server beside it. A
# thread left spinning by a fault shows in the second window. SOAK_KEEP=1 keeps
# the work folder: the program's log and each window's samples (cost-N).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
server=pulse
mics=18
limit=180
seconds=20
usage() {
  echo "usage: $0 [--build DIR] [--server pulse|pipewire] [--mics N] [--limit S] [--seconds S]" >&2
  exit 2
}
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --server) server=$2; shift 2 ;;
    --mics) mics=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) usage ;;
  esac
done
case "$server" in pulse|pipewire) ;; *) usage ;; esac
[ "$mics" -ge 3 ] 2>/dev/null || { echo "--mics: 3 or more (the log-disk fault pauses mic 2's feeder)" >&2; exit 2; }
bin="$build/corvella-sonobridge"
for f in "$bin" "$build/fifo_feeder"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done

# shellcheck disable=SC1091
source "$root/scripts/test-env"
# Its own ports and mounts: the program's ports and the read-only folder fault
# must meet no other run.
test_env_private_net --mount "${args[@]}"
# shellcheck source=bench/lib/sampling.sh
source "$root/bench/lib/sampling.sh"
export CVSB_AUDIO_SERVER=$server CVSB_FEEDER="$build/fifo_feeder" NO_COLOR=1
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-soak.XXXXXX")
export XDG_CONFIG_HOME="$work/config"
dir="$XDG_CONFIG_HOME/Corvella/Sonobridge"
mkdir -p "$dir"
out="$work/program.log"
declare -a feeders=() fifos=() anchor_pids=()
cleanup() {
  local pid
  [ "${#anchor_pids[@]}" -gt 0 ] && kill "${anchor_pids[@]}" 2>/dev/null
  for pid in $(logged_pids); do kill -KILL "$pid" 2>/dev/null; done
  for pid in $(logged_pids); do
    for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  umount "$dir/logs" 2>/dev/null
  umount "$dir" 2>/dev/null
  test_env_stop
  if [ -n "${SOAK_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

logged_pids() { [ -f "$out" ] && grep -a ' starting name=' "$out" | sed -n 's/.* pid=\([0-9]*\).*/\1/p'; }
starts() { grep -ac ' starting name=' "$out" 2>/dev/null || echo 0; }

# One GET /version on 7866; prints the JSON body (nothing when none answers).
version() {
  timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/7866 &&
    printf "GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n\r\n" >&3 && cat <&3' 2>/dev/null | sed -n '/^{/p'
}
field() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" | head -n 1; }
log_field() { sed -n "s/.*\"log\":{[^}]*\"$1\":\([^,}]*\).*/\1/p"; }

# The program runs: /version answers, its pid lives and holds the instance lock.
running() {
  local body pid
  body=$(version)
  pid=$(field pid <<<"$body")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -q "instance.lock" <(ls -l "/proc/$pid/fd" 2>/dev/null)
}

# wait_all_live SINCE_MS: waits (up to --limit) until a running program streams
# every mic; prints the seconds since SINCE_MS, or "-" when it never did.
wait_all_live() {
  local since=$1 body live until=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$until" ]; do
    body=$(version)
    live=$(field n_channels_live <<<"$body")
    if [ "${live:-0}" -eq "$mics" ] && running; then
      awk -v a="$since" -v b="$(now_ms)" 'BEGIN { printf "%.1f", (b - a) / 1000 }'
      return 0
    fi
    sleep 0.2
  done
  echo "-"
}

# wait_noticed SECONDS: waits until the running program no longer streams every
# mic (a fault has reached it), so that a recovery is not taken from before.
wait_noticed() {
  local i live
  for ((i = 0; i < $1 * 5; i++)); do
    live=$(field n_channels_live <<<"$(version)")
    [ "${live:-0}" -lt "$mics" ] && return 0
    sleep 0.2
  done
  return 1
}

wait_log() {  # wait_log TEXT SECONDS [COUNT]
  local i count=${3:-1}
  for ((i = 0; i < $2 * 10; i++)); do
    [ "$(grep -aFc -- "$1" "$out" 2>/dev/null || true)" -ge "$count" ] && return 0
    sleep 0.1
  done
  return 1
}

add_mic() {  # add_mic I: the mic and its feeder
  local i=$1
  fifos[i]=$(test_env_add_mic "soak_$i" "Soak Mic $i" 1) || { echo "cannot add mic $i" >&2; exit 1; }
  feeders[i]=$(test_env_feed "${fifos[i]}" 1 --signal sine --freq $((200 + 50 * i)) --dbfs -20)
}
remove_mic() {
  kill "${feeders[$1]}" 2>/dev/null
  test_env_remove_mic "soak_$1"
}

server_pid() {
  if [ "$server" = pipewire ]; then cat "$CVSB_TEST_ENV_DIR/pulse.pid"; else cat "$CVSB_TEST_ENV_DIR/daemon.pid"; fi
}

# The sound server killed (SIGKILL) and started again with the same mics.
restart_server() {
  local spid i
  spid=$(server_pid)
  kill -KILL "$spid"
  # Its socket is closed only once it has ended: a server started before that
  # finds the socket in use and gives up.
  for ((i = 0; i < 100; i++)); do
    [ -d "/proc/$spid" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$spid/status" 2>/dev/null || break
    sleep 0.05
  done
  for ((i = 0; i < mics; i++)); do kill "${feeders[i]}" 2>/dev/null; rm -f "$CVSB_TEST_ENV_DIR/mics/soak_$i.module" "${fifos[i]}"; done
  # pipewire-pulse now and then still finds the killed one's socket in use and
  # ends at once: it is started again until it answers.
  local try
  for ((try = 0; try < 5; try++)); do
    if [ "$server" = pipewire ]; then
      _test_env_pw_run "$CVSB_TEST_ENV_DIR" pipewire-pulse pulse
    else
      HOME="$CVSB_TEST_ENV_DIR/home" XDG_RUNTIME_DIR="$CVSB_TEST_ENV_DIR/runtime" \
        pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
        -n -F "$CVSB_TEST_ENV_DIR/daemon.pa" --log-target=file:"$CVSB_TEST_ENV_DIR/pulseaudio.log" \
        </dev/null >/dev/null 2>&1 &
      echo $! >"$CVSB_TEST_ENV_DIR/daemon.pid"
    fi
    for ((i = 0; i < 100; i++)); do
      test_env_pulse_ok && break 2
      kill -0 "$(server_pid)" 2>/dev/null || break
      sleep 0.1
    done
    echo "soak: the sound server did not come up (try $((try + 1))); starting it again" >&2
    sleep 0.5
  done
  for ((i = 0; i < mics; i++)); do add_mic "$i"; done
  wait_noticed 10
}

rows=()
# row NAME RECOVERY STARTS_BEFORE NOTE
row() {
  local body state
  body=$(version)
  if running; then state=yes; else state=NO; fi
  rows+=("$(printf '%-17s %9s %10s %8s %7s %8s  %s' "$1" "$2" "$(($(starts) - $3))" "$state" \
    "$(log_field active <<<"$body")" "$(log_field dropped_records <<<"$body")" "$4")")
}

# One line per thread of the given processes: "tid name cpu_ns switches", the
# name being the thread's own less its digits (the capture threads count as one
# kind) and "main" for the main thread.
named_stats() {
  local pid t comm ns rest k v sw
  for pid in "$@"; do
    [ -d "/proc/$pid/task" ] || continue
    for t in /proc/"$pid"/task/*; do
      comm=$(<"$t/comm") 2>/dev/null || continue
      read -r ns rest <"$t/schedstat" 2>/dev/null || continue
      sw=0
      while read -r k v rest; do
        case "$k" in voluntary_ctxt_switches:|nonvoluntary_ctxt_switches:) sw=$((sw + v)) ;; esac
      done <"$t/status" 2>/dev/null
      comm=${comm//[0-9]/}
      [ "${t##*/}" = "$pid" ] && comm=main
      echo "${t##*/} ${comm// /_} $ns $sw"
    done
  done
}

cost_rows=()
# cost LABEL PIDS...: over --seconds, the given processes' CPU and wake-ups in
# all and per kind of thread, and the audio server's, as one table row.
cost() {
  local label=$1 t0 t1 secs mine server
  shift
  local -a spids
  mapfile -t spids < <(audio_server_pids)
  named_stats "$@" >"$work/ca"
  thread_stats "${spids[@]}" >"$work/sa"
  t0=$(now_ms)
  sleep "$seconds"
  named_stats "$@" >"$work/cb"
  thread_stats "${spids[@]}" >"$work/sb"
  t1=$(now_ms)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1000 }')
  local keep="$work/cost-${#cost_rows[@]}"
  mkdir -p "$keep" && cp "$work/ca" "$work/cb" "$work/sa" "$work/sb" "$keep/"
  mine=$(delta "$work/ca" "$work/cb" "$secs")
  server=$(delta "$work/sa" "$work/sb" "$secs" | awk '$1 == "total" { printf "%7.2f %9.1f", $2, $3 }')
  cost_rows+=("$(printf '%-20s %7.2f %9.1f %s  %s' "$label" \
    "$(awk '$1 == "total" { print $2 }' <<<"$mine")" "$(awk '$1 == "total" { print $3 }' <<<"$mine")" "$server" \
    "$(awk '$1 != "total" && ($2 >= 0.05 || $3 >= 1) { printf "%s%s %.2f/%.0f", sep, $1, $2, $3; sep = ", " }' \
      < <(grep -v '^total ' <<<"$mine" | sort -k2,2gr))")")
}

# ---------------------------------------------------------------- set-up

test_env_start
test_env_pulse_ok || { echo "no $server test server" >&2; exit 1; }
for ((i = 0; i < mics; i++)); do add_mic "$i"; done
names=()
for ((i = 0; i < mics; i++)); do names+=("Soak Mic $i"); done
test_env_save_array "$dir/device_selection.json" Soak "${names[@]}"
sleep 1
t0=$(now_ms)
CVSB_LOG=info "$bin" >>"$out" 2>&1 &
first=$(wait_all_live "$t0")
echo "start: every mic live after ${first}s" >&2
cost "program, before" "$(field pid <<<"$(version)")"

# ---------------------------------------------------------------- 1 slow-relaunch
b=$(starts)
remove_mic 0
wait_log "a mic of the array stopped" 30
t=$(now_ms)
n_back=$(grep -ac "saved mic-array devices are back" "$out")
add_mic 0
if wait_log "saved mic-array devices are back" 40 $((n_back + 1)); then
  pid=$(field pid <<<"$(version)")
  kill -STOP "$pid" 2>/dev/null
  sleep 6
  kill -CONT "$pid" 2>/dev/null
fi
row slow-relaunch "$(wait_all_live "$t")" "$b" "$(grep -ac 'clean shutdown did not finish in time' "$out") watchdog warning(s)"

# ---------------------------------------------------------------- 2 readonly-folder
b=$(starts)
mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir"
remove_mic 1
wait_log "a mic of the array stopped" 30 2
add_mic 1
refused=no
wait_log "restart did not happen — the program keeps running" 40 && refused=yes
sleep 10
held="no"
running && held="yes"
t=$(now_ms)
umount "$dir"
row readonly-folder "$(wait_all_live "$t")" "$b" "refused: $refused, ran on while read-only: $held"

# ---------------------------------------------------------------- 3 open-at-start
b=$(starts)
pid=$(field pid <<<"$(version)")
kill -TERM "$pid"
for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
spid=$(server_pid)
kill -STOP "$spid"
t=$(now_ms)
CVSB_LOG=info "$bin" >>"$out" 2>&1 &
sleep 6
kill -CONT "$spid"
b=$((b + 1))  # the start itself is not a relaunch
n_fall=$(grep -ac "falling back to auto-detect" "$out")
row open-at-start "$(wait_all_live "$t")" "$b" "saved array fell back at start: $n_fall time(s) in the run so far"

# ---------------------------------------------------------------- 4 server-restart
b=$(starts)
t=$(now_ms)
restart_server
row server-restart "$(wait_all_live "$t")" "$b" ""

# ---------------------------------------------------------------- 5 quiet-streams
b=$(starts)
t=$(now_ms)
n_quiet=$(grep -ac "every channel of the capture stopped delivering" "$out")
n_refused=$(grep -ac "gets no samples either — not reopening" "$out")
if [ "$server" = pipewire ]; then
  # The program's links go: its streams stay connected and fail nothing, and
  # nothing links them again; a new stream is linked.
  for l in $(PIPEWIRE_RUNTIME_DIR="$CVSB_TEST_ENV_DIR/runtime" pw-link -l -I |
    grep -A1 "corvella-sonobridge:input" | awk '/\|<-/ { print $1 }'); do
    PIPEWIRE_RUNTIME_DIR="$CVSB_TEST_ENV_DIR/runtime" pw-link -d "$l"
  done
  reopened=no
  wait_log "every channel of the capture stopped delivering" 120 $((n_quiet + 1)) && reopened=yes
  # The reopening is a restart: wait for the new copy before looking at the streams.
  for ((i = 0; i < 300; i++)); do [ "$(starts)" -gt "$b" ] && break; sleep 0.1; done
  row quiet-streams "$(wait_all_live "$t")" "$b" "reopening logged: $reopened"
else
  # Suspended sources feed no new stream either: no reopening, until they resume.
  for ((i = 0; i < mics; i++)); do pactl suspend-source "soak_$i" 1; done
  refused=no
  wait_log "gets no samples either — not reopening" 120 $((n_refused + 1)) && refused=yes
  t=$(now_ms)
  for ((i = 0; i < mics; i++)); do pactl suspend-source "soak_$i" 0; done
  row quiet-streams "$(wait_all_live "$t")" "$b" \
    "reopening refused while suspended: $refused, reopening logged: $(($(grep -ac "every channel of the capture stopped delivering" "$out") - n_quiet))"
fi

# ---------------------------------------------------------------- 6 block-source
if [ "$server" = pulse ]; then
  b=$(starts)
  stalls() { grep -ac "channel stopped delivering samples — excluded from the array until it returns channel=0 " "$out"; }
  remove_mic 0
  wait_log "channel stopped delivering samples — excluded from the array until it returns channel=0 " 30 $(($(stalls) + 1))
  s0=$(stalls)
  block_module=$(pactl load-module module-sine-source source_name=soak_block rate=48000 \
    "source_properties=\"device.description='Soak Mic 0'\"")
  # 20 s of it: ten of its blocks, and time for the watcher's polls.
  lo=99 hi=0
  for ((i = 0; i < 40; i++)); do
    live=$(field n_channels_live <<<"$(version)")
    if [ -n "$live" ]; then
      [ "$live" -lt "$lo" ] && lo=$live
      [ "$live" -gt "$hi" ] && hi=$live
    fi
    sleep 0.5
  done
  during=$(($(starts) - b))
  # What the user is told: the device list says why it is not usable.
  reason=$("$bin" --list-devices 2>&1 | grep -ao "device Soak Mic 0 delivers its samples in [^;]* blocks" | head -n 1)
  pactl unload-module "$block_module"
  t=$(now_ms)
  add_mic 0
  row block-source "$(wait_all_live "$t")" "$b" \
    "while there: ${during} relaunch(es), slot 0 stalled $(($(stalls) - s0)) time(s), live ${lo}..${hi}; listed: ${reason:-as usable}"
else
  rows+=("$(printf '%-17s %9s %10s %8s %7s %8s  %s' block-source - - - - - "PulseAudio only: pipewire-pulse has no sine source")")
fi

# ---------------------------------------------------------------- 7 log-disk-full
b=$(starts)
mkdir -p "$dir/logs"
mount -t tmpfs -o size=64k,mode=0700 soak-logs "$dir/logs"
pid=$(field pid <<<"$(version)")
# Lines to write: mic 2's feeder paused and resumed. On PulseAudio its pipe
# source then delivers nothing (a stall and its end); on PipeWire the mic's
# player keeps playing silence, so the pause outlasts the 5 s of the silence
# watch (silent, then signal again).
pause=1.5
[ "$server" = pipewire ] && pause=6
toggle() { kill -STOP "${feeders[2]}"; sleep "$pause"; kill -CONT "${feeders[2]}"; sleep 1.5; }
# Filled at once, before the program moves its file there: a new file gets
# no page at all (one already there would still take a few lines).
head -c 70000 /dev/zero >"$dir/logs/filler" 2>/dev/null
full_error=no
for _ in 1 2 3; do
  toggle
  grep -qF "No space left on device" <<<"$(version)" && full_error=yes
done
body=$(version)
full_state="active=$(log_field active <<<"$body") dropped=$(log_field dropped_records <<<"$body") error says full: $full_error, $(df --output=avail "$dir/logs" | tail -n 1 | tr -d ' ')k free"
held=no
running && [ "$(field pid <<<"$(version)")" = "$pid" ] && held=yes
t=$(now_ms)
rm -f "$dir/logs/filler"
before=$(stat -c %s "$dir/logs/helper.log" 2>/dev/null || echo 0)
resumed="-"
for ((i = 0; i < 60; i++)); do
  toggle
  after=$(stat -c %s "$dir/logs/helper.log" 2>/dev/null || echo 0)
  if [ "$after" -gt "$before" ]; then
    resumed=$(awk -v a="$t" -v b="$(now_ms)" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
    break
  fi
done
banner=$(grep -a "^---- corvella-sonobridge: log resumed .* after write failure: " "$dir/logs/helper.log" 2>/dev/null |
  sed -n 's/.*| \([0-9]*\) record(s) above recovered from memory.*/\1 held lines written with the banner/p' | head -n 1)
after_error=$(log_field error <<<"$(version)")
row log-disk-full "$resumed" "$b" "while full: $full_state, same program: $held; after: ${banner:-no banner}, error $after_error"

# ---------------------------------------------------------------- 8 session-manager
if [ "$server" = pipewire ]; then
  b=$(starts)
  pid=$(field pid <<<"$(version)")
  n_refused=$(grep -ac "gets no samples either — not reopening" "$out")
  n_unlisted=$(grep -ac "input-device enumeration failed" "$out")
  since=$SECONDS
  test_env_session_manager stop
  test_env_session_manager start
  # Nothing links now. The program runs on and answers, until its watcher has
  # tried (it tries once it has run a minute) and said why it does not reopen,
  # or (the new WirePlumber sometimes lets no new client in) for 90 s while it
  # cannot even list the devices.
  answered=yes
  refused=no
  for ((i = 0; i < limit * 2; i++)); do
    [ "$(field pid <<<"$(version)")" = "$pid" ] || answered=no
    if [ "$(grep -ac "gets no samples either — not reopening" "$out")" -gt "$n_refused" ]; then
      refused="yes (trial got nothing)"
      break
    fi
    if [ $((SECONDS - since)) -ge 90 ] && [ "$(grep -ac "input-device enumeration failed" "$out")" -gt "$n_unlisted" ]; then
      refused="yes (no new client got in: devices not listed)"
      break
    fi
    sleep 0.5
  done
  held="$refused, no relaunch: $([ "$(starts)" -eq "$b" ] && echo yes || echo NO), /version all along: $answered"
  # The sound server that owns the stuck nodes is restarted with the same mics
  # (the program's streams fail with it): WirePlumber links again.
  t=$(now_ms)
  restart_server
  row session-manager "$(wait_all_live "$t")" "$b" "refused while nothing links: $held"
else
  rows+=("$(printf '%-17s %9s %10s %8s %7s %8s  %s' session-manager - - - - - "PipeWire only")")
fi

# ---------------------------------------------------------------- cost after, anchor
wait_all_live "$(now_ms)" >/dev/null
pid=$(field pid <<<"$(version)")
cost "program, after" "$pid"
kill -TERM "$pid"
for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
start_parec() {
  parec --device="soak_$1" --format=float32le --rate=48000 --channels=1 --latency=4096 --raw \
    >/dev/null 2>>"$work/parec.log" &
  anchor_pids[$1]=$!
}
for ((i = 0; i < mics; i++)); do start_parec "$i"; done
sleep 3
# One that could not connect (a server busy with the others) is started once more.
for ((i = 0; i < mics; i++)); do kill -0 "${anchor_pids[i]}" 2>/dev/null || start_parec "$i"; done
sleep 2
n_parec=0
for pid in "${anchor_pids[@]}"; do kill -0 "$pid" 2>/dev/null && n_parec=$((n_parec + 1)); done
cost "anchor: ${n_parec} parec" "${anchor_pids[@]}"
kill "${anchor_pids[@]}" 2>/dev/null
wait "${anchor_pids[@]}" 2>/dev/null
anchor_pids=()

# ---------------------------------------------------------------- report
echo
echo "soak: $mics mics on $server, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); first start ${first}s"
printf '%-17s %9s %10s %8s %7s %8s  %s\n' fault recovery_s relaunches running log_act dropped note
printf '%s\n' "${rows[@]}"
echo
echo "cost over ${seconds}s: % of one core and wake-ups a second; per kind of thread cpu%/wake-ups (shown from 0.05 % or 1 a second)"
printf '%-20s %7s %9s %7s %9s  %s\n' window cpu% wakeups server% server_wk "per thread"
printf '%s\n' "${cost_rows[@]}"
