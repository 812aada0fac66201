#!/usr/bin/env bash
# The portal protocol as a paired browser tab meets it, against the real program
# with two virtual mics: Hello with a token signed by a key made here (its public
# half in portal.json), HelloAck and one identity frame per channel, 520-byte
# audio frames and sidecar records, the mic-selection acknowledgements, a refused
# token closing with 1008, and the newest authenticated tab evicting the first
# with 1013 while a tab with a bad token evicts nobody.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"
trap svc_cleanup EXIT

svc_start_portal_program "pp$$" 2

node - <<'EOF' || svc_fail "portal protocol checks failed"
const assert = require('node:assert/strict');
const fs = require('node:fs');
const crypto = require('node:crypto');
const portal = require(process.env.E2E_LIB + '/portal.js');
process.exitCode = 1;  // a check that never settles must not pass
const key = crypto.createPrivateKey(fs.readFileSync(process.env.PRIVATE_PEM));
const install = process.env.INSTALL_TOKEN;
const hello = (installToken = install) =>
  portal.helloMessage(portal.signToken(key, portal.portalClaims({ installToken })));
// Every message of a socket, queued from the moment it opens (a message that
// arrives while nobody waits is kept, not lost).
function inbox(ws) {
  const queue = [];
  let waiter = null;
  const push = (m) => {
    queue.push(m);
    if (waiter) waiter();
  };
  ws.on('message', (data, isBinary) => push({ data: isBinary ? data : data.toString('utf8'), isBinary }));
  ws.on('close', (code, reason) => push({ close: { code, reason: reason.toString('utf8') } }));
  return async function next(pred = () => true, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      while (queue.length) {
        const m = queue.shift();
        if (pred(m)) return m;
        if (m.close) throw new Error(`closed ${m.close.code} "${m.close.reason}" before the awaited message`);
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('the awaited message did not come');
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        waiter = () => { clearTimeout(t); waiter = null; resolve(); };
      });
    }
  };
}
const isText = (type) => (m) => !m.close && !m.isBinary && JSON.parse(m.data).type === type;
const ack = async (next, type) => JSON.parse((await next(isText(type))).data);
const closeOf = async (next) => (await next((m) => !!m.close)).close;
const open = async (port) => {
  const ws = await portal.openWebSocket(port);
  return [ws, inbox(ws)];
};

(async () => {
  const { port, body } = await portal.discover();
  const [a, an] = await open(port);
  a.send(hello());
  const helloAck = JSON.parse((await an()).data);
  // One version: the acknowledgement says what discovery says.
  assert.equal(body.version, process.env.SVC_VERSION);
  assert.deepEqual(helloAck, { type: 'hello_ack', helper_version: body.version, n_channels: 2, sample_rate: 48000, os_family: 'linux' });
  for (let ch = 0; ch < 2; ch++) {
    const id = JSON.parse((await an()).data);
    assert.equal(id.type, 'channel_identity_frame');
    assert.equal(id.channel, ch);
    assert.equal(id.os_name, id.device_uid);
    assert.ok(['bound', 'unbound'].includes(id.identity_state), id.identity_state);
  }
  console.log('ok: hello_ack and one identity frame per channel');

  const audio = await an((m) => m.isBinary);
  assert.equal(audio.data.length, 520);
  assert.equal(audio.data.readUInt32LE(4), 0);
  const side = JSON.parse((await an(isText('sidecar_frame'))).data);
  assert.equal(side.n_channels, 2);
  assert.equal(side.sample_rate, 48000);
  const keys = Object.keys(side);
  assert.deepEqual(keys, [...keys].sort(), 'sidecar keys in byte order');
  console.log('ok: audio frames and sidecar records stream');

  // Mic selection: measure "all", a channel map re-resolving it, ids, limits, zones.
  a.send(JSON.stringify({ type: 'measure', channels: 'all' }));
  assert.deepEqual(await ack(an, 'measure_ack'),
    { type: 'measure_ack', requested: [], resolved_mics: [0, 1], fell_back: true, unknown_channels: [] });
  a.send(JSON.stringify({ type: 'set_channel_map', map: { 10: [1], 11: [0, 5] } }));
  assert.deepEqual(await ack(an, 'channel_map_ack'),
    { type: 'channel_map_ack', channels_mapped: 2, fell_back: true, resolved_mics: [0, 1] });
  a.send(JSON.stringify({ type: 'measure', channels: [10, ' 99 '] }));
  assert.deepEqual(await ack(an, 'measure_ack'),
    { type: 'measure_ack', requested: [10, 99], resolved_mics: [1], fell_back: false, unknown_channels: [99] });
  const big = {};
  for (let i = 0; i < 65; i++) big[i] = [0];
  a.send(JSON.stringify({ type: 'set_channel_map', map: big }));  // refused: no acknowledgement
  a.send(JSON.stringify({ type: 'measure', channels: Array.from({ length: 65 }, (_, i) => i) }));
  assert.deepEqual(await ack(an, 'measure_ack'),
    { type: 'measure_ack', requested: [], resolved_mics: [0, 1], fell_back: true, unknown_channels: [] });
  a.send(JSON.stringify({ type: 'set_live_zone', zone: 'Stage' }));
  assert.deepEqual(await ack(an, 'set_live_zone_ack'),
    { type: 'set_live_zone_ack', zone: null, live: [0, 1], muted: [], error: 'no mic is tagged for zone "Stage"' });
  a.send(JSON.stringify({ type: 'set_live_zone', zone: null }));
  assert.deepEqual(await ack(an, 'set_live_zone_ack'), { type: 'set_live_zone_ack', zone: null, live: [0, 1], muted: [] });
  console.log('ok: mic-selection acknowledgements');

  // A tab with a refused token gets exactly one Close 1008 and evicts nobody.
  const [forged, fn] = await open(port);
  forged.send(hello(install.toUpperCase()));
  const refused = await fn();
  assert.deepEqual(refused.close, { code: 1008, reason: "JWT install_token does not match helper's bundled install_token" });
  await an(isText('sidecar_frame'));
  console.log('ok: refused token closes with 1008 and the first tab streams on');

  // The newest authenticated tab takes the stream: the first gets Close 1013.
  const [b, bn] = await open(port);
  b.send(hello());
  assert.equal(JSON.parse((await bn()).data).type, 'hello_ack');
  assert.deepEqual(await closeOf(an), { code: 1013, reason: 'replaced by a newer tab' });
  b.send(JSON.stringify({ type: 'measure', channels: [0] }));
  assert.equal((await ack(bn, 'measure_ack')).fell_back, true, 'the new owner starts without a channel map');
  console.log('ok: a newer authenticated tab evicts the first with 1013');

  b.send(JSON.stringify({ type: 'stop' }));
  const end = await closeOf(bn);
  assert.equal(end.code, 1006, 'Stop ends the connection without a Close frame');
  process.exitCode = 0;
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
EOF

svc_expect_log "JWT verification failed; closing error=JWT install_token does not match helper's bundled install_token"
svc_expect_log "evicted — a newer portal tab took the stream"
svc_expect_log "portal sent Stop; closing"
svc_wait_log "connection closed" 10 3
svc_expect_no_log "connection error"

kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
svc_pass "portal protocol end to end"
