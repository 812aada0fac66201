#!/usr/bin/env bash
# Two mics of the same model carry the same description, so the program names them
# "Twin Mic" and "2- Twin Mic". A saved array holds both, the first with a +20 dB
# calibration; each mic gets its own tone (1 kHz and 2 kHz). The first mic is
# unplugged and plugged back (it now enumerates after its twin); after a restart
# each slot still captures the same physical mic, with its calibration.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"

tag="tw$$"
twin="Twin Mic $tag"
BAND_1K=17
BAND_2K=20

# Server names in the order a USB serial number would give them.
add_twin() {  # add_twin SUFFIX FREQ
  local fifo
  fifo=$(test_env_add_mic "${tag}_$1" "$twin" 1) || svc_fail "cannot add twin $1"
  svc_feed "$fifo" 1 --signal sine --freq "$2" --dbfs -6.020599913279624
}
add_twin s111 1000
add_twin s222 2000
SVC_MICS+=("${tag}_s111" "${tag}_s222")

svc_save_array Twins "$twin" "2- $twin"
printf '20 20\n20000 20\n' >"$SVC_TMP/plus20.txt"
"$SVC_BIN" --import-cal --device "$twin" --from "$SVC_TMP/plus20.txt" >>"$SVC_OUT" 2>&1 ||
  svc_fail "cannot import the calibration"
node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"

# run_and_check LABEL: starts the program, reads one settled sidecar and stops it;
# slot 0 must hold the 1 kHz mic raised by 20 dB, slot 1 the 2 kHz mic as it is.
run_and_check() {
  svc_start
  svc_wait_log "ws server listening port=" 30
  local out
  out=$(node "$CLI" bands "$SVC_TMP/keys/private.pem" "$(cat "$SVC_DIR/install_token")") ||
    svc_fail "$1: no analysis records"
  OUT="$out" B1=$BAND_1K B2=$BAND_2K node -e '
    const r = JSON.parse(process.env.OUT);
    const [b1, b2] = [Number(process.env.B1), Number(process.env.B2)];
    const near = (v, want) => v !== null && Math.abs(v - want) <= 0.2;
    const quiet = (v, tone) => v === null || v <= tone - 60;  // the other mic'"'"'s tone is absent
    const ok = r.n_channels === 2 && near(r.bands[0][b1], 87.99) && quiet(r.bands[0][b2], 87.99) &&
      near(r.bands[1][b2], 67.99) && quiet(r.bands[1][b1], 67.99);
    if (!ok) { console.error(JSON.stringify({ slot0: [r.bands[0][b1], r.bands[0][b2]], slot1: [r.bands[1][b1], r.bands[1][b2]] })); process.exit(1); }
  ' || svc_fail "$1: the slots do not hold their own mics"
  kill -TERM "$SVC_PID"
  svc_wait_exit "$SVC_PID" 15
  svc_pass "$1: slot 0 is the calibrated 1 kHz mic, slot 1 the 2 kHz mic"
}

run_and_check "first run"
svc_expect_log "capture started from saved mic-array selection n_channels=2"

# Unplug the first twin and plug it back in: it comes back after the other one.
test_env_remove_mic "${tag}_s111"
add_twin s111 1000
run_and_check "after the replug"
