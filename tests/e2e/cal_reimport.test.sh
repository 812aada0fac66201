#!/usr/bin/env bash
# A calibration imported again after the start-up has moved the first one onto the
# mic's stable id: the second import is stored under that id, and the portal's
# levels show the second curve. One virtual mic with a 1 kHz sine of amplitude 0.5
# (67.99 dB in its third-octave band without calibration); the first curve adds
# 10 dB, the second 20 dB.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"

tag="cr$$"
name="Cal Mic $tag"
fifo=$(test_env_add_mic "${tag}_0" "$name" 1) || svc_fail "cannot add the mic"
SVC_MICS+=("${tag}_0")
svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -6.020599913279624
svc_save_array Solo "$name"
node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"
printf '20 10\n20000 10\n' >"$SVC_TMP/plus10.txt"
printf '20 20\n20000 20\n' >"$SVC_TMP/plus20.txt"

# Before any start no mic has that name: the curve waits under the name.
"$SVC_BIN" --import-cal --device "$name" --from "$SVC_TMP/plus10.txt" >"$SVC_TMP/first.out" 2>&1 ||
  svc_fail "first import failed: $(cat "$SVC_TMP/first.out")"
grep -qxF "Calibration imported for device $name from $SVC_TMP/plus10.txt" "$SVC_TMP/first.out" ||
  svc_fail "first import line: $(cat "$SVC_TMP/first.out")"
grep -qF "No known mic has that name yet" "$SVC_TMP/first.out" || svc_fail "no note about the unknown name"

# The first start binds a mic id and moves the curve onto it.
svc_start
svc_wait_log "ws server listening port=" 30
svc_expect_log "migrated stored mic settings onto the stable mic id labels_moved=0 slots_retagged=0 cals_moved=1"
kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
mic_id=$(sed -n 's/.*channel identity channel=0 device="[^"]*" mic_id="\(mic-[0-9a-f]*\)".*/\1/p' "$SVC_OUT" | head -n 1)
[ -n "$mic_id" ] || svc_fail "no mic id bound"
svc_pass "first start moved the curve onto $mic_id"

# The import now names the mic id and stores the curve there.
"$SVC_BIN" --import-cal --device "$name" --from "$SVC_TMP/plus20.txt" >"$SVC_TMP/second.out" 2>&1 ||
  svc_fail "second import failed: $(cat "$SVC_TMP/second.out")"
grep -qxF "Calibration imported for device $name (mic id $mic_id) from $SVC_TMP/plus20.txt" "$SVC_TMP/second.out" ||
  svc_fail "second import line: $(cat "$SVC_TMP/second.out")"
[ ! -e "$SVC_DIR/calibrations/$name.json" ] || svc_fail "the second curve went under the name"
svc_pass "re-import stored under the mic id"

svc_start
svc_wait_log "ws server listening port=" 30 2
jwt=$(node "$CLI" token "$SVC_TMP/keys/private.pem" "$(cat "$SVC_DIR/install_token")" |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))') ||
  svc_fail "cannot sign a token"

JWT="$jwt" node - <<'JS' || svc_fail "the portal does not show the second curve"
const assert = require('node:assert/strict');
const portal = require(process.env.E2E_LIB + '/portal.js');
process.exitCode = 1;
const BAND_1K = 17;
(async () => {
  const found = await portal.waitForDiscovery({ timeoutMs: 10000 });
  const ws = await portal.openWebSocket(found.port);
  const levels = [];
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const msg = JSON.parse(data.toString('utf8'));
    if (msg.type === 'sidecar_frame') levels.push(msg.per_mic_bands[BAND_1K]);
  });
  ws.send(portal.helloMessage(process.env.JWT));
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline && levels.length < 20) await new Promise((r) => setTimeout(r, 50));
  ws.close();
  assert.ok(levels.length >= 20, `only ${levels.length} sidecar records`);
  // The first records may come before the window holds signal.
  for (const level of levels.slice(-10)) assert.ok(Math.abs(level - 87.99) <= 0.2, `1 kHz reads ${level} dB`);
  console.log(`ok: 1 kHz at ${levels[levels.length - 1].toFixed(2)} dB with the second curve`);
  process.exitCode = 0;
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
JS
svc_pass "the portal's levels show the second curve"
