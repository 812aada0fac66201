# The set-up of the black-box tests of the Windows program under Wine. Source it
# from a *.test.sh script that got the Windows build folder as $1:
#   source "$(dirname "$0")/lib.sh"; win_init "$1"
# and call win_capture_init too in a test that captures. It brings the Linux
# tests' helpers (../lib/program.sh and ../lib/window.sh: svc_fail, svc_pass,
# svc_wait_log, svc_expect_order, svc_wait_window_mapped, svc_artifact, ...),
# which work here on the Windows program's output; svc_init and its cleanup are
# not used: the pids a Windows program logs are not this machine's. A failed check
# prints the program's output and ends the test (exit 1).
# The program runs in the Windows build's private prefix (test_env_wine of
# scripts/test-env, which puts DejaVu and Symbola into its Fonts folder: Wine has
# no Segoe faces), on the test environment's display. Each test starts with an
# empty per-user folder and ends only what it started: its own processes, the
# program's instances in its prefixes, its mics and feeders.
#   SVC_BUILD, SVC_ROOT   the Windows build, the repository
#   W_EXE, W_RUN          the program, scripts/wine-run
#   SVC_TMP, SVC_OUT      the test's own folder, the program's output
#   W_USER_DIR, SVC_DIR   the prefix's Windows profile and the program's per-user
#                         folder in it, as Linux paths
#   SVC_PIDS              processes the test started (the cleanup ends them)
#   W_PREFIXES            prefixes of the test's own (their Wine servers go too)

# shellcheck source=../lib/program.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/program.sh"
# shellcheck source=../lib/window.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/window.sh"
# shellcheck source=../lib/node_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/node_env.sh"

# A log line's format: time stamp, level, thread, text.
line_re='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) +[^ ]+ .+$'

win_init() {
  SVC_BUILD=$(cd "$1" && pwd)
  SVC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
  SVC_VERSION=$(sed -n 's/^project(corvella_sonobridge VERSION \([0-9.]*\).*/\1/p' "$SVC_ROOT/CMakeLists.txt")
  W_EXE=$SVC_BUILD/corvella-sonobridge.exe
  W_RUN=$SVC_ROOT/scripts/wine-run
  test_env_wine_found || { echo "skip: wine64 is not installed"; exit 77; }
  [ -f "$W_EXE" ] || { echo "skip: $W_EXE is not built"; exit 77; }
  SVC_TMP=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-wine-e2e.XXXXXX")
  SVC_OUT=$SVC_TMP/out.log
  : >"$SVC_OUT"
  SVC_PIDS=()
  SVC_MICS=()
  SVC_FEEDERS=()
  W_PREFIXES=()
  W_USED_PREFIXES=()
  SVC_OWN_AUDIO=""
  SVC_OWN_DISPLAY=""
  export NO_COLOR=1
  unset CVSB_LOG
  # The program's audio reaches no server (its "no audio source" mode) unless the
  # test captures: win_capture_init gives it the test environment's.
  W_PULSE_SERVER=${PULSE_SERVER:-}
  export PULSE_SERVER="unix:$SVC_TMP/no-audio"
  trap win_cleanup EXIT
  svc_display_env
  # The display has no window manager, and Wine waits 2 s at every hide for the
  # window state one would set (longer than a restart allows): a stand-in sets just that.
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/wm_state.py" "$SVC_TMP/wm.ready" 2>"$SVC_TMP/wm.log" &
  SVC_PIDS+=("$!")
  for _ in $(seq 1 50); do [ -s "$SVC_TMP/wm.ready" ] && break; sleep 0.1; done
  [ -s "$SVC_TMP/wm.ready" ] || { echo "FAIL: the window-state stand-in did not start: $(cat "$SVC_TMP/wm.log")"; exit 1; }
  win_use_prefix "${CVSB_WINEPREFIX:-$SVC_BUILD/wine-prefix}" ||
    { echo "FAIL: cannot prepare the Wine prefix ${CVSB_WINEPREFIX:-$SVC_BUILD/wine-prefix}"; exit 1; }
  rm -rf "$W_USER_DIR/AppData/Roaming/Corvella"
}

# win_capture_init: for a test that captures. Wine's audio driver talks to the
# test environment's audio server (scripts/test-env), so its virtual mics are the
# program's capture endpoints; Wine lists only the endpoints that exist when a
# process starts, so every mic is made before the program runs. The feeders and
# the Linux program that runs on the same feeds where a test compares the two come
# from the Linux build, LINUX_BUILD; CLI is the Node portal client. The per-user
# folder is made, for the stores a test writes first. Exits 77 (a skip for ctest)
# without the audio server or the Linux build.
win_capture_init() {
  LINUX_BUILD=${CVSB_LINUX_BUILD:-$SVC_ROOT/build}
  [ -x "$LINUX_BUILD/fifo_feeder" ] || { echo "skip: no Linux build with the feeder tool in $LINUX_BUILD"; exit 77; }
  [ -f "$E2E_DIR/node_modules/ws/package.json" ] || e2e_node_ready || { echo "FAIL: no Node.js packages"; exit 1; }
  CLI="$E2E_LIB/portal_cli.js"
  if [ -n "$W_PULSE_SERVER" ]; then export PULSE_SERVER=$W_PULSE_SERVER; else unset PULSE_SERVER; fi
  svc_audio_env || exit 77
  export CVSB_FEEDER=$LINUX_BUILD/fifo_feeder
  mkdir -p "$SVC_DIR"
}

# win_use_prefix DIR: the prefix the next start runs in (made and set up when
# new) and its per-user folder. A prefix of the test's own goes into W_PREFIXES.
win_use_prefix() {
  W_USED_PREFIXES+=("$1")
  test_env_wine "$1" || return 1
  W_USER_DIR=$TEST_ENV_WINE_USER
  SVC_DIR=$W_USER_DIR/AppData/Roaming/Corvella/Sonobridge
}

# The Unix pids of the Windows programs running in the prefixes the test used, also a
# successor the program started itself (the logs carry Windows pids).
win_program_pids() {
  local dir prefix
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/cmdline"; } 2>/dev/null | grep -q 'corvella-sonobridge\.exe$' || continue
    for prefix in "${W_USED_PREFIXES[@]}"; do
      { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "${dir#/proc/}"
    done
  done
}

win_cleanup() {
  local pid prefix
  test_env_kill KILL "${SVC_PIDS[@]}"
  for pid in $(win_program_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  # Prefixes made for this test only: their Wine processes go with them.
  for prefix in "${W_PREFIXES[@]}"; do WINEPREFIX=$prefix "$TEST_ENV_WINESERVER" -k 2>/dev/null || true; done
  test_env_kill TERM "${SVC_FEEDERS[@]}"
  for pid in "${SVC_MICS[@]}"; do test_env_remove_mic "$pid"; done
  [ -n "$SVC_OWN_AUDIO" ] && test_env_stop_audio
  [ -n "$SVC_OWN_DISPLAY" ] && test_env_stop_display
  if [ -n "${SVC_KEEP_TMP:-}" ]; then echo "kept $SVC_TMP"; else rm -rf "$SVC_TMP"; fi
}

# The Windows path of a Linux path (Wine's Z: drive is /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# win_start [ARGS...]: starts the program in the background (output to $SVC_OUT);
# sets SVC_PID, the loader's process, which becomes the Windows process itself.
win_start() {
  "$W_RUN" "$W_EXE" "$@" >>"$SVC_OUT" 2>&1 &
  SVC_PID=$!
  SVC_PIDS+=("$SVC_PID")
}

# The Windows pid the newest "starting" record gives (what /version reports).
win_logged_pid() { grep -a ' starting name=' "$SVC_OUT" | tail -n 1 | sed -n 's/.* pid=\([0-9]*\).*/\1/p'; }

# win_find NAME SECONDS: prints the X id of the shown window with that exact title.
win_find() {
  local name=$1 secs=$2 i wid
  for ((i = 0; i < secs * 10; i++)); do
    wid=$(xdotool search --onlyvisible --name "^$name\$" 2>/dev/null | head -n 1)
    if [ -n "$wid" ]; then echo "$wid"; return 0; fi
    sleep 0.1
  done
  return 1
}

# win_window SECS: prints the Windows program's status window once it shows (Wine
# names its class after the .exe; a Linux program's window of the same title is
# not it).
win_window() {
  local w i
  for ((i = 0; i < $1 * 10; i++)); do
    for w in $(xdotool search --onlyvisible --class '^corvella-sonobridge\.exe$' 2>/dev/null); do
      if [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "Corvella Sonobridge" ]; then
        echo "$w"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# win_wait_shown SECONDS [COUNT [LOG]]: waits until the program has shown its
# status window (the COUNT-th "status window shown" in LOG, $SVC_OUT by default):
# the show and the raise and foreground that come with it are done. A test moves
# or resizes the window only then. Wine ignores a ConfigureNotify older than a
# configure request of its own that the X server had not carried out yet (the
# show's raise): moved from outside during the show, the window stays where Wine
# put it, or worse, the X window moves while Wine keeps the old place and size,
# so clicks land beside what they aim at and frames keep the old size.
win_wait_shown() {
  SVC_OUT=${3:-$SVC_OUT} svc_wait_log "status window shown" "$1" "${2:-1}"
}

# win_start_window [args...]: starts the program and waits for its tray icon
# and its window; sets WID (the status window, moved to the top left corner)
# and TRAY (Wine's own system-tray window, where the icon shows when the
# desktop has no tray of its own; moved out of the way of screenshots).
win_start_window() {
  win_start "$@"
  svc_wait_log "tray icon installed" 90
  win_wait_shown 90
  WID=$(win_find "Corvella Sonobridge" 30) || svc_fail "no status window"
  TRAY=$(win_find "Wine System Tray" 20) || svc_fail "no icon in Wine's system tray"
  xdotool windowmove "$TRAY" 600 600
  xdotool windowmove "$WID" 0 0
}

# win_expect_keyboard WID NAME: the status window WID has the keyboard without a
# click. Windows' own word first: the foreground window is the program's status
# window and the keyboard focus is the program's (the program's pid is the
# newest start in its log file). Then a Tab, typed with the pointer resting on
# the window's left margin (no control there), moves its focus frame. The
# display has no window manager, so X hands keys to the window under the
# pointer, and Wine passes them on to the foreground window: the pointer stays
# off Wine's stand-in tray window, which Wine may stack above the status window
# when the icon comes after the window. The screenshot after the Tab is kept as
# NAME.png.
win_expect_keyboard() {
  local wid=$1 name=$2 before after shot="$SVC_TMP/$2.png" i wh pid probe want
  eval "$(xdotool getwindowgeometry --shell "$wid" | sed -n 's/^HEIGHT=/wh=/p')"
  xdotool mousemove --window "$wid" 3 $((wh / 2))
  svc_wait_still "$wid" 1
  pid=$(grep -a ' starting name=' "$SVC_DIR/logs/helper.log" | tail -n 1 | sed -n 's/.* pid=\([0-9]*\).*/\1/p')
  want="foreground_pid=$pid focus_pid=$pid title=Corvella Sonobridge"
  for ((i = 0; i < 20; i++)); do
    probe=$("$W_RUN" "$SVC_BUILD/foreground_window.exe" 2>/dev/null | tr -d '\r')
    [ "$probe" = "$want" ] && break
    sleep 0.5
  done
  [ "$probe" = "$want" ] || svc_fail "$name: the status window does not have the keyboard: $probe (the program: pid $pid)"
  import -window "$wid" "$shot" || svc_fail "no screenshot"
  before=$(svc_focus_frame "$shot")
  xdotool key Tab
  # Wine's server can go without a core for seconds on a busy machine.
  for ((i = 0; i < 60; i++)); do
    sleep 0.25
    import -window "$wid" "$shot" || svc_fail "no screenshot"
    after=$(svc_focus_frame "$shot")
    [ -n "$after" ] && [ "$after" != "$before" ] && break
  done
  svc_artifact "$shot"
  [ -n "$after" ] && [ "$after" != "$before" ] ||
    svc_fail "$name: Tab did not reach the status window (focus frame \"$before\", then \"$after\")"
}

# win_pixels COLOUR FILE: how many pixels of the file have exactly that colour.
win_pixels() {
  convert "$2" -alpha off -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:round(mean*w*h)]' info:
}

# win_close_window: closes the window WID as the window system would and expects
# the orderly end: exit status 0, the log ending with "exited cleanly".
win_close_window() {
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$WID" || svc_fail "cannot ask the window to close"
  svc_wait_exit "$SVC_PID" 30
  svc_expect_order "gui exited; shutting down audio service" "exited cleanly"
  svc_expect_clean_end "after closing the window"
}

# win_quit: closes the status window as its close button does and waits for a
# clean end: exit status 0 and "exited cleanly" as the main thread's last record.
win_quit() {
  local wid
  wid=$(win_window 30) || svc_fail "no status window to close"
  /usr/bin/python3 "$E2E_LIB/x11_close.py" "$wid" || svc_fail "cannot close the window"
  svc_wait_exit "$SVC_PID" 30
  svc_expect_clean_end "after closing the window"
}

# win_add_mic NAME DESCRIPTION CHANNELS [RATE]: a virtual mic the cleanup removes;
# its FIFO in WIN_FIFO.
win_add_mic() {
  WIN_FIFO=$(test_env_add_mic "$@") || svc_fail "cannot add the mic $2"
  SVC_MICS+=("$1")
}

# win_portal_json: a key pair made here, its public half in the program's
# portal.json; exports PRIVATE_PEM.
win_portal_json() {
  node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
  node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"
  export PRIVATE_PEM="$SVC_TMP/keys/private.pem"
}
