#!/usr/bin/env bash
# The Windows program relaunches itself from its window (CreateProcessW): with a
# saved array "Desk" active, choosing "auto" in the window's Array list stores
# the switch, ends the program with "exiting for restart" and starts a new one
# that takes the lock and shows its window. A second start meanwhile shows the
# "already running" box and exits 0 once it is dismissed.
set -uo pipefail
source "$(dirname "$0")/gui_lib.sh"
source "$(dirname "$0")/../lib/ocr.sh"
gui_init "$1"

mkdir -p "$SVC_DIR"
svc_save_array Desk "Absent Mic"
gui_start_window
first_pid=$SVC_PID

# A second start while the first runs: the box, then exit 0.
second_out=$SVC_TMP/second.log
"$W_RUN" "$W_EXE" >"$second_out" 2>&1 &
second=$!
W_PIDS+=("$second")
box=""
for _ in $(seq 1 200); do
  for w in $(xdotool search --onlyvisible --name '^Corvella Sonobridge$' 2>/dev/null); do
    [ "$w" != "$WID" ] && box=$w
  done
  [ -n "$box" ] && break
  sleep 0.1
done
[ -n "$box" ] || svc_fail "no \"already running\" box from the second start"
xdotool windowmove "$box" 600 100
sleep 1
box_shot=$SVC_TMP/wine_already_running.png
import -window "$box" "$box_shot" || svc_fail "no screenshot of the box"
svc_artifact "$box_shot"
box_text=$(convert "$box_shot" -filter point -resize 300% "$SVC_TMP/box_big.png" &&
  OMP_THREAD_LIMIT=1 tesseract "$SVC_TMP/box_big.png" - 2>/dev/null | tr -s '[:space:]' ' ')
[[ "$box_text" == *"The Sonobridge is already running."* ]] || svc_fail "the box reads: $box_text"
xdotool windowactivate --sync "$box" 2>/dev/null || xdotool windowfocus "$box"
xdotool key --window "$box" Return
for _ in $(seq 1 100); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second" 2>/dev/null && svc_fail "the second start still runs after its box was dismissed"
wait "$second"
[ $? -eq 0 ] || svc_fail "the second start ended with a failure"
svc_pass "a second start shows \"The Sonobridge is already running.\" and exits 0"

# The Array list: open it by its label's right, choose auto mode.
xdotool mousemove --window "$WID" 510 4
sleep 1
shot=$SVC_TMP/before_switch.png
import -window "$WID" "$shot" || svc_fail "no screenshot"
read -r ax ay <<<"$(ocr_locate "$shot" "Array:")"
[ -n "${ay:-}" ] || svc_fail "no \"Array:\" on the page: $(ocr_text "$shot")"
xdotool mousemove --window "$WID" $((ax + 90)) "$ay" click 1
sleep 1
import -window "$WID" "$shot" || svc_fail "no screenshot"
svc_artifact "$shot"
read -r ix iy <<<"$(ocr_locate "$shot" "auto")"
[ -n "${iy:-}" ] && [ "$iy" -gt "$ay" ] || svc_fail "no auto item below the list: $(ocr_text "$shot")"
xdotool mousemove --window "$WID" "$ix" "$iy" click 1

svc_wait_exit "$first_pid" 30
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after the switch"
svc_expect_order "tray icon installed" "gui exited; shutting down audio service" \
  "helper relaunched to apply the new mic-array selection" "exiting for restart"
grep -q '"active": null' "$SVC_DIR/device_selection.json" || svc_fail "the switch to auto mode was not stored"
svc_pass "choosing auto mode stores it and ends the program for a restart"

# The new program logs to the same file and shows its own window.
log=$SVC_DIR/logs/helper.log
for _ in $(seq 1 300); do [ "$(grep -ac ' starting ' "$log")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -ac ' starting ' "$log")" -ge 2 ] || svc_fail "no second start in $log"
new_wid=$(gui_find "Corvella Sonobridge" 60) || svc_fail "the relaunched program shows no window"
for _ in $(seq 1 300); do [ "$(grep -ac 'tray icon installed' "$log")" -ge 2 ] && break; sleep 0.1; done
grep -a ' starting ' "$log" | tail -n 1 | grep -q 'pid=' || svc_fail "the second start logs no pid"
WID=$new_wid
/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$WID" || svc_fail "cannot close the new window"
for _ in $(seq 1 300); do [ "$(grep -ac 'exited cleanly' "$log")" -ge 1 ] && break; sleep 0.1; done
grep -aq "exited cleanly" "$log" || svc_fail "the relaunched program did not end cleanly: $(tail -n 5 "$log")"
svc_pass "the relaunched program takes the lock, shows its window and ends cleanly"
