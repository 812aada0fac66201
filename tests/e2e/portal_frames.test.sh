#!/usr/bin/env bash
# The portal connection against frames a careless or hostile peer sends: a flood
# of 250 KB messages before Hello (the log stays small), a token inside frames
# that cannot be read (it never reaches the log or a close reason), Close frames
# of ours answered by nobody (the socket closes within about a second), a Close
# code RFC 6455 does not allow (answered with 1002), and `-0` as a channel id.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"
trap svc_cleanup EXIT

svc_start_portal_program "fr$$" 2
LOG="$SVC_DIR/logs/helper.log"

HELPER_LOG="$LOG" PROGRAM_OUT="$SVC_OUT" \
  node - <<'EOF' || svc_fail "frame checks failed"
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const portal = require(process.env.E2E_LIB + '/portal.js');
process.exitCode = 1;  // a check that never settles must not pass
const key = crypto.createPrivateKey(fs.readFileSync(process.env.PRIVATE_PEM));
const install = process.env.INSTALL_TOKEN;
const token = (extra = {}, header = {}) => portal.signToken(key, portal.portalClaims({ installToken: install, extra }), header);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const logSize = () => fs.statSync(process.env.HELPER_LOG).size;
const closeOf = async (ws, timeoutMs = 5000) => (await portal.waitForMessage(ws, (m) => !!m.close, { timeoutMs })).close;

(async () => {
  // 5: 25 frames of a 250 KB measure before Hello: a few short records and a count.
  const before = logSize();
  const flood = await portal.openWebSocket(7866);
  const big = JSON.stringify({ type: 'measure', channels: 'x'.repeat(250000) });
  for (let i = 0; i < 25; i++) flood.send(big);
  await sleep(500);
  flood.close();
  await sleep(500);
  const grown = logSize() - before;
  assert.ok(grown < 16384, `the log grew by ${grown} bytes`);
  console.log(`ok: a flood before Hello adds ${grown} bytes to the log`);

  // 6: a valid token in frames that cannot be read, and in a refused token's header.
  const jwt = token();
  const leak = await portal.openWebSocket(7866);
  leak.send(JSON.stringify(jwt));
  leak.send(JSON.stringify({ type: 'start', mode: jwt }));
  leak.send(JSON.stringify({ type: 'hello', client_version: jwt, jwt: 5 }));
  leak.send(JSON.stringify({ type: 'measure', channels: { x: jwt } }));
  leak.send(JSON.stringify({ type: jwt }));
  leak.send(portal.helloMessage(token({}, { alg: jwt })));
  const refused = await closeOf(leak);
  assert.equal(refused.code, 1008);
  assert.ok(!refused.reason.includes(jwt.split('.')[2]), refused.reason);
  assert.match(refused.reason, /\[redacted\]/);
  await sleep(300);
  for (const file of [process.env.HELPER_LOG, process.env.PROGRAM_OUT]) {
    const text = fs.readFileSync(file, 'utf8');
    for (const part of jwt.split('.')) assert.ok(!text.includes(part), `a part of the token is in ${file}`);
  }
  console.log('ok: a token in unreadable frames never reaches the log or a close reason');

  // 7: our Close frames, answered by nobody: the socket is closed within about a second.
  const silent = await portal.rawWebSocket(7866);
  silent.send(1, portal.helloMessage(token({ install_token: 'not-this-one' })));
  const close1008 = await silent.next();
  assert.equal(close1008.code, 1008);
  const waited1008 = (await silent.ended) - close1008.at;
  assert.ok(waited1008 < 2500, `closed ${waited1008} ms after Close 1008`);

  const evictee = await portal.rawWebSocket(7866);
  evictee.send(1, portal.helloMessage(token()));
  const ack = await evictee.next(10000);
  assert.equal(JSON.parse(ack.payload.toString()).type, 'hello_ack');
  const newer = await portal.openWebSocket(7866);
  newer.send(portal.helloMessage(token()));
  let close1013;
  for (;;) {
    close1013 = await evictee.next(10000);
    if (close1013.opcode === 8) break;
  }
  assert.equal(close1013.code, 1013);
  assert.equal(close1013.reason, 'replaced by a newer tab');
  const waited1013 = (await evictee.ended) - close1013.at;
  assert.ok(waited1013 < 2500, `closed ${waited1013} ms after Close 1013`);
  console.log(`ok: unanswered Close frames end the socket after ${waited1008} and ${waited1013} ms`);

  // 10: -0 is the integer 0.
  newer.send(JSON.stringify({ type: 'set_channel_map', map: { 0: [1] } }));
  await portal.waitForMessage(newer, (m) => !m.isBinary && JSON.parse(m.data).type === 'channel_map_ack');
  newer.send('{"type":"measure","channels":[-0]}');
  const measured = JSON.parse((await portal.waitForMessage(newer,
    (m) => !m.isBinary && JSON.parse(m.data).type === 'measure_ack')).data);
  assert.deepEqual(measured, { type: 'measure_ack', requested: [0], resolved_mics: [1], fell_back: false, unknown_channels: [] });
  console.log('ok: -0 measures DSP channel 0');
  newer.terminate();

  // 9: a Close code that may not appear on the wire is answered with 1002.
  for (const [sent, answered] of [[5000, 1002], [65535, 1002], [4000, 4000]]) {
    const peer = await portal.rawWebSocket(7866);
    peer.send(8, portal.closePayload(sent, 'bye'));
    const reply = await peer.next();
    assert.equal(reply.opcode, 8);
    assert.equal(reply.code, answered, `Close ${sent}`);
    peer.sock.destroy();
  }
  console.log('ok: Close 5000 and 65535 are answered with 1002');
  process.exitCode = 0;
})().catch((e) => { console.error(e); process.exit(1); });
EOF
svc_expect_log "unexpected handshake message in state s=AwaitingHello"
svc_expect_no_log "connection error"

kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
# The server's stop reports what the minute's budget held back: at least the
# flood's 20 frames past the first five.
held=$(sed -n 's/.*peer messages not logged (60s aggregate) suppressed=\([0-9]*\).*/\1/p' "$SVC_OUT" |
  awk '{ n += $1 } END { print n + 0 }')
[ "$held" -ge 20 ] || svc_fail "the held-back peer messages were not counted (suppressed=$held)"
svc_pass "hostile frames: flood, token, unanswered Close, bad Close code, -0"
