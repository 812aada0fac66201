#!/usr/bin/env bash
# The status window as a quick typist in any script meets it, at its default
# size. Two mics whose devices are named in Japanese and in Hebrew:
#   - a one-letter zone typed and committed with an immediate Return, four times
#     running; a zone typed in a burst; a zone pasted with a quick Ctrl+V; names
#     typed in Japanese and in Hebrew: every one reaches mic_labels.json;
#   - the atlas takes a CJK font for the Japanese names (the log says which
#     files it holds), and none while only Latin names show;
#   - without a session bus the tray library's warnings come through the
#     program's log, under their domain, never raw on standard error; with
#     CVSB_LOG empty nothing at all is printed.
# Screenshots at 520 x 620 and 400 x 400, with the two mics and with 18, are kept
# as artefacts.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="wi$$"
add() {  # add SUFFIX DESCRIPTION
  local fifo
  fifo=$(test_env_add_mic "${tag}_$1" "$2" 1) || svc_fail "cannot add mic $1"
  SVC_MICS+=("${tag}_$1")
  svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -30
}
# no_bus COMMAND...: runs it with a session bus address nobody listens on.
no_bus() {
  local saved=$DBUS_SESSION_BUS_ADDRESS
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$SVC_TMP/no-bus"
  "$@"
  export DBUS_SESSION_BUS_ADDRESS=$saved
}
close_and_wait() {
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$1" || svc_fail "cannot ask the window to close"
  svc_wait_exit "$SVC_PID" 15
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after closing the window"
}

# --- Latin names only, no session bus: the toolkit's warnings go through the log.
fifo=$(test_env_add_mic "${tag}_latin" "Latin Mic $tag" 1) || svc_fail "cannot add a mic"
svc_feed "$fifo" 1 --signal silence
no_bus svc_start
wid=$(svc_window 30) || svc_fail "no status window"
svc_wait_log "Unable to get the session bus" 15
# No bus, so no tray host: the log says the window is the way in, not that an icon is installed.
svc_wait_log "no tray host — the status window is the way in" 15
svc_expect_no_log "tray icon installed"
close_and_wait "$wid"
grep -aq "WARNING \*\*" "$SVC_OUT" && svc_fail "raw GLib warnings on standard error"
grep -aE "^[^ ]+  WARN +cvsb-tray Unable to get the session bus" "$SVC_OUT" >/dev/null ||
  svc_fail "the tray library's warning is not a WARN record of the tray thread"
[ -z "$(svc_atlas_faces_for "日本語" all)" ] || svc_fail "a CJK font was loaded for Latin names"
: >"$SVC_OUT"
env DBUS_SESSION_BUS_ADDRESS="unix:path=$SVC_TMP/no-bus" CVSB_LOG= "$SVC_BIN" >"$SVC_OUT" 2>"$SVC_TMP/err" &
SVC_PID=$!
SVC_PIDS+=("$SVC_PID")
wid=$(svc_window 30) || svc_fail "no status window"
# Nothing is logged: the tray has tried the bus once its stand-in icon (GTK's
# own embedded icon window, after the warnings) exists.
for _ in $(seq 1 150); do
  for w in $(xdotool search --class '^corvella-sonobridge$' 2>/dev/null); do
    xprop -id "$w" _XEMBED_INFO 2>/dev/null | grep -q 0x1 && break 2
  done
  sleep 0.1
done
close_and_wait "$wid"
[ ! -s "$SVC_OUT" ] && [ ! -s "$SVC_TMP/err" ] ||
  svc_fail "CVSB_LOG empty, yet printed: $(cat "$SVC_OUT" "$SVC_TMP/err")"
svc_pass "no session bus: the tray library's warnings are log records the filter governs"
test_env_remove_mic "${tag}_latin"

# --- Two mics named in Japanese and Hebrew.
add ja "マイク 日本語 $tag"
add he "מיקרופון $tag"
: >"$SVC_OUT"
svc_start
svc_wait_log "ws server listening" 30
wid=$(svc_window 20) || svc_fail "no status window"
[[ "$(xdotool getwindowgeometry "$wid")" == *"Geometry: 520x620"* ]] || svc_fail "not at the default size"
svc_wait_painted "$wid" 30
svc_all_rows_in_view "$wid" 2
[ -n "$(svc_atlas_faces_for "マイク 日本語")" ] ||
  svc_fail "no CJK font in the atlas: $(grep -a 'font atlas' "$SVC_OUT" | tail -n 1)"
svc_pass "Japanese and Hebrew device names: the atlas took a CJK font"

labels="$SVC_DIR/mic_labels.json"
# stored TEXT: waits until mic_labels.json holds the text.
stored() {
  local i
  for i in $(seq 1 30); do
    grep -qF -- "$1" "$labels" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# field ROW WIDGET: clicks a field and selects all it holds.
field() {
  svc_click_in "$wid" "$1" "$2"
  xdotool key ctrl+a
}
for letter in g h i j; do
  field 0 1
  xdotool type --delay 30 "$letter"
  xdotool key Return
  stored "\"zone\": \"$letter\"" || svc_fail "a zone \"$letter\" with a quick Return was not committed"
done
svc_pass "four one-letter zones, each with an immediate Return: all four committed"

field 1 1
xdotool type --delay 5 "Rear wall, Lane 3:L"
xdotool key Return
stored '"zone": "Rear wall, Lane 3:L"' || svc_fail "a zone typed in a burst was not committed whole"
printf 'Lane 2:L' | xclip -selection clipboard -quiet -loops 3 &
SVC_PIDS+=("$!")
svc_clipboard 'Lane 2:L' >/dev/null || svc_fail "the clipboard does not hold the zone to paste"
field 0 1
xdotool key ctrl+v Return
stored '"zone": "Lane 2:L"' || svc_fail "a quick Ctrl+V did not paste: $(cat "$labels")"
svc_pass "a burst of characters and a quick Ctrl+V: every keystroke arrived"

# Typed as a user of those scripts types them, on the keyboard layout of the
# script (Japanese kana, Hebrew): xdotool finds every character on the keyboard.
layout=$(setxkbmap -query | sed -n 's/^layout: *//p')
trap 'setxkbmap "${layout:-us}"; svc_cleanup' EXIT
on_layout() {  # on_layout LAYOUT [VARIANT]: switches the keyboard and waits for the window to see it
  setxkbmap "$1" ${2:+-variant "$2"}
  sleep 0.5  # nothing on screen shows when the window has the new keymap
}
field 0 0
on_layout jp kana
xdotool type --delay 30 "マイク"
# Committed on the layout it was typed on: the window reads a key with the
# keymap it has when it gets to the key, so a switch back before the last
# character is read would make it the US key's letter.
xdotool key Return
stored '"label": "マイク"' || svc_fail "a name typed in Japanese was not committed: $(cat "$labels")"
on_layout "${layout:-us}"
field 1 0
on_layout il
xdotool type --delay 30 "מיקרופון"
xdotool key Tab
stored '"label": "מיקרופון"' || svc_fail "a name typed in Hebrew was not committed: $(cat "$labels")"
on_layout "${layout:-us}"
svc_pass "names typed in Japanese and in Hebrew are stored as typed"

# shot NAME W H: the window at that size with the grid's rows in view.
shot() {
  local y i png="$SVC_TMP/$1.png"
  xdotool windowsize "$wid" "$2" "$3"
  svc_wait_still "$wid"
  xdotool mousemove --window "$wid" 60 150
  for _ in $(seq 1 25); do xdotool click 4; done
  for i in $(seq 1 30); do
    y=$(svc_grid_rows "$wid" | head -n 1 | sed -n 's/.*"y": \([0-9]*\).*/\1/p')
    [ -n "$y" ] && [ "$y" -le $(($3 / 3)) ] && break
    xdotool mousemove --window "$wid" 60 150 click 5
  done
  [ -n "$y" ] || svc_fail "$1: the grid is not in view"
  xdotool mousemove --window "$wid" 5 5
  svc_wait_still "$wid"
  import -window "$wid" "$png" || svc_fail "no screenshot $1"
  svc_artifact "$png"
}
shot window_2mics_520x620 520 620
shot window_2mics_400x400 400 400
close_and_wait "$wid"
svc_pass "screenshots with two mics"

# --- 18 mics: the two above and 16 more.
for i in $(seq 1 16); do add "m$i" "Mic $i $tag"; done
: >"$SVC_OUT"
svc_start
svc_wait_log "audio capture running" 30
grep -aq "n_channels=18" "$SVC_OUT" || svc_fail "not 18 channels: $(grep -a 'audio capture running' "$SVC_OUT")"
wid=$(svc_window 20) || svc_fail "no status window"
svc_wait_painted "$wid" 30
shot window_18mics_520x620 520 620
# At the minimum size the first row's buttons are in view; its Flat cal works.
shot window_18mics_400x400 400 400
svc_click_action "$wid" 0 1
svc_wait_log "cal saved device=" 10
close_and_wait "$wid"
svc_pass "screenshots with 18 mics; at 400 x 400 a row's buttons are in reach"
