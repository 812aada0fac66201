# The resident program under test, for its black-box tests: its start and end,
# waits on its output and checks of it, its per-user folder, the test
# environment's display, audio server, mics and feeders (scripts/test-env, sourced
# here). Source it from a *.test.sh script that got the build dir as $1:
#   source "$(dirname "$0")/lib/program.sh"; svc_init "$1"
# The window's helpers are in window.sh, the portal tests' start in
# portal_client.sh. Every wait is bounded; a failed check prints the program's
# output and exits 1.

# shellcheck source=../../../scripts/test-env
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/test-env"

# svc_version_of_build: SVC_VERSION (exported for the node checks) is the
# version the build says of itself, as the project file sets it.
svc_version_of_build() {
  SVC_VERSION=$(sed -n 's/^project(corvella_sonobridge VERSION \([0-9.]*\).*/\1/p' "$SVC_ROOT/CMakeLists.txt")
  [ -n "$SVC_VERSION" ] || { echo "no version in $SVC_ROOT/CMakeLists.txt"; exit 1; }
  export SVC_VERSION
}

svc_init() {
  SVC_BUILD=$(cd "$1" && pwd)
  SVC_BIN="$SVC_BUILD/corvella-sonobridge"
  SVC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
  svc_version_of_build
  [ -x "$SVC_BIN" ] || { echo "missing program: $SVC_BIN"; exit 1; }
  SVC_TMP=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-e2e.XXXXXX")
  export XDG_CONFIG_HOME="$SVC_TMP/config"
  SVC_DIR="$XDG_CONFIG_HOME/Corvella/Sonobridge"
  mkdir -p "$SVC_DIR"
  SVC_OUT="$SVC_TMP/out.log"
  SVC_PIDS=()
  SVC_MICS=()
  SVC_FEEDERS=()
  SVC_OWN_AUDIO=""
  SVC_OWN_DISPLAY=""
  export NO_COLOR=1
  unset CVSB_LOG
  trap svc_cleanup EXIT
  svc_display_env
}

# The program runs its status window: it needs the test environment's display
# (started here, for this test only, when the test runs on its own).
svc_display_env() {
  if ! test_env_display_ok; then
    unset CVSB_TEST_DISPLAY_DIR
    test_env_start_display
    SVC_OWN_DISPLAY=1
  fi
  test_env_display_ok || { echo "FAIL: no X display for the status window"; exit 1; }
}

# The pids of every copy of the program that runs on this test's per-user folder:
# also a successor that a killed copy had started before it could log "starting".
svc_folder_pids() {
  local environ
  for environ in /proc/[0-9]*/environ; do
    { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "XDG_CONFIG_HOME=$SVC_TMP/config" || continue
    environ=${environ#/proc/}
    echo "${environ%/environ}"
  done
}

# Kills what this test started (the program and every successor it logged or
# started on the test's folder).
svc_cleanup() {
  local pid mic
  test_env_kill KILL "${SVC_PIDS[@]}" $(svc_logged_pids)
  [ -z "${SVC_TMP:-}" ] || test_env_kill KILL $(svc_folder_pids)
  test_env_kill TERM "${SVC_FEEDERS[@]}"
  for mic in "${SVC_MICS[@]}"; do test_env_remove_mic "$mic"; done
  [ -n "$SVC_OWN_AUDIO" ] && test_env_stop_audio
  [ -n "$SVC_OWN_DISPLAY" ] && test_env_stop_display
  if [ -n "${SVC_KEEP_TMP:-}" ]; then echo "kept $SVC_TMP"; else rm -rf "$SVC_TMP"; fi
}

# The pids that "starting" records announced, in order.
svc_logged_pids() {
  [ -f "$SVC_OUT" ] || return 0
  grep -a ' starting ' "$SVC_OUT" | sed -n 's/.* pid=\([0-9]*\).*/\1/p'
}

svc_fail() {
  echo "FAIL: $*"
  echo "---- program output ----"
  cat "$SVC_OUT" 2>/dev/null || true
  exit 1
}

svc_pass() { echo "ok: $*"; }

# Starts the program in the background (output to $SVC_OUT); sets SVC_PID.
svc_start() {
  "$SVC_BIN" "$@" >>"$SVC_OUT" 2>&1 &
  SVC_PID=$!
  SVC_PIDS+=("$SVC_PID")
}

# svc_wait_log <fixed text> <seconds> [count]: waits until the output holds the
# text at least `count` times (default 1).
svc_wait_log() {
  local text=$1 secs=$2 count=${3:-1} i
  for ((i = 0; i < secs * 10; i++)); do
    if [ "$(grep -aFc -- "$text" "$SVC_OUT" 2>/dev/null || true)" -ge "$count" ]; then return 0; fi
    sleep 0.1
  done
  svc_fail "no \"$text\" (x$count) within ${secs}s"
}

# svc_wait_exit <pid> <seconds>: waits for a child of this shell; sets SVC_STATUS.
svc_wait_exit() {
  local pid=$1 secs=$2 i
  for ((i = 0; i < secs * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null
      SVC_STATUS=$?
      return 0
    fi
    sleep 0.1
  done
  svc_fail "pid $pid still running after ${secs}s"
}

# svc_expect_clean_end WHEN: the program svc_wait_exit saw end stopped in order:
# "exited cleanly" as the main thread's last record and exit status 0. Under Wine
# 137 passes too once that record is there: Wine's server kills a process whose
# Unix side is still there a second after its last thread ended, which a loaded
# machine brings about after the program's own end (listed in CVSB_WINE_RESTARTS).
svc_expect_clean_end() {
  svc_last_main_line | grep -aq "exited cleanly" || svc_fail "the run does not end with \"exited cleanly\" $1"
  [ "$SVC_STATUS" -eq 0 ] && return 0
  if [ "$SVC_STATUS" -eq 137 ] && [ -n "${WINEPREFIX:-}" ]; then
    printf '%s status 137 after "exited cleanly", killed by Wine'"'"'s server: %s\n' "$(date -u +%H:%M:%S)" \
      "$(basename "$0") $1" >>"${CVSB_WINE_RESTARTS:-/dev/null}"
    return 0
  fi
  svc_fail "exit status $SVC_STATUS $1"
}

# svc_expect_restart_end WHEN: the program svc_wait_exit saw ended for a restart
# with status 0, after "exiting for restart". Under Wine a signal's status (137,
# 139) passes too when the restart watchdog forced that end: the process ends
# itself with TerminateProcess while its main thread may still be releasing its
# audio clients, and Wine's audio driver keeps a Unix thread of its own that can
# fault in the teardown after the program's last record (listed in
# CVSB_WINE_RESTARTS). On Windows the audio engine lives in another process and
# TerminateProcess ends every thread with the code given.
svc_expect_restart_end() {
  local forced exiting
  exiting=$(grep -anF "exiting for restart" "$SVC_OUT" | tail -n 1 | cut -d: -f1)
  [ -n "$exiting" ] || svc_fail "the run does not end with \"exiting for restart\" $1"
  [ "$SVC_STATUS" -eq 0 ] && return 0
  forced=$(grep -anF "clean shutdown did not finish in time — forcing relaunch" "$SVC_OUT" | tail -n 1 | cut -d: -f1)
  if { [ "$SVC_STATUS" -eq 137 ] || [ "$SVC_STATUS" -eq 139 ]; } && [ -n "${WINEPREFIX:-}" ] &&
    [ -n "$forced" ] && [ "$forced" -lt "$exiting" ]; then
    printf '%s status %d after the watchdog'"'"'s forced "exiting for restart", Wine'"'"'s teardown: %s\n' \
      "$(date -u +%H:%M:%S)" "$SVC_STATUS" "$(basename "$0") $1" >>"${CVSB_WINE_RESTARTS:-/dev/null}"
    return 0
  fi
  svc_fail "exit status $SVC_STATUS $1"
}

# svc_wait_gone <pid> <seconds>: waits for a process that is not our child.
svc_wait_gone() {
  local pid=$1 secs=$2 i
  for ((i = 0; i < secs * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  svc_fail "pid $pid still running after ${secs}s"
}

svc_expect_log() { grep -aqF -- "$1" "$SVC_OUT" || svc_fail "missing log text: $1"; }
svc_expect_no_log() { ! grep -aqF -- "$1" "$SVC_OUT" || svc_fail "unexpected log text: $1"; }

# svc_expect_order TEXT...: the first lines holding each text stand in this order.
svc_expect_order() {
  local text line prev=0 prev_text="(start)"
  for text in "$@"; do
    line=$(grep -anF -- "$text" "$SVC_OUT" | head -n 1 | cut -d: -f1)
    [ -n "$line" ] || svc_fail "missing log text: $text"
    [ "$line" -gt "$prev" ] || svc_fail "\"$text\" (line $line) does not follow \"$prev_text\" (line $prev)"
    prev=$line
    prev_text=$text
  done
}

# The message of the last record: the last line's text after level and thread.
# The last record of the main thread: the pipeline thread is released without a
# join, so its own last record may come after the main thread's.
svc_last_main_line() { grep -aE '^[^ ]+ +[A-Z]+ +main ' "$SVC_OUT" | tail -n 1; }


# Makes the private PulseAudio daemon of scripts/test-env available (starting
# one when the test runs on its own). Returns 1 (after saying so) when there is
# none, so the caller can skip.
svc_audio_env() {
  if ! test_env_pulse_ok; then
    unset CVSB_TEST_ENV_DIR
    test_env_start_audio
    SVC_OWN_AUDIO=1
  fi
  if ! test_env_pulse_ok; then
    echo "skip: no PulseAudio test daemon"
    return 1
  fi
  export CVSB_FEEDER="$SVC_BUILD/fifo_feeder"
  return 0
}

# svc_save_array NAME MEMBER...: writes a saved-array store whose active array
# NAME holds the given device names (no stable ids yet).
svc_save_array() {
  test_env_save_array "$SVC_DIR/device_selection.json" "$@"
}

# svc_feed FIFO CHANNELS [fifo_feeder args...]: starts a paced feeder that the
# cleanup stops.
svc_feed() {
  local pid
  pid=$(test_env_feed "$@") || svc_fail "cannot start a feeder on $1"
  SVC_FEEDERS+=("$pid")
}

# svc_artifact FILE: keeps a file (a screenshot) beside the build for a look afterwards.
svc_artifact() {
  mkdir -p "$SVC_BUILD/e2e-artifacts"
  cp "$1" "$SVC_BUILD/e2e-artifacts/"
  echo "artefact: $SVC_BUILD/e2e-artifacts/$(basename "$1")"
}

# The pairing code of the install token in the per-user folder.
svc_pairing_code() { sed 's/.\{4\}/&-/g; s/-$//' "$SVC_DIR/install_token"; }
