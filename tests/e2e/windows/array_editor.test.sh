#!/usr/bin/env bash
# The array editor of the Windows program under Wine, with three captured mics:
# in auto mode every endpoint is ticked; the third mic and Wine's own "PulseAudio"
# endpoint are unticked, a name is typed and "💾 Save as & restart" clicked. The
# program relaunches itself (CreateProcessW), device_selection.json holds the two
# mics with the stable ids they had in auto mode, and the new process captures
# exactly them under those ids; its window is never black from its first drawing on.
# Usage: array_editor.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init
# shellcheck disable=SC1091
source "$(dirname "$0")/../lib/ocr.sh"

tag="wa$$"
names=("Alpha $tag" "Bravo $tag" "Charlie $tag")
for i in 0 1 2; do
  win_add_mic "${tag}_$i" "${names[$i]}" 1
  svc_feed "$WIN_FIFO" 1 --signal sine --freq 1000 --dbfs -40
done
log="$SVC_DIR/logs/helper.log"

svc_watch_first_maps corvella-sonobridge.exe --follow
win_start
first=$SVC_PID
svc_wait_log "pipeline worker spawned" 60
# id NAME [LOG]: the stable id the newest identity record gives the mic.
id() {
  grep -a "channel identity channel=[0-9]* device=\"$1\" mic_id=" "${2:-$SVC_OUT}" | tail -n 1 |
    sed -n 's/.* mic_id="\(mic-[0-9a-f]*\)".*/\1/p'
}
id_a=$(id "${names[0]}")
id_b=$(id "${names[1]}")
[ -n "$id_a" ] && [ -n "$id_b" ] || svc_fail "auto mode: no stable ids for the mics"
svc_pass "auto mode: ${names[0]} is $id_a, ${names[1]} is $id_b"

win_wait_shown 90
wid=$(win_window 30) || svc_fail "no status window"
svc_wait_painted "$wid" 30
xdotool windowmove "$wid" 0 0 windowsize "$wid" 520 1000
svc_wait_size "$wid" 520x1000
svc_wait_still "$wid" 1
xdotool mousemove --window "$wid" 200 300 click --repeat 20 --delay 50 4
xdotool mousemove --window "$wid" 5 25
svc_wait_still "$wid" 1

# untick WORD: clicks the tick box on the row whose device name holds WORD.
untick() {
  local shot="$SVC_TMP/picker_text.png" x y row best="" gap
  import -window "$wid" "$shot" || svc_fail "no screenshot"
  read -r x y <<<"$(ocr_locate "$shot" "$1")"
  [ -n "${y:-}" ] || svc_fail "no \"$1\" row in the editor: $(ocr_text "$shot")"
  for row in $(svc_checkbox_rows "$wid"); do
    gap=$((row > y ? row - y : y - row))
    [ "$gap" -le 12 ] && best=$row
  done
  [ -n "$best" ] || svc_fail "no tick box beside \"$1\" (y $y; boxes at $(svc_checkbox_rows "$wid" | tr '\n' ' '))"
  xdotool mousemove --window "$wid" 20 "$best" click 1
  svc_wait_still "$wid" 0.8
  xdotool mousemove --window "$wid" 5 25
  svc_wait_still "$wid" 0.5
}
untick Charlie
untick PulseAudio
shot="$SVC_TMP/wine_array_editor_picked.png"
import -window "$wid" "$shot" && svc_artifact "$shot"
svc_save_as "$wid" "Pair"
svc_pass "unticked the third mic and Wine's own endpoint, typed a name and saved"

# The hand-over may take the watchdog's grace and the new copy's whole start
# under Wine, whose server can go seconds without a core on a busy machine.
svc_wait_log "exiting for restart" 60
svc_wait_exit "$first" 30
svc_expect_restart_end "of the first process"
svc_expect_log "helper relaunched to apply the new mic-array selection"
/usr/bin/python3 - "$SVC_DIR/device_selection.json" "${names[0]}" "$id_a" "${names[1]}" "$id_b" <<'PY' ||
import json, sys
path, a, id_a, b, id_b = sys.argv[1:]
d = json.load(open(path, encoding="utf-8"))
assert d["active"] == "Pair", d
assert d["arrays"]["Pair"] == [{"name": a, "mic_id": id_a}, {"name": b, "mic_id": id_b}], d
PY
  svc_fail "device_selection.json holds: $(cat "$SVC_DIR/device_selection.json")"
svc_pass "device_selection.json holds the two mics with their ids"

# The relaunched program logs to the same file.
for ((i = 0; i < 600; i++)); do
  [ "$(grep -ac 'capture started from saved mic-array selection' "$log")" -ge 1 ] && break
  sleep 0.1
done
grep -aq "capture started from saved mic-array selection n_channels=2" "$log" ||
  svc_fail "the relaunched program did not capture the array: $(tail -n 20 "$log")"
for ((i = 0; i < 100; i++)); do [ -n "$(id "${names[1]}" "$log")" ] && break; sleep 0.1; done
[ "$(id "${names[0]}" "$log")" = "$id_a" ] && [ "$(id "${names[1]}" "$log")" = "$id_b" ] ||
  svc_fail "the relaunched program's ids: $(grep -a 'channel identity' "$log" | tail -n 2)"
svc_pass "the relaunched program captures the two mics under their ids"

# Close the new window (the first program is gone: X may give the new one its
# window's id) and expect the orderly end.
new_wid=$(win_window 60) || svc_fail "the relaunched program shows no window"
svc_expect_first_drawing 2 wine_saved_array_window_at_map
ends=$(grep -ac 'exited cleanly' "$log")
/usr/bin/python3 "$E2E_LIB/x11_close.py" "$new_wid" || svc_fail "cannot close the new window"
for ((i = 0; i < 300; i++)); do [ "$(grep -ac 'exited cleanly' "$log")" -gt "$ends" ] && break; sleep 0.1; done
[ "$(grep -ac 'exited cleanly' "$log")" -gt "$ends" ] || svc_fail "the relaunched program did not end cleanly: $(tail -n 5 "$log")"
svc_pass "the relaunched program ends cleanly"
