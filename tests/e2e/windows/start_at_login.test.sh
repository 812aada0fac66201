#!/usr/bin/env bash
# The "Start at log-in" switch of the Windows program under Wine, clicked as a
# user would:
#   - at 100 % (LogPixels 96) a click on "Start at log-in" writes the value
#     "Corvella Sonobridge" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run
#     holding the program's quoted path, and a second click removes it;
#   - the tray menu's "Start at log-in" does the same;
#   - a value planted by hand for another path shows at the next start (at 150 %,
#     LogPixels 144) as another copy, with its path, and a click replaces it.
# Screenshots of the window at both scales are kept.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../lib/ocr.sh"
source "$(dirname "$0")/tray_menu.sh"
win_init "$1"

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
desktop='HKCU\Control Panel\Desktop'
restore() {
  "$W_RUN" reg delete "$desktop" /v LogPixels /f >/dev/null 2>&1 || true
  "$W_RUN" reg delete "$run_key" /v "Corvella Sonobridge" /f >/dev/null 2>&1 || true
}
restore
trap 'restore; win_cleanup' EXIT
exe_win=$(printf 'Z:%s' "${W_EXE//\//\\}")

# The Run value's data, or nothing.
run_value() {
  "$W_RUN" reg query "$run_key" /v "Corvella Sonobridge" 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *Corvella Sonobridge *REG_[A-Z_]* *//p'
}
run_value_is() {  # run_value_is WANT: waits up to 10 s for the value (empty: none)
  for _ in $(seq 1 50); do [ "$(run_value)" = "$1" ] && return 0; sleep 0.2; done
  return 1
}
shoot() {  # shoot NAME: a screenshot of the window, kept, in $SHOT
  xdotool mousemove --window "$WID" 510 4
  svc_wait_still "$WID"
  # A frame the program has drawn (the title's blue), not a blank one.
  svc_wait_painted "$WID" 30
  SHOT=$SVC_TMP/$1.png
  cp "$SVC_TMP/painted.png" "$SHOT"
  svc_artifact "$SHOT"
  # The page's top part, down to a little below the switch's notes, is what is read.
  TOP=$SVC_TMP/$1-top.png
  convert "$SHOT" -crop "x$(($(identify -format '%h' "$SHOT") * 65 / 100))+0+0" +repage "$TOP"
}
# start_at DPI NAME: the program at that scale, a screenshot NAME, and SWITCH,
# where the word "Start" of "Start at log-in" is (the only capital one at the
# top of the page).
start_at() {
  "$W_RUN" reg add "$desktop" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null || svc_fail "cannot set LogPixels"
  : >"$SVC_OUT"
  win_start_window
  tray=$TRAY
  xdotool windowmove "$TRAY" 1200 0
  svc_wait_painted "$WID" 60
  shoot "$2"
  SWITCH=$(ocr_locate "$TOP" "Start") || true
  [ -n "$SWITCH" ] || svc_fail "no \"Start at log-in\" in the window: $(ocr_text "$TOP")"
}
click_switch() {
  # shellcheck disable=SC2086
  xdotool mousemove --window "$WID" $SWITCH click 1
}

start_at 96 wine_start_at_login_100_off
click_switch
run_value_is "\"$exe_win\"" || svc_fail "a click wrote no Run value with the quoted path: $(run_value)"
svc_wait_log "start at log-in turned on" 10
shoot wine_start_at_login_100_on
click_switch
run_value_is "" || svc_fail "a second click left the Run value: $(run_value)"
svc_pass "100 %: a click writes the Run value with the program's quoted path, a second removes it"

menu_pick 4  # Start at log-in
run_value_is "\"$exe_win\"" || svc_fail "the tray's Start at log-in wrote no Run value: $(run_value)"
menu_pick 4
run_value_is "" || svc_fail "the tray's second Start at log-in left the Run value: $(run_value)"
svc_pass "the tray menu's Start at log-in writes and removes the Run value"
win_close_window

"$W_RUN" reg add "$run_key" /v "Corvella Sonobridge" /d '"C:\Old Place\corvella-sonobridge.exe"' /f >/dev/null ||
  svc_fail "cannot plant a Run value"
start_at 144 wine_start_at_login_150_other
text=$(ocr_text "$TOP")
[[ "$text" == *"another copy"* && "$text" == *"Place\corvella-sonobridge.exe"* ]] ||
  svc_fail "the window does not show the other copy: $text"
click_switch
run_value_is "\"$exe_win\"" || svc_fail "the click did not replace the Run value: $(run_value)"
shoot wine_start_at_login_150_on
win_close_window
svc_pass "150 %: a Run value for another path shows as another copy, with its path; a click replaces it"
