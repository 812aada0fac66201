#!/usr/bin/env bash
# The Windows program under Wine with a damaged mic_identity.json: it is kept as
# mic_identity.json.unreadable, the mic gets a new id, the reset is logged and
# shown under "Helper status" with the kept file (screenshot kept as an artefact,
# read back by OCR); the saved arrays and the labels, each a folder in its file's
# place, are logged by name and left alone.
# Usage: mic_id_reset.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init
# shellcheck disable=SC1091
source "$(dirname "$0")/../lib/ocr.sh"
command -v tesseract >/dev/null || { echo "skip: no tesseract"; exit 77; }

tag="wr$$"
win_add_mic "${tag}_a" "Reset Mic $tag" 1
svc_feed "$WIN_FIFO" 1 --signal silence

# Cut short, as a full disk leaves it.
damaged='{"version": 1, "mics": {"mic-0123456789abcdef0123456789abcdef": {"mic_id": "mic-0123456789abcdef0123'
printf '%s' "$damaged" >"$SVC_DIR/mic_identity.json"
mkdir -p "$SVC_DIR/device_selection.json" "$SVC_DIR/mic_labels.json"

win_start
svc_wait_log "ws server listening" 60
svc_expect_log "mic identity file unreadable — continuing with every channel unbound path="
grep -aE "mic ids reset — calibrations and names stored under the old ids no longer apply kept_as=.*\\\\mic_identity\.json\.unreadable" \
  "$SVC_OUT" >/dev/null || svc_fail "no reset record naming the kept file"
[ "$(cat "$SVC_DIR/mic_identity.json.unreadable")" = "$damaged" ] || svc_fail "the kept file differs"
grep -q 'mic-0123456789abcdef' "$SVC_DIR/mic_identity.json" && svc_fail "the old id is still stored"
svc_pass "the damaged store is kept as mic_identity.json.unreadable and the mic has a new id"

for store in "device selection file unreadable — using auto mode path=.*\\\\device_selection\.json error=" \
  "mic label file unreadable — continuing with no labels path=.*\\\\mic_labels\.json error="; do
  grep -aE "$store" "$SVC_OUT" >/dev/null || svc_fail "no record: $store"
done
[ -d "$SVC_DIR/device_selection.json" ] && [ -d "$SVC_DIR/mic_labels.json" ] || svc_fail "a folder was replaced"
svc_pass "a folder in a store's place is logged by its path and left alone"

wid=$(win_window 30) || svc_fail "no status window"
svc_wait_painted "$wid" 30
xdotool mousemove --window "$wid" 5 5
svc_wait_still "$wid" 1
shot="$SVC_TMP/wine_mic_id_reset.png"
import -window "$wid" "$shot" || svc_fail "no screenshot"
svc_artifact "$shot"
text=$(ocr_text "$shot")
for phrase in "Mic ids were reset" "no longer apply" "The old file was kept as" "Restore it"; do
  [[ "$text" == *"$phrase"* ]] || svc_fail "OCR does not find \"$phrase\" in: $text"
done
[[ "${text// /}" == *"mic_identity.json.unreadable"* ]] || svc_fail "OCR does not find the kept file in: $text"
svc_pass "the window tells the reset and the kept file"

win_quit
svc_pass "the window's close button ends the program cleanly"
