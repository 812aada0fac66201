#!/usr/bin/env bash
# A few seconds of everything a local program can make the portal server log, at
# flood rates: connect-and-close from 4 non-blocking clients, discovery requests,
# upgrades from a foreign origin, refused tokens and unreadable messages. The log
# keeps how the program started (no rotation washes it out), each kind of peer
# record is logged a few times, and the stop reports what was held back, counting
# every accepted connection.
# Then floods that hold sockets, with the program at 1,024 descriptors: half-sent
# upgrades whose peers reset or close at once, and thousands of idle sockets. A
# page's probe (discovery, then a WebSocket Hello from the portal's origin) keeps
# getting through all along, and the program never runs short of descriptors.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"
trap svc_cleanup EXIT

# The program at the descriptor limit a desktop session gives it; what runs
# after it may have more.
ulimit -Sn 1024
svc_start_portal_program "fl$$" 1
ulimit -Sn "$(ulimit -Hn)"
LOGS="$SVC_DIR/logs"

"$SVC_BUILD/connect_flood" --port 7866 --seconds 4 --clients 4 --rate 6000 >"$SVC_TMP/flood.json" &
flood_pid=$!
node - <<'EOF' || svc_fail "the peers' flood failed"
const crypto = require('node:crypto');
const fs = require('node:fs');
const portal = require(process.env.E2E_LIB + '/portal.js');
const key = crypto.createPrivateKey(fs.readFileSync(process.env.PRIVATE_PEM));
const until = Date.now() + 4000;
const loop = async (one) => { while (Date.now() < until) await one().catch(() => {}); };
const wrongToken = () => portal.helloMessage(portal.signToken(key, portal.portalClaims({ installToken: 'f'.repeat(32) })));
(async () => {
  await Promise.all([
    loop(() => portal.httpRequest({ port: 7866 })),
    loop(() => portal.rawWebSocket(7866, { origin: 'https://evil.example' })),
    loop(async () => {
      const ws = await portal.openWebSocket(7866);
      ws.send('not json');
      ws.send(wrongToken());
      await portal.waitForMessage(ws, (m) => !!m.close, { timeoutMs: 3000 });
      ws.terminate();
    }),
  ]);
})().catch((e) => { console.error(e); process.exit(1); });
EOF
wait "$flood_pid" || svc_fail "connect_flood failed"
connected=$(sed -n 's/.*"connected":\([0-9]*\).*/\1/p' "$SVC_TMP/flood.json")
[ "${connected:-0}" -ge 5000 ] || svc_fail "the flood made only ${connected:-no} connections: $(cat "$SVC_TMP/flood.json")"
# The server has taken every connection the flood left queued once none is open to its port.
for _ in $(seq 1 100); do
  [ -z "$(ss -Htn state established state close-wait state syn-recv '( sport = :7866 )' 2>/dev/null)" ] && break
  sleep 0.1
done
# probe_during NAME connect_flood-ARGS...: the flood, and a page's probe every
# 100 ms while it lasts (each must succeed); the program's most descriptors.
probe_during() {
  local name=$1 flood sampler most n
  shift
  "$SVC_BUILD/connect_flood" --port 7866 "$@" >"$SVC_TMP/$name.json" &
  flood=$!
  (
    while kill -0 "$flood" 2>/dev/null; do
      ls "/proc/$SVC_PID/fd" 2>/dev/null | wc -l
      sleep 0.1
    done
  ) >"$SVC_TMP/$name.fds" &
  sampler=$!
  FLOOD_PID=$flood node - >"$SVC_TMP/$name.probe.json" <<'JS' || svc_fail "$name: the probe failed to run"
const crypto = require('node:crypto');
const fs = require('node:fs');
const portal = require(process.env.E2E_LIB + '/portal.js');
const key = crypto.createPrivateKey(fs.readFileSync(process.env.PRIVATE_PEM));
const hello = () => portal.helloMessage(portal.signToken(key, portal.portalClaims({ installToken: process.env.INSTALL_TOKEN })));
const running = () => { try { process.kill(Number(process.env.FLOOD_PID), 0); return true; } catch (e) { return false; } };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  let probes = 0, slowest = 0;
  const failures = [];
  while (running()) {
    const t0 = Date.now();
    try {
      const r = await portal.httpRequest({ port: 7866, timeoutMs: 5000 });
      if (r.status !== 200 || JSON.parse(r.body).name !== 'corvella-sonobridge') throw new Error(`/version: ${r.status}`);
      const ws = await portal.openWebSocket(7866, { timeoutMs: 5000 });
      ws.send(hello());
      await portal.waitForMessage(ws, (m) => !m.isBinary && JSON.parse(m.data).type === 'hello_ack', { timeoutMs: 5000 });
      ws.terminate();
      probes++;
      slowest = Math.max(slowest, Date.now() - t0);
    } catch (e) {
      failures.push(e.message);
    }
    await sleep(100);
  }
  console.log(JSON.stringify({ probes, failures, slowest_ms: slowest }));
})().catch((e) => { console.error(e); process.exit(1); });
JS
  wait "$flood" || svc_fail "$name: connect_flood failed"
  wait "$sampler"
  most=$(sort -n "$SVC_TMP/$name.fds" | tail -1)
  n=$(sed -n 's/.*"connected":\([0-9]*\).*/\1/p' "$SVC_TMP/$name.json")
  grep -q '"failures":\[\]' "$SVC_TMP/$name.probe.json" ||
    svc_fail "$name: a page's probe failed: $(cat "$SVC_TMP/$name.probe.json") (flood: $(cat "$SVC_TMP/$name.json"))"
  grep -q '"probes":[1-9]' "$SVC_TMP/$name.probe.json" || svc_fail "$name: no probe got through"
  [ "${n:-0}" -ge 1000 ] || svc_fail "$name: the flood made only ${n:-no} connections: $(cat "$SVC_TMP/$name.json")"
  echo "$name: $n connections, at most $most descriptors open, probes $(cat "$SVC_TMP/$name.probe.json")"
}
upgrade_head='GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n'
probe_during half_upgrades_reset --seconds 4 --clients 4 --rate 2000 --send "$upgrade_head" --reset
probe_during half_upgrades_closed --seconds 4 --clients 4 --rate 2000 --send "$upgrade_head"
probe_during idle_sockets --seconds 6 --clients 4 --rate 1000 --hold 3
grep -aq "accepting paused: few file descriptors left" "$LOGS/helper.log" &&
  svc_fail "the program ran short of descriptors: $(grep -a "accepting paused" "$LOGS/helper.log" | head -3)"

kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"

# How the program started is still in the log files, which never rotated.
for text in "starting name=\"corvella-sonobridge\"" "audio capture running" "channel identity channel=0" \
  "install token loaded" "ws server listening port=7866"; do
  cat "$LOGS"/helper*.log | grep -aqF -- "$text" || svc_fail "the start-up record \"$text\" left the log files"
done
[ ! -e "$LOGS/helper.1.log" ] || svc_fail "the log rotated under the flood"
size=$(stat -c %s "$LOGS/helper.log")
[ "$size" -lt 262144 ] || svc_fail "the flood made the log grow to $size bytes"

# Each kind was logged a few times, and the rest counted.
held() {
  sed -n "s/.*$1 not logged (60s aggregate) suppressed=\([0-9]*\).*/\1/p" "$LOGS/helper.log" |
    awk '{ n += $1 } END { print n + 0 }'
}
for kind in "accepted connections" "early closes" "discovery requests" "refused requests" \
  "unauthenticated connections" "failed hellos" "peer messages"; do
  [ "$(held "$kind")" -gt 0 ] || svc_fail "no count of the held-back $kind"
done
accepted=$(grep -aFc "tcp accepted peer=" "$LOGS/helper.log")
[ "$accepted" -le 10 ] || svc_fail "$accepted connections logged in one minute"
[ $((accepted + $(held "accepted connections"))) -ge "$connected" ] ||
  svc_fail "$accepted logged and $(held "accepted connections") counted: fewer than the flood's $connected connections"
svc_pass "a ${connected}-connection flood: start-up records kept, log $size bytes, every kind counted;" \
  "a page got in through half-sent upgrades (reset, closed) and idle sockets"
