#!/usr/bin/env bash
# The Microphones section as a user drives it. Three virtual mics play a 1 kHz
# tone: A at -6 dBFS (67.99 dB in its third-octave band), B and C at -26 dBFS
# (47.99 dB). Through the window: B gets a +10 dB calibration from the file
# dialog (a stand-in zenity that answers with the file) and the portal's levels
# for B rise by 10 dB at once; A is excluded and the portal's average becomes
# the power average of B and C; C is named and zoned and the next portal
# connection's identity frame carries both. All of it at the window's default
# size, 520 x 620: the page is scrolled up and down, never the grid sideways.
# Screenshots of the section at the default and the minimum window size are
# kept as artefacts.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"

tag="mi$$"
BAND_1K=17
add() {  # add SUFFIX DESCRIPTION DBFS
  local fifo
  fifo=$(test_env_add_mic "${tag}_$1" "$2" 1) || svc_fail "cannot add mic $1"
  SVC_MICS+=("${tag}_$1")
  svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs "$3"
}
add a "Mic A $tag" -6.020599913279624
add b "Mic B $tag" -26.020599913279624
add c "Mic C $tag" -26.020599913279624
svc_save_array Trio "Mic A $tag" "Mic B $tag" "Mic C $tag"
node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"

# The stand-in dialog: keeps its arguments and answers with the calibration file.
mkdir -p "$SVC_TMP/bin" "$SVC_TMP/vendor files"
printf '20 10\n20000 10\n' >"$SVC_TMP/vendor files/plus10.txt"
cat >"$SVC_TMP/bin/zenity" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$SVC_TMP/zenity.args"
printf '%s\n' "$SVC_TMP/vendor files/plus10.txt"
SH
chmod +x "$SVC_TMP/bin/zenity"

PATH="$SVC_TMP/bin:$PATH" svc_start
svc_wait_log "ws server listening port=" 30
wid=$(svc_window 20) || svc_fail "no status window"
svc_wait_painted "$wid" 30

# levels: one settled analysis record: per-mic bands, the average, identity frames.
levels() {
  node "$CLI" bands "$SVC_TMP/keys/private.pem" "$(cat "$SVC_DIR/install_token")" --skip 12 ||
    svc_fail "no analysis records"
}
# check LEVELS JS-EXPRESSION MESSAGE: the expression over r (the record) must hold.
check() {
  OUT="$1" COND="$2" B=$BAND_1K node -e '
    const r = JSON.parse(process.env.OUT);
    const b = Number(process.env.B);
    const near = (v, want) => v !== null && Math.abs(v - want) <= 0.2;
    const pavg = (...ls) => 10 * Math.log10(ls.reduce((s, l) => s + 10 ** (l / 10), 0) / ls.length);
    if (!new Function("r", "b", "near", "pavg", "return " + process.env.COND)(r, b, near, pavg)) {
      console.error(JSON.stringify({ mics: r.bands.map((x) => x[b]), avg: r.avg[b], ids: r.identities }));
      process.exit(1);
    }' || svc_fail "$3"
}

rows() { svc_grid_rows "$wid"; }
click_in() { svc_click_in "$wid" "$1" "$2"; }
click_action() { svc_click_action "$wid" "$1" "$2"; }

svc_all_rows_in_view "$wid" 3
n=$(rows | wc -l)
[ "$n" -eq 3 ] || svc_fail "the grid shows $n channel rows, not 3"
before=$(levels)
check "$before" 'r.n_channels === 3 && near(r.bands[0][b], 67.99) && near(r.bands[1][b], 47.99) && near(r.bands[2][b], 47.99) && near(r.avg[b], pavg(67.99, 47.99, 47.99))' \
  "levels before any action"
svc_pass "three mics in the grid at 520 x 620, every button in view, levels as played"

# Load a calibration for B through the dialog: its first button is "📂 Load file".
click_action 1 0
svc_wait_log "cal saved device=" 10
grep -qxF -- "--title=Load calibration for channel 1" "$SVC_TMP/zenity.args" ||
  svc_fail "dialog arguments: $(cat "$SVC_TMP/zenity.args")"
grep -qxF -- "--file-filter=Cal files (.cal, .frd, .txt, .json) | *.cal *.CAL *.frd *.FRD *.txt *.TXT *.json *.JSON" \
  "$SVC_TMP/zenity.args" || svc_fail "dialog filters: $(cat "$SVC_TMP/zenity.args")"
grep -qxF -- "--file-filter=All files | *" "$SVC_TMP/zenity.args" || svc_fail "no all-files filter"
after_cal=$(levels)
check "$after_cal" 'near(r.bands[1][b], 57.99) && near(r.bands[0][b], 67.99) && near(r.bands[2][b], 47.99)' \
  "B does not read 10 dB higher after its calibration"
svc_pass "calibration loaded through the dialog: B's levels rise by the curve's 10 dB"

# Exclude A: its row's last button is "✅ In array".
click_action 0 -1
excluded=$(levels)
check "$excluded" 'near(r.avg[b], pavg(r.bands[1][b], r.bands[2][b])) && near(r.bands[0][b], 67.99)' \
  "the average does not drop to B and C"
svc_pass "A excluded: the average is that of B and C"

# Name and zone C: its Name field (widget 0), typed and left with Enter; then the
# Zone field, left with Tab. Keys as fast as xdotool types them.
click_in 2 0
xdotool type --delay 20 "Rear Right"
xdotool key Return
click_in 2 1
xdotool type --delay 20 "Lane 1:R, Lane 2:L"
xdotool key Tab
# The window works through typed keys a frame at a time: the portal connects once
# the zone is stored, as a user's next connection would come after it.
for _ in $(seq 1 50); do
  grep -qF '"zone": "Lane 1:R, Lane 2:L"' "$SVC_DIR/mic_labels.json" 2>/dev/null && break
  sleep 0.2
done
named=$(levels)
check "$named" 'r.identities.length === 3 && r.identities[2].label === "Rear Right" && r.identities[2].zone === "Lane 1:R, Lane 2:L" && r.identities[0].label === undefined' \
  "the identity frame of C does not carry its name and zone"
grep -q '"label": "Rear Right"' "$SVC_DIR/mic_labels.json" || svc_fail "no name in mic_labels.json"
svc_pass "C named and zoned: the next identity frame carries both"

# What the user sees: the section at a wide, the default and the minimum size,
# the page scrolled until the grid's first row is in the upper part of the window,
# then the grid scrolled sideways to its last columns.
first_row_y() {  # first_row_y PNG: the y of the grid's first row
  /usr/bin/python3 "$E2E_LIB/mic_rows.py" "$1" | head -n 1 | sed -n 's/.*"y": \([0-9]*\).*/\1/p'
}
# sideways Y BUTTON: Shift and the wheel over the grid row at Y scroll the grid to
# one end (4: the left, 5: the right). Shift is held across frames: the window
# reads it once per frame.
sideways() {
  xdotool mousemove --window "$wid" 100 "$1"
  svc_wait_still "$wid" 0.3
  xdotool keydown shift
  sleep 0.3  # a frame that reads Shift held: nothing on screen shows it
  for _ in $(seq 1 30); do xdotool click "$2"; sleep 0.02; done
  svc_wait_still "$wid" 0.3
  xdotool keyup shift
}
shot() {  # shot W H NAME
  local y
  xdotool windowsize "$wid" "$1" "$2"
  svc_wait_still "$wid"
  xdotool mousemove --window "$wid" 60 150
  for _ in $(seq 1 15); do xdotool click 4; done
  xdotool mousemove --window "$wid" 5 5
  for _ in $(seq 1 12); do
    svc_wait_still "$wid"
    import -window "$wid" "$SVC_TMP/$3.png" || svc_fail "no screenshot $3"
    y=$(first_row_y "$SVC_TMP/$3.png")
    [ -n "$y" ] && [ "$y" -le $(($2 / 4 + 30)) ] && break
    xdotool mousemove --window "$wid" 60 150 click 5 mousemove --window "$wid" 5 5
  done
  [ -n "$y" ] || svc_fail "$3: the grid is not in view"
  svc_artifact "$SVC_TMP/$3.png"
  sideways "$y" 5
  xdotool mousemove --window "$wid" 5 5
  svc_wait_still "$wid"
  import -window "$wid" "$SVC_TMP/$3_right.png" || svc_fail "no screenshot $3 scrolled"
  svc_artifact "$SVC_TMP/$3_right.png"
  sideways "$y" 4
}
shot 1260 1000 microphones_wide
shot 520 620 microphones_default
shot 400 400 microphones_min
svc_pass "screenshots of the section"

/usr/bin/python3 "$E2E_LIB/x11_close.py" "$wid" || svc_fail "cannot ask the window to close"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after closing the window"
svc_pass "closing the window ends the program"
