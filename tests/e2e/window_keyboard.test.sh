#!/usr/bin/env bash
# The status window from the keyboard alone (the pointer never enters it), with
# a saved array of one mic while a second is plugged in and a third runs at
# 44.1 kHz (not usable): the window opens with a visible focus frame (found in
# screenshots by the theme's accent) on its first control, Quit; the arrows move
# it from there into the page and back, Down to the page's last control and Up
# back through the same controls to Quit; Tab moves it through the controls down
# the page and back to the top; Space on "📋 Copy pairing code" puts the code on
# the clipboard, and Escape there leaves the frame on it (Tab goes on from it);
# Space ticks the second mic in the array editor; the 44.1 kHz mic's tick box,
# which cannot be ticked, is a stop too and says why, and Down from it goes to
# the editor's save button under the list, not into the grid; a name typed into
# the grid's Name field is stored when Tab leaves it, and Tab goes on to its
# Zone; a zone stored with Enter takes the letters typed after it; Right from
# there goes on through the row's texts to its Serial, the grid scrolling
# sideways to show the maker's details, and Left comes back through the Zone
# (not opened for typing) to the Name; "Flat cal"
# calibrates the row with Enter, its hover text beside it leaving the frame
# whole; Space on "✅ In array" keeps the frame on the button whose label
# changed, and Tab goes on from there; PageDown and Home scroll the page; Enter
# in "Save as new array:" saves both usable mics as a new array and restarts;
# and in the relaunched window Enter picks the highlighted array of the open
# list, which restarts with it.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
source "$(dirname "$0")/lib/ocr.sh"
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="kb$$"
for m in a b; do
  fifo=$(test_env_add_mic "${tag}_$m" "KB Mic ${m^^} $tag" 1) || svc_fail "cannot add mic $m"
  SVC_MICS+=("${tag}_$m")
  svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -30
done
test_env_add_mic "${tag}_cd" "KB CD Mic $tag" 1 44100 >/dev/null || svc_fail "cannot add the 44.1 kHz mic"
SVC_MICS+=("${tag}_cd")
svc_save_array "Desk" "KB Mic A $tag"
# An earlier test on this display may have left the pointer where the window
# opens: its hover would colour a button in the first screenshot.
read -r sw sh < <(xdotool getdisplaygeometry)
xdotool mousemove $((sw - 1)) $((sh - 1))
svc_start
svc_wait_log "ws server listening" 30
wid=$(svc_window 20)
svc_wait_painted "$wid" 30
xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"

shot="$SVC_TMP/keys.png"
# frame: the focus frame's box "X0 Y0 X1 Y1" in a fresh screenshot, or nothing.
frame() {
  import -window "$wid" "$shot" 2>/dev/null || return 0
  svc_focus_frame "$shot"
}
box=""
# press KEY: a key that leaves the focus where it is.
press() {
  xdotool key --window "$wid" "$1"
  svc_wait_still "$wid" 0.5
}
# key KEYS...: presses them and waits until the focus frame moves (at most 2 s);
# `box` is then where it is.
key() {
  local before=$box next
  xdotool key --window "$wid" "$@"
  for _ in $(seq 1 20); do
    sleep 0.1
    box=$(frame)
    [ "$box" != "$before" ] && break
  done
  # A move that scrolls the page (and the grid inside it) settles over a few frames.
  for _ in $(seq 1 10); do
    sleep 0.15
    next=$(frame)
    [ "$next" = "$box" ] && break
    box=$next
  done
}
# tab_until TEST: presses Tab (shift_tab_until: Shift+Tab) until `TEST X0 Y0 X1 Y1`
# holds for the frame; fails after a round of the page.
tab_until() { tab_key=Tab step_until "$@"; }
shift_tab_until() { tab_key=shift+Tab step_until "$@"; }
step_until() {
  for _ in $(seq 1 60); do
    key "$tab_key"
    # shellcheck disable=SC2086
    [ -n "$box" ] && "$@" $box && return 0
  done
  keep window_keyboard_lost
  svc_fail "Tab never reached the control ($*); last frame: $box"
}
# wide W X0 Y0 X1 Y1: the frame is around a control W pixels wide (it stands
# 3 to 4 pixels off the control's edges).
wide() { local w=$(($4 - $2 + 1)); [ "$w" -ge $(($1 + 4)) ] && [ "$w" -le $(($1 + 8)) ]; }
# field W X0 Y0 X1 Y1: around a text field W pixels wide (filled with the
# theme's text-field ground near its left end).
field() {
  wide "$@" || return 1
  convert "$shot" -crop "1x1+$(($2 + 8))+$((($3 + $5) / 2))" +repage txt:- | grep -q '#1A1F2E'
}

# keep NAME: the last screenshot kept as an artefact.
keep() { cp "$shot" "$SVC_TMP/$1.png" && svc_artifact "$SVC_TMP/$1.png"; }
# whole X0 Y0 X1 Y1: nothing covers part of the frame in the last screenshot.
whole() { svc_frame_whole "$shot" "$@"; }

# --- The window opened from the keyboard shows the frame on Quit (top right);
# Down goes to "📋 Copy pairing code" (left, under Helper status) and Up back;
# Tab from Quit goes there too, and Space copies the code.
on_quit() { [ "${3:-0}" -ge 480 ] && [ "${2:-99}" -le 10 ]; }
on_copy() { [ "${1:-99}" -le 12 ] && [ "${2:-0}" -ge 150 ] && [ "${2:-0}" -le 350 ]; }
# The frame comes with the first frame drawn after the focus: up to 10 s on a
# loaded machine.
for _ in $(seq 1 50); do box=$(frame); [ -n "$box" ] && break; sleep 0.2; done
# shellcheck disable=SC2086
on_quit $box || svc_fail "the window opened without the frame on Quit: $box"
keep window_keyboard_open
import -window "$wid" "$SVC_TMP/top.png"
key Down
# shellcheck disable=SC2086
on_copy $box || svc_fail "Down from Quit is not on the copy button: $box"
key Up
# shellcheck disable=SC2086
on_quit $box || svc_fail "Up from the copy button is not on Quit: $box"
svc_pass "the window opens with the frame on Quit; Down and Up move it between the panels"

# --- Down from Quit to the page's last control, the page scrolling under the
# top panel, and Up back through the same controls to Quit; Home then brings
# the page's top back, the frame still on Quit.
svc_walk_there_and_back "$wid" window_keyboard_walk
press Home
box=$(frame)
# shellcheck disable=SC2086
on_quit $box || svc_fail "the walk did not end on Quit: $box"
svc_pass "Down from Quit reaches the page's last control, and Up comes back through the same ones to Quit"
key Tab
# shellcheck disable=SC2086
on_copy $box || svc_fail "Tab from Quit is not on the copy button: $box"
keep window_keyboard_focus
press space
got=$(svc_clipboard "$(svc_pairing_code)") || svc_fail "clipboard after Space: $got"
svc_pass "Tab goes on to \"Copy pairing code\", where Space copies the code"
copy_box=$box
press Escape
box=$(frame)
keep window_keyboard_escape
[ "$box" = "$copy_box" ] || svc_fail "Escape moved the frame off the copy button: $box (was $copy_box)"
key Tab
# "Start at log-in", under the copy button: not Quit, at the top.
[ "$(echo "$box" | cut -d' ' -f2)" -gt "$(echo "$copy_box" | cut -d' ' -f4)" ] ||
  svc_fail "Tab after Escape did not go on from the copy button: $box"
svc_pass "Escape on a button leaves the frame there, and Tab goes on from it"

# --- The array editor: the second mic's checkbox (a small frame at the left,
# the second one) ticked with Space; the third, the 44.1 kHz mic's, is a stop
# that cannot be ticked and whose hover text says why.
checkbox() { [ "$1" -le 12 ] && [ $(($3 - $1)) -le 40 ] && [ $(($4 - $2)) -le 40 ]; }
tab_until checkbox
first_y=$(echo "$box" | cut -d' ' -f2)
key Tab
# shellcheck disable=SC2086
checkbox $box && [ "$(echo "$box" | cut -d' ' -f2)" -gt "$first_y" ] || svc_fail "the next stop is not the second mic's checkbox: $box"
second_box=$box
press space
svc_pass "Space ticks the second mic in the array editor"
key Tab
# The next tick box (the page may scroll it into view): its reason below says whose.
# shellcheck disable=SC2086
checkbox $box && [ "$box" != "$second_box" ] || svc_fail "the 44.1 kHz mic's tick box is not the next stop: $box"
svc_wait_still "$wid" 0.5  # the hover text beside it
import -window "$wid" "$shot"
keep window_keyboard_unusable
seen=$(ocr_text "$shot")
# OCR reads digits beside the tick box's frame loosely ("46000"): the reason's
# words are what the user needs to see.
[[ "$seen" == *"Not usable: device KB CD Mic"*"support 1ch @"*"Hz"* ]] || svc_fail "no reason beside the tick box: $seen"
press space  # nothing: the array saved at the end holds the two usable mics only
svc_pass "the 44.1 kHz mic's tick box is a stop and says why it cannot be ticked"
cd_box=$box

# --- Down from the device list's last row goes to the next control down, the
# save button at the left under the list (about 180 wide), even below the view's
# edge: not past the editor's buttons into the grid's Name field (120 wide, at
# the left too).
key Down
keep window_keyboard_down
read -r x0 y0 x1 _ <<<"$box"
[ "${x0:-99}" -le 12 ] && [ $((${x1:-0} - ${x0:-0})) -ge 160 ] ||
  svc_fail "Down from the last row is not on the save button under the list: $box (tick box: $cd_box)"
key Up
# shellcheck disable=SC2086
checkbox $box || svc_fail "Up from the save button is not back on the tick box: $box"
svc_pass "Down from the list's last row goes to the save button under it, Up back"

# --- The grid: a name typed into row 0's Name field (120 wide) is stored when
# Tab leaves it, and Tab goes on to its Zone (96 wide), not to the buttons under
# the Name. A zone stored with Enter takes the letter typed next (the field
# opens again with it).
tab_until field 120
xdotool type --window "$wid" --delay 40 "Keyboard Left"
key Tab
for _ in $(seq 1 30); do grep -qF "Keyboard Left" "$SVC_DIR/mic_labels.json" 2>/dev/null && break; sleep 0.1; done
grep -qF "Keyboard Left" "$SVC_DIR/mic_labels.json" || svc_fail "the name typed did not reach mic_labels.json"
# shellcheck disable=SC2086
field 96 $box || svc_fail "Tab from the Name is not on its Zone: $box"
xdotool type --window "$wid" --delay 40 "Lane"
press Return
for _ in $(seq 1 30); do grep -qF '"Lane"' "$SVC_DIR/mic_labels.json" 2>/dev/null && break; sleep 0.1; done
grep -qF '"Lane"' "$SVC_DIR/mic_labels.json" ||
  svc_fail "Enter did not store the zone: $(cat "$SVC_DIR/mic_labels.json")"
xdotool type --window "$wid" --delay 40 "x"
press Return
for _ in $(seq 1 30); do grep -qF '"Lanex"' "$SVC_DIR/mic_labels.json" 2>/dev/null && break; sleep 0.1; done
grep -qF '"Lanex"' "$SVC_DIR/mic_labels.json" ||
  svc_fail "the letter typed after Enter was lost: $(cat "$SVC_DIR/mic_labels.json")"
svc_pass "a name is stored on Tab, which goes on to the Zone; a letter typed after Enter is kept"

# --- The maker's details lie behind the grid's sideways scroll at this width:
# Right from the Zone goes on through Listening pos., Cal and Source to Vendor,
# Product and Serial, the grid scrolling to show them; Left comes back.
zone_box=$box
key Right  # Listening pos.
for _ in 1 2 3 4 5; do key Right; done
keep window_keyboard_serial
read -r x0 _ x1 _ <<<"$box"
[ "${x1:-0}" -ge 400 ] && [ "${x1:-0}" -le 520 ] || svc_fail "Right did not reach the row's Serial at the right: $box"
seen=$(ocr_text "$shot")
[[ "$seen" == *Product*Serial* ]] || svc_fail "the grid did not scroll to the maker's details: $seen"
for _ in 1 2 3 4 5; do key Left; done
keep window_keyboard_back
# Back on Listening pos. (a small round button), scrolled into view right of the
# Name that stays: at least where the Zone began.
read -r x0 y0 x1 y1 <<<"$box"
[ $((${x1:-0} - ${x0:-0})) -le 40 ] && [ "${x0:-0}" -ge $(($(echo "$zone_box" | cut -d' ' -f1) - 2)) ] &&
  [ "${x1:-999}" -lt 400 ] || svc_fail "Left did not come back to Listening pos.: $box (Zone: $zone_box)"
# On through the Zone, which the arrow does not open for typing, to the Name.
key Left
# shellcheck disable=SC2086
field 96 $box || svc_fail "Left from Listening pos. is not on the Zone: $box (Zone: $zone_box)"
key Left
keep window_keyboard_name
# shellcheck disable=SC2086
field 120 $box || svc_fail "Left from the Zone is not on the Name: $box"
key Right
key Right  # Listening pos. again
svc_pass "Right reaches the row's Vendor, Product and Serial behind the sideways scroll; Left comes back to the Name"

# --- On past Load file to "📐 Flat cal": Enter calibrates the row; its hover
# text shows beside it, the frame whole.
key Tab  # Load file
key Tab  # Flat cal
svc_wait_still "$wid" 0.5  # the hover text beside it
import -window "$wid" "$shot"
keep window_keyboard_grid
# shellcheck disable=SC2086
whole $box || svc_fail "the hover text covers the focus frame on Flat cal: $box"
seen=$(ocr_text "$shot")
[[ "$seen" == *"Apply a flat"* ]] || svc_fail "no hover text beside Flat cal: $seen"
flat_box=$box
press Return
for _ in $(seq 1 30); do ls "$SVC_DIR"/calibrations/*.json >/dev/null 2>&1 && break; sleep 0.1; done
ls "$SVC_DIR"/calibrations/*.json >/dev/null 2>&1 || svc_fail "Enter on Flat cal stored no calibration"
svc_expect_log "cal saved"
svc_pass "Enter on Flat cal calibrates the row; its hover text leaves the frame whole"

# --- Space on "✅ In array" makes it "🚫 Excluded": the frame stays on it, and
# Tab goes on to row 1's Name, not back to Quit. Space includes it again.
key Tab  # 🗑 Remove, there now
key Tab  # ✅ In array
in_box=$box
# shellcheck disable=SC2086
[ "$(echo "$in_box" | cut -d' ' -f2)" = "$(echo "$flat_box" | cut -d' ' -f2)" ] ||
  svc_fail "the frame is not on the row's last button: $in_box (Flat cal: $flat_box)"
press space
box=$(frame)
[ "$box" = "$in_box" ] || svc_fail "the frame left the button whose label changed: $box (was $in_box)"
keep window_keyboard_excluded
read -r x0 y0 x1 y1 <<<"$in_box"
seen=$(ocr_crop "$shot" "$((x1 - x0 + 9))x$((y1 - y0 + 9))+$((x0 - 4))+$((y0 - 4))")
[[ "$seen" == *Excluded* ]] || svc_fail "the button does not read Excluded: $seen"
key Tab
# The next stop down the page ("📋 Copy path" of the diagnostic log, the grid
# having one row), which the page may have scrolled up to show.
read -r x0 y0 x1 y1 <<<"$box"
seen=$(ocr_crop "$shot" "$((x1 - x0 + 9))x$((y1 - y0 + 9))+$((x0 - 4))+$((y0 - 4))")
[[ "$seen" == *"Copy path"* ]] ||
  { keep after_toggle; svc_fail "Tab after the toggle did not go on down the page to Copy path: $box ($seen)"; }
key shift+Tab
back=$box
press space
box=$(frame)
[ "$box" = "$back" ] || svc_fail "the frame left the button when it was included again: $box (was $back)"
svc_pass "Space on In array keeps the frame on it, and Tab goes on from there"

# --- PageDown and Home scroll the page.
import -window "$wid" "$SVC_TMP/before.png"
key Next
import -window "$wid" "$SVC_TMP/after.png"
[ "$(compare -metric AE "$SVC_TMP/before.png" "$SVC_TMP/after.png" null: 2>&1)" -gt 1000 ] ||
  svc_fail "PageDown did not scroll the page"
key Home
import -window "$wid" "$SVC_TMP/home.png"
[ "$(compare -metric AE "$SVC_TMP/top.png[520x180+0+60]" "$SVC_TMP/home.png[520x180+0+60]" null: 2>&1)" -lt 50 ] ||
  svc_fail "Home did not bring the page's top back"
svc_pass "PageDown and Home scroll the page"

# --- Save as a new array with Enter in its field (180 wide), back up the page
# from the grid: both usable mics.
shift_tab_until field 180
xdotool type --window "$wid" --delay 40 "Keys"
xdotool key --window "$wid" Return
svc_wait_log "exiting for restart" 20
grep -q '"active": "Keys"' "$SVC_DIR/device_selection.json" || svc_fail "no active array \"Keys\": $(cat "$SVC_DIR/device_selection.json")"
python3 - "$SVC_DIR/device_selection.json" "$tag" <<'EOF' || svc_fail "array \"Keys\": $(cat "$SVC_DIR/device_selection.json")"
import json, sys
names = [m["name"] for m in json.load(open(sys.argv[1]))["arrays"]["Keys"]]
sys.exit(0 if names == [f"KB Mic A {sys.argv[2]}", f"KB Mic B {sys.argv[2]}"] else 1)
EOF
svc_pass "Enter in \"Save as new array:\" saves both mics and restarts"

# --- In the relaunched window (the frame on Quit): Tab to the Array list, Space
# opens it on "Keys", Up highlights "Desk" and Enter picks it: a restart with it.
svc_wait_exit "$SVC_PID" 20
svc_wait_log "ws server listening" 30 2
# The X server may give the new window the old one's id.
wid=$(svc_window 20)
svc_wait_painted "$wid" 30
xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
for _ in $(seq 1 50); do box=$(frame); [ -n "$box" ] && break; sleep 0.2; done
# shellcheck disable=SC2086
on_quit $box || svc_fail "the relaunched window opened without the frame on Quit: $box"
key Tab  # Copy pairing code
key Tab  # Start at log-in
key Tab  # the Array list
combo_box=$box
key space  # the list opens under the box, "Keys" highlighted
key Up
keep window_keyboard_list
[ "$(echo "$box" | cut -d' ' -f2)" -gt "$(echo "$combo_box" | cut -d' ' -f4)" ] ||
  svc_fail "no item of an open list highlighted under the box: $box (box: $combo_box)"
xdotool key --window "$wid" Return
svc_wait_log "exiting for restart" 20 2
grep -q '"active": "Desk"' "$SVC_DIR/device_selection.json" ||
  svc_fail "Enter in the open list did not switch to Desk: $(cat "$SVC_DIR/device_selection.json")"
svc_pass "Enter picks the highlighted array of the open list"
