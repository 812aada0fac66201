#!/usr/bin/env bash
# The Windows program's notification-area icon under Wine, which shows it in its
# own system-tray window on the Xvfb display: the red icon is there with its
# tooltip, a right click opens the menu (its five items read back with OCR),
# Hide Window hides the status window and the program runs on, Open Status,
# Calibrate Microphones... and a left click on the icon show it again, as does a
# second start of the program (which then shows no "already running" box: the
# window came forward), and Quit ends the program with "exited cleanly" and
# takes the icon away.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../lib/ocr.sh"
source "$(dirname "$0")/tray_menu.sh"
win_init "$1"

win_start_window
wid=$WID
tray=$TRAY
shot="$SVC_TMP/wine_tray.png"
# The icon is drawn into the tray a moment after the tray shows.
for _ in $(seq 1 50); do
  import -window "$tray" "$shot" 2>/dev/null && [ "$(win_pixels 'rgb(220,30,40)' "$shot")" -gt 40 ] && break
  sleep 0.2
done
import -window "$tray" "$shot" || svc_fail "no screenshot of the tray"
svc_artifact "$shot"
red=$(win_pixels 'rgb(220,30,40)' "$shot")
[ "$red" -gt 40 ] || svc_fail "the tray shows no red icon ($red red pixels)"
# Resting on the icon shows its tooltip, below the icon's row.
eval "$(xdotool getwindowgeometry --shell "$tray")"
tip_area="300x40+$((X - 30))+$((Y + 20))"
import -window root -crop "$tip_area" +repage "$SVC_TMP/no_tip.rgb" 2>/dev/null
# tip_area_is same|other: waits up to 10 s for the area to show what it showed
# before the tooltip, or something else that has come to rest.
tip_area_is() {
  local prev="" i
  for ((i = 0; i < 50; i++)); do
    import -window root -crop "$tip_area" +repage "$SVC_TMP/tip_now.rgb" 2>/dev/null
    if cmp -s "$SVC_TMP/tip_now.rgb" "$SVC_TMP/no_tip.rgb"; then
      [ "$1" = same ] && return 0
    elif [ "$1" = other ] && [ -n "$prev" ] && cmp -s "$SVC_TMP/tip_now.rgb" "$prev"; then
      return 0
    fi
    cp "$SVC_TMP/tip_now.rgb" "$SVC_TMP/tip_prev.rgb"
    prev=$SVC_TMP/tip_prev.rgb
    sleep 0.2
  done
  return 0
}
xdotool mousemove --window "$tray" 10 10
tip_area_is other
eval "$(xdotool getmouselocation --shell)"
tip_shot="$SVC_TMP/wine_tray_tooltip.png"
import -window root -crop "300x60+$((X - 40))+$((Y - 10))" +repage "$tip_shot" || svc_fail "no screenshot of the tooltip"
svc_artifact "$tip_shot"
# The tooltip's box below the icon's row, cut out of the dark screen; its small
# bitmap font reads best enlarged without smoothing.
tip_text=$(convert "$tip_shot" -crop 300x40+0+20 +repage -fuzz 10% -trim +repage -filter point -resize 400% \
  "$SVC_TMP/tip_big.png" && OMP_THREAD_LIMIT=1 tesseract "$SVC_TMP/tip_big.png" - --psm 7 2>/dev/null | tr -s '[:space:]' ' ')
[[ "$tip_text" == *"Corvella Sonobridge"* ]] || svc_fail "no tooltip \"Corvella Sonobridge\": $tip_text"
svc_pass "the icon shows in Wine's system tray, with the tooltip \"Corvella Sonobridge\""

# The menu, read back: opened, looked at, closed by its first item (the window
# is shown already).
xdotool mousemove 300 900  # the tooltip goes
tip_area_is same
menu_open
menu_shot="$SVC_TMP/wine_tray_menu.png"
import -window root -crop "320x160+$((X - 20))+$((Y - 10))" +repage "$menu_shot" || svc_fail "no screenshot of the menu"
svc_artifact "$menu_shot"
xdotool key Down Return
# The menu's box, right of and below the pointer, cut out of the dark screen,
# read at two enlargements (its small bitmap font trips OCR on one letter or
# another at either; an item counts when one of them reads it).
menu_text=""
for size in 300 350; do
  menu_text+=$(convert "$menu_shot" -crop 300x150+20+10 +repage -fuzz 10% -trim +repage -filter point -resize $size% \
    "$SVC_TMP/menu_big.png" && OMP_THREAD_LIMIT=1 tesseract "$SVC_TMP/menu_big.png" - --psm 6 2>/dev/null | tr -s '[:space:]' ' ')
done
for item in "Open Status / Show Window" "Calibrate Microphones..." "Hide Window" "Start at log-in" "Quit"; do
  [[ "$menu_text" == *"$item"* ]] || svc_fail "the menu lacks \"$item\": $menu_text"
done
svc_pass "a right click opens the menu with its five items"
kill -0 "$SVC_PID" 2>/dev/null || svc_fail "closing the menu ended the program"
svc_window_mapped "$wid" || svc_fail "closing the menu hid the window"

menu_pick 3  # Hide Window
svc_wait_window_mapped "$wid" no 10
sleep 1  # the program runs on a while after the hide
kill -0 "$SVC_PID" 2>/dev/null || svc_fail "hiding the window ended the program"
menu_pick 1  # Open Status / Show Window
svc_wait_window_mapped "$wid" yes 10
menu_pick 3
svc_wait_window_mapped "$wid" no 10
menu_pick 2  # Calibrate Microphones...
svc_wait_window_mapped "$wid" yes 10
svc_pass "Hide Window hides; Open Status and Calibrate show the window"

menu_pick 3
svc_wait_window_mapped "$wid" no 10
xdotool mousemove --window "$tray" 10 10 click 1
svc_wait_window_mapped "$wid" yes 10
svc_pass "a click on the icon shows the window"

# Starting the program again while it runs hidden: the running window shows at
# once (through the user's own named event); the second start, its window
# having come forward, ends after its retries with exit 0 and no box, one line
# on standard error saying so.
menu_pick 3
svc_wait_window_mapped "$wid" no 10
"$W_RUN" "$W_EXE" >"$SVC_TMP/second.out" 2>"$SVC_TMP/second.err" &
second=$!
SVC_PIDS+=("$second")
svc_wait_window_mapped "$wid" yes 5
kill -0 "$second" 2>/dev/null || svc_fail "the second start ended before the running window showed"
svc_wait_still "$wid" 0.5
shown_shot="$SVC_TMP/wine_second_start.png"
import -window root "$shown_shot" && svc_artifact "$shown_shot"
box=""
for _ in $(seq 1 150); do
  box=$(xdotool search --onlyvisible --name '^Corvella Sonobridge$' 2>/dev/null | grep -vx "$wid" | head -n 1)
  [ -n "$box" ] && break
  kill -0 "$second" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$box" ]; then
  import -window root "$SVC_TMP/wine_already_running.png" && svc_artifact "$SVC_TMP/wine_already_running.png"
  svc_fail "a box after the window was brought forward (wine_already_running.png)"
fi
svc_wait_exit "$second" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "the second start: exit status $SVC_STATUS"
grep -qF "its window was brought forward" "$SVC_TMP/second.err" ||
  svc_fail "the second start's standard error: $(cat "$SVC_TMP/second.err")"
svc_window_mapped "$wid" || svc_fail "the running window went away"
svc_pass "a second start shows the hidden running window at once and no box; exit 0"

menu_pick 5  # Quit
svc_wait_exit "$SVC_PID" 30
svc_expect_order "tray icon installed" "gui exited; shutting down audio service" "exited cleanly"
svc_expect_clean_end "after Quit"
grep -aq "tray thread did not stop in time" "$SVC_OUT" && svc_fail "the tray thread was left behind"
# Wine hides its tray window once it holds no icon: no ghost icon left.
for _ in $(seq 1 50); do svc_window_mapped "$tray" || break; sleep 0.1; done
svc_window_mapped "$tray" && svc_fail "the icon is still in the tray after Quit"
svc_pass "Quit ends the program with \"exited cleanly\" and removes the icon"
