#!/usr/bin/env bash
# The Windows program's tray and file dialog under Wine, with two mics captured:
# "Calibrate Microphones..." brings the Microphones grid into view; while the
# calibration file dialog (IFileOpenDialog) is open the window goes on drawing
# (a resize is painted) and the tray's "Hide Window" and "Open Status" apply at
# once; a path typed into the dialog loads the calibration, and the mic's row
# shows it with the pointer away from the window (the dialog's thread wakes
# it); a calibration the command line imports for the other mic shows in its
# row as well. Screenshots are kept as artefacts.
# Usage: dialog_tray.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init
# shellcheck disable=SC1091
source "$(dirname "$0")/tray_menu.sh"

tag="wd$$"
win_add_mic "${tag}_a" "Dialog Mic $tag" 1
svc_feed "$WIN_FIFO" 1 --signal sine --freq 1000 --dbfs -20
win_add_mic "${tag}_b" "Dialog Mic B $tag" 1
svc_feed "$WIN_FIFO" 1 --signal sine --freq 1000 --dbfs -20
svc_save_array Pair "Dialog Mic $tag" "Dialog Mic B $tag"
printf '20 3\n20000 3\n' >"$SVC_TMP/plus3.txt"

win_start
svc_wait_log "tray icon installed" 90
win_wait_shown 90
wid=$(win_window 30) || svc_fail "no status window"
tray=""
for _ in $(seq 1 200); do
  tray=$(xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -n 1)
  [ -n "$tray" ] && break
  sleep 0.1
done
[ -n "$tray" ] || svc_fail "no icon in Wine's system tray"
xdotool windowmove "$tray" 1000 800 windowmove "$wid" 0 0
svc_wait_painted "$wid" 30
rows() { svc_grid_rows "$wid" | grep -c '"y"'; }

[ "$(rows)" -eq 0 ] || svc_fail "the grid is in view at the page's top already"
menu_pick 2  # Calibrate Microphones...
for _ in $(seq 1 60); do [ "$(rows)" -eq 2 ] && break; sleep 0.25; done
[ "$(rows)" -eq 2 ] || svc_fail "Calibrate does not bring the grid into view: $(svc_grid_rows "$wid")"
cp "$SVC_TMP/grid.png" "$SVC_TMP/wine_calibrate_in_view.png"
svc_artifact "$SVC_TMP/wine_calibrate_in_view.png"
svc_pass "\"Calibrate Microphones...\" brings the Microphones grid into view"

svc_click_action "$wid" 0 0  # "📂 Load file"
dialog=""
for _ in $(seq 1 300); do
  dialog=$(xdotool search --onlyvisible --name '^Load calibration for channel 0$' 2>/dev/null | head -n 1)
  [ -n "$dialog" ] && break
  sleep 0.1
done
[ -n "$dialog" ] || svc_fail "no file dialog"
xdotool windowmove "$dialog" 720 0
xdotool windowsize "$wid" 700 700
svc_wait_size "$wid" 700x700
svc_wait_still "$wid" 2
import -window "$wid" "$SVC_TMP/wine_dialog_open.png" || svc_fail "no screenshot"
svc_artifact "$SVC_TMP/wine_dialog_open.png"
[ "$(identify -format '%wx%h' "$SVC_TMP/wine_dialog_open.png")" = 700x700 ] || svc_fail "the window was not resized"
black=$(convert "$SVC_TMP/wine_dialog_open.png" -alpha off -fill white +opaque black -fill black -opaque black -negate \
  -format '%[fx:round(mean*w*h)]' info:)
[ "$black" -lt 50 ] || svc_fail "the window is not repainted while the dialog is open ($black black pixels)"
menu_pick 3  # Hide Window
svc_wait_window_mapped "$wid" no 10
menu_pick 1  # Open Status / Show Window
svc_wait_window_mapped "$wid" yes 10
xdotool search --onlyvisible --name '^Load calibration for channel 0$' >/dev/null || svc_fail "the dialog went away"
svc_pass "while the dialog is open the window repaints, hides and shows at once"

# The path typed into the dialog's file name box (at its foot), as a user would.
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove --window "$dialog" $((WIDTH * 7 / 10)) $((HEIGHT - 43)) click 1
svc_wait_still "$dialog" 0.5  # the box shows its caret
xdotool type --delay 20 "$(winpath "$SVC_TMP/plus3.txt")"
svc_wait_still "$dialog" 0.5
import -window "$dialog" "$SVC_TMP/wine_dialog_typed.png" && svc_artifact "$SVC_TMP/wine_dialog_typed.png"
# buttons_of ROW: the buttons row ROW of the grid shows in a fresh screenshot
# (Load file, Flat cal, [Remove,] In array), taken without input to the window.
buttons_of() {
  import -window "$wid" "$SVC_TMP/still.png" 2>/dev/null || return 0
  /usr/bin/python3 "$E2E_LIB/mic_rows.py" "$SVC_TMP/still.png" | sed -n "$(($1 + 1))p" |
    /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["actions"]))' 2>/dev/null
}
# wait_buttons ROW N NAME: waits up to 10 s for N buttons in row ROW; keeps the screenshot as NAME.
wait_buttons() {
  local got=""
  for _ in $(seq 1 50); do
    got=$(buttons_of "$1")
    [ "$got" = "$2" ] && break
    sleep 0.2
  done
  cp "$SVC_TMP/still.png" "$SVC_TMP/$3.png"
  svc_artifact "$SVC_TMP/$3.png"
  [ "$got" = "$2" ] || svc_fail "row $1 shows $got buttons, not $2 (see $3.png)"
}
xdotool key Return
svc_wait_log "cal saved device=" 20
xdotool mousemove 1270 1010  # away from the window
wait_buttons 0 4 wine_dialog_answered
svc_pass "the path typed into the dialog loads the calibration, and the row shows it"

[ "$(buttons_of 1)" = 3 ] || svc_fail "row 1 is calibrated already"
"$W_RUN" "$W_EXE" --import-cal --device "Dialog Mic B $tag" --from "$(winpath "$SVC_TMP/plus3.txt")" \
  >"$SVC_TMP/import.out" 2>&1 || svc_fail "--import-cal: $(cat "$SVC_TMP/import.out")"
wait_buttons 1 4 wine_command_line_import
svc_pass "a calibration the command line imports shows in its row without input"
win_quit
