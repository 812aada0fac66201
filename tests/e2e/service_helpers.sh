# Shared helpers for the black-box tests of the resident program.
# Source it from a *.test.sh script that got the build dir as $1:
#   source "$(dirname "$0")/service_helpers.sh"; svc_init "$1"
# Every wait is bounded; a failed check prints the program's output and exits 1.

svc_init() {
  SVC_BUILD=$(cd "$1" && pwd)
  SVC_BIN="$SVC_BUILD/corvella-sonobridge"
  SVC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  [ -x "$SVC_BIN" ] || { echo "missing program: $SVC_BIN"; exit 1; }
  SVC_TMP=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-e2e.XXXXXX")
  export XDG_CONFIG_HOME="$SVC_TMP/config"
  SVC_DIR="$XDG_CONFIG_HOME/Corvella/Sonobridge"
  mkdir -p "$SVC_DIR"
  SVC_OUT="$SVC_TMP/out.log"
  SVC_PIDS=()
  export NO_COLOR=1
  unset CVSB_LOG
  trap svc_cleanup EXIT
}

# Kills what this test started (the program and every successor it logged).
svc_cleanup() {
  local pid
  for pid in "${SVC_PIDS[@]}" $(svc_logged_pids); do
    kill -KILL "$pid" 2>/dev/null || true
  done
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

# The message of the last record: the last line's text after level and thread.
svc_last_line() { grep -a . "$SVC_OUT" | tail -n 1; }

# Runs the rest of the script in a private network namespace when the system
# allows it, so ports 7866-7876 of a running instance do not collide.
svc_private_net() {
  if [ -z "${SVC_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -rn true 2>/dev/null; then
    export SVC_IN_NETNS=1
    exec unshare -rn bash -c 'ip link set lo up 2>/dev/null; exec bash "$0" "$@"' "$0" "$@"
  fi
}
