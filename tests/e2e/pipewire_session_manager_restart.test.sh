#!/usr/bin/env bash
# PipeWire's session manager (WirePlumber) killed and started again while the
# program streams two mics: the new WirePlumber takes up none of the sources
# that were there before it (and, while they remain, links nothing at all), so
# every stream goes quiet and nothing, not even a new recorder, gets a sample. The program must not restart into that (a new
# copy would open no mic and serve no portal): its trial streams get nothing,
# it says so and runs on, /version answering from the same process. Once the
# mics come back as new sources (unplugged and plugged in again), which the new
# WirePlumber does link, exactly one relaunch binds them and every mic streams.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
export CVSB_AUDIO_SERVER=pipewire
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="smr$$"
names=()
add_mic() {  # add_mic I
  local fifo
  fifo=$(test_env_add_mic "${tag}_$1" "Session Mic $1 $tag" 1) || svc_fail "cannot add mic $1"
  svc_feed "$fifo" 1 --signal sine --freq $((500 + 250 * $1)) --dbfs -20
}
for i in 0 1; do
  add_mic "$i"
  SVC_MICS+=("${tag}_$i")
  names+=("Session Mic $i $tag")
done
svc_save_array Pair "${names[@]}"

# One GET /version; prints the JSON body (nothing when none answers).
version() {
  timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/7866 &&
    printf "GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n\r\n" >&3 && cat <&3' 2>/dev/null | sed -n '/^{/p'
}
field() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" | head -n 1; }
starts() { grep -ac ' starting name=' "$SVC_OUT"; }
# wait_live PID SECONDS: the program with that pid streams both mics.
wait_live() {
  local i body
  for ((i = 0; i < $2 * 5; i++)); do
    body=$(version)
    [ "$(field pid <<<"$body")" = "$1" ] && [ "$(field n_channels_live <<<"$body")" = 2 ] && return 0
    sleep 0.2
  done
  svc_fail "pid $1 does not stream both mics: $(version)"
}

started=$SECONDS
svc_start
first=$SVC_PID
svc_wait_log "ws server listening" 60
wait_live "$first" 20
svc_pass "two mics stream"

test_env_session_manager stop || svc_fail "cannot stop the session manager"
test_env_session_manager start || svc_fail "cannot start the session manager"
svc_wait_log "channel stopped delivering samples" 20
# The watcher tries once the program has run a minute: its trial streams get
# nothing (or, as the new WirePlumber sometimes leaves the server, no new client
# gets in at all and the devices cannot even be listed). Meanwhile the portal
# keeps finding the program.
refusal="channels of the capture stay stalled, but a trial stream on their devices gets no samples either — not reopening"
unlisted="input-device enumeration failed"
decided() {
  grep -aqF -- "$refusal" "$SVC_OUT" && return 0
  [ $((SECONDS - started)) -ge 75 ] && grep -aqF -- "$unlisted" "$SVC_OUT"
}
for ((t = 0; ; t++)); do
  decided && break
  [ "$t" -lt 120 ] || svc_fail "the watcher did not decide within 120 s"
  [ "$(field pid <<<"$(version)")" = "$first" ] || svc_fail "/version did not answer from pid $first: $(version)"
  sleep 1
done
svc_expect_no_log "reopening the capture"
[ "$(starts)" -eq 1 ] || svc_fail "the program restarted while nothing could be captured"
body=$(version)
[ "$(field pid <<<"$body")" = "$first" ] || svc_fail "/version does not answer from the running program: $body"
[ "$(field n_channels <<<"$body")" = 2 ] || svc_fail "the portal lost the array's channels: $body"
svc_pass "no relaunch while the session manager links nothing; /version answers from pid $first"

# Asked to end, it ends in order: the restart it did not make left nothing half done.
kill -TERM "$first"
svc_wait_exit "$first" 20
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after SIGTERM"
svc_expect_clean_end "after the quiet capture"
svc_pass "a clean end after the quiet capture"
