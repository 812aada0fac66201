#!/usr/bin/env bash
# The disk fills under the running program: log lines it cannot write count as
# dropped records in /version (the file stays active), and once space returns the
# line a short write tore is finished before logging goes on. The per-user folder
# sits on a small tmpfs in a private mount (and network) namespace.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
# shellcheck disable=SC1091
source "$(dirname "$0")/lib/node_env.sh"
e2e_node_ready || { echo "FAIL: no Node.js packages for the portal client"; exit 1; }
test_env_private_net --mount "$@"
svc_init "$1"
svc_audio_env || exit 77

mount -t tmpfs -o size=512k,mode=0700 cvsb-e2e "$XDG_CONFIG_HOME" || svc_fail "cannot mount a tmpfs"
# The program goes first, then the mount, so the test folder can be removed.
disk_cleanup() {
  local pid
  test_env_kill KILL "${SVC_PIDS[@]}"
  for pid in "${SVC_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  umount "$XDG_CONFIG_HOME" 2>/dev/null
  svc_cleanup
}
trap disk_cleanup EXIT
mkdir -p "$SVC_DIR"
LOG_FILE="$SVC_DIR/logs/helper.log"

# version_body: one GET /version on 7866; prints the JSON body.
version_body() {
  timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/7866 &&
    printf "GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n\r\n" >&3 && cat <&3' | sed -n '/^{/p'
}
log_field() { sed -n "s/.*\"log\":{[^}]*\"$1\":\([^,}]*\).*/\1/p"; }

# tabs N: N portal tabs sign in one after another, each evicting the one before,
# then all leave: every one makes the program log its state changes (what a
# peer alone can provoke is budgeted and would soon stop reaching the log).
tabs() {
  node - "$1" <<'EOF'
const crypto = require('node:crypto');
const fs = require('node:fs');
const portal = require(process.env.E2E_LIB + '/portal.js');
const key = crypto.createPrivateKey(fs.readFileSync(process.env.PRIVATE_PEM));
(async () => {
  const open = [];
  for (let i = 0; i < Number(process.argv[2]); i++) {
    const ws = await portal.openWebSocket(7866);
    open.push(ws);
    ws.send(portal.helloMessage(portal.signToken(key, portal.portalClaims({ installToken: process.env.INSTALL_TOKEN }))));
    await portal.waitForMessage(ws, (m) => !m.isBinary && JSON.parse(m.data).type === 'hello_ack');
  }
  for (const ws of open) ws.terminate();
  await new Promise((r) => setTimeout(r, 100));
})().catch((e) => { console.error(e); process.exit(1); });
EOF
}

tag="df$$"
fifo=$(test_env_add_mic "${tag}_a" "Disk Mic $tag" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_a")
svc_feed "$fifo" 1 --signal silence
svc_save_array Desk "Disk Mic $tag"
CLI="$E2E_LIB/portal_cli.js"
node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"
export PRIVATE_PEM="$SVC_TMP/keys/private.pem"

svc_start
svc_wait_log "ws server listening port=7866" 30
INSTALL_TOKEN=$(tr -d '[:space:]' <"$SVC_DIR/install_token")
export INSTALL_TOKEN
body=$(version_body)
[ "$(log_field active <<<"$body")" = true ] || svc_fail "log not active at start: $body"
[ "$(log_field dropped_records <<<"$body")" = 0 ] || svc_fail "records dropped at start: $body"
svc_pass "log active, nothing dropped: $body"

# Fill the file system; what is left is the slack of pages already in use.
dd if=/dev/zero of="$XDG_CONFIG_HOME/filler" bs=4k 2>/dev/null
dropped=0
for ((i = 0; i < 100 && dropped < 3; i++)); do
  tabs 3 || svc_fail "the portal tabs failed on a full disk"
  body=$(version_body)
  dropped=$(log_field dropped_records <<<"$body")
  dropped=${dropped:-0}
done
[ "$dropped" -ge 3 ] || svc_fail "no dropped records after $((3 * i)) tabs on a full disk: $body"
[ "$(log_field active <<<"$body")" = true ] || svc_fail "log no longer active: $body"
[ "$(log_field error <<<"$body")" = null ] || svc_fail "log error on a full disk: $body"
svc_pass "full disk: $dropped records dropped after $((3 * i)) tabs: $body"

# Space again: the count stays, logging goes on, and a line that a short write
# tore is finished before the next one.
full_size=$(stat -c %s "$LOG_FILE")
torn=$([ "$(tail -c 1 "$LOG_FILE" | od -An -c | tr -d ' ')" = '\n' ] && echo no || echo yes)
rm -f "$XDG_CONFIG_HOME/filler"
body=$(version_body)
again=$(log_field dropped_records <<<"$body")
body=$(version_body)
[ "$(log_field dropped_records <<<"$body")" = "$again" ] || svc_fail "records still dropped with free space: $body"
[ "$again" -ge "$dropped" ] || svc_fail "the dropped count went back: $body"
tabs 1 || svc_fail "the portal tab failed after space returned"
written_since() { tail -c +$((full_size + 1)) "$LOG_FILE" | grep -acF "connection task ended"; }
for ((i = 0; i < 100; i++)); do
  [ "$(written_since)" -ge 1 ] && break
  sleep 0.1
done
[ "$(written_since)" -ge 1 ] ||
  svc_fail "no line written after space returned; the file ends: $(tail -c 600 "$LOG_FILE")"
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z'
after=$(tail -c +$((full_size + 1)) "$LOG_FILE")
if [ "$torn" = yes ]; then
  [ "${after:0:1}" = $'\n' ] || svc_fail "the torn line was not finished: $(tail -c +$((full_size - 40)) "$LOG_FILE" | head -n 3)"
  after=${after:1}
fi
grep -aqE "^$stamp " <<<"${after%%$'\n'*}" || svc_fail "the first line after the outage is not whole: ${after%%$'\n'*}"
joined=$(grep -aE "^.+$stamp" "$LOG_FILE" | head -n 3)
[ -z "$joined" ] || svc_fail "a torn line ran into the next one: $joined"
svc_pass "space back: $again dropped in all; torn line: $torn, finished; logging goes on"

kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
svc_pass "stopped cleanly"
