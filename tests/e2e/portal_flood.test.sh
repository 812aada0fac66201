#!/usr/bin/env bash
# A few seconds of everything a local program can make the portal server log, at
# flood rates: connect-and-close from 4 non-blocking clients, discovery requests,
# upgrades from a foreign origin, refused tokens and unreadable messages. The log
# keeps how the program started (no rotation washes it out), each kind of peer
# record is logged a few times, and the stop reports what was held back, counting
# every accepted connection.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"
trap svc_cleanup EXIT

svc_start_portal_program "fl$$" 1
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
svc_pass "a ${connected}-connection flood: start-up records kept, log $size bytes, every kind counted"
