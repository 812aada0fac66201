#!/usr/bin/env bash
# Under Wine, a restart that a new copy could not take over: the saved array
# "Desk" is active and the user switches to auto mode in the window, while the
# per-user folder's instance.lock cannot be opened for writing (a read-only bind
# mount over the file; the folder itself stays writable, so the switch is
# stored). The program stays: no "gui exited", a WARN with the cause, its window
# open and saying why. Once the file is writable again, the next switch
# (back to Desk) restarts the program. The mount needs a private mount namespace and a Wine
# prefix (and wineserver) of the test's own, made inside it.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
test_env_private_net --mount "$@"
source "$(dirname "$0")/../lib/ocr.sh"
win_init "$1"
W_PREFIXES+=("$SVC_TMP/prefix")
win_use_prefix "$SVC_TMP/prefix" || svc_fail "cannot make a Wine prefix for this test"
ro_cleanup() {
  umount "$SVC_DIR/instance.lock" 2>/dev/null
  win_cleanup
}
trap ro_cleanup EXIT

mkdir -p "$SVC_DIR"
svc_save_array Desk "Absent Mic"
win_start_window
first_pid=$SVC_PID

# switch_to ITEM SHOT: opens the Array list by its label and chooses ITEM.
switch_to() {
  local item=$1 shot=$SVC_TMP/$2.png ax ay ix iy
  # The refusal's note and the log-in switch push the Array row to the window's
  # lower edge: scroll it into view first.
  xdotool mousemove --window "$WID" 260 400 click --repeat 3 --delay 50 5 mousemove --window "$WID" 510 4
  svc_wait_still "$WID" 1
  import -window "$WID" "$shot" || svc_fail "no screenshot"
  read -r ax ay <<<"$(ocr_locate "$shot" "Array:")"
  [ -n "${ay:-}" ] || svc_fail "no \"Array:\" on the page: $(ocr_text "$shot")"
  xdotool mousemove --window "$WID" $((ax + 90)) "$ay" click 1
  svc_wait_still "$WID" 1  # the list open
  import -window "$WID" "$shot" || svc_fail "no screenshot"
  # The list opens below its box, or above it when the window has no room left.
  read -r ix iy <<<"$(ocr_locate "$shot" "$item" $((ay + 10)))"
  [ -n "${iy:-}" ] || read -r ix iy <<<"$(ocr_locate "$shot" "$item")"
  [ -n "${iy:-}" ] && [ "$iy" -ne "$ay" ] || svc_fail "no $item item in the list: $(ocr_text "$shot")"
  xdotool mousemove --window "$WID" "$ix" "$iy" click 1
}

# The lock file turns read-only under the running program (its own handle stays).
mount --bind "$SVC_DIR/instance.lock" "$SVC_DIR/instance.lock" &&
  mount -o remount,bind,ro "$SVC_DIR/instance.lock" || svc_fail "cannot make instance.lock read-only"
switch_to auto before_refused
svc_wait_log "restart did not happen — the program keeps running reason=open " 30
svc_expect_log "WARN"
svc_expect_no_log "gui exited; shutting down audio service"
svc_expect_no_log "helper relaunched"
grep -q '"active": null' "$SVC_DIR/device_selection.json" || svc_fail "the switch to auto mode was not stored"
kill -0 "$first_pid" 2>/dev/null || svc_fail "the program ended"
win_find "Corvella Sonobridge" 5 >/dev/null || svc_fail "the window is gone"
svc_pass "the restart was refused with its cause; the program and its window stay"

xdotool mousemove --window "$WID" 510 4
xdotool key --window "$WID" Home
svc_wait_still "$WID"
shot=$SVC_TMP/restart_refused.png
import -window "$WID" "$shot" || svc_fail "no screenshot"
svc_artifact "$shot"
read_text=$(ocr_text "$shot")
[[ "$read_text" == *"Restart did not happen"* ]] || svc_fail "the window does not say the restart did not happen: $read_text"
svc_pass "the window says the restart did not happen"

# Writable again: the next switch (back to Desk) restarts the program.
umount "$SVC_DIR/instance.lock" || svc_fail "cannot undo the read-only mount"
switch_to Desk before_switch
svc_wait_exit "$first_pid" 60
svc_expect_restart_end "after the switch"
svc_expect_order "restart did not happen" "gui exited; shutting down audio service" \
  "helper relaunched to apply the new mic-array selection" "exiting for restart"
log=$SVC_DIR/logs/helper.log
for _ in $(seq 1 300); do [ "$(grep -ac ' starting ' "$log")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -ac ' starting ' "$log")" -ge 2 ] || svc_fail "no second start in $log"
WID=$(win_find "Corvella Sonobridge" 60) || svc_fail "the relaunched program shows no window"
grep -q '"active": "Desk"' "$SVC_DIR/device_selection.json" || svc_fail "the switch back to Desk was not stored"
svc_pass "once writable, the next switch restarts the program"
/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$WID" || svc_fail "cannot close the new window"
for _ in $(seq 1 300); do grep -aq "exited cleanly" "$log" && break; sleep 0.1; done
grep -aq "exited cleanly" "$log" || svc_fail "the relaunched program did not end cleanly: $(tail -n 5 "$log")"
