#!/usr/bin/env bash
# The Windows program as a resident service under Wine and Xvfb: it makes its
# per-user folder under the prefix's AppData\Roaming, writes the install token and
# the log in their formats, opens its window ("no audio source" mode) and its tray icon,
# a second start brings the window forward and ends with status 0 without a
# box, the
# program ends cleanly on the window's Quit button and on the window's close,
# and a fatal start-up error shows in a message box where no console gets it.
# Usage: service.test.sh <build-windows dir>
set -uo pipefail
# shellcheck disable=SC1091
source "$(dirname "$0")/lib.sh" "$1"
# shellcheck disable=SC1091
source "$root/scripts/test-env"
own_display=0
if ! test_env_display_ok; then
  unset CVSB_TEST_DISPLAY_DIR
  test_env_start_display
  own_display=1
fi
test_env_display_ok || { echo "skip: no display"; exit 77; }
command -v xdotool >/dev/null || { echo "skip: xdotool is not installed"; exit 77; }
shots="$build/e2e-shots"
mkdir -p "$shots"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  [ $own_display = 1 ] && test_env_stop_display
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME: starts the program in the background; $pid.
start() {
  "$run" "$exe" >"$work/$1.out" 2>"$work/$1.err" &
  pid=$!
  pids+=("$pid")
}
# wait_exit PID SECONDS: the exit status in $rc, or 124 after the time.
wait_exit() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; rc=$?; return 0; }
    sleep 0.1
  done
  rc=124
}
# window_ids: the program's top-level windows by their title.
window_ids() { xdotool search --name '^Corvella Sonobridge$' 2>/dev/null; }
wait_window() {
  local i
  for ((i = 0; i < 300; i++)); do
    wid=$(window_ids | head -n 1)
    [ -n "$wid" ] && return 0
    sleep 0.1
  done
  return 1
}

rm -rf "$cfg"
start first
for _ in $(seq 1 300); do [ -s "$cfg/install_token" ] && break; sleep 0.1; done
[ -d "$cfg" ] && pass "per-user folder in the prefix's AppData\\Roaming" || fail "no $cfg"
[ -f "$cfg/instance.lock" ] && pass "lock file" || fail "no instance.lock"
token=$(cat "$cfg/install_token" 2>/dev/null)
[[ "$token" =~ ^[0-9a-f]{32}$ ]] && pass "install token: 32 lower-case hex digits, no line end" || fail "install token '$token'"
if wait_window; then
  pass "window opened"
  sleep 2
  import -window root "$shots/service-window.png" 2>/dev/null && pass "screenshot $shots/service-window.png"
else
  fail "no window"
fi
log="$cfg/logs/helper.log"
bad=$(grep -cvE "$line_re" "$log")
[ -s "$log" ] && [ "$bad" -eq 0 ] && pass "every log line in the line format" || fail "$bad log line(s) off format"
for text in " INFO main starting name=\"corvella-sonobridge\" version=\"0.9.9\" pid=" \
            " WARN main no compatible audio input found; launching GUI in 'no audio source' mode" \
            " INFO main install token loaded" \
            " INFO cvsb-tray tray icon installed"; do
  grep -qF -- "$text" "$log" && pass "log: $text" || fail "log lacks: $text"
done
grep -qF "$token" "$log" && fail "the token is in the log" || pass "token never logged"

# A second start: the running program shows its window, so no "already
# running" box follows; the second start retries for 6 s, exits 0, says so in
# one line for a console and logs nothing.
lines_before=$(wc -l <"$log")
"$run" "$exe" >"$work/second.out" 2>"$work/second.err" &
second=$!
pids+=("$second")
box=""
for _ in $(seq 1 150); do
  box=$(window_ids | grep -vx "$wid" | head -n 1)
  [ -n "$box" ] && break
  kill -0 "$second" 2>/dev/null || break
  sleep 0.1
done
wait_exit "$second" 15
if [ -n "$box" ]; then
  import -window root "$shots/already-running.png" 2>/dev/null
  fail "a box after the window was brought forward (see $shots/already-running.png)"
else
  pass "no already-running box once the window came forward"
fi
[ "$rc" = 0 ] && pass "second start exits 0" || fail "second start: exit $rc"
grep -qF "its window was brought forward" "$work/second.err" && pass "second start: one line for a console" \
  || fail "second start's stderr: $(cat "$work/second.err")"
[ "$(grep -c ' starting name=' "$log")" -eq 1 ] && pass "second start logged nothing" || fail "second start logged"
[ "$(wc -l <"$log")" -ge "$lines_before" ] || fail "log shrank"

# Quit in the window's top panel (top right).
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove --window "$wid" $((WIDTH - 35)) 20 click 1
wait_exit "$pid" 20
[ "$rc" = 0 ] && pass "Quit: exit 0" || fail "Quit: exit $rc"
tail -n 2 "$log" | grep -q "gui exited; shutting down audio service" && tail -n 1 "$log" | grep -q "exited cleanly" \
  && pass "Quit: orderly end in the log" || fail "Quit: log ends with: $(tail -n 2 "$log")"

# Closing the window the way a window manager does.
start again
if wait_window; then
  sleep 2
  /usr/bin/python3 "$root/tests/e2e/lib/x11_close.py" "$wid"
  wait_exit "$pid" 20
  [ "$rc" = 0 ] && pass "window close: exit 0" || fail "window close: exit $rc"
  tail -n 1 "$log" | grep -q "exited cleanly" && pass "window close: exited cleanly" || fail "window close: $(tail -n 1 "$log")"
else
  fail "no window on the second run: $(tail -n 3 "$work/again.err") $(tail -n 2 "$log")"
fi

# A fatal start-up error (the install token's place taken by a folder), started the
# way Explorer starts it: through "start", which hands a windowed program no
# standard handles. The "Error: ..." text shows in a message box too, then exit 1.
# With its standard error redirected it is printed there alone.
rm -f "$cfg/install_token"
mkdir -p "$cfg/install_token"
"$run" start /wait /unix "$exe" >"$work/fatal.out" 2>"$work/fatal.err" &
fatal=$!
pids+=("$fatal")
box=""
for _ in $(seq 1 300); do
  box=$(xdotool search --onlyvisible --name '^Corvella Sonobridge$' 2>/dev/null | head -n 1)
  [ -n "$box" ] && break
  sleep 0.1
done
if [ -n "$box" ]; then
  sleep 0.5
  import -window root "$shots/fatal-error-box.png" 2>/dev/null
  text=$(convert "$shots/fatal-error-box.png" -crop "$(xdotool getwindowgeometry "$box" |
    sed -n 's/.*Geometry: \([0-9x]*\).*/\1/p')+$(xdotool getwindowgeometry "$box" |
    sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1+\2/p')" +repage -resize 300% -colorspace Gray "$work/box_big.png" &&
    OMP_THREAD_LIMIT=1 tesseract "$work/box_big.png" - 2>/dev/null | tr -s '[:space:]' ' ')
  [[ "$text" == *"Error: persist install token to"*"Caused by"* ]] && pass "fatal error: the message box says it" \
    || fail "fatal error box reads: $text"
  xdotool windowactivate --sync "$box" 2>/dev/null
  xdotool key --window "$box" Return 2>/dev/null
  wait_exit "$fatal" 20
  [ "$rc" = 1 ] && pass "fatal error without standard handles: exit 1 once the box is dismissed" \
    || fail "fatal error without standard handles: exit $rc"
else
  fail "fatal error without standard handles: no message box"
fi
"$run" "$exe" >"$work/fatal2.out" 2>"$work/fatal2.err" &
fatal=$!
pids+=("$fatal")
wait_exit "$fatal" 60
[ "$rc" = 1 ] && grep -q '^Error: persist install token to ' "$work/fatal2.err" && [ -z "$(window_ids)" ] \
  && pass "fatal error with standard error redirected: printed, no box, exit 1" \
  || fail "fatal error with standard error redirected: exit $rc, $(cat "$work/fatal2.err")"
rm -rf "$cfg/install_token"
finish
