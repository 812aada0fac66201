#!/usr/bin/env bash
# The whole road of a portal connection: three virtual mics saved as an array, a
# 1 kHz sine of amplitude 0.5 written into the first, a portal key pair in
# portal.json; the portal client discovers the program, authenticates, gets
# hello_ack with 3 channels and three identity frames, then sidecar records about
# every 100 ms whose 1 kHz third-octave level reads 67.99 dB for the first mic and
# silence for the others. SIGTERM then stops the program cleanly and frees the port.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"

tag="st$$"
names=("Stream Mic A $tag" "Stream Mic B $tag" "Stream Mic C $tag")
for i in 0 1 2; do
  fifo=$(test_env_add_mic "${tag}_$i" "${names[$i]}" 1) || svc_fail "cannot add mic $i"
  SVC_MICS+=("${tag}_$i")
  if [ "$i" -eq 0 ]; then
    # Peak level 20*log10(0.5) dBFS: amplitude 0.5.
    svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -6.020599913279624
  else
    svc_feed "$fifo" 1 --signal silence
  fi
done
svc_save_array Trio "${names[@]}"
node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"

svc_start
svc_wait_log "ws server listening port=" 30
svc_expect_log "capture started from saved mic-array selection n_channels=3"
svc_expect_no_log "kept as holes"
svc_expect_no_log "watching for the devices to arrive"
jwt=$(node "$CLI" token "$SVC_TMP/keys/private.pem" "$(cat "$SVC_DIR/install_token")" |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))') ||
  svc_fail "cannot sign a token"

JWT="$jwt" PROGRAM_PID=$SVC_PID node - <<'EOF' || svc_fail "portal client checks failed"
const assert = require('node:assert/strict');
const portal = require(process.env.E2E_LIB + '/portal.js');
process.exitCode = 1;  // a check that never settles must not pass
const BAND_1K = 17;    // 20 Hz, 25 Hz, ... 1 kHz is the 18th third-octave centre
(async () => {
  const found = await portal.waitForDiscovery({ timeoutMs: 10000 });
  assert.equal(found.body.n_channels, 3);
  assert.equal(found.body.pid, Number(process.env.PROGRAM_PID));
  const ws = await portal.openWebSocket(found.port);
  const texts = [];
  let binary = 0;
  const sidecarTimes = [];
  ws.on('message', (data, isBinary) => {
    if (isBinary) { binary++; return; }
    const msg = JSON.parse(data.toString('utf8'));
    if (msg.type === 'sidecar_frame') sidecarTimes.push(Date.now());
    texts.push(msg);
  });
  ws.send(portal.helloMessage(process.env.JWT));

  // Collect for at most 15 s; the first records may come before the 16384-point
  // window holds signal, so only the last 20 are checked for levels.
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline && sidecarTimes.length < 30) await new Promise((r) => setTimeout(r, 50));
  ws.close();

  const head = texts.filter((m) => m.type !== 'sidecar_frame');
  assert.ok(head.length >= 4, `handshake messages: ${JSON.stringify(head)}`);
  assert.equal(head[0].type, 'hello_ack', JSON.stringify(head[0]));
  assert.equal(head[0].n_channels, 3);
  assert.equal(head[0].sample_rate, 48000);
  assert.deepEqual(head.slice(1, 4).map((m) => m.type), Array(3).fill('channel_identity_frame'));
  const firstSidecar = texts.findIndex((m) => m.type === 'sidecar_frame');
  assert.ok(firstSidecar >= 4, `a sidecar came before the identity frames (${firstSidecar})`);

  const sidecars = texts.filter((m) => m.type === 'sidecar_frame');
  assert.ok(sidecars.length >= 30, `only ${sidecars.length} sidecar records in 15 s`);
  assert.ok(binary > 0, 'no binary audio frames');
  const settled = sidecars.slice(-20);
  for (const s of settled) {
    assert.equal(s.n_channels, 3);
    assert.equal(s.per_mic_bands.length, 3 * 31);
    const level = s.per_mic_bands[BAND_1K];
    assert.ok(Math.abs(level - 67.99) <= 0.1, `mic 0 at 1 kHz reads ${level} dB (seq ${s.seq})`);
    for (const mic of [1, 2]) {
      const quiet = s.per_mic_bands[mic * 31 + BAND_1K];
      assert.ok(quiet === null || quiet <= -100, `mic ${mic} at 1 kHz reads ${quiet} dB (seq ${s.seq})`);
    }
  }
  const gaps = [];
  for (let i = sidecarTimes.length - 20; i < sidecarTimes.length; i++) gaps.push(sidecarTimes[i] - sidecarTimes[i - 1]);
  gaps.sort((a, b) => a - b);
  const median = gaps[Math.floor(gaps.length / 2)];
  // A sidecar goes out with the first new samples at least 100 ms after the previous
  // one (the cadence itself is checked in virtual time by the worker's unit tests);
  // here only a loose bound, so a loaded machine cannot fail it.
  assert.ok(median >= 90 && median <= 250, `sidecars every ${median} ms (median)`);
  const last = settled[settled.length - 1].per_mic_bands[BAND_1K];
  console.log(`ok: ${sidecars.length} sidecars, 1 kHz at ${last.toFixed(2)} dB, median gap ${median} ms`);
  process.exitCode = 0;
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
EOF
svc_pass "portal client received the handshake and the analysis records"

kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "the main thread's log does not end with \"exited cleanly\""
svc_expect_order "file logging active" "starting name=" "input-device inventory n_detected=3" \
  "capture started from saved mic-array selection" "audio capture running topology=MultiDevice n_channels=3" \
  "channel source channel=0" "channel source channel=2" "cal store loaded" "install token loaded" \
  "channel identity channel=0" "channel identity channel=2" "no cal on disk" "mic labels loaded" \
  "pipeline worker spawned" "ws server listening" "gui exited; shutting down audio service" \
  "shutdown requested; exiting accept loop" "main exited cleanly"
node "$CLI" discover >/dev/null 2>&1 && svc_fail "the portal port still answers after the stop"
svc_pass "stops cleanly and frees the port"
