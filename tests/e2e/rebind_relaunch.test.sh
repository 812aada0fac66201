#!/usr/bin/env bash
# A saved array whose second mic is missing starts with a hole and a rebind
# watcher; when the missing virtual mic appears, the program relaunches itself
# (within about 10 s), though its window is hidden (the watcher's restart
# request wakes it), and the new process binds all three slots and shows its
# window once its first frame is drawn (never a black window).
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="rb$$"
fifo_a=$(test_env_add_mic "${tag}_a" "Rebind Mic A $tag" 1) || svc_fail "cannot add mic A"
fifo_c=$(test_env_add_mic "${tag}_c" "Rebind Mic C $tag" 1) || svc_fail "cannot add mic C"
SVC_MICS+=("${tag}_a" "${tag}_c")
svc_feed "$fifo_a" 1 --signal silence
svc_feed "$fifo_c" 1 --signal silence

svc_save_array Room "Rebind Mic A $tag" "Rebind Mic B $tag" "Rebind Mic C $tag"
export CVSB_TEST_RESTART_MS=123456  # removed from the successor's environment

svc_watch_first_maps
svc_start extra-argument  # ignored; the successor gets no arguments
first=$SVC_PID
svc_wait_log "saved mic-array is missing slots — watching for the devices to arrive bound_at_boot=2 poll_secs=5" 30
svc_expect_log "saved mic-array devices not connected — their slots are kept as holes missing=[\"Rebind Mic B $tag\"]"
svc_expect_log "capture started from saved mic-array selection n_channels=3"
grep -aF "channel identity channel=1 device=\"Rebind Mic B $tag\"" "$SVC_OUT" | grep -aq 'state="absent"' ||
  svc_fail "slot 1 is not reported as an absent hole"
svc_pass "starts with a hole and watches"

# Hidden, the window draws nothing and looks at nothing until woken.
wid=$(svc_window 20)
# The window exists before it is shown: an unmap before the program's own map
# would be undone by it.
svc_wait_window_mapped "$wid" yes 20
xdotool windowunmap --sync "$wid"
svc_window_mapped "$wid" && svc_fail "the window is still shown"
sleep 1  # for the program to take in the unmap: nothing outside shows when it has
fifo_b=$(test_env_add_mic "${tag}_b" "Rebind Mic B $tag" 1) || svc_fail "cannot add mic B"
SVC_MICS+=("${tag}_b")
svc_feed "$fifo_b" 1 --signal silence
added=$SECONDS

svc_wait_log "saved mic-array devices are back — restarting to bind them bound_at_boot=2 bound_now=3" 25
svc_wait_log "exiting for restart" 10
svc_wait_exit "$first" 10
[ "$SVC_STATUS" -eq 0 ] || svc_fail "the first process ended with status $SVC_STATUS"
svc_expect_log "helper relaunched to apply the new mic-array selection"
svc_expect_no_log "clean shutdown did not finish in time"
svc_expect_order "saved mic-array devices are back" "gui exited; shutting down audio service" \
  "helper relaunched to apply the new mic-array selection" "exiting for restart"
child=$(sed -n 's/.*helper relaunched to apply the new mic-array selection pid=\([0-9]*\).*/\1/p' "$SVC_OUT" | head -n 1)
[ -n "$child" ] || svc_fail "no child pid logged"
svc_wait_log "starting name=\"corvella-sonobridge\" version=\"$SVC_VERSION\" pid=$child" 15
elapsed=$((SECONDS - added))
[ "$elapsed" -le 20 ] || svc_fail "relaunch took ${elapsed}s"
svc_pass "relaunched as pid $child ${elapsed}s after the mic appeared"

# The successor binds all three and has nothing to watch.
svc_wait_log "capture started from saved mic-array selection n_channels=3" 30 2
svc_wait_log "pipeline worker spawned" 20 2
svc_wait_log "ws server listening port=7866" 20 2  # the old listener did not outlive its process
after=$(awk -v p="pid=$child" 'index($0, p) && index($0, " starting ") { found = 1 } found' "$SVC_OUT")
grep -aqF "kept as holes" <<<"$after" && svc_fail "the successor still has a hole"
grep -aqF "watching for the devices to arrive" <<<"$after" && svc_fail "the successor watches again"
tr '\0' '\n' <"/proc/$child/environ" | grep -q '^CVSB_TEST_RESTART_MS=' && svc_fail "CVSB_TEST_RESTART_MS reached the successor"
[ "$(tr '\0' ' ' <"/proc/$child/cmdline")" = "$SVC_BIN " ] || svc_fail "the successor got arguments: $(tr '\0' ' ' <"/proc/$child/cmdline")"
svc_pass "successor binds all three slots, without arguments or the test variable"

# The successor's window is shown once its first frame is drawn, never black.
svc_expect_first_map 2 relaunched_window_at_map
svc_wait_log "status window shown" 20 2
after=$(awk -v p="pid=$child" 'index($0, p) && index($0, " starting ") { found = 1 } found' "$SVC_OUT")
grep -aq "status window shown frames_drawn=[1-9]" <<<"$after" || svc_fail "the successor's window was shown before a frame was drawn"
svc_pass "the successor's window shows its first frame, never black"

kill -TERM "$child"
svc_wait_gone "$child" 10
svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "the successor's main thread does not end with \"exited cleanly\""
svc_pass "successor stops cleanly"
