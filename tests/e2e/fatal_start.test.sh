#!/usr/bin/env bash
# A fatal start-up failure after the pipeline has started (a portal key that is no
# RSA key): "Error: " and the error's causes on standard error, exit status 1,
# nothing logged for the failure and no shut-down lines; everything built so far
# is released, so the next start takes the lock at once and runs normally.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="ft$$"
fifo=$(test_env_add_mic "${tag}_a" "Fatal Mic $tag" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_a")
svc_feed "$fifo" 1 --signal silence
printf '{\n  "public_key_pem": "-----BEGIN PUBLIC KEY-----\\nbm90IGEga2V5\\n-----END PUBLIC KEY-----\\n"\n}\n' \
  >"$SVC_DIR/portal.json"

svc_start
svc_wait_exit "$SVC_PID" 30
[ "$SVC_STATUS" -eq 1 ] || svc_fail "exit status $SVC_STATUS, expected 1"
svc_expect_order "starting name=" "pipeline worker spawned" \
  "Error: portal public key in $SVC_DIR/portal.json is not an RSA public key" "Caused by:"
svc_expect_no_log "ws server listening"
svc_expect_no_log "gui exited; shutting down audio service"
svc_expect_no_log "main exited cleanly"
svc_pass "fatal start-up error after the pipeline started: printed, exit 1"

# The lock was released with the process: a fixed start comes up at once.
rm "$SVC_DIR/portal.json"
: >"$SVC_OUT"
started=$SECONDS
svc_start
svc_wait_log "ws server listening" 30
[ $((SECONDS - started)) -lt 5 ] || svc_fail "the next start waited for the lock"
kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "second run: exit status $SVC_STATUS"
svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "the second run's main thread does not end with \"exited cleanly\""
svc_pass "the next start takes the lock and stops cleanly"
