#!/usr/bin/env bash
# The Windows program's window from the keyboard alone under Wine, at LogPixels 96
# and 144, with a saved array of two captured mics and a third at 44.1 kHz that
# cannot be used (its long reason makes the device list's last row tall):
#   - Down goes from tick box to tick box down the device list, and from the last
#     one to the save button under the list, below the view's edge, not past the
#     editor's buttons into the grid;
#   - Escape there leaves the frame on the button, and Tab goes on from it;
#   - Down from Quit reaches the page's last control and Up comes back through
#     the same controls to Quit;
#   - Right from a grid row's Listening pos. goes on through its texts to its
#     Serial, the grid scrolling sideways to show the maker's details, and Left
#     comes back through the row's Zone (not opened for typing) to its Name.
# Screenshots of each step are kept. (Enter in the open array list and Escape's
# other cases are the keyboard's unit tests, which run under Wine too.)
# Usage: window_keyboard.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init
# shellcheck disable=SC1091
source "$(dirname "$0")/../lib/ocr.sh"

tag="wk$$"
for m in a b; do
  win_add_mic "${tag}_$m" "Key Mic ${m^^} $tag" 1
  svc_feed "$WIN_FIFO" 1 --signal sine --freq 1000 --dbfs -30
done
win_add_mic "${tag}_cd" "Old USB Mic $tag" 1 44100

desktop='HKCU\Control Panel\Desktop'
restore_dpi() { "$W_RUN" reg delete "$desktop" /v LogPixels /f >/dev/null 2>&1 || true; }
trap 'restore_dpi; win_cleanup' EXIT

box=""
# frame: the focus frame's box "X0 Y0 X1 Y1" in a fresh screenshot, or nothing.
frame() {
  import -window "$WID" "$SVC_TMP/keys.png" 2>/dev/null || return 0
  svc_focus_frame "$SVC_TMP/keys.png"
}
# key KEY: presses it and waits until the focus frame moves (at most 3 s) and
# settles (a move that scrolls takes a few frames); `box` is then where it is.
key() {
  local before=$box next
  xdotool key --window "$WID" "$1"
  for _ in $(seq 1 30); do
    sleep 0.1
    box=$(frame)
    [ "$box" != "$before" ] && break
  done
  for _ in $(seq 1 10); do
    sleep 0.15
    next=$(frame)
    [ "$next" = "$box" ] && break
    box=$next
  done
}
keep() { cp "$SVC_TMP/keys.png" "$SVC_TMP/$1.png" && svc_artifact "$SVC_TMP/$1.png"; }
# checkbox X0 Y0 X1 Y1: a tick box's frame, at the left; field W X0 Y0 X1 Y1: a
# frame around a control W pixels wide (it stands 3 to 4 pixels off its edges).
checkbox() { [ "${1:-99}" -le $((12 * dpi / 96)) ] && [ $((${3:-0} - ${1:-0})) -le $((40 * dpi / 96)) ]; }
field() { local w=$((${4:-0} - ${2:-0} + 1)); [ "$w" -ge $(($1 + 4)) ] && [ "$w" -le $(($1 + 8)) ]; }

for dpi in 96 144; do
  "$W_RUN" reg add "$desktop" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null || svc_fail "cannot set LogPixels"
  : >"$SVC_OUT"
  svc_save_array Desk "Key Mic A $tag" "Key Mic B $tag"
  xdotool mousemove 1270 1010  # away from where the window opens: keys only
  win_start_window
  xdotool windowmove "$TRAY" 1200 0  # out of the way of the larger window
  svc_wait_log "capture started from saved mic-array selection n_channels=2" 60
  xdotool windowfocus "$WID" 2>/dev/null
  w=$((520 * dpi / 96))
  for _ in $(seq 1 50); do box=$(frame); [ -n "$box" ] && break; sleep 0.2; done
  [ -n "$box" ] || svc_fail "$dpi dpi: the window opened without a focus frame"

  # --- Down from Quit to the page's last control and Up back through the same
  # controls to Quit, the page scrolling under the top panel.
  svc_walk_there_and_back "$WID" "wine_window_keyboard_${dpi}dpi_walk"
  xdotool key --window "$WID" Home
  svc_wait_still "$WID" 0.5
  box=$(frame)
  svc_pass "$dpi dpi: Down from Quit reaches the page's last control, and Up comes back through the same ones to Quit"

  # --- Down from tick box to tick box down the device list (each scrolled into
  # view at the edge), and from the last one to the save button under the list.
  for _ in $(seq 1 40); do
    key Tab
    # shellcheck disable=SC2086
    checkbox $box && break
  done
  # shellcheck disable=SC2086
  checkbox $box || svc_fail "$dpi dpi: Tab never reached the device list's tick boxes: $box"
  for _ in $(seq 1 10); do
    last=$box
    key Down
    # shellcheck disable=SC2086
    checkbox $box || break
  done
  keep "wine_window_keyboard_${dpi}dpi_down"
  read -r x0 y0 x1 _ <<<"$box"
  [ "${x0:-99}" -le $((12 * dpi / 96)) ] && [ $((${x1:-0} - ${x0:-0})) -ge $((160 * dpi / 96)) ] ||
    svc_fail "$dpi dpi: Down from the list's last row is not on the save button under it: $box (tick box: $last)"
  save=$box
  xdotool key --window "$WID" Escape
  svc_wait_still "$WID" 0.5
  box=$(frame)
  keep "wine_window_keyboard_${dpi}dpi_escape"
  [ "$box" = "$save" ] || svc_fail "$dpi dpi: Escape moved the frame off the save button: $box (was $save)"
  key Tab
  read -r x0 y0 _ _ <<<"$box"
  [ "${x0:-0}" -gt "$(echo "$save" | cut -d' ' -f3)" ] && [ "${y0:-0}" -ge "$(echo "$save" | cut -d' ' -f2)" ] ||
    svc_fail "$dpi dpi: Tab after Escape did not go on from the save button: $box"
  svc_pass "$dpi dpi: Down from the list's last row to the save button under it; Escape leaves the frame there"

  # --- The first row's Name (a field 120 wide), Zone, Listening pos., then Right.
  for _ in $(seq 1 20); do
    key Tab
    # shellcheck disable=SC2086
    field $((120 * dpi / 96)) $box && break
  done
  # shellcheck disable=SC2086
  field $((120 * dpi / 96)) $box || svc_fail "$dpi dpi: Tab never reached the grid's Name field: $box"
  key Tab  # Zone
  key Tab  # Listening pos.
  for _ in 1 2 3 4 5; do key Right; done
  keep "wine_window_keyboard_${dpi}dpi_serial"
  read -r x0 _ x1 _ <<<"$box"
  [ "${x1:-0}" -ge $((w - 120 * dpi / 96)) ] && [ "${x1:-0}" -le "$w" ] ||
    svc_fail "$dpi dpi: Right did not reach the row's Serial at the right: $box"
  text=$(ocr_text "$SVC_TMP/keys.png")
  [[ "$text" == *Product*Serial* ]] || svc_fail "$dpi dpi: the grid did not scroll to the maker's details: $text"
  svc_pass "$dpi dpi: Right from Listening pos. reaches the row's Serial, the grid scrolled to the maker's details"

  # --- Left comes back the same way, the grid scrolling back, through the Zone
  # (the arrow does not open it for typing) to the Name.
  for _ in 1 2 3 4 5; do key Left; done
  keep "wine_window_keyboard_${dpi}dpi_back"
  read -r x0 _ x1 _ <<<"$box"
  [ -n "$box" ] && [ $((${x1:-0} - ${x0:-0})) -le $((40 * dpi / 96)) ] ||
    svc_fail "$dpi dpi: Left from the Serial did not come back to Listening pos.: $box"
  key Left
  # shellcheck disable=SC2086
  field $((96 * dpi / 96)) $box || svc_fail "$dpi dpi: Left from Listening pos. is not on the Zone: $box"
  key Left
  keep "wine_window_keyboard_${dpi}dpi_name"
  # shellcheck disable=SC2086
  field $((120 * dpi / 96)) $box || svc_fail "$dpi dpi: Left from the Zone is not on the Name: $box"
  svc_pass "$dpi dpi: Left from the Serial comes back through the row to its Name"
  win_close_window
done
