#!/usr/bin/env bash
# A restart while the per-user folder is read-only: the missing mic of the saved
# array comes back, but a new copy of the program could not take the
# single-instance lock there. The running program stays (a WARN with the cause,
# its window says why) and keeps its stream; once the folder is writable again
# the watcher's next decision restarts it and the successor binds every slot.
# The folder is made read-only with a bind mount in a private mount (and
# network) namespace.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
source "$(dirname "$0")/lib/ocr.sh"
test_env_private_net --mount "$@"
svc_init "$1"
svc_audio_env || exit 77

# The program goes first, then the mount, so the test folder can be removed.
ro_cleanup() {
  local pid
  test_env_kill KILL "${SVC_PIDS[@]}" $(svc_logged_pids)
  for pid in "${SVC_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  umount "$SVC_DIR" 2>/dev/null
  svc_cleanup
}
trap ro_cleanup EXIT

tag="ro$$"
fifo_a=$(test_env_add_mic "${tag}_a" "Readonly Mic A $tag" 1) || svc_fail "cannot add mic A"
fifo_c=$(test_env_add_mic "${tag}_c" "Readonly Mic C $tag" 1) || svc_fail "cannot add mic C"
SVC_MICS+=("${tag}_a" "${tag}_c")
svc_feed "$fifo_a" 1 --signal sine --freq 1000 --dbfs -20
svc_feed "$fifo_c" 1 --signal sine --freq 1000 --dbfs -20
svc_save_array Room "Readonly Mic A $tag" "Readonly Mic B $tag" "Readonly Mic C $tag"

svc_start
first=$SVC_PID
svc_wait_log "saved mic-array is missing slots — watching for the devices to arrive bound_at_boot=2 poll_secs=5" 30
wid=$(svc_window 20) || svc_fail "no status window"
svc_wait_painted "$wid" 20
svc_pass "starts with a hole and watches"

# The folder turns read-only under the running program (its open files stay writable).
mount --bind "$SVC_DIR" "$SVC_DIR" && mount -o remount,bind,ro "$SVC_DIR" || svc_fail "cannot make the folder read-only"
touch "$SVC_DIR/probe" 2>/dev/null && svc_fail "the folder is still writable"

fifo_b=$(test_env_add_mic "${tag}_b" "Readonly Mic B $tag" 1) || svc_fail "cannot add mic B"
SVC_MICS+=("${tag}_b")
svc_feed "$fifo_b" 1 --signal sine --freq 1000 --dbfs -20
svc_wait_log "restart did not happen — the program keeps running reason=open $SVC_DIR/instance.lock: Read-only file system (os error 30)" 30
svc_expect_log "WARN"
svc_expect_no_log "gui exited; shutting down audio service"
svc_expect_no_log "helper relaunched"
kill -0 "$first" 2>/dev/null || svc_fail "the program ended"
svc_pass "the restart was refused with its cause; the program runs on"

# Its window says why (and was never closed).
xdotool windowactivate --sync "$wid" 2>/dev/null
svc_shoot_page "$wid" restart_refused
read_text=$(ocr_text "$SVC_TMP/restart_refused.png")
[[ "$read_text" == *"Restart did not happen"* ]] || svc_fail "the window does not say the restart did not happen: $read_text"
[[ "$read_text" == *"Read-only file system"* ]] || svc_fail "the window does not give the cause: $read_text"
svc_pass "the window says the restart did not happen, and why"

kill -0 "$first" 2>/dev/null || svc_fail "the program ended later"
[ "$(svc_logged_pids | wc -l)" -eq 1 ] || svc_fail "another copy started: $(svc_logged_pids | tr '\n' ' ')"

# Writable again: the watcher's next decision restarts the program.
umount "$SVC_DIR" || svc_fail "cannot undo the read-only mount"
svc_wait_log "helper relaunched to apply the new mic-array selection" 40
svc_wait_log "exiting for restart" 15
svc_wait_exit "$first" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "the first process ended with status $SVC_STATUS"
child=$(sed -n 's/.*helper relaunched to apply the new mic-array selection pid=\([0-9]*\).*/\1/p' "$SVC_OUT" | head -n 1)
[ -n "$child" ] || svc_fail "no child pid logged"
svc_wait_log "starting name=\"corvella-sonobridge\" version=\"$SVC_VERSION\" pid=$child" 15
svc_wait_log "capture started from saved mic-array selection n_channels=3" 30 2
svc_wait_log "ws server listening port=7866" 20 2
after=$(awk -v p="pid=$child" 'index($0, p) && index($0, " starting ") { found = 1 } found' "$SVC_OUT")
grep -aqF "kept as holes" <<<"$after" && svc_fail "the successor still has a hole"
svc_pass "once writable, the restart happened and the successor binds every slot"

kill -TERM "$child"
svc_wait_gone "$child" 10
