#!/usr/bin/env bash
# A source that holds its samples for 2 s and hands them over at once
# (PulseAudio's module-sine-source, fixed latency 2 s) beside a mic fed in real
# time, both in the saved array. The device list calls it not usable and says
# why; the program does not open it (also when it is suspended at the start, so
# only the open can tell), keeps its slot as a hole with that reason, never
# counts it live and never relaunches for it, while the other mic streams on.
# PulseAudio only: pipewire-pulse has no sine source.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77
[ "${CVSB_AUDIO_SERVER:-pulse}" = pulse ] || { echo "skip: the sine source is PulseAudio's"; exit 77; }

tag="bs$$"
keep="Block Keep $tag"
sine="Block Sine $tag"
reason="device $sine delivers its samples in 2 s blocks; the live analysis needs them at least every 250 ms"
fifo=$(test_env_add_mic "${tag}_keep" "$keep" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_keep")
svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -20
sine_module=$(pactl load-module module-sine-source "source_name=${tag}_sine" rate=48000 \
  "source_properties=\"device.description='$sine'\"") || { echo "skip: no module-sine-source"; exit 77; }
trap 'pactl unload-module "$sine_module" 2>/dev/null; svc_cleanup' EXIT

# ---- the device list
list=$("$SVC_BIN" --list-devices 2>&1)
grep -qF -- "$sine — INCOMPATIBLE ($reason)" <<<"$list" || svc_fail "the sine source is not listed as unusable: $list"
grep -qF -- "$keep — compatible" <<<"$list" || svc_fail "the fed mic is not listed as compatible: $list"
svc_pass "the device list calls the 2 s source not usable and says why"

# version_body: one GET /version on 7866; prints the JSON body.
version_body() {
  timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/7866 &&
    printf "GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n\r\n" >&3 && cat <&3' 2>/dev/null | sed -n '/^{/p'
}
live_count() { version_body | sed -n 's/.*"n_channels_live":\([0-9]*\).*/\1/p'; }

# ---- the program, the source suspended at its start: only the open can tell
pactl suspend-source "${tag}_sine" 1 || svc_fail "cannot suspend the sine source"
svc_save_array Blocks "$keep" "$sine"
svc_start
svc_wait_log "slotted capture started" 30
svc_expect_log "mic failed to open — the slot is kept as a hole channel=1 device=\"$sine\" error=$reason"
svc_wait_log "ws server listening port=" 30
pactl suspend-source "${tag}_sine" 0
svc_pass "the open refuses the suspended 2 s source with the same reason"

# Time must pass here: the source hands over a block every 2 s, and a slot that
# took them would flip between live and absent with each. 8 s, looked at every
# quarter second.
counts=""
for ((i = 0; i < 32; i++)); do
  counts+="$(live_count) "
  sleep 0.25
done
[ -z "$(tr -d '1 ' <<<"$counts")" ] || svc_fail "live channels were not 1 throughout: $counts"
svc_expect_no_log "channel stopped delivering samples"
[ "$(grep -ac ' starting name=' "$SVC_OUT")" -eq 1 ] || svc_fail "the program relaunched"
kill -0 "$SVC_PID" 2>/dev/null || svc_fail "the program is gone"
svc_pass "one live channel throughout, no stall records, no relaunch"

kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 20
svc_expect_clean_end "after SIGTERM"
echo "all block-source checks passed"
