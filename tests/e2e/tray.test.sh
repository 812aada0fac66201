#!/usr/bin/env bash
# The tray icon through its real interface, on a private session bus with a
# stand-in StatusNotifier watcher: the icon registers, its menu (read over
# com.canonical.dbusmenu) holds the five items and three separators in order, and
# "clicked" events hide and show the window, tick and untick "Start at log-in"
# (writing and removing the autostart entry) and quit the program in order. When
# the watcher goes away while the window is hidden, the log says the window is
# the way in and the window comes back; when it returns, the icon is installed
# again.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net "$@"
test_env_private_bus "$@"
svc_init "$1"
export DBUS_SESSION_BUS_ADDRESS=$TEST_ENV_BUS  # this test's bus, not the environment's
# No audio source is needed: the program runs in its "no audio source" mode.
export PULSE_SERVER="unix:$SVC_TMP/no-audio"

sni() { /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/sni.py" "$@"; }
# Started directly (not through the function), so that $! is the watcher itself.
/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/sni.py" watcher "$SVC_TMP/watcher.ready" "$SVC_TMP/items" \
  >"$SVC_TMP/watcher.log" 2>&1 &
watcher=$!
SVC_FEEDERS+=("$watcher")
for _ in $(seq 1 100); do [ -s "$SVC_TMP/watcher.ready" ] && break; sleep 0.05; done
[ -s "$SVC_TMP/watcher.ready" ] || svc_fail "the stand-in watcher did not start: $(cat "$SVC_TMP/watcher.log")"

svc_start
svc_wait_log "tray icon installed" 20
for _ in $(seq 1 100); do [ -s "$SVC_TMP/items" ] && break; sleep 0.05; done
[ -s "$SVC_TMP/items" ] || svc_fail "the tray icon did not register with the watcher"
read -r item_name item_path <"$SVC_TMP/items"
svc_pass "the tray icon registers as a StatusNotifier item"

menu=$(sni menu "$item_name" "$item_path") || svc_fail "cannot read the menu"
expected=$'Open Status / Show Window\nCalibrate Microphones...\n---\nHide Window\n---\nStart at log-in\n---\nQuit'
[ "$menu" = "$expected" ] || svc_fail "menu: $(printf '%q' "$menu")"
[ "$(sni title "$item_name" "$item_path")" = "Corvella Sonobridge" ] || svc_fail "title"
svc_pass "menu items and separators in order"

wid=$(svc_window 20) || svc_fail "no status window"
svc_wait_window_mapped "$wid" yes 5
sni click "$item_name" "$item_path" "Hide Window" || svc_fail "click"
svc_wait_window_mapped "$wid" no 5
kill -0 "$SVC_PID" 2>/dev/null || svc_fail "hiding the window ended the program"
sni click "$item_name" "$item_path" "Open Status / Show Window" || svc_fail "click"
svc_wait_window_mapped "$wid" yes 5
sni click "$item_name" "$item_path" "Hide Window" || svc_fail "click"
svc_wait_window_mapped "$wid" no 5
sni click "$item_name" "$item_path" "Calibrate Microphones..." || svc_fail "click"
svc_wait_window_mapped "$wid" yes 5
svc_pass "Hide Window hides, Open Status and Calibrate show the window"

# "Start at log-in" is a tick item: a click writes the autostart entry and the
# tick follows it; a second click removes both.
entry=$XDG_CONFIG_HOME/autostart/corvella-sonobridge.desktop
# tick_is STATE: waits up to 5 s for the tick item's state.
tick_is() {
  local got=""
  for _ in $(seq 1 50); do
    got=$(sni tick "$item_name" "$item_path" "Start at log-in")
    [ "$got" = "checkmark $1" ] && return 0
    sleep 0.1
  done
  svc_fail "the tick item reads \"$got\", not \"checkmark $1\""
}
tick_is 0
sni click "$item_name" "$item_path" "Start at log-in" || svc_fail "click"
tick_is 1
grep -qxF "Exec=$SVC_BIN" "$entry" || svc_fail "the autostart entry: $(cat "$entry" 2>&1)"
sni click "$item_name" "$item_path" "Start at log-in" || svc_fail "click"
tick_is 0
[ ! -e "$entry" ] || svc_fail "the autostart entry is left after the second click"
svc_pass "Start at log-in: a tick item that writes and removes the autostart entry"

# The desktop's tray goes away while the window is hidden to it.
sni click "$item_name" "$item_path" "Hide Window" || svc_fail "click"
svc_wait_window_mapped "$wid" no 5
kill "$watcher"
svc_wait_log "tray host gone — the status window is the way in" 10
svc_wait_window_mapped "$wid" yes 5
svc_pass "without its tray host the hidden window comes back, and the log says why"
: >"$SVC_TMP/items"
/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/sni.py" watcher "$SVC_TMP/watcher2.ready" "$SVC_TMP/items" \
  >"$SVC_TMP/watcher2.log" 2>&1 &
SVC_FEEDERS+=("$!")
svc_wait_log "tray icon installed" 10 2
for _ in $(seq 1 100); do [ -s "$SVC_TMP/items" ] && break; sleep 0.05; done
read -r item_name item_path <"$SVC_TMP/items" || svc_fail "the icon did not register with the new watcher"
svc_pass "a tray host that returns gets the icon again"

sni click "$item_name" "$item_path" "Quit" || svc_fail "click"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after Quit"
svc_expect_order "tray icon installed" "gui exited; shutting down audio service" "exited cleanly"
svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "the run does not end with \"exited cleanly\""
svc_pass "Quit ends the program in order"
