#!/usr/bin/env bash
# Measures the portal server of the built program (not a test; prints figures):
#   bench/portal_bench.sh [BUILD_DIR]     (default: build)
#   BENCH_SCENARIOS=slow_head,flood bench/portal_bench.sh   (some scenarios only)
# Runs in a private network namespace with two virtual mics, like the end-to-end
# tests, and prints the JSON of bench/portal_bench.js. The load of the slow-head
# and flood scenarios comes from child processes (bench/portal_load.js and the
# build's connect_flood); run it on a quiet machine.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
source "$root/tests/e2e/lib/program.sh"
source "$root/tests/e2e/lib/portal_client.sh"
svc_portal_test_init "$build"
trap svc_cleanup EXIT

# The program at the descriptor limit a desktop session gives it; the load
# after it may have more.
ulimit -Sn 1024
svc_start_portal_program "bn$$" 2
ulimit -Sn "$(ulimit -Hn)"
PROGRAM_PID=$SVC_PID CONNECT_FLOOD="$SVC_BUILD/connect_flood" node "$root/bench/portal_bench.js" || svc_fail "the measurement failed"
kill -TERM "$SVC_PID"
svc_wait_exit "$SVC_PID" 15
