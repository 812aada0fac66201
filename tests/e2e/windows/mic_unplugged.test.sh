#!/usr/bin/env bash
# A mic of the saved array goes away while the Windows program captures it under
# Wine and a portal tab streams: WASAPI reports the device invalidated, the
# stream-failure record names it, the pipeline takes the slot out, the rebind
# watcher counts it as failed, the other mic streams on, and the window's close
# button still ends the program cleanly.
# Usage: mic_unplugged.test.sh <build-windows dir>
set -uo pipefail

source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init
# shellcheck disable=SC1091
source "$(dirname "$0")/../lib/ocr.sh"

tag="wu$$"
win_add_mic "${tag}_k" "Keep $tag" 1
svc_feed "$WIN_FIFO" 1 --signal sine --freq 1000 --dbfs -20
win_add_mic "${tag}_p" "Pull $tag" 1
svc_feed "$WIN_FIFO" 1 --signal sine --freq 500 --dbfs -20
svc_save_array Pair "Keep $tag" "Pull $tag"
win_portal_json

win_start
svc_wait_log "ws server listening port=7866" 60
svc_expect_log "capture started from saved mic-array selection n_channels=2"
JWT=$(node "$CLI" token "$PRIVATE_PEM" "$(tr -d '[:space:]' <"$SVC_DIR/install_token")" --lifetime 600 |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))') ||
  svc_fail "cannot sign a token"

# The tab reports the 1 kHz level of slot 0 in every sidecar, one per line, until
# the program closes it.
JWT="$JWT" node -e '
  const portal = require(process.env.E2E_LIB + "/portal.js");
  (async () => {
    const ws = await portal.openWebSocket(7866);
    ws.on("message", (data, isBinary) => {
      if (isBinary) return;
      const m = JSON.parse(data.toString("utf8"));
      if (m.type === "sidecar_frame") console.log(m.per_mic_bands[17]);
    });
    ws.on("close", () => process.exit(0));
    ws.send(portal.helloMessage(process.env.JWT));
  })().catch((e) => { console.error(String(e)); process.exit(1); });' >"$SVC_TMP/tab.out" 2>&1 &
SVC_PIDS+=($!)
for ((i = 0; i < 100; i++)); do [ "$(wc -l <"$SVC_TMP/tab.out")" -ge 10 ] && break; sleep 0.1; done
[ "$(wc -l <"$SVC_TMP/tab.out")" -ge 10 ] || svc_fail "the tab gets no sidecars: $(cat "$SVC_TMP/tab.out")"

# Under Wine a running process keeps listing the endpoint it saw at its start, so
# the rebind watcher takes the mic for back and asks for a restart two polls
# (10 s) after the failure; Windows lists only present endpoints. The checks below
# end within the watcher's first poll after the failure, and the Quit follows it.
# The whole editor and grid in view, as a user would look at them.
win_wait_shown 90
wid=$(win_window 30) || svc_fail "no status window"
xdotool windowmove "$wid" 0 0 windowsize "$wid" 1260 1000
svc_wait_painted "$wid" 30
svc_all_rows_in_view "$wid" 2

test_env_remove_mic "${tag}_p"
svc_wait_log "stream error channel=1 device=\"Pull $tag\" err=capture stream failed: the audio device was removed, disabled or reconfigured (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)" 15
before=$(wc -l <"$SVC_TMP/tab.out")
svc_wait_log "channel stopped delivering samples — excluded from the array until it returns channel=1" 15
# The window at once, before the watcher (below) may relaunch the program; read later.
svc_shoot_page "$wid" wine_mic_unplugged
svc_wait_log "a mic of the array stopped — watching for it to come back failed_slots=1 poll_secs=5" 15
grep -aq "stream error channel=0" "$SVC_OUT" && svc_fail "the mic that stayed reported an error"
svc_pass "the pulled mic's stream failed and its slot is out"


# The mic that stayed streams on: the tab's newest levels are its tone.
[ "$(wc -l <"$SVC_TMP/tab.out")" -ge $((before + 5)) ] || svc_fail "the tab got no sidecars after the unplug"
tail -n 5 "$SVC_TMP/tab.out" | awk '{ if ($1 < 53 || $1 > 55) bad = 1 } END { exit bad }' ||
  svc_fail "slot 0 after the unplug: $(tail -n 5 "$SVC_TMP/tab.out" | tr '\n' ' ')"
kill -0 "$SVC_PID" 2>/dev/null || svc_fail "the program died"
svc_pass "the other mic streams on ($(tail -n 1 "$SVC_TMP/tab.out") dB at 1 kHz)"

# Under load the watcher's second poll can come before the close: then the
# program ends for a restart (Wine still lists the pulled mic), and the program
# it starts must close as cleanly.
wid=$(win_window 30) || svc_fail "no status window to close"
/usr/bin/python3 "$E2E_LIB/x11_close.py" "$wid" || svc_fail "cannot close the window"
svc_wait_exit "$SVC_PID" 30
# A restart asked for only after the window had begun to close is not made.
asked=$(grep -anF "restarting to bind them" "$SVC_OUT" | head -n 1 | cut -d: -f1)
closed=$(grep -anF "gui exited; shutting down audio service" "$SVC_OUT" | head -n 1 | cut -d: -f1)
if [ -n "$asked" ] && { [ -z "$closed" ] || [ "$asked" -lt "$closed" ]; }; then
  svc_expect_restart_end "after the watcher's restart"
  wid=$(win_window 60) || svc_fail "the relaunched program shows no window"
  ends=$(grep -ac "exited cleanly" "$SVC_DIR/logs/helper.log")
  /usr/bin/python3 "$E2E_LIB/x11_close.py" "$wid" || svc_fail "cannot close the relaunched program's window"
  for ((i = 0; i < 300; i++)); do [ "$(grep -ac 'exited cleanly' "$SVC_DIR/logs/helper.log")" -gt "$ends" ] && break; sleep 0.1; done
  [ "$(grep -ac 'exited cleanly' "$SVC_DIR/logs/helper.log")" -gt "$ends" ] ||
    svc_fail "the relaunched program did not end cleanly: $(tail -n 5 "$SVC_DIR/logs/helper.log")"
  svc_pass "the watcher relaunched the program (Wine still lists the pulled mic); the new one closes cleanly"
else
  svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "the main thread's log does not end with \"exited cleanly\""
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
  svc_expect_order "stream error channel=1" "gui exited; shutting down audio service" "main exited cleanly"
  svc_pass "the window's close button ends the program cleanly after the unplug"
fi

svc_read_shot "$SVC_TMP/wine_mic_unplugged.png" 2
svc_expect_gone_mic_read
svc_pass "the window read the pulled mic as absent in the grid, on its button and in the editor"
