# Shared helpers for the black-box tests of the Windows program under Wine, on
# the test environment's Xvfb display. Source it from a wine_*.test.sh script
# that got the (Linux) build dir as $1:
#   source "$(dirname "$0")/wine_helpers.sh"; wine_init "$1"
# The checks and waits of service_helpers.sh (svc_fail, svc_wait_log,
# svc_expect_order, svc_wait_window_mapped, svc_artifact, ...) work here on the
# program's output; svc_init and its cleanup are not used: the pids a Windows
# program logs are not this machine's.
# The .exe comes from build-windows/ (scripts/build-windows), or CVSB_WINDOWS_EXE.
# Without it, or without wine64, the test skips (exit 77). The Wine prefix is
# private to these tests (build-windows/e2e-prefix, or CVSB_E2E_WINEPREFIX),
# booted once, with DejaVu and Symbola in its Fonts folder (Wine has no Segoe
# faces); each test starts with an empty per-user folder and ends the prefix's
# processes (wineserver -k), never anything else.
source "$(dirname "${BASH_SOURCE[0]}")/service_helpers.sh"

# wine_tool NAME...: the first of Debian's Wine programs that is there.
wine_tool() {
  local t
  for t in "$@"; do
    [ -x "$t" ] && { echo "$t"; return 0; }
  done
  return 1
}

# wine_prepare_prefix DIR: boots a prefix there unless it exists, and puts the
# fonts the window draws with into its Fonts folder.
wine_prepare_prefix() {
  local prefix=$1
  if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    WINEPREFIX=$prefix "$W_WINE" wineboot --init >/dev/null 2>&1 || true
    WINEPREFIX=$prefix "$W_WINESERVER" -w 2>/dev/null || true
  fi
  [ -f "$prefix/system.reg" ] || return 1
  local fonts=$prefix/drive_c/windows/Fonts f
  mkdir -p "$fonts"
  for f in /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf \
    /usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf \
    /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf /usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf; do
    [ -f "$fonts/$(basename "$f")" ] || cp "$f" "$fonts/" || return 1
  done
}

# wine_use_prefix DIR: the prefix the next start runs in, and its per-user folder.
wine_use_prefix() {
  export WINEPREFIX=$1
  W_USER_DIR=$WINEPREFIX/drive_c/users/$(id -un)
  SVC_DIR=$W_USER_DIR/AppData/Roaming/Corvella/Sonobridge
}

wine_init() {
  SVC_BUILD=$(cd "$1" && pwd)
  SVC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  W_EXE=${CVSB_WINDOWS_EXE:-$SVC_ROOT/build-windows/corvella-sonobridge.exe}
  if [ ! -f "$W_EXE" ]; then
    echo "skip: no Windows build ($W_EXE; scripts/build-windows makes it)"
    exit 77
  fi
  W_WINE=$(wine_tool /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)") ||
    { echo "skip: wine64 is not installed"; exit 77; }
  W_WINESERVER=$(wine_tool /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver 2>/dev/null)") ||
    { echo "skip: no wineserver"; exit 77; }
  SVC_TMP=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-wine-e2e.XXXXXX")
  SVC_OUT=$SVC_TMP/out.log
  W_PIDS=()
  W_HELPERS=()
  W_OWN_DISPLAY=""
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export NO_COLOR=1
  unset CVSB_LOG
  # The program's audio reaches no daemon: it runs in its "no audio source" mode.
  export PULSE_SERVER="unix:$SVC_TMP/no-audio"
  wine_use_prefix "${CVSB_E2E_WINEPREFIX:-$SVC_ROOT/build-windows/e2e-prefix}"
  trap wine_cleanup EXIT
  # shellcheck disable=SC1091
  source "$SVC_ROOT/scripts/test-env"
  if ! test_env_display_ok; then
    unset CVSB_TEST_DISPLAY_DIR
    test_env_start_display
    W_OWN_DISPLAY=1
  fi
  test_env_display_ok || { echo "FAIL: no X display"; exit 1; }
  # The display has no window manager; Wine waits 2 s at every hide for the
  # window state one would set. A stand-in sets just that.
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/wm_state.py" "$SVC_TMP/wm.ready" 2>"$SVC_TMP/wm.log" &
  W_HELPERS+=("$!")
  for _ in $(seq 1 50); do [ -s "$SVC_TMP/wm.ready" ] && break; sleep 0.1; done
  [ -s "$SVC_TMP/wm.ready" ] || { echo "FAIL: the window-state stand-in did not start: $(cat "$SVC_TMP/wm.log")"; exit 1; }
  # Wine's processes from an earlier test of this prefix are gone before this one.
  "$W_WINESERVER" -k 2>/dev/null || true
  wine_prepare_prefix "$WINEPREFIX" || { echo "FAIL: cannot prepare the Wine prefix $WINEPREFIX"; exit 1; }
  rm -rf "$W_USER_DIR/AppData/Roaming/Corvella"
}

wine_cleanup() {
  local pid
  # Only the prefix's own processes: the program and Wine's services.
  "$W_WINESERVER" -k 2>/dev/null || true
  for pid in "${W_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${W_HELPERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$W_OWN_DISPLAY" ] && test_env_stop_display
  if [ -n "${SVC_KEEP_TMP:-}" ]; then echo "kept $SVC_TMP"; else rm -rf "$SVC_TMP"; fi
}

# wine_start [args...]: starts the program (output to $SVC_OUT); sets SVC_PID,
# the loader's process, which becomes the Windows process itself.
wine_start() {
  "$W_WINE" "$W_EXE" "$@" >>"$SVC_OUT" 2>&1 &
  SVC_PID=$!
  W_PIDS+=("$SVC_PID")
}

# wine_find NAME SECONDS: prints the X id of the shown window with that exact title.
wine_find() {
  local name=$1 secs=$2 i wid
  for ((i = 0; i < secs * 10; i++)); do
    wid=$(xdotool search --onlyvisible --name "^$name\$" 2>/dev/null | head -n 1)
    if [ -n "$wid" ]; then echo "$wid"; return 0; fi
    sleep 0.1
  done
  return 1
}

# wine_start_window [args...]: starts the program and waits for its tray icon
# and its window; sets WID (the status window, moved to the top left corner)
# and TRAY (Wine's own system-tray window, where the icon shows when the
# desktop has no tray of its own; moved out of the way of screenshots).
wine_start_window() {
  wine_start "$@"
  svc_wait_log "tray icon installed" 90
  WID=$(wine_find "Corvella Sonobridge" 30) || svc_fail "no status window"
  TRAY=$(wine_find "Wine System Tray" 20) || svc_fail "no icon in Wine's system tray"
  xdotool windowmove "$TRAY" 600 600
  xdotool windowmove "$WID" 0 0
}

# wine_pixels COLOUR FILE: how many pixels of the file have exactly that colour.
wine_pixels() {
  convert "$2" -alpha off -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:round(mean*w*h)]' info:
}

# wine_close_window: closes the window as the window system would and expects
# the orderly end: exit status 0, the log ending with "exited cleanly".
wine_close_window() {
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$WID" || svc_fail "cannot ask the window to close"
  svc_wait_exit "$SVC_PID" 30
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after closing the window"
  svc_expect_order "gui exited; shutting down audio service" "exited cleanly"
  svc_last_main_line | grep -aq "exited cleanly" || svc_fail "the run does not end with \"exited cleanly\""
}
