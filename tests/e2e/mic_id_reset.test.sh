#!/usr/bin/env bash
# A damaged mic_identity.json: the program keeps it as mic_identity.json.unreadable,
# gives the mic a new id, logs the reset and shows it under "Helper status" with
# the kept file (screenshot kept as an artefact, read back by OCR); the saved
# arrays and the labels, each a folder in its file's place, are logged by name
# and left alone.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
source "$(dirname "$0")/lib/ocr.sh"
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77
command -v tesseract >/dev/null || { echo "skip: no tesseract"; exit 77; }

tag="ir$$"
fifo=$(test_env_add_mic "${tag}_a" "Reset Mic $tag" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_a")
svc_feed "$fifo" 1 --signal silence

# Cut short, as a full disk leaves it.
damaged='{
  "version": 1,
  "mics": {
    "mic-0123456789abcdef0123456789abcdef": {
      "mic_id": "mic-0123456789abcdef0123456789abcdef",
      "os_name_history": ["Reset Mic'
printf '%s' "$damaged" >"$SVC_DIR/mic_identity.json"
mkdir -p "$SVC_DIR/device_selection.json" "$SVC_DIR/mic_labels.json"

svc_start
svc_wait_log "ws server listening" 30
kept="$SVC_DIR/mic_identity.json.unreadable"
svc_expect_log "mic identity file unreadable — continuing with every channel unbound path=$SVC_DIR/mic_identity.json"
svc_expect_log "mic ids reset — calibrations and names stored under the old ids no longer apply kept_as=$kept"
[ "$(cat "$kept")" = "$damaged" ] || svc_fail "the kept file differs: $(cat "$kept")"
grep -q '"mic_id": "mic-' "$SVC_DIR/mic_identity.json" || svc_fail "no new id stored"
grep -q 'mic-0123456789abcdef' "$SVC_DIR/mic_identity.json" && svc_fail "the old id is still stored"
svc_pass "the damaged store is kept as mic_identity.json.unreadable and the mic has a new id"

svc_expect_log "device selection file unreadable — using auto mode path=$SVC_DIR/device_selection.json error="
svc_expect_log "mic label file unreadable — continuing with no labels path=$SVC_DIR/mic_labels.json error="
[ -d "$SVC_DIR/device_selection.json" ] && [ -d "$SVC_DIR/mic_labels.json" ] || svc_fail "a folder was replaced"
svc_pass "a folder in a store's place is logged by its path and left alone"

wid=$(svc_window 20) || svc_fail "no status window"
xdotool mousemove --window "$wid" 510 4
svc_wait_painted "$wid" 20
svc_wait_still "$wid" 1
shot="$SVC_TMP/mic_id_reset.png"
import -window "$wid" "$shot" || svc_fail "no screenshot"
svc_artifact "$shot"
text=$(ocr_text "$shot")
for phrase in "Mic ids were reset" "no longer apply" "The old file was kept as" "Restore it"; do
  [[ "$text" == *"$phrase"* ]] || svc_fail "OCR does not find \"$phrase\" in: $text"
done
# OCR may break the path's line at a dot.
[[ "${text// /}" == *"Sonobridge/mic_identity.json.unreadable"* ]] || svc_fail "OCR does not find the kept file in: $text"
svc_pass "the window tells the reset and the kept file"

/usr/bin/python3 "$(dirname "$0")/lib/x11_close.py" "$wid" || svc_fail "cannot ask the window to close"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after closing the window"
svc_pass "closing the window ends the program"
