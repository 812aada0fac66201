#!/usr/bin/env bash
# The mic array editor as a user meets it, with three mono mics and a four-input
# interface: the program starts in auto mode; in the window the third mic and the
# interface's whole-device row are unticked and the interface's second input
# ticked (xdotool), a name is typed and "💾 Save as & restart" clicked. The
# program relaunches itself, device_selection.json holds exactly those three
# members, the portal sees three channels whose stable ids are the ones the two
# mics had in auto mode plus a new one for the input, and the next start binds
# the same ids. Screenshots of the editor in auto mode and with the array saved,
# at the default and the minimum window size, are kept as artefacts.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"

tag="ae$$"
mic_a="Array Mic A $tag"
mic_b="Array Mic B $tag"
mic_c="Array Mic C $tag"
iface="Array Interface $tag"
for s in a b c; do
  fifo=$(test_env_add_mic "${tag}_$s" "Array Mic ${s^^} $tag" 1) || svc_fail "cannot add mic $s"
  SVC_MICS+=("${tag}_$s")
  svc_feed "$fifo" 1 --signal silence
done
fifo=$(test_env_add_mic "${tag}_i" "$iface" 4) || svc_fail "cannot add the interface"
SVC_MICS+=("${tag}_i")
svc_feed "$fifo" 4 --signal silence
node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"

# identities OUT: the HelloAck and identity frames the portal client gets, as JSON.
identities() {
  node "$CLI" identities "$SVC_TMP/keys/private.pem" "$(tr -d '[:space:]' <"$SVC_DIR/install_token")" >"$1" \
    || svc_fail "the portal client got no identity frames"
}
# json FILE EXPRESSION: a value of a JSON file (`d` is the parsed file).
json() { node -e "const d = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')); console.log($2)" "$1"; }

# scroll WID NOTCHES [up]: turns the mouse wheel over the page.
scroll() {
  local button=5
  [ "${3:-}" = up ] && button=4
  xdotool mousemove --window "$1" 200 300 click --repeat "$2" --delay 50 "$button"
  xdotool mousemove --window "$1" 5 25  # no hover text over the page
  svc_wait_still "$1"
}
# editor_shots WID NAME: the editor scrolled into view at 520 x 620 and at 400 x 400.
editor_shots() {
  local wid=$1 name=$2
  xdotool windowsize "$wid" 520 620
  svc_wait_still "$wid"
  scroll "$wid" 20 up
  scroll "$wid" 3
  import -window "$wid" "$SVC_TMP/${name}.png" || svc_fail "no screenshot $name"
  svc_artifact "$SVC_TMP/${name}.png"
  xdotool windowsize "$wid" 400 400
  svc_wait_still "$wid"
  scroll "$wid" 20 up
  scroll "$wid" 4
  import -window "$wid" "$SVC_TMP/${name}_min.png" || svc_fail "no screenshot ${name}_min"
  svc_artifact "$SVC_TMP/${name}_min.png"
  scroll "$wid" 5
  import -window "$wid" "$SVC_TMP/${name}_min_lower.png" || svc_fail "no screenshot ${name}_min_lower"
  svc_artifact "$SVC_TMP/${name}_min_lower.png"
}

# --- Auto mode: four channels, every mic whole.
svc_start
first=$SVC_PID
svc_wait_log "ws server listening port=7866" 30
identities "$SVC_TMP/auto.json"
[ "$(json "$SVC_TMP/auto.json" 'd.hello_ack.n_channels')" = 4 ] || svc_fail "auto mode: $(cat "$SVC_TMP/auto.json")"
id_a=$(json "$SVC_TMP/auto.json" "d.identities.find((i) => i.device_uid === '$mic_a').mic_id")
id_b=$(json "$SVC_TMP/auto.json" "d.identities.find((i) => i.device_uid === '$mic_b').mic_id")
[ -n "$id_a" ] && [ "$id_a" != undefined ] && [ -n "$id_b" ] && [ "$id_b" != undefined ] \
  || svc_fail "auto mode: no stable ids for the mics: $(cat "$SVC_TMP/auto.json")"
svc_pass "auto mode: four channels; mic A is $id_a, mic B is $id_b"

wid=$(svc_window 20) || svc_fail "no status window"
svc_wait_painted "$wid" 30
editor_shots "$wid" array_editor_auto

# --- Untick mic C and the interface's whole device, tick its input 1 (ch 2), save as "Front row".
xdotool windowsize "$wid" 520 1000
svc_wait_still "$wid"
scroll "$wid" 20 up
# Rows: mics A, B, C and the interface (running), then the interface's four
# inputs. A click can change a status text's height, so rows are found anew.
# A click takes effect in the frame after the release: the pointer stays on
# the checkbox until the window has drawn it. Hovering a disabled input row
# tells why it is disabled.
mapfile -t rows < <(svc_checkbox_rows "$wid")
[ "${#rows[@]}" -eq 8 ] || svc_fail "expected 8 picker rows, found ${#rows[@]} at y ${rows[*]}"
xdotool mousemove --window "$wid" 20 "${rows[4]}"
svc_wait_still "$wid"
import -window "$wid" "$SVC_TMP/array_editor_conflict_hover.png" && svc_artifact "$SVC_TMP/array_editor_conflict_hover.png"
xdotool mousemove --window "$wid" 5 25
svc_wait_still "$wid"
for row in 2 3 5; do
  mapfile -t rows < <(svc_checkbox_rows "$wid")
  [ "${#rows[@]}" -eq 8 ] || svc_fail "expected 8 picker rows, found ${#rows[@]} at y ${rows[*]}"
  xdotool mousemove --window "$wid" 20 "${rows[$row]}" click 1
  svc_wait_still "$wid"
  xdotool mousemove --window "$wid" 5 25
  svc_wait_still "$wid"
done
shot="$SVC_TMP/array_editor_picked.png"
import -window "$wid" "$shot" && svc_artifact "$shot"
svc_save_as "$wid" "Front row"
svc_pass "ticked two mics and one interface input, typed a name and saved"

# --- The program relaunches itself with the array.
svc_wait_log "exiting for restart" 15
svc_wait_exit "$first" 10
[ "$SVC_STATUS" -eq 0 ] || svc_fail "the first process ended with status $SVC_STATUS"
child=$(sed -n 's/.*helper relaunched to apply the new mic-array selection pid=\([0-9]*\).*/\1/p' "$SVC_OUT" | head -n 1)
[ -n "$child" ] || svc_fail "no relaunch logged"
SVC_PIDS+=("$child")
svc_wait_log "ws server listening port=7866" 30 2
svc_expect_no_log "clean shutdown did not finish in time"
expected=$(cat <<EOF
{
  "version": 4,
  "active": "Front row",
  "arrays": {
    "Front row": [
      {
        "name": "$mic_a",
        "mic_id": "$id_a"
      },
      {
        "name": "$mic_b",
        "mic_id": "$id_b"
      },
      {
        "name": "$iface",
        "channel": 1
      }
    ]
  }
}
EOF
)
[ "$(cat "$SVC_DIR/device_selection.json")" = "$expected" ] \
  || svc_fail "device_selection.json holds: $(cat "$SVC_DIR/device_selection.json")"
svc_pass "relaunched as pid $child; device_selection.json holds exactly the three picks"

identities "$SVC_TMP/saved.json"
check_saved() {
  node - "$1" "$id_a" "$id_b" "$mic_a" "$mic_b" "$iface#ch1" "${2:-}" <<'JS' || svc_fail "identities in $1: $(cat "$1")"
const assert = require('node:assert/strict');
const [file, idA, idB, a, b, input, idInput] = process.argv.slice(2);
const d = JSON.parse(require('fs').readFileSync(file, 'utf8'));
assert.equal(d.hello_ack.n_channels, 3);
assert.deepEqual(d.identities.map((i) => i.type), Array(3).fill('channel_identity_frame'));
assert.deepEqual(d.identities.map((i) => i.device_uid), [a, b, input]);
assert.deepEqual(d.identities.map((i) => i.identity_state), ['bound', 'bound', 'bound']);
const ids = d.identities.map((i) => i.mic_id);
assert.equal(ids[0], idA);
assert.equal(ids[1], idB);
assert.ok(ids[2] && ids[2] !== idA && ids[2] !== idB, `input id ${ids[2]}`);
if (idInput) assert.equal(ids[2], idInput);
console.log(ids[2]);
JS
}
id_input=$(check_saved "$SVC_TMP/saved.json")
svc_pass "the portal sees three channels: $id_a, $id_b and the input's $id_input"

wid=$(svc_window 20) || svc_fail "no status window after the relaunch"
svc_wait_painted "$wid" 30
editor_shots "$wid" array_editor_saved

# --- The next start binds the same ids.
kill -TERM "$child"
svc_wait_gone "$child" 15
svc_start
svc_wait_log "ws server listening port=7866" 30 3
identities "$SVC_TMP/next.json"
check_saved "$SVC_TMP/next.json" "$id_input" >/dev/null
svc_pass "the next start binds the same three ids"
kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "the last run does not end with \"exited cleanly\""
