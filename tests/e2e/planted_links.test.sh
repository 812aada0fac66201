#!/usr/bin/env bash
# Symbolic links planted in the per-user folder, leading out of it, as the
# program meets them. Per case: what stands in the per-user folder, the program
# run, what it must say, and that nothing outside changed (bytes, modes, no new
# files):
#   the log file and the install token: the service runs on, the log is the
#     window's "OFF" state with the link named, a token of its own replaces the link;
#   the logs folder: the service runs on without a log file;
#   the lock file: the service stops at once with the error (exit 1);
#   the calibrations folder: --import-cal fails with the error on standard error.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

OUTSIDE="$SVC_TMP/outside"
outside_state() { (cd "$OUTSIDE" && find . -printf '%p %y %m %s\n' | sort && find . -type f -exec md5sum {} + | sort); }

# fresh_folder: an empty per-user folder beside an outside folder holding a token
# file (mode 0644) and an empty folder.
fresh_folder() {
  rm -rf "$SVC_DIR" "$OUTSIDE"
  mkdir -p "$SVC_DIR" "$OUTSIDE/folder"
  printf '0123456789abcdef0123456789abcdef' >"$OUTSIDE/file"
  chmod 0644 "$OUTSIDE/file"
  : >"$SVC_OUT"
}

# stopped_cleanly WHAT: ends the service, which must exit 0 without having changed
# anything outside.
stopped_cleanly() {
  kill -TERM "$SVC_PID"
  svc_wait_exit "$SVC_PID" 15
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS with $1"
  [ "$(outside_state)" = "$before" ] || svc_fail "$1 let something outside change"
}

version_log() {
  timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/7866 &&
    printf "GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n\r\n" >&3 && cat <&3' | sed -n 's/.*"log":\({[^}]*}\).*/\1/p'
}

tag="ln$$"
fifo=$(test_env_add_mic "${tag}_a" "Link Mic $tag" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_a")
svc_feed "$fifo" 1 --signal silence

# 1: the log file and the install token.
fresh_folder
mkdir -p "$SVC_DIR/logs"
ln -s "$OUTSIDE/file" "$SVC_DIR/logs/helper.log"
ln -s "$OUTSIDE/file" "$SVC_DIR/install_token"
before=$(outside_state)
svc_start
svc_wait_log "ws server listening port=7866" 30
svc_expect_log "rolling log file is NOT open"
svc_expect_log "logs/helper.log: is a symbolic link; links are not followed (os error 40)"
svc_expect_log "install token file unreadable; a new token was made — pair the portal again"
svc_expect_log "reason=is a symbolic link; links are not followed (os error 40)"
log=$(version_log)
[[ "$log" == *'"active":false'* && "$log" == *'helper.log: is a symbolic link; links are not followed'* ]] ||
  svc_fail "/version does not report the stopped log: $log"
[ -f "$SVC_DIR/install_token" ] && [ ! -L "$SVC_DIR/install_token" ] || svc_fail "the token link was not replaced"
[ "$(tr -d '[:space:]' <"$SVC_DIR/install_token")" != 0123456789abcdef0123456789abcdef ] ||
  svc_fail "the token was read through the link"
# The window shows the log OFF and why (it sits below the microphones: scroll).
wid=$(svc_window 20)
svc_wait_painted "$wid" 20
xdotool mousemove --window "$wid" 200 300 click --repeat 8 --delay 50 5
xdotool mousemove --window "$wid" 5 25
svc_wait_still "$wid" 1
shot="$SVC_TMP/planted_links_log.png"
import -window "$wid" "$shot" && svc_artifact "$shot"
stopped_cleanly "a linked log and token"
svc_pass "log file and token links: runs on, log OFF with the link named, a token of its own, nothing written outside"

# 2: the logs folder.
fresh_folder
ln -s "$OUTSIDE/folder" "$SVC_DIR/logs"
before=$(outside_state)
svc_start
svc_wait_log "ws server listening port=7866" 30
svc_expect_log "/logs is a symbolic link; links are not followed"
stopped_cleanly "a linked logs folder"
svc_pass "logs folder link: runs on without a log file, nothing written outside"

# 3: the lock file, leading to a file that does not exist.
fresh_folder
ln -s "$OUTSIDE/created" "$SVC_DIR/instance.lock"
before=$(outside_state)
svc_start
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 1 ] || svc_fail "exit status $SVC_STATUS with a linked lock file, expected 1"
svc_expect_order "Error: open $SVC_DIR/instance.lock" "is a symbolic link; links are not followed (os error 40)"
[ "$(outside_state)" = "$before" ] || svc_fail "the lock file was created through the link"
svc_pass "lock file link: the start stops with the error, nothing created outside"

# 4: the calibrations folder, for an import from the command line.
fresh_folder
ln -s "$OUTSIDE/folder" "$SVC_DIR/calibrations"
printf '20 0.5\n1000 0\n20000 -1.5\n' >"$SVC_TMP/mic.txt"
before=$(outside_state)
"$SVC_BIN" --import-cal --device "Link Mic" --from "$SVC_TMP/mic.txt" >"$SVC_TMP/import.out" 2>"$SVC_TMP/import.err"
status=$?
[ "$status" -eq 1 ] || svc_fail "--import-cal exit status $status with a linked calibrations folder"
grep -qF "Error: failed to import cal file $SVC_TMP/mic.txt" "$SVC_TMP/import.err" ||
  svc_fail "no error on standard error: $(cat "$SVC_TMP/import.err")"
grep -qF "$SVC_DIR/calibrations is a symbolic link; links are not followed" "$SVC_TMP/import.err" ||
  svc_fail "standard error does not name the link: $(cat "$SVC_TMP/import.err")"
grep -aqF "calibrations folder refused; no calibration is written into it" "$SVC_DIR/logs/helper.log" ||
  svc_fail "the log does not say the calibrations folder was refused"
[ "$(outside_state)" = "$before" ] || svc_fail "a calibration was written through the link"
svc_pass "calibrations folder link: --import-cal fails with the link named, nothing written outside"
