#!/usr/bin/env bash
# Without any audio server the program walks the whole capture fallback chain,
# runs without a portal port, and still stops cleanly on SIGTERM and SIGINT.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
test_env_private_net "$@"
svc_init "$1"

# Point the audio client at nothing and keep it from starting a daemon of its own.
export PULSE_SERVER="unix:$SVC_TMP/no-such-socket"
printf 'autospawn = no\n' >"$SVC_TMP/client.conf"
export PULSE_CLIENTCONFIG="$SVC_TMP/client.conf"

for sig in TERM INT; do
  : >"$SVC_OUT"
  svc_start
  svc_wait_log "launching GUI in 'no audio source' mode" 20
  for k in 8 4 2 1; do
    svc_expect_log "SingleMultiChannelDevice attempt failed"
    grep -aF "SingleMultiChannelDevice attempt failed" "$SVC_OUT" | grep -aq "n_channels=$k" ||
      svc_fail "no fallback warning for $k channels"
  done
  [ "$(grep -aFc "SingleMultiChannelDevice attempt failed" "$SVC_OUT")" -eq 4 ] || svc_fail "expected four fallback warnings"
  svc_expect_log "tried MultiDevice for 0 device(s) + SingleMultiChannelDevice with 8/4/2/1 channels @ 48 kHz F32"
  svc_expect_no_log "ws server listening"
  svc_expect_no_log "pipeline worker spawned"

  # Nothing answers on the portal ports.
  for port in $(seq 7866 7876); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then svc_fail "port $port is open"; fi
  done

  kill "-$sig" "$SVC_PID"
  svc_wait_exit "$SVC_PID" 10
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "SIG$sig: exit status $SVC_STATUS"
  svc_expect_log "gui exited; shutting down audio service"
  svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "SIG$sig: the main thread's log does not end with \"exited cleanly\""
  svc_expect_no_log "exiting for restart"
  svc_expect_order "file logging active" "starting name=" "input-device inventory n_detected=0 saved_selection=None" \
    "n_channels=8" "n_channels=4" "n_channels=2" "n_channels=1" \
    "launching GUI in 'no audio source' mode" "cal store loaded" "install token loaded" \
    "gui exited; shutting down audio service" "main exited cleanly"
  svc_pass "no audio server, stopped by SIG$sig"
done

# The lock was released: a second run takes it at once and logs its own start.
: >"$SVC_OUT"
svc_start
svc_wait_log "launching GUI in 'no audio source' mode" 20
kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 10
[ "$SVC_STATUS" -eq 0 ] || svc_fail "second run: exit status $SVC_STATUS"
svc_pass "lock released for the next run"
