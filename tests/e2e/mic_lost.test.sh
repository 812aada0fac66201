#!/usr/bin/env bash
# A mic of the saved array is unplugged while the window is open: the grid's
# Source cell, the mic's inclusion button and the array editor's Status cell all
# read it as gone at once (read back with OCR from the window), while the mic
# that stayed reads as capturing in all three. Screenshots before and after are
# kept as artefacts.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
source "$(dirname "$0")/lib/ocr.sh"
test_env_private_net "$@"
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


svc_read_page "$wid" mic_lost_before 2
[ "$(grep -o capturing <<<"$READ_EDITOR" | wc -l)" -eq 2 ] || svc_fail "the editor does not show both mics capturing: $READ_EDITOR"
for k in 0 1; do
  [[ "${READ_ROWS[k]}" == *live* ]] && [ "${READ_BUTTONS[k]}" -eq 3 ] ||
    svc_fail "grid row $k is not live with three buttons (${READ_BUTTONS[k]}): ${READ_ROWS[k]}"
done
svc_pass "both mics read as capturing and live, each with its three buttons"

test_env_remove_mic "${tag}_pull"
svc_wait_log "channel stopped delivering samples — excluded from the array until it returns channel=1" 15
svc_read_page "$wid" mic_lost_after 2
svc_expect_gone_mic_read
svc_pass "the pulled mic reads absent in the grid, on its button and in the editor; the kept one is unchanged"

/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$wid" || svc_fail "cannot ask the window to close"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
