#!/usr/bin/env bash
# The status window follows the screen's scale (Xft.dpi, which GLFW reads as
# the window's content scale): at 96, 144 and 192 dpi it opens at 520 x 620
# times the scale with a minimum of 400 x 400 times the scale, and its text is
# rasterised that much larger (the title's height, read from a screenshot, at
# 1.5 and 2 times its height at 96 dpi). Screenshots at the default size (top
# and end of the page) and at the minimum size are kept at each scale; at 144
# dpi with a mic, one more driven by keys alone: Shift+Tab from Quit to the mic
# row's "📐 Flat cal", whose hover text shows beside it, its focus frame whole;
# Down from Quit to the page's last control and Up back to Quit. The
# window carries its icon at 16, 24, 32, 48 and 256 px (_NET_WM_ICON). One mic
# runs when the audio daemon is there.
set -uo pipefail
# A screen of its own, large enough for the window at twice the size.
unset CVSB_TEST_DISPLAY_DIR
export CVSB_TEST_SCREEN=1400x1600x24
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
source "$(dirname "$0")/lib/ocr.sh"
test_env_private_net "$@"
svc_init "$1"
[ "$(xdotool getdisplaygeometry)" = "1400 1600" ] || svc_fail "no screen of its own: $(xdotool getdisplaygeometry)"

if svc_audio_env; then
  tag="ws$$"
  fifo=$(test_env_add_mic "${tag}_mic" "Scale Mic $tag" 1) || svc_fail "cannot add a mic"
  SVC_MICS+=("${tag}_mic")
  svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -30
else
  export PULSE_SERVER="unix:$SVC_TMP/no-audio"
fi

# title_height SHOT: the height of the title's title-blue text in the top panel.
title_height() {
  convert "$1" -crop "$(($2 / 2))x$((60 * $3 / 96))+0+0" +repage -alpha off \
    -fill black +opaque 'rgb(76,111,255)' -fill white -opaque 'rgb(76,111,255)' -trim -format '%h' info: 2>/dev/null
}

declare -A heights
for dpi in 96 144 192; do
  xprop -root -format RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "$(printf 'Xft.dpi:\t%s\n' "$dpi")"
  : >"$SVC_OUT"
  svc_start
  wid=$(svc_window 30)
  w=$((520 * dpi / 96)) h=$((620 * dpi / 96)) min=$((400 * dpi / 96))
  geometry=$(xdotool getwindowgeometry "$wid")
  [[ "$geometry" == *"Geometry: ${w}x${h}"* ]] || svc_fail "$dpi dpi: not ${w}x${h}: $geometry"
  svc_wait_min_size "$wid" "$min" "$dpi dpi"
  svc_wait_painted "$wid" 30
  [ -n "${SVC_MICS[*]}" ] && svc_wait_log "ws server listening" 30
  if [ "$dpi" = 96 ]; then
    # _NET_WM_ICON: width, height, then the pixels, for each image in turn.
    sizes=$(xprop -id "$wid" -notype 32c _NET_WM_ICON | sed 's/^[^=]*= //' | tr -d ' ' | tr ',' '\n' |
      awk 'NR == next_at { printf "%s%s", sep, $1; sep = " "; next_at += 2 + $1 * $1 } BEGIN { next_at = 1 }')
    [ "$sizes" = "16 24 32 48 256" ] || svc_fail "_NET_WM_ICON sizes: $sizes"
  fi
  xdotool mousemove --window "$wid" $((w - 10)) 4
  svc_wait_still "$wid" 1
  shot="$SVC_TMP/window_scale_${dpi}dpi.png"
  import -window "$wid" "$shot" || svc_fail "no screenshot"
  [ "$(identify -format '%wx%h' "$shot")" = "${w}x${h}" ] || svc_fail "screenshot $(identify -format '%wx%h' "$shot")"
  svc_artifact "$shot"
  heights[$dpi]=$(title_height "$shot" "$w" "$dpi")
  [ "${heights[$dpi]:-0}" -gt 5 ] || svc_fail "$dpi dpi: no title in the top panel"
  # The page's end (the grid, How to use) for a look.
  xdotool key --window "$wid" End
  svc_wait_still "$wid" 1.5
  import -window "$wid" "$SVC_TMP/window_scale_${dpi}dpi_end.png" && svc_artifact "$SVC_TMP/window_scale_${dpi}dpi_end.png"
  if [ "$dpi" = 144 ] && [ -n "${SVC_MICS[*]}" ]; then
    # Keys alone from here (the pointer rests off the window): back from Quit
    # past "📋 Copy path" and the row's "✅ In array" to its "📐 Flat cal".
    xdotool mousemove $((w + 100)) 10
    xdotool key --window "$wid" Home
    svc_wait_still "$wid" 0.5
    for _ in 1 2 3; do xdotool key --window "$wid" shift+Tab; svc_wait_still "$wid" 0.4; done
    svc_wait_still "$wid" 1  # the hover text beside the focus
    shot="$SVC_TMP/window_scale_144dpi_keyboard.png"
    import -window "$wid" "$shot" || svc_fail "no screenshot"
    svc_artifact "$shot"
    box=$(svc_focus_frame "$shot")
    [ -n "$box" ] || svc_fail "144 dpi: no focus frame after the keys"
    # shellcheck disable=SC2086
    svc_frame_whole "$shot" $box || svc_fail "144 dpi: the hover text covers the focus frame: $box"
    text=$(ocr_text "$shot")
    [[ "$text" == *"Apply a flat"* ]] || svc_fail "144 dpi: no hover text beside Flat cal: $text"
    svc_pass "144 dpi, keys alone: Flat cal's hover text beside it, the frame whole"
    # Up to Quit, then Down to the page's last control and Up back to Quit.
    svc_arrow_walk "$wid" Up >/dev/null
    svc_walk_there_and_back "$wid" window_scale_144dpi_walk
    svc_pass "144 dpi: Down from Quit reaches the page's last control, and Up comes back through the same ones"
  fi

  xdotool windowsize "$wid" "$min" "$min"
  for _ in $(seq 1 50); do
    [[ "$(xdotool getwindowgeometry "$wid")" == *"Geometry: ${min}x${min}"* ]] && break
    sleep 0.1
  done
  svc_wait_painted "$wid" 30
  svc_wait_still "$wid" 1
  shot="$SVC_TMP/window_scale_${dpi}dpi_min.png"
  import -window "$wid" "$shot" || svc_fail "no screenshot"
  [ "$(identify -format '%wx%h' "$shot")" = "${min}x${min}" ] || svc_fail "minimum screenshot $(identify -format '%wx%h' "$shot")"
  svc_artifact "$shot"

  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$wid" || svc_fail "cannot ask the window to close"
  svc_wait_exit "$SVC_PID" 15
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
  svc_pass "$dpi dpi: ${w}x${h}, minimum ${min}x${min}, title ${heights[$dpi]} px high"
done

# The text is drawn at the scale: the title 1.5 and 2 times as high (within a pixel or two).
for dpi in 144 192; do
  want=$((heights[96] * dpi / 96))
  got=${heights[$dpi]}
  [ "$got" -ge $((want - 2)) ] && [ "$got" -le $((want + 2)) ] ||
    svc_fail "$dpi dpi: title $got px high, want about $want (${heights[96]} at 96 dpi)"
done
svc_pass "the text grows with the scale: title ${heights[96]}, ${heights[144]}, ${heights[192]} px"
