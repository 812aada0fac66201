#!/usr/bin/env bash
# --list-devices of the Windows program under Wine lists the virtual mics as
# capture endpoints under their names with their channel counts, and a source whose
# shared-mode rate is 44.1 kHz as not usable with its reason and where its rate is
# set; the Linux program lists the same mics in the same words.
# Usage: list_devices.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init

tag="wl$$"
win_add_mic "${tag}_m" "List Mono $tag" 1
win_add_mic "${tag}_q" "List Quad $tag" 4
win_add_mic "${tag}_c" "List CD $tag" 2 44100

out=$("$W_RUN" "$W_EXE" --list-devices 2>"$SVC_TMP/err") || svc_fail "--list-devices exit $?: $(cat "$SVC_TMP/err")"
# Every row is numbered in order and the heading counts them.
rows=$(grep -cE '^  [0-9]+\. ' <<<"$out")
grep -qx "Detected input devices ($rows):" <<<"$out" || svc_fail "heading does not count $rows rows: $out"
[ "$(grep -E '^  [0-9]+\. ' <<<"$out" | sed 's/^  \([0-9]*\)\..*/\1/' | tr '\n' ' ')" = "$(seq -s ' ' 1 "$rows") " ] ||
  svc_fail "rows not numbered 1..$rows: $out"
mine() { grep -F "$tag" <<<"$1" | sed 's/^  [0-9]*\. //' | sort; }
fix="; change its rate in Sound settings → More sound settings (Windows 10: Sound Control Panel) → Recording → the device → Properties → Advanced → Default Format: 48000 Hz"
expected="List CD $tag — INCOMPATIBLE (device List CD $tag doesn't support 1ch @ 48000 Hz F32 — it runs at 44100 Hz$fix)
List Mono $tag — compatible
List Quad $tag — compatible [4 inputs]"
[ "$(mine "$out")" = "$expected" ] || svc_fail "Windows rows of the test mics:
$(mine "$out")
expected:
$expected"
svc_pass "the capture endpoints with their channel counts; the 44.1 kHz one not usable, with its reason, the rate it runs at and where to set it"

linux=$(XDG_CONFIG_HOME="$SVC_TMP/linux-config" "$LINUX_BUILD/corvella-sonobridge" --list-devices 2>/dev/null) ||
  svc_fail "the Linux program's --list-devices failed"
# Each says how its own sound server sets the rate (the Linux one: PulseAudio's
# or PipeWire's setting, up to the line's closing parenthesis).
linux_mine=$(mine "$linux" | sed -E 's/; if it can run at 48000 Hz, .*\)$/)/')
[ "$linux_mine" = "$(mine "${out//"$fix"/}")" ] || svc_fail "the Linux program lists them otherwise:
$(mine "$linux")"
svc_pass "the Linux program lists the same mics in the same words (less how each system sets the rate)"
