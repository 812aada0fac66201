#!/usr/bin/env bash
# A mic of the saved array is unplugged while the window is open: the grid's
# Source cell, the mic's inclusion button and the array editor's Status cell all
# read it as gone at once (read back with OCR from the window), while the mic
# that stayed reads as capturing in all three. Screenshots before and after are
# kept as artefacts.
set -uo pipefail
source "$(dirname "$0")/service_helpers.sh"
source "$(dirname "$0")/lib/ocr.sh"
svc_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="ml$$"
for m in keep pull; do
  fifo=$(test_env_add_mic "${tag}_$m" "Mic ${m^} $tag" 1) || svc_fail "cannot add a mic"
  SVC_MICS+=("${tag}_$m")
  svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -20
done
svc_save_array Pair "Mic Keep $tag" "Mic Pull $tag"
svc_start
svc_wait_log "capture started from saved mic-array selection n_channels=2" 30
wid=$(svc_window 20) || svc_fail "no status window"
xdotool windowsize "$wid" 1260 1000
svc_wait_painted "$wid" 20
svc_all_rows_in_view "$wid" 2

# look NAME: a screenshot; sets EDITOR (the text above the grid) and ROW0, ROW1
# (the text of each grid row: its fields' line and its buttons' line).
look() {
  local rows y0 y1 top
  xdotool mousemove --window "$wid" 5 5
  sleep 1
  import -window "$wid" "$SVC_TMP/$1.png" || svc_fail "no screenshot $1"
  svc_artifact "$SVC_TMP/$1.png"
  rows=$(/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/mic_rows.py" "$SVC_TMP/$1.png")
  [ "$(printf '%s\n' "$rows" | grep -c '"y"')" -eq 2 ] || svc_fail "$1: not 2 grid rows: $rows"
  y0=$(printf '%s\n' "$rows" | sed -n '1s/.*"y": \([0-9]*\).*/\1/p')
  y1=$(printf '%s\n' "$rows" | sed -n '2s/.*"y": \([0-9]*\).*/\1/p')
  top=$((y0 - 70))  # the grid's header and the heading above it stay out of the editor's part
  EDITOR=$(ocr_crop "$SVC_TMP/$1.png" "1260x${top}+0+0")
  ROW0=$(ocr_crop "$SVC_TMP/$1.png" "1260x$((y1 - y0 - 4))+0+$((y0 - 14))")
  ROW1=$(ocr_crop "$SVC_TMP/$1.png" "1260x$((y1 - y0 - 4))+0+$((y1 - 14))")
}
count() { grep -o -- "$2" <<<"$1" | wc -l; }

look mic_lost_before
[ "$(count "$EDITOR" capturing)" -eq 2 ] || svc_fail "the editor does not show both mics capturing: $EDITOR"
for row in "$ROW0" "$ROW1"; do
  [[ "$row" == *live* && "$row" == *"In array"* ]] || svc_fail "a grid row is not live and in the array: $row"
done
svc_pass "both mics read as capturing, live and in the array"

test_env_remove_mic "${tag}_pull"
svc_wait_log "channel stopped delivering samples — excluded from the array until it returns channel=1" 15
look mic_lost_after
[ "$(count "$EDITOR" capturing)" -eq 1 ] || svc_fail "the editor still shows the pulled mic capturing: $EDITOR"
[[ "$EDITOR" == *"out of the average until it returns"* ]] || svc_fail "the editor does not say the mic is gone: $EDITOR"
[[ "$ROW1" == *absent* && "$ROW1" == *Absent* ]] || svc_fail "the pulled mic's grid row: $ROW1"
[[ "$ROW1" != *live* && "$ROW1" != *"In array"* ]] || svc_fail "the pulled mic's row still reads live or in the array: $ROW1"
[[ "$ROW0" == *live* && "$ROW0" == *"In array"* ]] || svc_fail "the kept mic's row: $ROW0"
svc_pass "the pulled mic reads absent in the grid, on its button and in the editor; the kept one is unchanged"

/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$wid" || svc_fail "cannot ask the window to close"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
