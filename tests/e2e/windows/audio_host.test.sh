#!/usr/bin/env bash
# The WASAPI host's own tests (WasapiHost.* of cvsb_tests.exe) against virtual
# mics: Wine shows a process only the endpoints that exist when it starts, so the
# mics are made here first and named to the tests in CVSB_WINE_MIC_*; two are fed
# the feeder's ramp (every sample distinct), one gets no writer, one runs at
# 44.1 kHz, and one is unloaded by the test while it captures.
# Usage: audio_host.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init
tests="$SVC_BUILD/cvsb_tests.exe"
[ -f "$tests" ] || { echo "skip: $tests is not built"; exit 77; }

tag="wh$$"
win_add_mic "${tag}_r" "Host Ramp $tag" 1
svc_feed "$WIN_FIFO" 1 --signal ramp
win_add_mic "${tag}_q" "Host Quad $tag" 4
svc_feed "$WIN_FIFO" 4 --signal ramp
win_add_mic "${tag}_s" "Host Silent $tag" 1
win_add_mic "${tag}_c" "Host CD $tag" 2 44100
win_add_mic "${tag}_v" "Host Vanish $tag" 1
svc_feed "$WIN_FIFO" 1 --signal sine

export CVSB_WINE_MIC_RAMP="Host Ramp $tag" CVSB_WINE_MIC_QUAD="Host Quad $tag" CVSB_WINE_MIC_SILENT="Host Silent $tag"
export CVSB_WINE_MIC_CD="Host CD $tag" CVSB_WINE_MIC_VANISH="Host Vanish $tag"
# Wine starts a Linux program named by its path as it is.
export CVSB_WINE_VANISH_COMMAND="$(command -v pactl) unload-module $(cat "$CVSB_TEST_ENV_DIR/mics/${tag}_v.module")"

"$W_RUN" "$tests" --gtest_filter='WasapiHost.*' --gtest_brief=1 >"$SVC_OUT" 2>&1
status=$?
cat "$SVC_OUT"
grep -q "SKIPPED" "$SVC_OUT" && svc_fail "a live test skipped"
[ $status -eq 0 ] || svc_fail "WasapiHost tests failed"
svc_pass "the WASAPI host against virtual mics"
