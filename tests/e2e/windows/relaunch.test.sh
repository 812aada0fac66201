#!/usr/bin/env bash
# The Windows program relaunches itself from its window (CreateProcessW): with a
# saved array "Desk" active, choosing "auto" in the window's Array list stores
# the switch, ends the program with "exiting for restart" and starts a new one
# that takes the lock and shows its window. At start and after the relaunch the
# window is never black from its first drawing on, and has the keyboard without
# a click (it is Windows' foreground window, and Tab reaches it).
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../lib/ocr.sh"
win_init "$1"

mkdir -p "$SVC_DIR"
svc_save_array Desk "Absent Mic"
svc_watch_first_maps corvella-sonobridge.exe --follow
win_start
svc_wait_log "tray icon installed" 90
win_wait_shown 90
WID=$(win_find "Corvella Sonobridge" 30) || svc_fail "no status window"
svc_expect_first_drawing 1 wine_window_at_map
first_pid=$SVC_PID
win_expect_keyboard "$WID" wine_keys_at_start
svc_pass "the window has the keyboard at start, without a click"

# The Array list: open it by its label's right, choose auto mode.
xdotool mousemove --window "$WID" 510 4
svc_wait_still "$WID" 1
shot=$SVC_TMP/before_switch.png
import -window "$WID" "$shot" || svc_fail "no screenshot"
read -r ax ay <<<"$(ocr_locate "$shot" "Array:")"
[ -n "${ay:-}" ] || svc_fail "no \"Array:\" on the page: $(ocr_text "$shot")"
xdotool mousemove --window "$WID" $((ax + 90)) "$ay" click 1
svc_wait_still "$WID" 1  # the list open
import -window "$WID" "$shot" || svc_fail "no screenshot"
svc_artifact "$shot"
read -r ix iy <<<"$(ocr_locate "$shot" "auto" $((ay + 10)))"
[ -n "${iy:-}" ] && [ "$iy" -gt "$ay" ] || svc_fail "no auto item below the list: $(ocr_text "$shot")"
xdotool mousemove --window "$WID" "$ix" "$iy" click 1

svc_wait_exit "$first_pid" 30
svc_expect_restart_end "after the switch"
svc_expect_order "tray icon installed" "gui exited; shutting down audio service" \
  "helper relaunched to apply the new mic-array selection" "exiting for restart"
grep -q '"active": null' "$SVC_DIR/device_selection.json" || svc_fail "the switch to auto mode was not stored"
svc_pass "choosing auto mode stores it and ends the program for a restart"

# The new program logs to the same file and shows its own window.
log=$SVC_DIR/logs/helper.log
for _ in $(seq 1 300); do [ "$(grep -ac ' starting ' "$log")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -ac ' starting ' "$log")" -ge 2 ] || svc_fail "no second start in $log"
new_wid=$(win_find "Corvella Sonobridge" 60) || svc_fail "the relaunched program shows no window"
svc_expect_first_drawing 2 wine_relaunched_window_at_map
for _ in $(seq 1 300); do [ "$(grep -ac 'tray icon installed' "$log")" -ge 2 ] && break; sleep 0.1; done
win_wait_shown 90 2 "$log"
grep -a ' starting ' "$log" | tail -n 1 | grep -q 'pid=' || svc_fail "the second start logs no pid"
WID=$new_wid
win_expect_keyboard "$WID" wine_keys_after_relaunch
svc_pass "the relaunched window has the keyboard, without a click"
/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$WID" || svc_fail "cannot close the new window"
for _ in $(seq 1 300); do [ "$(grep -ac 'exited cleanly' "$log")" -ge 1 ] && break; sleep 0.1; done
grep -aq "exited cleanly" "$log" || svc_fail "the relaunched program did not end cleanly: $(tail -n 5 "$log")"
svc_pass "the relaunched program takes the lock, shows its window and ends cleanly"
