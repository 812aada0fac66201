#!/usr/bin/env bash
# The disk fills under the running program: /version reports the failing write
# as the log's error (the file stays active), records wait in memory instead of
# being lost, and once space returns they are written, followed by the recovery
# banner; no line is ever cut. Then a start on a full disk: its start-up records
# wait in memory too and reach the file once there is space. The per-user
# folder sits on a small tmpfs in a private mount (and network) namespace.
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

stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z'
no_space="No space left on device (os error 28)"
# The program's log lines (one record each) as standard output got them.
out_records() { grep -aE "^$stamp " "$SVC_OUT"; }
# Every line of the file is a whole record or a banner.
expect_whole_lines() {
  local cut
  cut=$(grep -avE "^($stamp |---- corvella-sonobridge: )" "$LOG_FILE" | head -n 3)
  [ -z "$cut" ] || svc_fail "$1: a line in the file is not whole: $cut"
  cut=$(grep -aE "^.+$stamp" "$LOG_FILE" | head -n 3)
  [ -z "$cut" ] || svc_fail "$1: a cut line ran into the next one: $cut"
}
# expect_in_file N: the first N records of standard output are all in the log's files.
expect_in_file() {
  local missing
  missing=$(LC_ALL=C comm -23 <(out_records | head -n "$1" | LC_ALL=C sort) \
    <(cat "$SVC_DIR"/logs/helper*.log | LC_ALL=C sort) | head -n 3)
  [ -z "$missing" ] || svc_fail "records missing from the file: $missing"
}
# wait_banner: lines keep coming (portal tabs) until the file has a recovery
# banner after a write failure.
wait_banner() {
  local i
  for ((i = 0; i < 100; i++)); do
    grep -aq '^---- corvella-sonobridge: log resumed .* after write failure: ' "$LOG_FILE" && return 0
    tabs 1 >/dev/null 2>&1
  done
  svc_fail "no recovery banner after space returned; the file ends: $(tail -c 600 "$LOG_FILE")"
}

# Fill the file system; what is left is the slack of pages already in use, which
# the first lines take.
dd if=/dev/zero of="$XDG_CONFIG_HOME/filler" bs=4k 2>/dev/null
error=null
for ((i = 0; i < 100; i++)); do
  tabs 3 || svc_fail "the portal tabs failed on a full disk"
  body=$(version_body)
  error=$(log_field error <<<"$body")
  [ "$error" = null ] || break
done
[[ "$error" == *"$no_space"* ]] || svc_fail "/version does not report the failing write: $body"
[[ "$error" != *"$SVC_DIR"* ]] || svc_fail "/version shows the folder: $body"
tabs 3 || svc_fail "the portal tabs failed on a full disk"
body=$(version_body)
[ "$(log_field active <<<"$body")" = true ] || svc_fail "log no longer active: $body"
[ "$(log_field dropped_records <<<"$body")" = 0 ] || svc_fail "records lost while memory had room: $body"
[[ "$(log_field error <<<"$body")" == *"$no_space"* ]] || svc_fail "the error went while the disk is full: $body"
expect_whole_lines "full disk"
svc_pass "full disk: /version reports the write error and nothing lost: $body"

# Space again: what waited is written, then the banner, and the error goes.
held=$(out_records | wc -l)
rm -f "$XDG_CONFIG_HOME/filler"
wait_banner
banner=$(grep -a '^---- corvella-sonobridge: log resumed' "$LOG_FILE" | head -n 1)
grep -aqE "^---- corvella-sonobridge: log resumed \(epoch_s=[0-9]+, pid=$SVC_PID\) after write failure: write log file .*helper\.log: No space left on device \(os error 28\) \| [1-9][0-9]* record\(s\) above recovered from memory, [0-9]+ still buffered, 0 dropped this outage, 0 since start ----$" <<<"$banner" ||
  svc_fail "not the banner expected: $banner"
expect_in_file "$held"
expect_whole_lines "space back"
body=$(version_body)
[ "$(log_field error <<<"$body")" = null ] || svc_fail "the error stays with free space: $body"
[ "$(log_field dropped_records <<<"$body")" = 0 ] || svc_fail "records lost: $body"
svc_pass "space back: the held records and the banner are in the file: $banner"

kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"

# A start on a full disk: its start-up records wait in memory. The file goes
# aside first (as a rotation would move it): a new file has no page whose slack
# would still take lines.
mv "$LOG_FILE" "$SVC_DIR/logs/helper.1.log"
dd if=/dev/zero of="$XDG_CONFIG_HOME/filler" bs=4k 2>/dev/null
svc_start
svc_wait_log "ws server listening port=7866" 30 2
body=$(version_body)
[[ "$(log_field error <<<"$body")" == *"$no_space"* ]] || svc_fail "/version does not report the full disk at start: $body"
[ "$(log_field dropped_records <<<"$body")" = 0 ] || svc_fail "start-up records lost: $body"
grep -aqF "pid=$SVC_PID" "$LOG_FILE" && svc_fail "a record of the new start reached the full disk"
held=$(out_records | wc -l)
rm -f "$XDG_CONFIG_HOME/filler"
wait_banner
expect_in_file "$held"
expect_whole_lines "after a start on a full disk"
started=$(grep -anF " starting name=\"corvella-sonobridge\" version=\"$SVC_VERSION\" pid=$SVC_PID" "$LOG_FILE" | cut -d: -f1)
banner=$(grep -an '^---- corvella-sonobridge: log resumed' "$LOG_FILE" | head -n 1 | cut -d: -f1)
[ -n "$started" ] && [ -n "$banner" ] && [ "$started" -lt "$banner" ] ||
  svc_fail "the start-up records are not above the banner: $(head -c 2000 "$LOG_FILE")"
svc_pass "a start on a full disk: its $((banner - 1)) start-up records reached the file once there was space"

kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
svc_pass "stopped cleanly"
