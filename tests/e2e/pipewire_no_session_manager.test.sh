#!/usr/bin/env bash
# PipeWire without its session manager (WirePlumber stopped): nothing ever links
# a capture stream to its source, so no stream of the saved array (three mics)
# becomes ready. The mics of a capture are opened together under one overall
# deadline, so the program walks its fallback chain (the saved array, then every
# connected mic) and serves its window in "'no audio source' mode" within 20 s of
# its start (one mic after another, each waiting for the server's own 5 s
# time-out, would take 30 s for these three mics, 180 s for 18), and stops cleanly
# on SIGTERM.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
export CVSB_AUDIO_SERVER=pipewire
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="ns$$"
names=()
for i in 0 1 2; do
  fifo=$(test_env_add_mic "${tag}_$i" "Lonely Mic $i $tag" 1) || svc_fail "cannot add mic $i"
  SVC_MICS+=("${tag}_$i")
  svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -20
  names+=("Lonely Mic $i $tag")
done
svc_save_array Lonely "${names[@]}"
test_env_session_manager stop || svc_fail "cannot stop the session manager"

started=$SECONDS
svc_start
svc_wait_log "launching GUI in 'no audio source' mode" 120
took=$((SECONDS - started))
echo "'no audio source' mode after ${took} s"
svc_expect_no_log "ws server listening"
[ "$took" -le 20 ] || svc_fail "no audio source mode only after ${took} s (limit 20 s)"
kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 20
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after SIGTERM"
svc_expect_log "exited cleanly"
svc_pass "no session manager: no audio source mode after ${took} s, clean stop"
