#!/usr/bin/env bash
# A relaunched copy whose display refuses it (the X server turns away its
# cookie) never leaves the user without a program: the old copy hands over and
# ends as always, and the new one runs on without its window, says so at WARN,
# serves the portal and tries the window again, showing it once the display
# lets it in. Without a window it still hears a stop and ends in order. (A
# first start without a display fails at once: the status window test.)
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net "$@"

# A display of its own that lets in only clients with its cookie: the test's
# tools always have it, the program has what its own authority file holds.
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-e2e-xauth.XXXXXX")
# write_auth FILE COOKIE-HEX: an authority file whose one entry holds COOKIE for
# any display of any host (family FamilyWild, no display number).
write_auth() {
  /usr/bin/python3 - "$@" <<'EOF'
import struct, sys
path, cookie = sys.argv[1], bytes.fromhex(sys.argv[2])
field = lambda b: struct.pack(">H", len(b)) + b
with open(path + ".new", "wb") as f:
    f.write(struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") + field(cookie))
import os
os.replace(path + ".new", path)
EOF
}
cookie=$(mcookie)
write_auth "$work/server.auth" "$cookie"
write_auth "$work/program.auth" "$cookie"
unset CVSB_TEST_DISPLAY_DIR DISPLAY
export CVSB_TEST_XAUTH="$work/server.auth"
svc_init "$1"
# The server has read its file; the files go with the test's own.
mv "$work" "$SVC_TMP/xauth" && work=$SVC_TMP/xauth
export CVSB_TEST_XAUTH="$work/server.auth" XAUTHORITY="$work/server.auth"
svc_audio_env || exit 77

tag="nd$$"
fifo_a=$(test_env_add_mic "${tag}_a" "Display Mic A $tag" 1) || svc_fail "cannot add mic A"
SVC_MICS+=("${tag}_a" "${tag}_b")
svc_feed "$fifo_a" 1 --signal silence
svc_save_array Room "Display Mic A $tag" "Display Mic B $tag"

# relaunch_without_display N: the Nth copy runs; mic B comes (back), the display
# turns the program's cookie away, and the copy relaunches. Sets NEW, the new
# copy's pid.
relaunch_without_display() {
  local n=$1 fifo_b
  write_auth "$work/program.auth" "$(mcookie)"
  fifo_b=$(test_env_add_mic "${tag}_b" "Display Mic B $tag" 1) || svc_fail "cannot add mic B"
  svc_feed "$fifo_b" 1 --signal silence
  svc_wait_log "saved mic-array devices are back — restarting to bind them" 40 "$n"
  svc_wait_log "exiting for restart" 20 "$n"
  NEW=$(sed -n 's/.*helper relaunched to apply the new mic-array selection pid=\([0-9]*\).*/\1/p' "$SVC_OUT" |
    sed -n "${n}p")
  [ -n "$NEW" ] || svc_fail "no new copy logged"
  svc_wait_log "the window cannot open — the program runs on without it and tries again error=GLFW runtime error: " 30 "$n"
}

# The lines of the copy PID (each copy logs only once the one before has ended).
lines_of() { awk -v p="pid=$1" 'index($0, p) && index($0, " starting ") { found = 1 } found' "$SVC_OUT"; }

XAUTHORITY="$work/program.auth" svc_start
first=$SVC_PID
svc_wait_log "saved mic-array is missing slots — watching for the devices to arrive" 30
svc_window 30 >/dev/null
svc_wait_log "status window shown" 30

relaunch_without_display 1
second=$NEW
svc_wait_exit "$first" 10
[ "$SVC_STATUS" -eq 0 ] || svc_fail "the first copy ended with status $SVC_STATUS"
svc_wait_log "ws server listening port=7866" 30 2
body=$(curl -s --max-time 10 http://127.0.0.1:7866/version)
[[ "$body" == *"\"version\":\"$SVC_VERSION\""* ]] || svc_fail "GET /version without a window: $body"
kill -0 "$second" 2>/dev/null || svc_fail "the new copy ended without its window"
lines_of "$second" | grep -aq "WARN .*the window cannot open" || svc_fail "the missing window is not said at WARN"
lines_of "$second" | grep -aqF "status window shown" && svc_fail "a window showed though the display refused it"
svc_pass "the first copy handed over and ended; the new one (pid $second) runs without a window and serves the portal"

write_auth "$work/program.auth" "$cookie"
start=$SECONDS
for ((i = 0; i < 200; i++)); do
  lines_of "$second" | grep -aqF "status window shown" && break
  sleep 0.1
done
lines_of "$second" | grep -aqF "status window shown" || svc_fail "no window once the display let the program in"
svc_window 10 >/dev/null
svc_pass "its window shows once the display lets it in ($((SECONDS - start)) s)"

# Again, and this time a stop ends the copy that has no window.
test_env_remove_mic "${tag}_b"
svc_wait_log "a mic of the array stopped — watching for it to come back" 40
relaunch_without_display 2
third=$NEW
svc_wait_gone "$second" 10
kill -0 "$third" 2>/dev/null || svc_fail "the third copy ended without its window"
kill -TERM "$third"
svc_wait_gone "$third" 20
lines_of "$third" | grep -aqF "stop requested — quitting signal=15" || svc_fail "the stop was not taken"
svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "the copy without a window did not end in order"
svc_pass "without a window a stop ends the copy in order"
