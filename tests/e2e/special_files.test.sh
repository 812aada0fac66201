#!/usr/bin/env bash
# Hostile files in the per-user folder, as the program meets them at a start:
#   a FIFO in place of each store, the portal's settings and the log file: the
#     program says so at WARN, runs on, answers /version, ends on SIGTERM, and
#     the FIFO is left as it is;
#   a FIFO in place of the lock file: the start stops at once with the error,
#     and so does a second start (never "its window was brought forward");
#   a 300 MB sparse mic_identity.json: refused by its size, never copied, and
#     the program's memory stays far below it;
#   a folder open to all with a portal.json the group may write and (where the
#     test can make one) a token of another user: the folder is made the
#     user's alone, neither file is trusted.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="sf$$"
fifo=$(test_env_add_mic "${tag}_a" "Special Mic $tag" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_a")
svc_feed "$fifo" 1 --signal silence

fresh_folder() {
  rm -rf "$SVC_DIR"
  mkdir -p "$SVC_DIR"
  : >"$SVC_OUT"
}

# The body of a /version answer, or nothing.
version_body() {
  timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/7866 &&
    printf "GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n\r\n" >&3 && cat <&3' 2>/dev/null | sed -n '/^{/p'
}

# runs_on WHAT: the started program serves, answers /version and ends on SIGTERM with 0.
runs_on() {
  svc_wait_log "ws server listening port=7866" 30
  [[ "$(version_body)" == *"\"version\":\"$SVC_VERSION\""* ]] || svc_fail "/version does not answer with $1"
  kill -TERM "$SVC_PID"
  svc_wait_exit "$SVC_PID" 15
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS with $1"
}

# 1: a FIFO in each file's place.
declare -A said=(
  [mic_labels.json]="mic label file unreadable — continuing with no labels path=$SVC_DIR/mic_labels.json error=not a regular file"
  [mic_identity.json]="mic identity file unreadable — continuing with every channel unbound path=$SVC_DIR/mic_identity.json error=not a regular file"
  [device_selection.json]="device selection file unreadable — using auto mode path=$SVC_DIR/device_selection.json error=not a regular file"
  [portal.json]="portal settings file unreadable — using the built-in portal settings path=$SVC_DIR/portal.json error=not a regular file"
  [logs/helper.log]="rolling log file is NOT open — records are buffered; the GUI, /version and the run capture report this error=open log file $SVC_DIR/logs/helper.log: not a regular file"
)
for place in mic_labels.json mic_identity.json device_selection.json portal.json logs/helper.log; do
  fresh_folder
  mkdir -p "$(dirname "$SVC_DIR/$place")"
  mkfifo "$SVC_DIR/$place"
  svc_start
  runs_on "a FIFO as $place"
  svc_expect_log "${said[$place]}"
  [ -p "$SVC_DIR/$place" ] || svc_fail "the FIFO in place of $place was not left as it is"
  svc_pass "a FIFO as $place: WARN, runs on, /version answers, ends on SIGTERM, the FIFO left alone"
done

# 2: a FIFO as the lock file.
fresh_folder
mkfifo "$SVC_DIR/instance.lock"
for start in first second; do
  svc_start
  svc_wait_exit "$SVC_PID" 15
  [ "$SVC_STATUS" -eq 1 ] || svc_fail "exit status $SVC_STATUS of the $start start with a FIFO as the lock file"
done
[ "$(grep -c "^Error: open $SVC_DIR/instance.lock\$" "$SVC_OUT")" -eq 2 ] &&
  [ "$(grep -c "^    not a regular file\$" "$SVC_OUT")" -eq 2 ] || svc_fail "both starts do not stop with the error"
svc_expect_no_log "brought forward"
[ -p "$SVC_DIR/instance.lock" ] || svc_fail "the FIFO as the lock file was not left as it is"
svc_pass "a FIFO as the lock file: each start stops at once with the error, none says a window came forward"

# 3: a huge sparse store.
fresh_folder
truncate -s 300M "$SVC_DIR/mic_identity.json"
svc_start
svc_wait_log "ws server listening port=7866" 30
peak_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$SVC_PID/status")
runs_on "a 300 MB mic_identity.json"
svc_expect_log "mic identity file unreadable — continuing with every channel unbound path=$SVC_DIR/mic_identity.json error=larger than 4 MiB"
[ ! -e "$SVC_DIR/mic_identity.json.unreadable" ] || svc_fail "the huge store was copied"
[ "$(stat -c %s "$SVC_DIR/mic_identity.json")" -eq $((300 * 1024 * 1024)) ] || svc_fail "the huge store was changed"
# The program itself takes some tens of MB; reading the store would add 300.
[ "$peak_kib" -lt $((200 * 1024)) ] || svc_fail "peak memory ${peak_kib} KiB with a 300 MB store"
svc_pass "a 300 MB store: refused by its size, left as it is, peak memory $((peak_kib / 1024)) MB"

# 4: a folder open to all, a portal.json the group may write, a token of another user.
fresh_folder
chmod 0777 "$SVC_DIR"
printf '{"issuer": "planted-issuer"}' >"$SVC_DIR/portal.json"
chmod 0664 "$SVC_DIR/portal.json"
planted=0123456789abcdef0123456789abcdef
printf '%s' "$planted" >"$SVC_DIR/install_token"
chmod 0600 "$SVC_DIR/install_token"
# Only root can give a file away, and only where that user exists (not in a
# user namespace that maps root alone).
as_root=0
chown 65534 "$SVC_DIR/install_token" 2>/dev/null && as_root=1
svc_start
svc_wait_log "ws server listening port=7866" 30
svc_expect_log "portal settings file unreadable — using the built-in portal settings path=$SVC_DIR/portal.json error=writable by others (mode 0664)"
svc_expect_log "portal settings loaded origin=\"https://portal.corvella.app\" issuer=\"corvella-portal\""
svc_expect_log "per-user folder was open to others — it is the user's alone now path=$SVC_DIR mode=0777"
[ "$(stat -c %a "$SVC_DIR")" = 700 ] || svc_fail "the folder is $(stat -c %a "$SVC_DIR") after the start"
if [ "$as_root" -eq 1 ]; then
  svc_expect_log "reason=owned by another user (uid 65534)"
  [ "$(cat "$SVC_DIR/install_token")" != "$planted" ] && [ "$(stat -c %u "$SVC_DIR/install_token")" = 0 ] ||
    svc_fail "the token of another user was kept"
fi
runs_on "an open folder"
svc_pass "an open folder: made the user's alone, a portal.json others may write ignored$([ "$as_root" -eq 1 ] && echo ", a token of another user replaced")"
