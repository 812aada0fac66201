#!/usr/bin/env bash
# The Windows program's window on screens of two scales, and its icon, under Wine:
#   - the .exe carries one icon group, GLFW_ICON, with 16, 24, 32, 48 and 256
#     pixel images of 32 bits (what Explorer, the taskbar and Alt+Tab show), and
#     the window shows it (Wine hands the window's icon to X as _NET_WM_ICON);
#   - at LogPixels 96 and 144 the window opens at 520 x 620 times the scale, its
#     title text that much taller; from its first drawing after it is shown until
#     its page, it is never black (pictures at the map and at that drawing kept); screenshots at that size and at the minimum
#     size, 400 x 400 times the scale, are kept (without a window manager Wine
#     publishes no size hints: the minimum itself is checked on Linux only);
#   - opened with the pointer away from it, the window shows the focus frame on
#     Quit; the mouse in the window takes it away;
#   - at 96 dpi, from the keyboard: Tab shows the focus frame on Quit, then on
#     "📋 Copy pairing code", where Space copies the code; End scrolls the page;
#   - at 144 dpi, from the keyboard: Tab to Quit shows its hover text beside it,
#     the frame whole (a screenshot is kept).
# Wine cannot move a window between monitors of different DPI: the change of
# scale while running (WM_DPICHANGED) is not shown here.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../lib/ocr.sh"
win_init "$1"

icons=$(/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/pe_icons.py" "$W_EXE") || svc_fail "cannot read the .exe's resources"
[ "$icons" = "GLFW_ICON 16x32 24x32 32x32 48x32 256x32" ] || svc_fail "icon resources: $icons"
svc_pass "the .exe carries its icon at 16, 24, 32, 48 and 256 px"

desktop='HKCU\Control Panel\Desktop'
restore_dpi() { "$W_RUN" reg delete "$desktop" /v LogPixels /f >/dev/null 2>&1 || true; }
trap 'restore_dpi; win_cleanup' EXIT

# title_height SHOT WIDTH DPI: the height of the title-blue text in the top panel.
title_height() {
  convert "$1" -crop "$(($2 / 2))x$((60 * $3 / 96))+0+0" +repage -alpha off \
    -fill black +opaque 'rgb(76,111,255)' -fill white -opaque 'rgb(76,111,255)' -trim -format '%h' info: 2>/dev/null
}
# frame: the keyboard's focus frame "X0 Y0 X1 Y1" (the theme's accent), or nothing.
frame() {
  import -window "$WID" "$SVC_TMP/keys.png" 2>/dev/null || return 0
  svc_focus_frame "$SVC_TMP/keys.png"
}
tab() {
  local before=$box
  xdotool key --window "$WID" Tab
  for _ in $(seq 1 30); do
    sleep 0.1
    box=$(frame)
    [ "$box" != "$before" ] && return 0
  done
}

declare -A heights
svc_watch_first_maps corvella-sonobridge.exe --follow
maps=0
for dpi in 96 144; do
  "$W_RUN" reg add "$desktop" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null || svc_fail "cannot set LogPixels"
  : >"$SVC_OUT"
  xdotool mousemove 1270 1010  # away from where the window opens
  win_start_window
  maps=$((maps + 1))
  svc_expect_first_drawing "$maps" "wine_window_at_map_${dpi}dpi"
  xdotool windowmove "$TRAY" 1200 0  # out of the way of the larger window
  w=$((520 * dpi / 96)) h=$((620 * dpi / 96)) min=$((400 * dpi / 96))
  for _ in $(seq 1 30); do box=$(frame); [ -n "$box" ] && break; sleep 0.2; done
  read -r x0 y0 x1 _ <<<"$box"
  [ "${x1:-0}" -ge $((w - 40)) ] && [ "${y0:-99}" -le $((10 * dpi / 96)) ] ||
    svc_fail "$dpi dpi: the window opened without the frame on Quit: $box"
  geometry=$(xdotool getwindowgeometry "$WID")
  [[ "$geometry" == *"Geometry: ${w}x${h}"* ]] || svc_fail "$dpi dpi: not ${w}x${h}: $geometry"
  if [ "$dpi" = 96 ]; then
    # Its pixels hold the disc's red, opaque: 0xFFDC1E28.
    # Whole output, not a pipe into grep -q: an early grep exit would fail the pipe.
    icon=$(xprop -id "$WID" -notype 32c _NET_WM_ICON 2>/dev/null)
    [[ "$icon" == *4292615720* ]] || svc_fail "the window does not show the program's icon: ${icon:0:200}"
  fi
  xdotool mousemove --window "$WID" $((w - 10)) 4
  svc_wait_still "$WID" 2
  shot="$SVC_TMP/wine_window_scale_${dpi}dpi.png"
  import -window "$WID" "$shot" || svc_fail "no screenshot"
  [ "$(identify -format '%wx%h' "$shot")" = "${w}x${h}" ] || svc_fail "screenshot $(identify -format '%wx%h' "$shot")"
  svc_artifact "$shot"
  heights[$dpi]=$(title_height "$shot" "$w" "$dpi")
  [ "${heights[$dpi]:-0}" -gt 5 ] || svc_fail "$dpi dpi: no title in the top panel"

  if [ "$dpi" = 96 ]; then
    xdotool mousemove 1270 1010  # the pointer leaves the window: keys only
    xdotool windowfocus "$WID" 2>/dev/null
    svc_wait_still "$WID" 0.5
    box=$(frame)
    tab
    read -r x0 y0 x1 _ <<<"$box"
    [ "${x1:-0}" -ge 480 ] && [ "${y0:-99}" -le 10 ] || svc_fail "the first Tab is not on Quit: $box"
    tab
    read -r x0 y0 x1 _ <<<"$box"
    [ "${x0:-99}" -le 12 ] && [ "${y0:-0}" -ge 150 ] || svc_fail "the second Tab is not on the copy button: $box"
    cp "$SVC_TMP/keys.png" "$SVC_TMP/wine_window_keyboard_focus.png" && svc_artifact "$SVC_TMP/wine_window_keyboard_focus.png"
    xdotool key --window "$WID" space
    got=$(svc_clipboard "$(svc_pairing_code)") || svc_fail "clipboard after Space: $got"
    import -window "$WID" "$SVC_TMP/before_end.png"
    xdotool key --window "$WID" End
    svc_wait_still "$WID" 1.5
    import -window "$WID" "$SVC_TMP/after_end.png"
    [ "$(compare -metric AE "$SVC_TMP/before_end.png" "$SVC_TMP/after_end.png" null: 2>&1)" -gt 1000 ] ||
      svc_fail "End did not scroll the page"
    svc_pass "keyboard: Tab to Quit, then to \"Copy pairing code\", Space copies; End scrolls"
  else
    xdotool mousemove 1270 1010  # keys only
    xdotool windowfocus "$WID" 2>/dev/null
    svc_wait_still "$WID" 0.5
    box=$(frame)
    [ -z "$box" ] || svc_fail "$dpi dpi: a frame left after the mouse was used: $box"
    tab
    svc_wait_still "$WID" 1  # the hover text beside the focus
    shot="$SVC_TMP/wine_window_scale_${dpi}dpi_keyboard.png"
    import -window "$WID" "$shot" || svc_fail "no screenshot"
    svc_artifact "$shot"
    box=$(svc_focus_frame "$shot")
    read -r x0 y0 x1 _ <<<"$box"
    [ "${x1:-0}" -ge $((w - 40)) ] || svc_fail "$dpi dpi: Tab is not on Quit: $box"
    # shellcheck disable=SC2086
    svc_frame_whole "$shot" $box || svc_fail "$dpi dpi: the hover text covers the focus frame on Quit: $box"
    text=$(ocr_text "$shot")
    [[ "$text" == *"Stop the helper"* ]] || svc_fail "$dpi dpi: no hover text beside Quit: $text"
    svc_pass "$dpi dpi, keys alone: Quit's hover text beside it, the frame whole"
  fi

  xdotool windowsize "$WID" "$min" "$min"
  for _ in $(seq 1 50); do
    [[ "$(xdotool getwindowgeometry "$WID")" == *"Geometry: ${min}x${min}"* ]] && break
    sleep 0.1
  done
  shot="$SVC_TMP/wine_window_scale_${dpi}dpi_min.png"
  import -window "$WID" "$shot" || svc_fail "no screenshot"
  svc_artifact "$shot"
  win_close_window
  svc_pass "$dpi dpi: ${w}x${h}, title ${heights[$dpi]} px high"
done
want=$((heights[96] * 144 / 96))
[ "${heights[144]}" -ge $((want - 2)) ] && [ "${heights[144]}" -le $((want + 2)) ] ||
  svc_fail "144 dpi: title ${heights[144]} px high, want about $want"
svc_pass "the text grows with the scale: title ${heights[96]}, ${heights[144]} px"
