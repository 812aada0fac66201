#!/usr/bin/env bash
# The Windows program's status window under Wine, as a user meets it: it opens
# with its title and size, every text and symbol of the page shows (screenshots
# at 520 x 620 and at the minimum 400 x 400, read back with OCR: the words of
# the Linux window test, the note that Windows renumbers USB devices, and no
# "?" where a glyph is missing), "📋 Copy pairing code" and "📋 Copy path" put the
# grouped code and the log's path on the clipboard (Wine hands it to the X
# selection) and say "Copied" in their own place, and closing the window ends the
# program with "exited cleanly".
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../lib/ocr.sh"
win_init "$1"

win_start_window
wid=$WID
[ "$(xdotool getwindowname "$wid")" = "Corvella Sonobridge" ] || svc_fail "title: $(xdotool getwindowname "$wid")"
geometry=$(xdotool getwindowgeometry "$wid")
[[ "$geometry" == *"Geometry: 520x620"* ]] || svc_fail "size: $geometry"
svc_pass "window \"Corvella Sonobridge\", 520 x 620"

# look NAME W H: a screenshot of the window at that size, kept as an artefact
# and checked for the page's colours, words and glyphs.
look() {
  local name=$1 w=$2 h=$3 shot missing text
  xdotool mousemove --window "$wid" $((w - 10)) 4  # the pointer rests on the top panel
  svc_wait_still "$wid" 1.5
  shot="$SVC_TMP/$name.png"
  import -window "$wid" "$shot" || svc_fail "no screenshot"
  svc_artifact "$shot"
  [ "$(identify -format '%wx%h' "$shot")" = "${w}x${h}" ] || svc_fail "screenshot size $(identify -format '%wx%h' "$shot")"
  [ "$(win_pixels 'rgb(76,111,255)' "$shot")" -gt 50 ] || svc_fail "$name: no title-blue text"
  # At 400 x 400 one heading, "Helper status", is in view: some 70 pixels of its colour.
  [ "$(win_pixels 'rgb(147,180,255)' "$shot")" -gt 50 ] || svc_fail "$name: no heading-blue text"
  text=$(ocr_text "$shot")
  missing=$(ocr_missing "$shot" "$SVC_ROOT/tests/e2e/lib/window_words.txt")
  if [ "$w" -ge 520 ]; then
    [ -z "$missing" ] || svc_fail "$name: OCR does not find: $(echo "$missing" | tr '\n' '|') in: $text"
  else
    # At 400 x 400 only the top of the page shows.
    for phrase in "Quit" "Helper status" "Helper version" "Platform"; do
      [[ "$text" == *"$phrase"* ]] || svc_fail "$name: OCR does not find \"$phrase\" in: $text"
    done
  fi
  [[ "$text" != *"?"* ]] || svc_fail "$name: a \"?\" (a missing glyph) in: $text"
  [[ "$text" == *"windows"* ]] || svc_fail "$name: the platform is not \"windows\" in: $text"
}
look wine_status_window 520 620
[[ "$(ocr_text "$SVC_TMP/wine_status_window.png")" == *"Windows renumbers USB devices"* ]] ||
  svc_fail "no note that Windows renumbers USB devices"
svc_pass "screenshot at 520 x 620: every word and symbol shows, the renumbering note too"

# The copy button: the first button fill (28, 35, 51) on the left below the top panel.
shot="$SVC_TMP/wine_status_window.png"
button_y=$(convert "$shot" -crop 1x560+16+60 +repage txt:- | grep -m1 '#1C2333' | sed -n 's/^0,\([0-9]*\):.*/\1/p')
[ -n "$button_y" ] || svc_fail "no button in the screenshot"
xdotool mousemove --window "$wid" 60 $((60 + button_y + 10)) click 1
# "Copied" shows for a moment only: looked for first, until a screenshot shows it.
line=$(ocr_shows_soon "$wid" "520x40+0+$((60 + button_y - 8))" "Copied" "$SVC_TMP/wine_copied.png")
code=$(svc_pairing_code)
[[ "$code" =~ ^([0-9a-f]{4}-){7}[0-9a-f]{4}$ ]] || svc_fail "pairing code $code"
got=$(svc_clipboard "$code") || svc_fail "clipboard holds \"$got\", expected the pairing code $code"
[ -f "$SVC_TMP/wine_copied.png" ] || svc_fail "no screenshot"
svc_artifact "$SVC_TMP/wine_copied.png"
[[ "$line" == *"Copied"*"Paste this into the portal"* && "$line" != *"Copy pairing code"* ]] ||
  svc_fail "the button does not say \"Copied\" in its place: $line"
svc_pass "📋 Copy pairing code puts $code on the clipboard and says Copied"

# "📋 Copy path" of the diagnostic log, further down the page: its Windows path.
xdotool mousemove --window "$wid" 260 400 click --repeat 12 --delay 50 5
svc_wait_still "$wid" 1
xdotool mousemove --window "$wid" 510 4
svc_wait_still "$wid" 1
shot="$SVC_TMP/wine_status_window_lower.png"
import -window "$wid" "$shot" || svc_fail "no screenshot"
svc_artifact "$shot"
text=$(ocr_text "$shot")
for phrase in "Microphones" "Diagnostic log:" "How to use" "Refresh devices" "Save array" "Flat cal" "Load file" \
  "Copy pairing code"; do
  [[ "$text" == *"$phrase"* ]] || svc_fail "the lower page: OCR does not find \"$phrase\" in: $text"
done
[[ "$text" != *"?"* ]] || svc_fail "the lower page: a \"?\" (a missing glyph) in: $text"
read -r px py <<<"$(ocr_locate "$shot" "path")"
[ -n "${py:-}" ] || svc_fail "no \"Copy path\" button after scrolling: $(ocr_text "$shot")"
xdotool mousemove --window "$wid" "$px" "$py" click 1
want='C:\users\'"$(id -un)"'\AppData\Roaming\Corvella\Sonobridge\logs\helper.log'
got=$(svc_clipboard "$want") || svc_fail "clipboard holds \"$got\", expected the log path $want"
svc_pass "📋 Copy path puts the log's path on the clipboard"
xdotool mousemove --window "$wid" 260 300 click --repeat 12 --delay 50 4  # back to the top

xdotool windowsize "$wid" 400 400
look wine_status_window_min 400 400
svc_pass "screenshot at the minimum size 400 x 400"

# Closing the window (the window system's close) ends the program in order.
win_close_window
svc_pass "closing the window ends the program: exited cleanly"
