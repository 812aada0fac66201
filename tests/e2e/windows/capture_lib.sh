# Shared by the capture tests of the Windows program under Wine. Wine's audio
# driver talks to the private PulseAudio daemon of scripts/test-env, so its virtual
# mics are the program's capture endpoints; Wine lists only the endpoints that
# exist when a process starts, so every mic is made before the program runs.
# Source it with the build-windows folder as $1. It brings lib.sh (the prefix and
# the per-user folder, $cfg) and the Linux e2e helpers (waits and checks on
# $SVC_OUT, mics and feeders, the Node portal client), and sets
#   LINUX_BUILD   the Linux build: the feeder tool, and the Linux program that
#                 runs on the same feeds where a test compares the two
#   SVC_OUT       the Windows program's output
#   CLI           the Node portal client
# Exits 77 (a skip for ctest) without the audio daemon or the Linux build.

# shellcheck disable=SC1091
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "$1"
# shellcheck disable=SC1091
source "$root/tests/e2e/service_helpers.sh"
# shellcheck disable=SC1091
source "$root/tests/e2e/lib/node_env.sh"

LINUX_BUILD=${CVSB_LINUX_BUILD:-$root/build}
[ -x "$LINUX_BUILD/fifo_feeder" ] || { echo "skip: no Linux build with the feeder tool in $LINUX_BUILD"; exit 77; }
[ -f "$E2E_DIR/node_modules/ws/package.json" ] || e2e_node_ready || { echo "FAIL: no Node.js packages"; exit 1; }
CLI="$E2E_LIB/portal_cli.js"

SVC_ROOT=$root
SVC_BUILD=$LINUX_BUILD
SVC_TMP=$work
SVC_OUT="$work/windows.log"
SVC_PIDS=()
SVC_MICS=()
SVC_FEEDERS=()
SVC_OWN_AUDIO=""
SVC_OWN_DISPLAY=""
WIN_PIDS=()
: >"$SVC_OUT"

# The Unix pids of the Windows programs running in this test's prefix, also a
# successor the program started itself (the logs carry Windows pids).
win_program_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/cmdline"; } 2>/dev/null | grep -q 'corvella-sonobridge\.exe$' || continue
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "${dir#/proc/}"
  done
}

# The Wine processes of this test, then the Linux side's feeders, mics and programs.
win_cleanup() {
  local pid
  for pid in "${WIN_PIDS[@]}" $(win_program_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  test_env_kill KILL "${SVC_PIDS[@]}"
  test_env_kill TERM "${SVC_FEEDERS[@]}"
  for pid in "${SVC_MICS[@]}"; do test_env_remove_mic "$pid"; done
  [ -n "$SVC_OWN_AUDIO" ] && test_env_stop_audio
  [ -n "$SVC_OWN_DISPLAY" ] && test_env_stop_display
  if [ -n "${SVC_KEEP_TMP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap win_cleanup EXIT

svc_display_env
svc_audio_env || exit 77
rm -rf "$cfg"
mkdir -p "$cfg"
SVC_DIR=$cfg

# win_add_mic NAME DESCRIPTION CHANNELS [RATE]: a virtual mic the cleanup removes;
# its FIFO in WIN_FIFO.
win_add_mic() {
  WIN_FIFO=$(test_env_add_mic "$@") || svc_fail "cannot add the mic $2"
  SVC_MICS+=("$1")
}

# win_start [ARGS...]: the Windows program in the background; WIN_PID is its Wine
# process, its output goes to $SVC_OUT.
win_start() {
  "$run" "$exe" "$@" >>"$SVC_OUT" 2>&1 &
  WIN_PID=$!
  WIN_PIDS+=("$WIN_PID")
}

# The Windows pid the newest "starting" record gives (what /version reports).
win_logged_pid() { grep -a ' starting name=' "$SVC_OUT" | tail -n 1 | sed -n 's/.* pid=\([0-9]*\).*/\1/p'; }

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

# win_quit: closes the status window as its close button does and waits for a
# clean end: exit status 0 and "exited cleanly" as the main thread's last record.
win_quit() {
  local wid
  wid=$(win_window 30) || svc_fail "no status window to close"
  /usr/bin/python3 "$E2E_LIB/x11_close.py" "$wid" || svc_fail "cannot close the window"
  svc_wait_exit "$WIN_PID" 30
  svc_expect_clean_end "after closing the window"
}

# win_portal_json: a key pair made here, its public half in the program's
# portal.json; exports PRIVATE_PEM.
win_portal_json() {
  node "$CLI" keypair "$work/keys" >/dev/null || svc_fail "cannot make a key pair"
  node "$CLI" portal-json "$cfg" "$work/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"
  export PRIVATE_PEM="$work/keys/private.pem"
}
