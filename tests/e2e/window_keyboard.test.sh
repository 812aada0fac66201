#!/usr/bin/env bash
# The status window from the keyboard alone (the pointer never enters it), with
# a saved array of one mic while a second is plugged in: Tab moves a visible
# focus frame (found in screenshots by the theme's accent) through the controls
# down the page and back to the top; Space on "📋 Copy pairing code" puts the
# code on the clipboard; Space ticks the second mic in the array editor; a name
# typed into the grid's Name field is stored when Tab leaves it; Enter on
# "📐 Flat cal" calibrates that row; PageDown and Home scroll the page; and Enter
# in "Save as new array:" saves both mics as a new array and restarts.
set -uo pipefail
source "$(dirname "$0")/service_helpers.sh"
svc_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="kb$$"
for m in a b; do
  fifo=$(test_env_add_mic "${tag}_$m" "KB Mic ${m^^} $tag" 1) || svc_fail "cannot add mic $m"
  SVC_MICS+=("${tag}_$m")
  svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -30
done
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
# frame: the focus frame's box "X0 Y0 X1 Y1" in a fresh screenshot, or nothing:
# the box around the pixels of the theme's accent (107, 138, 255), which only
# the focus frame uses while the pointer stays outside the window.
frame() {
  import -window "$wid" "$shot" 2>/dev/null || return 0
  convert "$shot" -alpha off -fill black +opaque 'rgb(107,138,255)' -format '%@' info: 2>/dev/null |
    awk -F'[x+]' '$1 > 0 { print $3, $4, $3 + $1 - 1, $4 + $2 - 1 }'
}
box=""
# press KEY: a key that leaves the focus where it is.
press() {
  xdotool key --window "$wid" "$1"
  sleep 0.5
}
# key KEYS...: presses them and waits until the focus frame moves (at most 2 s);
# `box` is then where it is.
key() {
  local before=$box
  xdotool key --window "$wid" "$@"
  for _ in $(seq 1 20); do
    sleep 0.1
    box=$(frame)
    [ "$box" != "$before" ] && break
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

# --- Tab shows the focus frame, first on Quit (top right), then on
# "📋 Copy pairing code" (left, under Helper status); Space copies the code.
box=$(frame)
[ -z "$box" ] || svc_fail "a focus frame before any key"
import -window "$wid" "$SVC_TMP/top.png"
key Tab
read -r x0 y0 x1 _ <<<"$box"
[ "${x1:-0}" -ge 480 ] && [ "${y0:-99}" -le 10 ] || svc_fail "the first Tab is not on Quit: $box"
key Tab
read -r x0 y0 x1 _ <<<"$box"
[ "${x0:-99}" -le 12 ] && [ "${y0:-0}" -ge 150 ] && [ "${y0:-0}" -le 350 ] || svc_fail "the second Tab is not on the copy button: $box"
cp "$shot" "$SVC_TMP/window_keyboard_focus.png" && svc_artifact "$SVC_TMP/window_keyboard_focus.png"
press space
got=$(svc_clipboard "$(svc_pairing_code)") || svc_fail "clipboard after Space: $got"
svc_pass "Tab shows a focus frame, on Quit, then on \"Copy pairing code\", where Space copies the code"

# --- The array editor: the second mic's checkbox (a small frame at the left,
# the second one) ticked with Space.
checkbox() { [ "$1" -le 12 ] && [ $(($3 - $1)) -le 40 ] && [ $(($4 - $2)) -le 40 ]; }
tab_until checkbox
first_y=$(echo "$box" | cut -d' ' -f2)
key Tab
# shellcheck disable=SC2086
checkbox $box && [ "$(echo "$box" | cut -d' ' -f2)" -gt "$first_y" ] || svc_fail "the next stop is not the second mic's checkbox: $box"
press space
svc_pass "Space ticks the second mic in the array editor"

# --- The grid: a name typed into row 0's Name field (120 wide) is stored when
# Tab leaves it; two stops on, Enter on "Flat cal" calibrates the row.
tab_until field 120
xdotool type --window "$wid" --delay 40 "Keyboard Left"
key Tab
for _ in $(seq 1 30); do grep -qF "Keyboard Left" "$SVC_DIR/mic_labels.json" 2>/dev/null && break; sleep 0.1; done
grep -qF "Keyboard Left" "$SVC_DIR/mic_labels.json" || svc_fail "the name typed did not reach mic_labels.json"
key Tab  # "📂 Load file", then "📐 Flat cal"
cp "$shot" "$SVC_TMP/window_keyboard_grid.png" && svc_artifact "$SVC_TMP/window_keyboard_grid.png"
press Return
for _ in $(seq 1 30); do ls "$SVC_DIR"/calibrations/*.json >/dev/null 2>&1 && break; sleep 0.1; done
ls "$SVC_DIR"/calibrations/*.json >/dev/null 2>&1 || svc_fail "Enter on Flat cal stored no calibration"
svc_expect_log "cal saved"
svc_pass "a name typed into the grid is stored on Tab; Enter on Flat cal calibrates the row"

# --- PageDown and Home scroll the page.
import -window "$wid" "$SVC_TMP/before.png"
key Next
import -window "$wid" "$SVC_TMP/after.png"
[ "$(compare -metric AE "$SVC_TMP/before.png" "$SVC_TMP/after.png" null: 2>&1)" -gt 1000 ] ||
  svc_fail "PageDown did not scroll the page"
key Home
import -window "$wid" "$SVC_TMP/home.png"
[ "$(compare -metric AE "$SVC_TMP/top.png[520x300+0+0]" "$SVC_TMP/home.png[520x300+0+0]" null: 2>&1)" -lt 50 ] ||
  svc_fail "Home did not bring the page's top back"
svc_pass "PageDown and Home scroll the page"

# --- Save as a new array with Enter in its field (180 wide), back up the page
# from the grid: both mics.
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
