#!/usr/bin/env bash
# A save that fails is told in view: with the per-user folder read-only,
# "💾 Save array & restart helper" is clicked; the window says "Save failed"
# with the system's reason in its message line at the window's foot, in view
# wherever the page is scrolled, and the log has the failure at WARN. At 96 and 144 dpi
# (Xft.dpi), each with its screenshot kept. The folder is made read-only with a
# bind mount in a private mount (and network) namespace.
set -uo pipefail
# A screen of its own, large enough for the window at 144 dpi.
unset CVSB_TEST_DISPLAY_DIR
export CVSB_TEST_SCREEN=1200x1200x24
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
source "$(dirname "$0")/lib/ocr.sh"
test_env_private_net --mount "$@"
svc_init "$1"
svc_audio_env || exit 77

# The program goes first, then the mount, so the test folder can be removed.
ro_cleanup() {
  local pid
  test_env_kill KILL "${SVC_PIDS[@]}" $(svc_logged_pids)
  for pid in "${SVC_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  umount "$SVC_DIR" 2>/dev/null
  svc_cleanup
}
trap ro_cleanup EXIT

tag="sr$$"
fifo=$(test_env_add_mic "${tag}_a" "Folder Mic $tag" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_a")
svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -20

for dpi in 96 144; do
  xprop -root -format RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "$(printf 'Xft.dpi:\t%s\n' "$dpi")"
  svc_start
  svc_wait_log "ws server listening port=7866" 30 "$((dpi / 96))"
  wid=$(svc_window 20)
  svc_wait_painted "$wid" 30
  h=$((620 * dpi / 96))

  # The folder turns read-only under the running program.
  mount --bind "$SVC_DIR" "$SVC_DIR" && mount -o remount,bind,ro "$SVC_DIR" || svc_fail "cannot make the folder read-only"
  touch "$SVC_DIR/probe" 2>/dev/null && svc_fail "the folder is still writable"

  # The editor's Save button brought into view with the wheel, as a user would.
  xdotool mousemove --window "$wid" 200 $((h / 2))
  at=""
  for ((i = 0; i < 20; i++)); do
    svc_shoot_page "$wid" "save_readonly_${dpi}dpi_before"
    read -r x y < <(ocr_locate "$SVC_TMP/save_readonly_${dpi}dpi_before.png" Save)
    if [ -n "${y:-}" ] && [ "$y" -lt $((h - 200 * dpi / 96)) ]; then at="$x $y"; break; fi
    xdotool mousemove --window "$wid" 200 $((h / 2)) click 5
  done
  [ -n "$at" ] || svc_fail "$dpi dpi: the Save button never came into view"
  read -r x y <<<"$at"
  failed_before=$(grep -ac "window action failed" "$SVC_OUT")
  xdotool mousemove --window "$wid" "$x" "$y" click 1
  svc_wait_log "window action failed action=\"Save failed\"" 10 $((failed_before + 1))
  grep -a "window action failed action=\"Save failed\"" "$SVC_OUT" | tail -n 1 | grep -aq " WARN " ||
    svc_fail "$dpi dpi: the failed save is not logged at WARN"
  grep -a "window action failed action=\"Save failed\"" "$SVC_OUT" | tail -n 1 | grep -aqF "Read-only file system (os error 30)" ||
    svc_fail "$dpi dpi: the log does not give the cause"

  # In the message line at the window's foot, in view without scrolling.
  svc_shoot_page "$wid" "save_readonly_${dpi}dpi"
  shot="$SVC_TMP/save_readonly_${dpi}dpi.png"
  read_text=$(ocr_text "$shot")
  [[ "$read_text" == *"Save failed"* ]] || svc_fail "$dpi dpi: the window does not say the save failed: $read_text"
  [[ "$read_text" == *"Read-only file system"* ]] || svc_fail "$dpi dpi: the window does not give the cause: $read_text"
  read -r _ fy < <(ocr_locate "$shot" failed "$y")
  [ -n "${fy:-}" ] && [ "$fy" -gt $((h - 130 * dpi / 96)) ] && [ "$fy" -lt "$h" ] ||
    svc_fail "$dpi dpi: the failure is not in the message line at the window's foot (window $h high, message at y ${fy:-none})"
  svc_pass "$dpi dpi: \"Save failed\" with its cause in the message line (y $fy of $h), logged at WARN"

  kill -TERM "$SVC_PID"
  svc_wait_exit "$SVC_PID" 15
  umount "$SVC_DIR" || svc_fail "cannot undo the read-only mount"
done
