#!/usr/bin/env bash
# The portal server as the portal's browser tab meets it: discovery on 7866-7876
# with the CORS and private-network preflight, the Origin check at the WebSocket
# upgrade (exact 403 replies, CVSB_EXTRA_ORIGIN), the port scan past taken ports,
# start-up failing when all eleven are taken, and the port free again after a stop.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"
HOLDERS=()
stop_holders() {
  local pid
  for pid in "${HOLDERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  HOLDERS=()
}
trap 'stop_holders; svc_cleanup' EXIT

# hold PORT...: another program listens on the ports until stop_holders.
hold() {
  local out="$SVC_TMP/hold.$#.$RANDOM" i
  node "$CLI" hold "$@" >"$out" 2>&1 &
  HOLDERS+=("$!")
  for ((i = 0; i < 50; i++)); do
    grep -q held "$out" 2>/dev/null && return 0
    sleep 0.1
  done
  svc_fail "cannot hold ports $*: $(cat "$out")"
}

stop_program() {
  kill -TERM "$SVC_PID"
  svc_wait_exit "$SVC_PID" 15
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
}

tag="ps$$"
fifo=$(test_env_add_mic "${tag}_a" "Portal Mic $tag" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_a")
svc_feed "$fifo" 1 --signal silence
svc_save_array Desk "Portal Mic $tag"

# ---- discovery, CORS and the upgrade's Origin check on 7866
export CVSB_EXTRA_ORIGIN=$'  http://localhost:5173 \n'
svc_start
svc_wait_log "ws server listening port=7866" 30
unset CVSB_EXTRA_ORIGIN

PROGRAM_PID=$SVC_PID node - <<'EOF' || svc_fail "portal client checks failed"
const assert = require('node:assert/strict');
const portal = require(process.env.E2E_LIB + '/portal.js');
process.exitCode = 1;  // a check that never settles must not pass
(async () => {
  const found = await portal.discover();
  assert.equal(found.port, 7866);
  assert.deepEqual(Object.keys(found.body), ['name', 'version', 'n_channels', 'n_channels_live', 'port', 'pid', 'log']);
  assert.deepEqual(Object.keys(found.body.log), ['active', 'dropped_records', 'error']);
  assert.equal(found.body.name, 'corvella-sonobridge');
  assert.equal(found.body.version, process.env.SVC_VERSION);
  assert.equal(found.body.n_channels, 1);
  assert.equal(found.body.port, 7866);
  assert.equal(found.body.pid, Number(process.env.PROGRAM_PID));
  assert.equal(found.raw, JSON.stringify(found.body), 'compact JSON');
  assert.equal(found.headers['access-control-allow-origin'], portal.PORTAL_ORIGIN);
  console.log('ok: GET /version', found.raw);

  const tail = 'Access-Control-Allow-Methods: GET\r\nAccess-Control-Allow-Headers: content-type\r\n' +
    'Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 600\r\nConnection: close\r\n\r\n';
  const cors = `Access-Control-Allow-Origin: ${portal.PORTAL_ORIGIN}\r\nVary: Origin\r\n`;
  const pre = (origin) => portal.rawExchange(7866,
    'OPTIONS /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\nAccess-Control-Request-Private-Network: true\r\n' +
    (origin ? `Origin: ${origin}\r\n` : '') + '\r\n');
  let r = await pre(portal.PORTAL_ORIGIN.toUpperCase());
  assert.equal(r.data.toString(), 'HTTP/1.1 204 No Content\r\n' + cors + tail);
  assert.ok(r.closed);
  for (const other of ['https://evil.example', 'http://localhost:5173', null]) {
    r = await pre(other);
    assert.equal(r.data.toString(), 'HTTP/1.1 204 No Content\r\n' + tail, `origin ${other}`);
  }
  const plain = await portal.httpRequest({ port: 7866, headers: { Origin: 'https://evil.example' } });
  assert.equal(plain.status, 200);
  assert.equal(plain.headers['access-control-allow-origin'], undefined);
  console.log('ok: CORS and private-network lines for the portal origin only');

  r = await portal.rawExchange(7866, portal.upgradeRequest(7866));
  assert.equal(r.data.toString(), 'HTTP/1.1 403 Forbidden\r\n\r\nmissing Origin header');
  await assert.rejects(portal.openWebSocket(7866, { origin: 'https://evil.example' }),
    (e) => e.status === 403 && e.body === 'origin https://evil.example not in allowlist');
  await assert.rejects(portal.openWebSocket(7866, { origin: 'HTTPS://PORTAL.CORVELLA.APP' }),
    (e) => e.status === 403 && e.body === 'origin HTTPS://PORTAL.CORVELLA.APP not in allowlist');
  r = await portal.rawExchange(7866,
    'GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
    `Origin: ${portal.PORTAL_ORIGIN}\r\n\r\n`);
  assert.equal(r.data.length, 0, 'no reply to an upgrade without Sec-WebSocket-Key');
  assert.ok(r.closed);
  for (const origin of [portal.PORTAL_ORIGIN, 'http://localhost:5173']) {
    const ws = await portal.openWebSocket(7866, { origin });
    ws.terminate();
  }
  console.log('ok: origin check at the upgrade');
  process.exitCode = 0;
})().catch((e) => { console.error(e); process.exit(1); });
EOF
svc_expect_log "origin rejected at handshake error=missing Origin header"
svc_expect_log "ws upgrade failed"
stop_program
# Another program can listen on 7866 at once (hold fails when the bind does).
hold 7866
stop_holders
svc_pass "discovery, CORS, origin check; port free after the stop"

# ---- 7866 and 7867 taken by another program: the server binds 7868
hold 7866 7867
: >"$SVC_OUT"
svc_start
svc_wait_log "ws server listening port=7868" 30
[ "$(grep -aFc "port unavailable; trying next" "$SVC_OUT")" -eq 2 ] || svc_fail "expected two skipped ports"
svc_expect_log "ws server bound port=7868"
port=$(node "$CLI" discover | sed -n 's/.*"port":\([0-9]*\).*/\1/p' | head -n 1)
[ "$port" = 7868 ] || svc_fail "discovery found port '$port'"
stop_program
stop_holders
svc_pass "port scan skips taken ports"

# ---- all eleven taken: start-up fails
hold $(seq 7866 7876)
: >"$SVC_OUT"
svc_start
svc_wait_exit "$SVC_PID" 30
[ "$SVC_STATUS" -ne 0 ] || svc_fail "start-up succeeded with every port taken"
svc_expect_log "no port in 7866..=7876 available"
[ "$(grep -aFc "port unavailable; trying next" "$SVC_OUT")" -eq 11 ] || svc_fail "expected eleven skipped ports"
stop_holders
svc_pass "all ports taken: start-up fails"
