# Shared by the black-box tests of the Windows program's window and tray under
# Wine, on the test environment's Xvfb display. Source it from a *.test.sh
# script that got the Windows build folder as $1:
#   source "$(dirname "$0")/gui_lib.sh"; gui_init "$1"
# The checks and waits of ../service_helpers.sh (svc_fail, svc_wait_log,
# svc_expect_order, svc_wait_window_mapped, svc_artifact, ...) work here on the
# program's output; svc_init and its cleanup are not used: the pids a Windows
# program logs are not this machine's.
# The program runs in the Windows build's private prefix (scripts/wine-run, which
# puts DejaVu and Symbola into its Fonts folder: Wine has no Segoe faces).
# Each test starts with an empty per-user folder and ends only what it started:
# its own processes and the program's instances in that prefix.
source "$(dirname "${BASH_SOURCE[0]}")/../service_helpers.sh"

# gui_prepare_prefix DIR: makes the prefix there unless it exists (scripts/wine-run
# boots it and puts the window's fonts into it).
gui_prepare_prefix() {
  CVSB_WINEPREFIX=$1 "$W_RUN" cmd /c exit >/dev/null 2>&1 || true
  [ -f "$1/drive_c/windows/Fonts/DejaVuSans.ttf" ]
}

# gui_use_prefix DIR: the prefix the next start runs in, and its per-user folder.
gui_use_prefix() {
  export CVSB_WINEPREFIX=$1
  export WINEPREFIX=$1
  W_USER_DIR=$1/drive_c/users/$(id -un)
  SVC_DIR=$W_USER_DIR/AppData/Roaming/Corvella/Sonobridge
}

gui_init() {
  SVC_BUILD=$(cd "$1" && pwd)
  SVC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
  W_EXE=$SVC_BUILD/corvella-sonobridge.exe
  W_RUN=$SVC_ROOT/scripts/wine-run
  [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || { echo "skip: wine64 is not installed"; exit 77; }
  [ -f "$W_EXE" ] || { echo "skip: $W_EXE is not built"; exit 77; }
  SVC_TMP=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-wine-e2e.XXXXXX")
  SVC_OUT=$SVC_TMP/out.log
  W_PIDS=()
  W_HELPERS=()
  W_PREFIXES=()
  W_OWN_DISPLAY=""
  export NO_COLOR=1
  unset CVSB_LOG
  # The program's audio reaches no daemon: it runs in its "no audio source" mode.
  export PULSE_SERVER="unix:$SVC_TMP/no-audio"
  gui_use_prefix "${CVSB_WINEPREFIX:-$SVC_BUILD/wine-prefix}"
  trap gui_cleanup EXIT
  # shellcheck disable=SC1091
  source "$SVC_ROOT/scripts/test-env"
  if ! test_env_display_ok; then
    unset CVSB_TEST_DISPLAY_DIR
    test_env_start_display
    W_OWN_DISPLAY=1
  fi
  test_env_display_ok || { echo "FAIL: no X display"; exit 1; }
  # The display has no window manager, and Wine waits 2 s at every hide for the
  # window state one would set: a stand-in sets just that.
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/wm_state.py" "$SVC_TMP/wm.ready" 2>"$SVC_TMP/wm.log" &
  W_HELPERS+=("$!")
  for _ in $(seq 1 50); do [ -s "$SVC_TMP/wm.ready" ] && break; sleep 0.1; done
  [ -s "$SVC_TMP/wm.ready" ] || { echo "FAIL: the window-state stand-in did not start: $(cat "$SVC_TMP/wm.log")"; exit 1; }
  gui_prepare_prefix "$WINEPREFIX" || { echo "FAIL: cannot prepare the Wine prefix $WINEPREFIX"; exit 1; }
  rm -rf "$W_USER_DIR/AppData/Roaming/Corvella"
}

gui_cleanup() {
  local pid prefix
  test_env_kill KILL "${W_PIDS[@]}"
  # A relaunched program is no child of this shell: the prefix's own taskkill ends it.
  "$W_RUN" taskkill /F /IM corvella-sonobridge.exe >/dev/null 2>&1 || true
  # Prefixes made for one test only: their Wine processes go with them.
  for prefix in "${W_PREFIXES[@]}"; do WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true; done
  test_env_kill TERM "${W_HELPERS[@]}"
  [ -n "$W_OWN_DISPLAY" ] && test_env_stop_display
  if [ -n "${SVC_KEEP_TMP:-}" ]; then echo "kept $SVC_TMP"; else rm -rf "$SVC_TMP"; fi
}

# gui_start [args...]: starts the program (output to $SVC_OUT); sets SVC_PID,
# the loader's process, which becomes the Windows process itself.
gui_start() {
  "$W_RUN" "$W_EXE" "$@" >>"$SVC_OUT" 2>&1 &
  SVC_PID=$!
  W_PIDS+=("$SVC_PID")
}

# gui_find NAME SECONDS: prints the X id of the shown window with that exact title.
gui_find() {
  local name=$1 secs=$2 i wid
  for ((i = 0; i < secs * 10; i++)); do
    wid=$(xdotool search --onlyvisible --name "^$name\$" 2>/dev/null | head -n 1)
    if [ -n "$wid" ]; then echo "$wid"; return 0; fi
    sleep 0.1
  done
  return 1
}

# gui_start_window [args...]: starts the program and waits for its tray icon
# and its window; sets WID (the status window, moved to the top left corner)
# and TRAY (Wine's own system-tray window, where the icon shows when the
# desktop has no tray of its own; moved out of the way of screenshots).
gui_start_window() {
  gui_start "$@"
  svc_wait_log "tray icon installed" 90
  WID=$(gui_find "Corvella Sonobridge" 30) || svc_fail "no status window"
  TRAY=$(gui_find "Wine System Tray" 20) || svc_fail "no icon in Wine's system tray"
  xdotool windowmove "$TRAY" 600 600
  xdotool windowmove "$WID" 0 0
}

# gui_pixels COLOUR FILE: how many pixels of the file have exactly that colour.
gui_pixels() {
  convert "$2" -alpha off -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:round(mean*w*h)]' info:
}

# gui_close_window: closes the window as the window system would and expects
# the orderly end: exit status 0, the log ending with "exited cleanly".
gui_close_window() {
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$WID" || svc_fail "cannot ask the window to close"
  svc_wait_exit "$SVC_PID" 30
  svc_expect_order "gui exited; shutting down audio service" "exited cleanly"
  svc_expect_clean_end "after closing the window"
}
