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
source "$(dirname "$0")/lib.sh"
win_init "$1"
command -v xdotool >/dev/null || { echo "skip: xdotool is not installed"; exit 77; }
shots="$SVC_BUILD/e2e-shots"
mkdir -p "$shots"
# What a failed check shows: the program's log file.
log="$SVC_DIR/logs/helper.log"
SVC_OUT=$log

# start NAME: starts the program in the background, its standard output and
# error in NAME.out and NAME.err; SVC_PID.
start() {
  "$W_RUN" "$W_EXE" >"$SVC_TMP/$1.out" 2>"$SVC_TMP/$1.err" &
  SVC_PID=$!
  SVC_PIDS+=("$SVC_PID")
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

start first
for _ in $(seq 1 300); do [ -s "$SVC_DIR/install_token" ] && break; sleep 0.1; done
[ -d "$SVC_DIR" ] || svc_fail "no $SVC_DIR"
svc_pass "per-user folder in the prefix's AppData\\Roaming"
[ -f "$SVC_DIR/instance.lock" ] || svc_fail "no instance.lock"
svc_pass "lock file"
token=$(cat "$SVC_DIR/install_token" 2>/dev/null)
[[ "$token" =~ ^[0-9a-f]{32}$ ]] || svc_fail "install token '$token'"
svc_pass "install token: 32 lower-case hex digits, no line end"
wait_window || svc_fail "no window"
svc_pass "window opened"
svc_wait_log "tray icon installed" 30  # up and running: its last start-up record
svc_wait_still "$wid" 2
import -window root "$shots/service-window.png" 2>/dev/null && svc_pass "screenshot $shots/service-window.png"
bad=$(grep -cvE "$line_re" "$log")
[ -s "$log" ] && [ "$bad" -eq 0 ] || svc_fail "$bad log line(s) off format"
svc_pass "every log line in the line format"
for text in " INFO main starting name=\"corvella-sonobridge\" version=\"$SVC_VERSION\" pid=" \
            " WARN main no compatible audio input found; launching GUI in 'no audio source' mode" \
            " INFO main install token loaded" \
            " INFO cvsb-tray tray icon installed"; do
  grep -qF -- "$text" "$log" || svc_fail "log lacks: $text"
  svc_pass "log: $text"
done
grep -qF "$token" "$log" && svc_fail "the token is in the log"
svc_pass "token never logged"

# A second start: the running program shows its window, so no "already
# running" box follows; the second start retries for 6 s, exits 0, says so in
# one line for a console and logs nothing.
lines_before=$(wc -l <"$log")
"$W_RUN" "$W_EXE" >"$SVC_TMP/second.out" 2>"$SVC_TMP/second.err" &
second=$!
SVC_PIDS+=("$second")
box=""
for _ in $(seq 1 150); do
  box=$(window_ids | grep -vx "$wid" | head -n 1)
  [ -n "$box" ] && break
  kill -0 "$second" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$box" ]; then
  import -window root "$shots/already-running.png" 2>/dev/null
  svc_fail "a box after the window was brought forward (see $shots/already-running.png)"
fi
svc_pass "no already-running box once the window came forward"
svc_wait_exit "$second" 15
[ "$SVC_STATUS" = 0 ] || svc_fail "second start: exit $SVC_STATUS"
svc_pass "second start exits 0"
grep -qF "its window was brought forward" "$SVC_TMP/second.err" || svc_fail "second start's stderr: $(cat "$SVC_TMP/second.err")"
svc_pass "second start: one line for a console"
[ "$(grep -c ' starting name=' "$log")" -eq 1 ] || svc_fail "second start logged"
svc_pass "second start logged nothing"
[ "$(wc -l <"$log")" -ge "$lines_before" ] || svc_fail "log shrank"

# Quit in the window's top panel (top right).
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove --window "$wid" $((WIDTH - 35)) 20 click 1
svc_wait_exit "$SVC_PID" 20
[ "$SVC_STATUS" = 0 ] || svc_fail "Quit: exit $SVC_STATUS"
svc_pass "Quit: exit 0"
tail -n 2 "$log" | grep -q "gui exited; shutting down audio service" && tail -n 1 "$log" | grep -q "exited cleanly" ||
  svc_fail "Quit: log ends with: $(tail -n 2 "$log")"
svc_pass "Quit: orderly end in the log"

# Closing the window the way a window manager does.
start again
wait_window || svc_fail "no window on the second run: $(tail -n 3 "$SVC_TMP/again.err") $(tail -n 2 "$log")"
svc_wait_log "tray icon installed" 60 2  # up and running
/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$wid"
svc_wait_exit "$SVC_PID" 20
[ "$SVC_STATUS" = 0 ] || svc_fail "window close: exit $SVC_STATUS"
svc_pass "window close: exit 0"
tail -n 1 "$log" | grep -q "exited cleanly" || svc_fail "window close: $(tail -n 1 "$log")"
svc_pass "window close: exited cleanly"

# A fatal start-up error (the install token's place taken by a folder), started the
# way Explorer starts it: through "start", which hands a windowed program no
# standard handles. The "Error: ..." text shows in a message box too, then exit 1.
# With its standard error redirected it is printed there alone.
rm -f "$SVC_DIR/install_token"
mkdir -p "$SVC_DIR/install_token"
"$W_RUN" start /wait /unix "$W_EXE" >"$SVC_TMP/fatal.out" 2>"$SVC_TMP/fatal.err" &
fatal=$!
SVC_PIDS+=("$fatal")
box=""
for _ in $(seq 1 300); do
  box=$(xdotool search --onlyvisible --name '^Corvella Sonobridge$' 2>/dev/null | head -n 1)
  [ -n "$box" ] && break
  sleep 0.1
done
[ -n "$box" ] || svc_fail "fatal error without standard handles: no message box"
svc_wait_still "$box" 0.5
import -window root "$shots/fatal-error-box.png" 2>/dev/null
text=$(convert "$shots/fatal-error-box.png" -crop "$(xdotool getwindowgeometry "$box" |
  sed -n 's/.*Geometry: \([0-9x]*\).*/\1/p')+$(xdotool getwindowgeometry "$box" |
  sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1+\2/p')" +repage -resize 300% -colorspace Gray "$SVC_TMP/box_big.png" &&
  OMP_THREAD_LIMIT=1 tesseract "$SVC_TMP/box_big.png" - 2>/dev/null | tr -s '[:space:]' ' ')
[[ "$text" == *"Error: persist install token to"*"Caused by"* ]] || svc_fail "fatal error box reads: $text"
svc_pass "fatal error: the message box says it"
xdotool windowactivate --sync "$box" 2>/dev/null
xdotool key --window "$box" Return 2>/dev/null
svc_wait_exit "$fatal" 20
[ "$SVC_STATUS" = 1 ] || svc_fail "fatal error without standard handles: exit $SVC_STATUS"
svc_pass "fatal error without standard handles: exit 1 once the box is dismissed"
"$W_RUN" "$W_EXE" >"$SVC_TMP/fatal2.out" 2>"$SVC_TMP/fatal2.err" &
fatal=$!
SVC_PIDS+=("$fatal")
svc_wait_exit "$fatal" 60
[ "$SVC_STATUS" = 1 ] && grep -q '^Error: persist install token to ' "$SVC_TMP/fatal2.err" && [ -z "$(window_ids)" ] ||
  svc_fail "fatal error with standard error redirected: exit $SVC_STATUS, $(cat "$SVC_TMP/fatal2.err")"
svc_pass "fatal error with standard error redirected: printed, no box, exit 1"
rm -rf "$SVC_DIR/install_token"
