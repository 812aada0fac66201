#!/usr/bin/env bash
# The Windows program's Microphones grid under Wine with two captured mics whose
# endpoints are named in Japanese (beside Cyrillic and Latin) and in Hebrew: the
# atlas takes a face with CJK letters from the system's fonts, the rows and
# their buttons show, and the window's screenshots at 520 x 620 and 400 x 400
# are kept as artefacts (the CJK letters as tall as the others beside them).
# Usage: mic_grid.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init
# shellcheck disable=SC1091
source "$(dirname "$0")/../lib/ocr.sh"

tag="wg$$"
win_add_mic "${tag}_j" "マイク 日本語 Мик $tag" 1
svc_feed "$WIN_FIFO" 1 --signal sine --freq 1000 --dbfs -30
win_add_mic "${tag}_h" "מיקרופון $tag" 1
svc_feed "$WIN_FIFO" 1 --signal sine --freq 500 --dbfs -30
svc_save_array Names "マイク 日本語 Мик $tag" "מיקרופון $tag"

win_start
svc_wait_log "capture started from saved mic-array selection n_channels=2" 60
win_wait_shown 90
wid=$(win_window 30) || svc_fail "no status window"
svc_wait_painted "$wid" 30

# shot NAME W H: the window at that size, the page scrolled until the grid's rows
# and their buttons are in view.
shot() {
  # Wine's own tray window, where the icon shows on a desktop without a tray,
  # opens in the corner the status window is in.
  for tray in $(xdotool search --name '^Wine System Tray$' 2>/dev/null); do xdotool windowmove "$tray" 600 600; done
  xdotool windowsize "$wid" "$2" "$3"
  svc_wait_size "$wid" "$2x$3"
  svc_wait_still "$wid" 1
  svc_all_rows_in_view "$wid" 2
  xdotool mousemove --window "$wid" 5 5
  svc_wait_still "$wid" 1
  import -window "$wid" "$SVC_TMP/$1.png" || svc_fail "no screenshot $1"
  svc_artifact "$SVC_TMP/$1.png"
}
shot wine_microphones 520 620
for ((i = 0; i < 50; i++)); do
  [ -n "$(svc_atlas_faces_for "マイク 日本語")" ] && break
  sleep 0.2
done
[ -n "$(svc_atlas_faces_for "マイク 日本語")" ] ||
  svc_fail "no CJK face in the atlas: $(grep -a 'font atlas rebuilt' "$SVC_OUT" | tail -n 1)"
svc_pass "the Japanese name took a CJK face from the system's fonts"

rows=$(/usr/bin/python3 "$E2E_LIB/mic_rows.py" "$SVC_TMP/wine_microphones.png")
[ "$(printf '%s\n' "$rows" | grep -c '"y"')" -eq 2 ] || svc_fail "the grid shows not 2 rows: $rows"
text=$(ocr_text "$SVC_TMP/wine_microphones.png")
for phrase in "Load file" "Flat cal" "In array"; do
  [[ "$text" == *"$phrase"* ]] || svc_fail "OCR does not find \"$phrase\" in: $text"
done
svc_pass "two rows with their buttons at 520 x 620"

shot wine_microphones_min 400 400
win_quit
svc_pass "the window's close button ends the program cleanly"
