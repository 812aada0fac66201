#!/usr/bin/env bash
# Black-box checks of start-up: per-user folder, install token, log file and line
# format, the single-instance lock, the log filter, and the stop on SIGTERM.
# Usage: foundation.test.sh <build-dir>
set -uo pipefail
bin="$1/corvella-sonobridge"
version=$(sed -n 's/^project(corvella_sonobridge VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
work=$(mktemp -d)
pids=()
# The service runs its status window on the test environment's display.
# shellcheck disable=SC1091
source "$(dirname "$0")/../../scripts/test-env"
own_display=0
if ! test_env_display_ok; then
  unset CVSB_TEST_DISPLAY_DIR
  test_env_start_display
  own_display=1
fi
cleanup() {
  for p in "${pids[@]}"; do kill -- "$p" 2>/dev/null; done
  [ $own_display = 1 ] && test_env_stop_display
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

export NO_COLOR=1
unset WAYLAND_DISPLAY
# A second instance without a display: the "already running" text goes to stderr.
nodisplay=(env -u DISPLAY)

line_re='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) +[^ ]+ .+$'

# start <name> [env assignments...]: starts the program with its own per-user folder;
# waits until the install token exists (start-up done), sets $pid and $cfg.
start() {
  local name=$1; shift
  cfg="$work/$name/Corvella/Sonobridge"
  mkdir -p "$work/$name"
  env XDG_CONFIG_HOME="$work/$name" "$@" "$bin" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 100); do
    [ -s "$cfg/install_token" ] && { sleep 0.2; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# stop: SIGTERM, then wait (bounded) for the exit status in $rc.
stop() {
  kill -TERM "$pid"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  wait "$pid"; rc=$?
}

# --- A first start creates the folder, the token and the log. Leftovers of a killed
# run's atomic writes are planted first, and a saved-array store that does not parse.
left="$work/first/Corvella/Sonobridge"
mkdir -p "$work/first/Corvella" && mkdir -m 700 "$left" "$left/calibrations"
touch "$left/.tmp-0123456789abcdef" "$left/calibrations/.tmp-fedcba9876543210" "$left/.tmp-not-ours"
echo '{ not json' >"$left/device_selection.json"
start first || fail "first start did not come up"
mode=$(stat -c %a "$cfg")
[ "$mode" = 700 ] && pass "per-user folder is 0700" || fail "per-user folder mode $mode"
token=$(cat "$cfg/install_token")
[ "$(stat -c %a "$cfg/install_token")" = 600 ] && pass "install_token is 0600" || fail "install_token mode"
if [[ "$token" =~ ^[0-9a-f]{32}$ ]] && [ "$(stat -c %s "$cfg/install_token")" = 32 ]; then
  pass "install_token holds 32 lower-case hex digits, no line end"
else
  fail "install_token content '$token'"
fi
first_line=$(head -n 1 "$cfg/logs/helper.log")
if [[ "$first_line" =~ $line_re ]] && [[ "$first_line" == *" INFO main file logging active log_file=$cfg/logs/helper.log pid=$pid version=\"$version\"" ]]; then
  pass "helper.log first line"
else
  fail "helper.log first line: $first_line"
fi
grep -q " INFO main starting name=\"corvella-sonobridge\" version=\"$version\" pid=$pid\$" "$cfg/logs/helper.log" \
  && pass "starting record" || fail "no starting record"
grep -q "$token" "$cfg/logs/helper.log" "$work/first.out" && fail "token written to a log" || pass "token not logged"
cmp -s "$cfg/logs/helper.log" "$work/first.out" && pass "console and file get the same lines" \
  || fail "console and file differ"
[ ! -e "$cfg/.tmp-0123456789abcdef" ] && [ ! -e "$cfg/calibrations/.tmp-fedcba9876543210" ] &&
  [ -e "$cfg/.tmp-not-ours" ] && pass "leftover temporary files removed, others kept" \
  || fail "leftovers: $(ls -A "$cfg" "$cfg/calibrations")"
grep -q " INFO main removed temporary files left by an earlier run dir=$cfg removed=1\$" "$cfg/logs/helper.log" \
  && pass "removal logged" || fail "removal not logged"
# Start-up reads the store once (the status window reads it again for its own list).
n=$(sed -n '1,/install token loaded/p' "$cfg/logs/helper.log" | grep -c "device selection file unreadable")
[ "$n" = 1 ] && pass "unparsable saved arrays warned about once at start-up" || fail "saved-array WARN $n times"
comm=$(cat "/proc/$pid/comm")
[ "$comm" = "$(basename "$bin" | cut -c1-15)" ] && pass "process name kept" || fail "process name is '$comm'"

# --- A second start while the lock is held waits ~6 s and exits 0. At once it
# asks the running one to show its window (hidden here from outside); since
# that window came forward, no "already running" message follows, only a line
# for a console.
# The window comes up after the token on a loaded machine: wait for it first.
wid=""
for _ in $(seq 1 150); do
  wid=$(xdotool search --onlyvisible --name '^Corvella Sonobridge$' 2>/dev/null | head -n 1)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] && xdotool windowunmap --sync "$wid"
t0=$(date +%s%N)
XDG_CONFIG_HOME="$work/first" "${nodisplay[@]}" "$bin" >"$work/second.out" 2>"$work/second.err" &
second=$!
shown_ms=""
for _ in $(seq 1 100); do
  if xdotool search --onlyvisible --name '^Corvella Sonobridge$' >/dev/null 2>&1; then
    shown_ms=$(( ($(date +%s%N) - t0) / 1000000 )); break
  fi
  kill -0 "$second" 2>/dev/null || break
  sleep 0.05
done
wait "$second"; rc=$?
elapsed_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
[ -n "$wid" ] && [ -n "$shown_ms" ] && (( shown_ms < elapsed_ms )) \
  && pass "the running window is shown again (${shown_ms} ms) before the second start gives up" \
  || fail "the running window stayed hidden (window '$wid')"
[ $rc = 0 ] && pass "second instance exits 0" || fail "second instance exit $rc"
if (( elapsed_ms >= 5500 && elapsed_ms < 9000 )); then pass "second instance gave up after ${elapsed_ms} ms"
else fail "second instance took ${elapsed_ms} ms"; fi
[ "$(cat "$work/second.err")" = "The Sonobridge is already running; its window was brought forward." ] \
  && pass "the second start says the window was brought forward, nothing about the tray" \
  || fail "second start's stderr: $(cat "$work/second.err")"
[ ! -s "$work/second.out" ] && pass "second instance logged nothing" || fail "second instance logged"

# --- Ctrl+C during those retries ends the wait at once: exit 0, no message.
# The retries are under way once the third start has brought the window
# (hidden again) forward.
[ -n "$wid" ] && xdotool windowunmap --sync "$wid"
XDG_CONFIG_HOME="$work/first" "$bin" >"$work/third.out" 2>"$work/third.err" &
third=$!; pids+=("$third")
# At most 3 s of looking (each look can be slow on a busy machine), so the stop
# always comes inside the 6 s of retries.
give_up=$(( ${EPOCHREALTIME/[.,]/} + 3000000 ))
while (( ${EPOCHREALTIME/[.,]/} < give_up )); do
  xdotool search --onlyvisible --name '^Corvella Sonobridge$' >/dev/null 2>&1 && break
  kill -0 "$third" 2>/dev/null || break
  sleep 0.05
done
kill -INT "$third"
for _ in $(seq 1 100); do kill -0 "$third" 2>/dev/null || break; sleep 0.05; done
wait "$third"; rc=$?
[ $rc = 0 ] && pass "Ctrl+C during the lock retries exits 0" || fail "Ctrl+C during the lock retries: exit $rc"
[ ! -s "$work/third.err" ] && [ ! -s "$work/third.out" ] && pass "no already-running text after Ctrl+C" \
  || fail "after Ctrl+C: $(cat "$work/third.err" "$work/third.out")"

# --- SIGTERM ends the service cleanly.
stop
[ $rc = 0 ] && pass "SIGTERM exit 0" || fail "SIGTERM exit $rc"
[[ "$(tail -n 1 "$cfg/logs/helper.log")" =~ \ INFO\ +main\ exited\ cleanly$ ]] && pass "exited cleanly logged" \
  || fail "last line: $(tail -n 1 "$cfg/logs/helper.log")"

# --- A lock held by another program.
# In its own process group, so that stopping it also ends the sleep that holds the lock
# (for at most 30 s).
setsid flock "$cfg/instance.lock" sleep 30 >/dev/null 2>&1 &
holder=$!; pids+=("-$holder")
for _ in $(seq 1 100); do flock -n "$cfg/instance.lock" true || break; sleep 0.05; done
XDG_CONFIG_HOME="$work/first" "${nodisplay[@]}" timeout 20 "$bin" >/dev/null 2>"$work/held.err"; rc=$?
[ $rc = 0 ] && grep -q "already running" "$work/held.err" && pass "lock held by flock: exit 0 with the message" \
  || fail "lock held by flock: exit $rc"

# With a display the text goes to a zenity box instead; the box must not inherit
# the service's blocked stop signals (Ctrl-C would not close it).
mkdir -p "$work/fakebin"
# (Perl, since a POSIX shell clears its blocked signals when it starts.)
cat >"$work/fakebin/zenity" <<'EOF'
#!/usr/bin/perl
open(my $status, '<', '/proc/self/status') or die;
my ($blocked) = map { /^SigBlk:\s*(\S+)/ ? $1 : () } <$status>;
open(my $log, '>', $ENV{ZENITY_LOG}) or die;
print $log "$_\n" for ($blocked, @ARGV);
EOF
chmod +x "$work/fakebin/zenity"
XDG_CONFIG_HOME="$work/first" DISPLAY=:99 PATH="$work/fakebin:$PATH" ZENITY_LOG="$work/zenity.log" \
  timeout 20 "$bin" >/dev/null 2>"$work/boxed.err"; rc=$?
expected_box=$(printf '%s\n' 0000000000000000 --info --no-markup "--title=Corvella Sonobridge" \
  "--text=The Sonobridge is already running." "" \
  "Check the system tray (the red icon with a white note) and pick \"Open Status / Show Window\".")
[ $rc = 0 ] && [ ! -s "$work/boxed.err" ] && [ "$(cat "$work/zenity.log" 2>/dev/null)" = "$expected_box" ] \
  && pass "already running with a display: zenity box, no signals blocked" \
  || fail "zenity box: exit $rc, $(cat "$work/zenity.log" "$work/boxed.err" 2>&1)"
kill -- "-$holder" 2>/dev/null

# --- No per-user folder at all: a fatal start-up error, printed, exit 1.
env -u HOME -u XDG_CONFIG_HOME "$bin" >"$work/nohome.out" 2>"$work/nohome.err"; rc=$?
[ $rc = 1 ] && [ "$(cat "$work/nohome.err")" = "Error: no per-user config directory on this OS" ] \
  && [ ! -s "$work/nohome.out" ] && pass "no per-user folder: Error and exit 1" \
  || fail "no per-user folder: exit $rc, stderr $(cat "$work/nohome.err")"

# --- A fatal start-up error where standard error reaches nobody (a desktop
# launcher gives /dev/null or the journal's socket): the same text in an error
# box too, then exit 1. Redirected into a file or a pipe it stays on stderr only.
mkdir -p "$work/fatal/Corvella/Sonobridge/install_token"
fatal_box=$(printf '%s\n' 0000000000000000 --error --no-markup "--title=Corvella Sonobridge" \
  "--text=Error: persist install token to $work/fatal/Corvella/Sonobridge/install_token" "" "Caused by:")
for sink in devnull socket closed file pipe; do
  rm -f "$work/zenity.log"
  run=(env XDG_CONFIG_HOME="$work/fatal" DISPLAY=:99 PATH="$work/fakebin:$PATH" ZENITY_LOG="$work/zenity.log" timeout 60)
  case $sink in
    devnull) "${run[@]}" "$bin" >/dev/null 2>/dev/null; rc=$? ;;
    closed) "${run[@]}" "$bin" >/dev/null 2>&-; rc=$? ;;
    file) "${run[@]}" "$bin" >/dev/null 2>"$work/fatal.err"; rc=$? ;;
    pipe) "${run[@]}" "$bin" 2>&1 >/dev/null | cat >"$work/fatal.err"; rc=${PIPESTATUS[0]} ;;
    socket) "${run[@]}" /usr/bin/python3 -c 'import socket, subprocess, sys
a, b = socket.socketpair()
sys.exit(subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=b).returncode)' "$bin"; rc=$? ;;
  esac
  box=$(head -n 7 "$work/zenity.log" 2>/dev/null)
  case $sink in
    file | pipe)
      [ $rc = 1 ] && [ ! -e "$work/zenity.log" ] && grep -q '^Error: persist install token to ' "$work/fatal.err" \
        && pass "fatal error, stderr into a $sink: printed there, no box" || fail "fatal error, stderr into a $sink: exit $rc" ;;
    *)
      [ $rc = 1 ] && [ "$box" = "$fatal_box" ] && pass "fatal error, stderr to $sink: error box, exit 1" \
        || fail "fatal error, stderr to $sink: exit $rc, box: $box" ;;
  esac
done

# --- The log filter.
start silent CVSB_LOG= || fail "start with CVSB_LOG empty"
stop
[ ! -s "$work/silent.out" ] && [ ! -s "$cfg/logs/helper.log" ] && pass "CVSB_LOG empty silences both sinks" \
  || fail "CVSB_LOG empty still logged"

start warn CVSB_LOG=warn || fail "start with CVSB_LOG=warn"
stop
! grep -q ' INFO \| DEBUG ' "$work/warn.out" "$cfg/logs/helper.log" && pass "CVSB_LOG=warn keeps only warnings" \
  || fail "CVSB_LOG=warn let INFO through"

start invalid CVSB_LOG=corvella_sonobridge=loud || fail "start with an invalid filter"
stop
grep -q ' INFO main starting ' "$work/invalid.out" && pass "invalid CVSB_LOG falls back to the default" \
  || fail "invalid CVSB_LOG: $(cat "$work/invalid.out")"

# --- A log file that cannot be opened: the start goes on and says so at WARN.
mkdir -p "$work/blocked/Corvella/Sonobridge/logs/helper.log"
start blocked || fail "start with the log file blocked"
stop
grep -q " WARN main rolling log file is NOT open — records are buffered; the GUI, /version and the run capture report this error=open log file $cfg/logs/helper.log: Is a directory (os error 21) pid=[0-9]*\$" "$work/blocked.out" \
  && pass "unopenable log file reported at WARN" || fail "blocked log file: $(head -n 1 "$work/blocked.out")"

# --- Colours only on a terminal, unless NO_COLOR is set and not empty; never into a
# file or a pipe (the command-line modes included), never into the log file.
colour_cfg="$work/colour/Corvella/Sonobridge"
mkdir -p "$work/colour"
XDG_CONFIG_HOME="$work/colour" NO_COLOR= script -qec "$bin --list-devices" /dev/null </dev/null >"$work/colour.tty" 2>&1
grep -q $'\e\\[32m INFO\e\\[0m' "$work/colour.tty" && pass "terminal coloured" || fail "terminal not coloured"
XDG_CONFIG_HOME="$work/colour" NO_COLOR=1 script -qec "$bin --list-devices" /dev/null </dev/null >"$work/plain.tty" 2>&1
grep -q ' INFO main file logging active' "$work/plain.tty" && ! grep -q $'\e' "$work/plain.tty" \
  && pass "NO_COLOR=1: terminal plain" || fail "NO_COLOR=1: $(cat -v "$work/plain.tty")"
printf '20 0.5\n20000 -1\n' >"$work/colour.cal"
XDG_CONFIG_HOME="$work/colour" NO_COLOR= "$bin" --import-cal --device Mic --from "$work/colour.cal" \
  >"$work/colour-import.txt" 2>&1
XDG_CONFIG_HOME="$work/colour" NO_COLOR= "$bin" --list-devices 2>&1 | cat >"$work/colour-pipe.txt"
grep -q 'Calibration imported for device Mic' "$work/colour-import.txt" && grep -q 'Detected input devices' "$work/colour-pipe.txt" &&
  ! grep -q $'\e' "$work/colour-import.txt" "$work/colour-pipe.txt" && pass "no escape codes into a file or a pipe" \
  || fail "escape codes in: $(cat -v "$work/colour-import.txt" "$work/colour-pipe.txt")"
grep -q $'\e' "$colour_cfg/logs/helper.log" && fail "file sink coloured" || pass "file sink plain"

[ $failures = 0 ] && echo "all foundation checks passed" || echo "$failures check(s) failed"
exit $((failures > 0))
