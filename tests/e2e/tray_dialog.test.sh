#!/usr/bin/env bash
# The tray and the file dialog with mics captured, through the tray's real
# interface on a private session bus: "Calibrate Microphones..." brings the
# Microphones grid into view (the page opens at its top); while the
# calibration file dialog is open (a stand-in zenity that waits to be let go)
# the window goes on drawing (a resize is painted) and a tray "Hide Window" and
# "Open Status" apply at once; when the dialog answers, the calibration is
# stored and its row shows it without any input (the dialog's thread wakes the
# window); a calibration the command line imports meanwhile for the other mic
# shows in its row too, without input. Screenshots are kept as artefacts.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net "$@"
test_env_private_bus "$@"
svc_init "$1"
export DBUS_SESSION_BUS_ADDRESS=$TEST_ENV_BUS  # this test's bus, not the environment's
svc_audio_env || exit 77

sni() { /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/sni.py" "$@"; }
sni watcher "$SVC_TMP/watcher.ready" "$SVC_TMP/items" >"$SVC_TMP/watcher.log" 2>&1 &
SVC_FEEDERS+=("$!")
for _ in $(seq 1 100); do [ -s "$SVC_TMP/watcher.ready" ] && break; sleep 0.05; done
[ -s "$SVC_TMP/watcher.ready" ] || svc_fail "the stand-in watcher did not start: $(cat "$SVC_TMP/watcher.log")"

tag="td$$"
for m in a b; do
  fifo=$(test_env_add_mic "${tag}_$m" "Dialog Mic ${m^^} $tag" 1) || svc_fail "cannot add a mic"
  SVC_MICS+=("${tag}_$m")
  svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -20
done
svc_save_array Pair "Dialog Mic A $tag" "Dialog Mic B $tag"

# The stand-in dialog: says it is open, waits until it is let go, answers with the file.
mkdir -p "$SVC_TMP/bin"
printf '20 3\n20000 3\n' >"$SVC_TMP/plus3.txt"
cat >"$SVC_TMP/bin/zenity" <<SH
#!/bin/sh
: >"$SVC_TMP/dialog.open"
while [ ! -e "$SVC_TMP/dialog.release" ]; do sleep 0.05; done
printf '%s\n' "$SVC_TMP/plus3.txt"
SH
chmod +x "$SVC_TMP/bin/zenity"

PATH="$SVC_TMP/bin:$PATH" svc_start
svc_wait_log "tray icon installed" 30
for _ in $(seq 1 100); do [ -s "$SVC_TMP/items" ] && break; sleep 0.05; done
read -r item_name item_path <"$SVC_TMP/items" || svc_fail "the tray icon did not register"
wid=$(svc_window 20) || svc_fail "no status window"
svc_wait_painted "$wid" 20
click() { sni click "$item_name" "$item_path" "$1" || svc_fail "cannot click \"$1\""; }
rows() { svc_grid_rows "$wid" | grep -c '"y"'; }

[ "$(rows)" -eq 0 ] || svc_fail "the grid is in view at the page's top already"
click "Calibrate Microphones..."
for _ in $(seq 1 20); do [ "$(rows)" -eq 2 ] && break; sleep 0.25; done
[ "$(rows)" -eq 2 ] || svc_fail "Calibrate does not bring the grid into view: $(svc_grid_rows "$wid")"
cp "$SVC_TMP/grid.png" "$SVC_TMP/calibrate_in_view.png"
svc_artifact "$SVC_TMP/calibrate_in_view.png"
svc_pass "\"Calibrate Microphones...\" brings the Microphones grid into view"

svc_click_action "$wid" 0 0  # row 0's "📂 Load file"
for _ in $(seq 1 100); do [ -e "$SVC_TMP/dialog.open" ] && break; sleep 0.05; done
[ -e "$SVC_TMP/dialog.open" ] || svc_fail "no dialog opened"
# A resize is painted while the dialog is open: no unpainted (black) pixel left.
xdotool windowsize "$wid" 700 700
svc_wait_size "$wid" 700x700
svc_wait_still "$wid" 1.5
import -window "$wid" "$SVC_TMP/dialog_open.png" || svc_fail "no screenshot"
svc_artifact "$SVC_TMP/dialog_open.png"
[ "$(identify -format '%wx%h' "$SVC_TMP/dialog_open.png")" = 700x700 ] || svc_fail "the window was not resized"
black=$(convert "$SVC_TMP/dialog_open.png" -alpha off -fill white +opaque black -fill black -opaque black -negate \
  -format '%[fx:round(mean*w*h)]' info:)
[ "$black" -lt 50 ] || svc_fail "the window is not repainted while the dialog is open ($black black pixels)"
click "Hide Window"
svc_wait_window_mapped "$wid" no 5
click "Open Status / Show Window"
svc_wait_window_mapped "$wid" yes 5
[ -e "$SVC_TMP/dialog.release" ] && svc_fail "the dialog closed early"
svc_pass "while the dialog is open the window repaints, hides and shows at once"

# buttons_of ROW: how many buttons row ROW of the grid shows in a fresh
# screenshot (Load file, Flat cal, [Remove,] In array), taken without any input.
buttons_of() {
  import -window "$wid" "$SVC_TMP/still.png" 2>/dev/null || return 0
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/mic_rows.py" "$SVC_TMP/still.png" | sed -n "$(($1 + 1))p" |
    /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["actions"]))' 2>/dev/null
}
# wait_buttons ROW N NAME: waits up to 5 s for row ROW to show N buttons; keeps the screenshot as NAME.
wait_buttons() {
  local got=""
  for _ in $(seq 1 25); do
    got=$(buttons_of "$1")
    [ "$got" = "$2" ] && { cp "$SVC_TMP/still.png" "$SVC_TMP/$3.png"; svc_artifact "$SVC_TMP/$3.png"; return 0; }
    sleep 0.2
  done
  cp "$SVC_TMP/still.png" "$SVC_TMP/$3.png"
  svc_artifact "$SVC_TMP/$3.png"
  svc_fail "row $1 shows $got buttons, not $2, with no input (see $3.png)"
}
# From here on nothing reaches the window: the pointer rests outside it.
read -r sw sh < <(xdotool getdisplaygeometry)
xdotool mousemove $((sw - 1)) $((sh - 1))
svc_wait_still "$wid" 1
[ "$(buttons_of 0)" = 3 ] || svc_fail "row 0 is calibrated before the dialog answers: $(buttons_of 0) buttons"
: >"$SVC_TMP/dialog.release"
svc_wait_log "cal saved device=" 10
svc_window_mapped "$wid" || svc_fail "the window went away when the dialog closed"
wait_buttons 0 4 dialog_answered
svc_pass "the dialog's answer loads the calibration, and its row shows it without input"

# The command line imports a calibration for the other mic while the program runs.
[ "$(buttons_of 1)" = 3 ] || svc_fail "row 1 is calibrated already"
"$SVC_BIN" --import-cal --device "Dialog Mic B $tag" --from "$SVC_TMP/plus3.txt" >"$SVC_TMP/import.out" 2>&1 ||
  svc_fail "--import-cal: $(cat "$SVC_TMP/import.out")"
wait_buttons 1 4 command_line_import
svc_pass "a calibration the command line imports shows in its row without input"

click "Quit"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after Quit"
