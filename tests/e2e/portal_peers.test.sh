#!/usr/bin/env bash
# The portal server against peers that misbehave at the connection level, as a
# loaded browser or a hostile local program does: idle sockets while all eleven
# ports are probed in parallel, connect-and-close bursts, a late request, 300
# upgrades that never say Hello, a foreign Host (DNS rebinding), the 101 reply's
# headers, a stop with idle sockets open, and running out of descriptors
# (prlimit --nofile=64) without dying or flooding the log.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"
trap svc_cleanup EXIT

svc_start_portal_program "pe$$" 1

node - <<'EOF' || svc_fail "peer checks failed"
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const portal = require(process.env.E2E_LIB + '/portal.js');
process.exitCode = 1;  // a check that never settles must not pass
const key = crypto.createPrivateKey(fs.readFileSync(process.env.PRIVATE_PEM));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const idle = () => new Promise((resolve) => {
  const s = net.connect({ host: portal.HOST, port: 7866 }, () => resolve(s));
  s.on('error', () => {});
});
// Well inside the 5 s a silent peer may hold its socket.
const QUICK = 2000;

(async () => {
  // 1, 2: the eleven ports probed in parallel, as a browser does, while two
  // sockets sit idle on 7866.
  const silent = [await idle(), await idle()];
  for (let round = 0; round < 5; round++) {
    const replies = await Promise.allSettled(portal.PORTS.map((port) =>
      portal.httpRequest({ port, headers: { Origin: portal.PORTAL_ORIGIN }, timeoutMs: QUICK })));
    assert.equal(replies[0].status, 'fulfilled', `round ${round}: ${replies[0].reason}`);
    assert.equal(replies[0].value.status, 200);
    assert.equal(JSON.parse(replies[0].value.body).name, 'corvella-sonobridge');
  }
  console.log('ok: parallel discovery answered with idle sockets open');

  // 3: a burst of connect-and-close, then discovery at once.
  await Promise.all(Array.from({ length: 10 }, () => idle().then((s) => s.destroy())));
  const after = await portal.httpRequest({ port: 7866, timeoutMs: QUICK });
  assert.equal(after.status, 200);
  console.log('ok: a connect-and-close burst holds nobody up');

  // 1: requests that come late (after the first 50 ms, and after the 500 ms head read).
  for (const delayMs of [60, 700]) {
    const r = await portal.rawExchange(7866, 'GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n\r\n', { delayMs });
    assert.match(r.data.toString(), /^HTTP\/1\.1 200 OK\r\n/, `late by ${delayMs} ms`);
    assert.match(r.data.toString(), /"name":"corvella-sonobridge"/);
  }
  console.log('ok: late requests are answered');

  // 8: only loopback names in Host.
  for (const host of ['evil.example', 'evil.example:7866', '127.0.0.1.nip.io:7866']) {
    const r = await portal.rawExchange(7866, `GET /version HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://${host}\r\n\r\n`);
    assert.equal(r.data.toString(), 'HTTP/1.1 403 Forbidden\r\n\r\n', host);
  }
  for (const host of ['localhost:7866', '[::1]:7866', '127.0.0.1']) {
    const r = await portal.rawExchange(7866, `GET /version HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
    assert.match(r.data.toString(), /^HTTP\/1\.1 200 OK\r\n/, host);
  }
  await assert.rejects(portal.rawWebSocket(7866, { host: 'evil.example:7866' }),
    (e) => e.head === 'HTTP/1.1 403 Forbidden\r\n\r\n');
  console.log('ok: a foreign Host gets a bare 403');

  // 9: no library name in the 101 reply.
  const plain = await portal.rawWebSocket(7866);
  assert.doesNotMatch(plain.head, /beast|boost/i);
  assert.match(plain.head, /\r\nServer: corvella-sonobridge\r\n/);
  plain.sock.destroy();
  console.log('ok: the 101 reply names no library');

  // 4: 300 upgrades that never say Hello: 32 wait, the rest get 503; discovery
  // goes on meanwhile; the waiting ones are closed after 10 s.
  await sleep(200);  // the socket above has given back its place
  const tries = await Promise.allSettled(Array.from({ length: 300 }, () => portal.rawWebSocket(7866)));
  const open = tries.filter((t) => t.status === 'fulfilled').map((t) => t.value);
  const busy = tries.filter((t) => t.status === 'rejected' && /^HTTP\/1\.1 503 /.test(t.reason.head || ''));
  assert.equal(open.length, 32);
  assert.equal(busy.length, 268);
  assert.equal(busy[0].reason.body, 'too many connections awaiting hello');
  assert.equal((await portal.httpRequest({ port: 7866, timeoutMs: QUICK })).status, 200);
  const first = await open[0].next(12000);
  assert.equal(first.opcode, 8);
  assert.equal(first.code, 1008);
  assert.equal(first.reason, 'no hello in time');
  await Promise.all(open.map((ws) => ws.ended));
  await sleep(200);  // the server gives a place back right after it closes the socket
  // Places are free again: a tab authenticates and streams.
  const ws = await portal.openWebSocket(7866);
  ws.send(portal.helloMessage(portal.signToken(key, portal.portalClaims({ installToken: process.env.INSTALL_TOKEN }))));
  await portal.waitForMessage(ws, (m) => m.isBinary, { timeoutMs: 10000 });
  ws.terminate();
  console.log('ok: 300 idle upgrades: 32 wait and are closed, 268 refused with 503');

  for (const s of silent) s.destroy();
  process.exitCode = 0;
})().catch((e) => { console.error(e); process.exit(1); });
EOF
[ "$(grep -aFc "ws upgrade refused: too many connections awaiting hello" "$SVC_OUT")" -eq 1 ] ||
  svc_fail "the refused upgrades were not logged exactly once"
svc_expect_log "request refused: Host is not a loopback name host=evil.example"
svc_expect_log "peer closed before sending a request"

# 2: a stop is not held up by idle sockets.
exec 7<>/dev/tcp/127.0.0.1/7866
exec 8<>/dev/tcp/127.0.0.1/7866
kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 3
exec 7>&- 8>&-
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
# The 32 hello time-outs: a few logged, the rest counted when the server stopped.
timeouts=$(grep -aFc "no hello in time; closing" "$SVC_OUT")
held=$(sed -n 's/.*failed hellos not logged (60s aggregate) suppressed=\([0-9]*\).*/\1/p' "$SVC_OUT" |
  awk '{ n += $1 } END { print n + 0 }')
[ "$timeouts" -le 10 ] || svc_fail "$timeouts hello time-outs logged"
[ $((timeouts + held)) -eq 32 ] || svc_fail "expected 32 hello time-outs, $timeouts logged and $held counted"
svc_pass "idle, late, closing and foreign peers; 300 idle upgrades; a prompt stop"

# Out of descriptors: accepting pauses before the last ones are gone (the window's
# toolkit aborts the process when it cannot make a pipe), logs once, comes back.
: >"$SVC_OUT"
prlimit --nofile=64:64 -- "$SVC_BIN" >>"$SVC_OUT" 2>&1 &
SVC_PID=$!
SVC_PIDS+=("$SVC_PID")
svc_wait_log "ws server listening port=7866" 30
node - <<'EOF' || svc_fail "descriptor exhaustion checks failed"
const assert = require('node:assert/strict');
const net = require('node:net');
const portal = require(process.env.E2E_LIB + '/portal.js');
process.exitCode = 1;
(async () => {
  const socks = [];
  for (let i = 0; i < 80; i++) {
    const s = net.connect({ host: portal.HOST, port: 7866 });
    s.on('error', () => {});
    socks.push(s);
  }
  await new Promise((r) => setTimeout(r, 4000));
  for (const s of socks) s.destroy();
  const found = await portal.waitForDiscovery({ ports: [7866], timeoutMs: 15000 });
  assert.equal(found.body.name, 'corvella-sonobridge');
  process.exitCode = 0;
})().catch((e) => { console.error(e); process.exit(1); });
EOF
kill -0 "$SVC_PID" 2>/dev/null || svc_fail "the program died while peers held its descriptors"
pauses=$(grep -aFc "accepting paused: few file descriptors left" "$SVC_OUT")
[ "$pauses" -ge 1 ] || svc_fail "accepting never paused"
[ "$pauses" -le 3 ] || svc_fail "the pause was logged $pauses times"
! grep -aqF "Too many open files" "$SVC_OUT" || svc_fail "the program ran out of descriptors"
grep -aqF "pid=$SVC_PID" "$SVC_DIR/logs/helper.log" || svc_fail "the start-up record left the log file"
kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after the descriptor squeeze"
svc_pass "descriptor squeeze: accepting pauses once, nothing dies, back to serving"
