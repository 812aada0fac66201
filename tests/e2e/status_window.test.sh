#!/usr/bin/env bash
# The status window as a user meets it: with a virtual mic the window opens with
# its title, size and minimum size, not before its first frame is drawn and
# never black, shows the page (screenshots at the default
# and the minimum size, and at 300 x 300 below it, are kept as artefacts), "📋 Copy pairing code" puts the
# pairing code on the clipboard and says "Copied" in its own place for a moment
# (nothing under it moves),
# the log says there is no tray host (the test's bus has no StatusNotifier
# watcher), and closing the window ends the program in order. Without a display
# the service stops with the window's error.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net "$@"
svc_init "$1"

# --- No display: the window cannot run; "Error: ..." and exit 1, no shut-down lines.
env -u DISPLAY -u WAYLAND_DISPLAY PULSE_SERVER="unix:$SVC_TMP/no-audio" "$SVC_BIN" >"$SVC_OUT" 2>"$SVC_TMP/err"
rc=$?
[ $rc -eq 1 ] || svc_fail "no display: exit status $rc"
grep -q '^Error: GLFW runtime error: ' "$SVC_TMP/err" || svc_fail "no display: stderr $(cat "$SVC_TMP/err")"
svc_expect_no_log "gui exited; shutting down audio service"
svc_pass "no display: Error and exit 1"
: >"$SVC_OUT"

svc_audio_env || exit 77
tag="sw$$"
fifo=$(test_env_add_mic "${tag}_a" "Window Mic $tag" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_a")
# A steady tone: the row stays "capturing", so pictures taken seconds apart
# differ only where the test acts.
svc_feed "$fifo" 1 --signal sine

svc_watch_first_maps
svc_start
svc_wait_log "ws server listening" 30
wid=$(svc_window 20) || svc_fail "no status window"
# Its first picture is never black: the window is shown once a frame with the
# page's characters is drawn, on the page's own background colour.
svc_expect_first_map 1 status_window_at_map
svc_wait_log "status window shown" 20
svc_expect_order "font atlas rebuilt" "status window shown"
grep -aq "status window shown frames_drawn=[1-9]" "$SVC_OUT" || svc_fail "shown before a frame was drawn"
svc_pass "shown after its first frame is drawn, never black"
[ "$(xdotool getwindowname "$wid")" = "Corvella Sonobridge" ] || svc_fail "title: $(xdotool getwindowname "$wid")"
# Whole output, not a pipe into grep -q: an early grep exit would fail the pipe.
geometry=$(xdotool getwindowgeometry "$wid")
[[ "$geometry" == *"Geometry: 520x620"* ]] || svc_fail "size: $geometry"
svc_wait_min_size "$wid" 400
svc_pass "window \"Corvella Sonobridge\", 520 x 620, at least 400 x 400"

# pixels COLOUR FILE: how many pixels of the file have exactly that colour.
pixels() {
  convert "$2" -alpha off -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:round(mean*w*h)]' info:
}
# The pointer rests on the top panel, not on a button an earlier run clicked
# (a hovered button has another fill).
xdotool mousemove --window "$wid" 510 4
svc_wait_painted "$wid" 20
svc_wait_still "$wid" 1
shot="$SVC_TMP/status_window.png"
import -window "$wid" "$shot" 2>"$SVC_TMP/imp.err" || svc_fail "no screenshot: $(cat "$SVC_TMP/imp.err")"
svc_artifact "$shot"
[ "$(identify -format '%wx%h' "$shot")" = 520x620 ] || svc_fail "screenshot size $(identify -format '%wx%h' "$shot")"
[ "$(pixels 'rgb(76,111,255)' "$shot")" -gt 50 ] || svc_fail "no title-blue text in the screenshot"
[ "$(pixels 'rgb(147,180,255)' "$shot")" -gt 100 ] || svc_fail "no heading-blue text in the screenshot"
svc_pass "screenshot shows the page"

# The copy button: the first button fill (28, 35, 51) on the left below the top panel.
button_y=$(convert "$shot" -crop 1x560+16+60 +repage txt:- | grep -m1 '#1C2333' | sed -n 's/^0,\([0-9]*\):.*/\1/p')
[ -n "$button_y" ] || svc_fail "no button in the screenshot"
xdotool mousemove --window "$wid" 60 $((60 + button_y + 10)) click 1
# In the button's place, at once, a confirmation that goes again within a few
# seconds: looked for before anything else, until a screenshot shows it.
source "$(dirname "$0")/lib/ocr.sh"
copied="$SVC_TMP/status_window_copied.png"
line=$(ocr_shows_soon "$wid" "520x40+0+$((60 + button_y - 8))" "Copied" "$copied")
code=$(svc_pairing_code)
got=$(svc_clipboard "$code") || svc_fail "clipboard holds \"$got\", expected the pairing code $code"
svc_pass "📋 Copy pairing code puts the pairing code on the clipboard"
[ -f "$copied" ] || svc_fail "no screenshot after the copy"
svc_artifact "$copied"
# The button itself says so, and the hint beside it keeps its place: the page
# under the row is the same picture as before the click.
[[ "$line" == *"Copied"*"Paste this into the portal"* && "$line" != *"Copy pairing code"* ]] ||
  svc_fail "the button does not say \"Copied\" in its place: $line"
below="520x$((560 - button_y - 40))+0+$((60 + button_y + 40))"
convert "$shot" -crop "$below" +repage "$SVC_TMP/below_before.png"
convert "$copied" -crop "$below" +repage "$SVC_TMP/below_copied.png"
moved=$(compare -metric AE "$SVC_TMP/below_before.png" "$SVC_TMP/below_copied.png" null: 2>&1)
[ "$moved" = 0 ] || svc_fail "the page under the copy button changed ($moved pixels) with \"Copied\""
[[ "$(ocr_text "$copied")" != *"renumbers"* ]] || svc_fail "the note that Windows renumbers devices shows on Linux"
xdotool mousemove --window "$wid" 510 4
gone=""
for _ in $(seq 1 40); do
  import -window "$wid" "$SVC_TMP/copied_gone.png" 2>/dev/null
  [[ "$(ocr_crop "$SVC_TMP/copied_gone.png" "520x40+0+$((60 + button_y - 8))")" != *Copied* ]] && { gone=1; break; }
  sleep 0.25
done
[ -n "$gone" ] || svc_fail "\"Copied\" stays on the button"
svc_pass "the button says \"Copied\" in its place, nothing moves, then it goes"

xdotool windowsize "$wid" 400 400
svc_wait_size "$wid" 400x400
svc_wait_painted "$wid" 20
svc_wait_still "$wid" 1
small="$SVC_TMP/status_window_min.png"
import -window "$wid" "$small" || svc_fail "no screenshot at the minimum size"
svc_artifact "$small"
[ "$(identify -format '%wx%h' "$small")" = 400x400 ] || svc_fail "small screenshot $(identify -format '%wx%h' "$small")"
[ "$(pixels 'rgb(76,111,255)' "$small")" -gt 50 ] || svc_fail "no title at the minimum size"
svc_pass "screenshot at the minimum size"

# Below the minimum (a tiling window manager can force it): the top line's
# title and Quit do not overlap; the version gives way.
xdotool windowsize "$wid" 300 300
svc_wait_size "$wid" 300x300
svc_wait_painted "$wid" 20
svc_wait_still "$wid" 1
tiny="$SVC_TMP/status_window_300.png"
import -window "$wid" "$tiny" || svc_fail "no screenshot at 300 x 300"
svc_artifact "$tiny"
top=$(ocr_crop "$tiny" 300x40+0+0)
[[ "$top" == *Corvella* && "${top,,}" == *quit* && "$top" != *0.9* ]] || svc_fail "the top line at 300 x 300: $top"
svc_pass "at 300 x 300 the title and Quit stand apart, without the version"

# Closing the window (the window manager's close) ends the program in order.
/usr/bin/python3 "$(dirname "$0")/lib/x11_close.py" "$wid" || svc_fail "cannot ask the window to close"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after closing the window"
svc_expect_order "no tray host — the status window is the way in" "gui exited; shutting down audio service" \
  "exited cleanly"
svc_expect_no_log "tray icon installed"
svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "the run does not end with \"exited cleanly\""
svc_pass "closing the window ends the program: exited cleanly"
