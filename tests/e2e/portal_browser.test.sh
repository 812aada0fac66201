#!/usr/bin/env bash
# The real client: Debian's chromium, headless, loads a page of a local origin
# that portal.json names as the portal origin. The page discovers the program
# with fetch over the eleven ports, opens the WebSocket, authenticates with a
# token signed here, and receives HelloAck, identity frames, binary audio and
# sidecar records. A page of another origin can neither read /version nor open
# the socket, and a page under its own name (DNS rebinding) reads nothing.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"
trap svc_cleanup EXIT
command -v chromium >/dev/null 2>&1 || { echo "FAIL: chromium is not installed (scripts/setup installs it)"; exit 1; }

PAGE_PORT=8080
svc_start_portal_program "br$$" 2 --origin "http://portal.test:$PAGE_PORT"

PAGE_PORT="$PAGE_PORT" \
  BROWSER_DIR="$SVC_TMP/browser" HOME="$SVC_TMP/home" node - <<'NODE' || svc_fail "browser checks failed (browser log: $SVC_TMP/browser.log)"
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const portal = require(process.env.E2E_LIB + '/portal.js');
const cdp = require(process.env.E2E_LIB + '/cdp.js');
process.exitCode = 1;  // a check that never settles must not pass
const port = Number(process.env.PAGE_PORT);
const page = fs.readFileSync(path.join(process.env.E2E_LIB, 'portal_page.html'));
const key = crypto.createPrivateKey(fs.readFileSync(process.env.PRIVATE_PEM));
const jwt = portal.signToken(key, portal.portalClaims({ installToken: process.env.INSTALL_TOKEN }));

(async () => {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  const browser = await cdp.launch({
    userDataDir: process.env.BROWSER_DIR,
    logFile: process.env.BROWSER_DIR + '.log',
    args: ['--host-resolver-rules=MAP portal.test 127.0.0.1, MAP elsewhere.test 127.0.0.1'],
  });
  try {
    const tab = await browser.open(`http://portal.test:${port}/`);
    const got = await tab.evaluate(`runPortal(${JSON.stringify(jwt)})`);
    assert.equal(got.discovered, true, JSON.stringify(got));
    assert.equal(got.port, 7866);
    assert.equal(got.timedOut, undefined, JSON.stringify(got));
    assert.equal(got.helloAck.n_channels, 2);
    assert.equal(got.helloAck.sample_rate, 48000);
    assert.equal(got.helloAck.helper_version, got.version);
    assert.deepEqual(got.types.slice(0, 3), ['hello_ack', 'channel_identity_frame', 'channel_identity_frame']);
    assert.deepEqual(got.identities, [0, 1]);
    assert.deepEqual(got.binaryLengths, [520]);
    assert.ok(got.sidecars >= 5 && got.binary >= 5, JSON.stringify(got));
    console.log(`ok: the browser discovered, authenticated and received ${got.binary} audio frames and ${got.sidecars} sidecars`);

    assert.match(await tab.evaluate('tryOwnName(7866)'), /^refused|^status 403/);
    console.log('ok: the page cannot read /version under its own name');

    const stranger = await browser.open(`http://elsewhere.test:${port}/`);
    const refused = await stranger.evaluate('tryAsStranger()');
    assert.match(refused.discovery, /^refused/, JSON.stringify(refused));
    assert.equal(refused.socket, 'closed 1006');
    console.log('ok: a page of another origin is refused');
    process.exitCode = 0;
  } finally {
    await browser.close();
    server.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
NODE
svc_expect_log "connection accepted origin=\"http://portal.test:8080\" n_channels=2"
svc_expect_log "handshake → Streaming"
svc_expect_log "origin rejected at handshake error=origin http://elsewhere.test:8080 not in allowlist"
svc_expect_log "request refused: Host is not a loopback name host=portal.test:7866"

kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
svc_pass "headless chromium discovers, authenticates and streams; other origins are refused"
