#!/usr/bin/env bash
# The "Start at log-in" switch of the Linux window, clicked as a user would:
#   - at 100 % (96 dpi) a click on "Start at log-in" writes
#     $XDG_CONFIG_HOME/autostart/corvella-sonobridge.desktop (desktop-file-validate
#     clean) whose Exec is the program's path, and a second click removes it;
#   - an entry planted by hand for another path shows at the next start (at 150 %,
#     144 dpi) as another copy, with its path, and a click replaces it;
#   - in a read-only autostart folder (a read-only mount) a click shows the
#     failure beside the switch and logs it at WARN;
#   - "--before-uninstall" of another program file (a copy elsewhere) leaves
#     the running program alone; that of its own file asks it to quit (it ends
#     in order) and removes the entry that starts it.
# Screenshots of the window at both scales are kept.
set -uo pipefail
# A screen of its own (its Xft.dpi changes) and a private mount namespace (the read-only mount).
unset CVSB_TEST_DISPLAY_DIR
export CVSB_TEST_SCREEN=1400x1600x24
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net --mount "$@"
source "$(dirname "$0")/lib/ocr.sh"
svc_init "$1"
command -v desktop-file-validate >/dev/null || { echo "skip: desktop-file-validate is not installed"; exit 77; }
# No audio source is needed: the program runs in its "no audio source" mode.
export PULSE_SERVER="unix:$SVC_TMP/no-audio"
autostart=$XDG_CONFIG_HOME/autostart
entry=$autostart/corvella-sonobridge.desktop
trap 'umount "$autostart" 2>/dev/null; svc_cleanup' EXIT

# start_at DPI NAME: the program at that scale, its window shown and painted,
# a screenshot NAME of it in $SHOT; sets WID, and SWITCH to where the word
# "Start" of "Start at log-in" is (the only capital one at the top of the page;
# what is shown below the switch never moves it).
start_at() {
  xprop -root -format RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "$(printf 'Xft.dpi:\t%s\n' "$1")"
  : >"$SVC_OUT"
  svc_start
  WID=$(svc_window 30)
  svc_wait_painted "$WID" 30
  shoot "$2"
  SWITCH=$(ocr_locate "$TOP" "Start") || true
  [ -n "$SWITCH" ] || svc_fail "no \"Start at log-in\" in the window: $(ocr_text "$TOP")"
}
# shoot NAME: a screenshot of the window, kept; in $SHOT.
shoot() {
  xdotool mousemove --window "$WID" 5 5
  svc_wait_still "$WID"
  # A frame the program has drawn (the title's blue), not a blank one it is
  # about to draw over on a loaded machine.
  svc_wait_painted "$WID" 30
  SHOT=$SVC_TMP/$1.png
  cp "$SVC_TMP/painted.png" "$SHOT"
  svc_artifact "$SHOT"
  # The page's top part, down to a little below the switch's notes, is what is read.
  TOP=$SVC_TMP/$1-top.png
  convert "$SHOT" -crop "x$(($(identify -format '%h' "$SHOT") * 65 / 100))+0+0" +repage "$TOP"
}
# click_switch: a click on the words "Start at log-in".
click_switch() {
  # shellcheck disable=SC2086
  xdotool mousemove --window "$WID" $SWITCH click 1
}
# wait_for TEST...: up to 20 s (a loaded machine) for the test to hold.
wait_for() {
  for _ in $(seq 1 200); do "$@" && return 0; sleep 0.1; done
  return 1
}
close_window() {
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$WID" || svc_fail "cannot ask the window to close"
  svc_wait_exit "$SVC_PID" 15
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
  # The display drops the window a little after the program ends; until then
  # the next start's search could find this one.
  wait_for window_gone "$WID" || svc_fail "the window outlives its program"
}
window_gone() { ! xwininfo -id "$1" >/dev/null 2>&1; }

# --- 100 %: tick, untick.
start_at 96 start_at_login_100_off
click_switch
wait_for test -f "$entry" || svc_fail "a click wrote no autostart entry"
grep -qxF "Exec=$SVC_BIN" "$entry" || svc_fail "the entry's Exec: $(grep Exec "$entry")"
desktop-file-validate "$entry" || svc_fail "desktop-file-validate finds fault with the entry: $(cat "$entry")"
svc_wait_log "start at log-in turned on entry=$entry" 20
shoot start_at_login_100_on
click_switch
wait_for test ! -e "$entry" || svc_fail "a second click left the entry"
svc_wait_log "start at log-in turned off" 20
close_window
svc_pass "100 %: a click writes the autostart entry (Exec is the program, desktop-file-validate clean), a second removes it"

# --- 150 %: an entry for another copy, replaced by a click.
mkdir -p "$autostart"
printf '[Desktop Entry]\nType=Application\nName=Corvella Sonobridge\nExec=/opt/old-place/corvella-sonobridge\n' >"$entry"
start_at 144 start_at_login_150_other
text=$(ocr_text "$TOP")
[[ "$text" == *"another copy"* && "$text" == *"/opt/old-place/corvella-sonobridge"* ]] ||
  svc_fail "the window does not show the other copy's entry: $text"
click_switch
wait_for grep -qxF "Exec=$SVC_BIN" "$entry" || svc_fail "the click did not replace the entry: $(cat "$entry")"
shoot start_at_login_150_on
svc_pass "150 %: an entry for another path shows as another copy, with its path; a click replaces it"

# --- A read-only autostart folder.
click_switch
wait_for test ! -e "$entry" || svc_fail "the click did not remove the entry"
mount --bind "$autostart" "$autostart" && mount -o remount,bind,ro "$autostart" ||
  svc_fail "cannot make the autostart folder read-only"
click_switch
svc_wait_log "could not turn on start at log-in error=write $entry: Read-only file system" 20
shoot start_at_login_150_failed
text=$(ocr_text "$TOP")
[[ "$text" == *"Could not turn on start at log-in"* && "$text" == *"Read-only file system"* ]] ||
  svc_fail "the window does not show the failure: $text"
grep -a "could not turn on start at log-in" "$SVC_OUT" | grep -q " WARN " || svc_fail "the failure is not logged at WARN"
umount "$autostart"
svc_pass "a read-only autostart folder: the failure shows beside the switch, with its cause, and is logged at WARN"

# --- The uninstaller's hook.
click_switch
wait_for test -f "$entry" || svc_fail "the click wrote no entry"
# Run from another program file, it is not this program's uninstaller: with no
# program of that file running it asks nobody; while a start of that file waits
# for the lock (it finds this one running), its quit ring names that file, and
# this program, run from another, does not take it.
other=$SVC_TMP/elsewhere/corvella-sonobridge
mkdir -p "$SVC_TMP/elsewhere"
cp "$SVC_BIN" "$other"
"$other" --before-uninstall --quiet --keep-start-at-login >"$SVC_TMP/hook.out" 2>&1 ||
  svc_fail "--before-uninstall of another copy failed: $(cat "$SVC_TMP/hook.out")"
grep -qF "Asked the running Corvella Sonobridge to quit." "$SVC_TMP/hook.out" &&
  svc_fail "another copy's hook says it asked: $(cat "$SVC_TMP/hook.out")"
"$other" >"$SVC_TMP/second.out" 2>&1 &
second=$!
if ! wait_for test "$(readlink "/proc/$second/exe" 2>/dev/null)" = "$other"; then
  kill -0 "$second" 2>/dev/null && svc_fail "the second start did not run: its process runs $(readlink "/proc/$second/exe")"
  wait "$second"
  svc_fail "the second start did not run: it ended with $?: $(cat "$SVC_TMP/second.out")"
fi
"$other" --before-uninstall --quiet --keep-start-at-login >"$SVC_TMP/hook.out" 2>&1 ||
  svc_fail "--before-uninstall of another copy failed: $(cat "$SVC_TMP/hook.out")"
wait "$second"
sleep 1  # for a quit ring, had it been taken, to end the program: nothing else shows it
kill -0 "$SVC_PID" 2>/dev/null || svc_fail "another copy's hook ended the program"
svc_expect_no_log "quit requested by the uninstaller"
[ -f "$entry" ] || svc_fail "another copy's hook removed the entry"
svc_pass "--before-uninstall of another program file leaves the running program and its entry alone"
"$SVC_BIN" --before-uninstall --quiet >"$SVC_TMP/hook.out" 2>&1 || svc_fail "--before-uninstall failed: $(cat "$SVC_TMP/hook.out")"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after the quit request"
svc_expect_order "quit requested by the uninstaller" "gui exited; shutting down audio service" "exited cleanly"
[ ! -e "$entry" ] || svc_fail "--before-uninstall left the entry"
grep -qF "Asked the running Corvella Sonobridge to quit." "$SVC_TMP/hook.out" || svc_fail "the hook says: $(cat "$SVC_TMP/hook.out")"
svc_pass "--before-uninstall: the running program quits in order and its entry goes"
