#!/usr/bin/env bash
# The Windows program's command-line modes under Wine: --list-devices and
# --import-cal print their texts and exit with their codes; a calibration with a
# non-ASCII device name from a non-ASCII folder lands in the per-user folder; the
# console twin (.com) is what cmd runs and waits for.
# Usage: command_line.test.sh <build-windows dir>
set -uo pipefail
# shellcheck disable=SC1091
source "$(dirname "$0")/lib.sh" "$1"
trap 'rm -rf "$work"' EXIT
rm -rf "$cfg"

# --list-devices: the capture endpoints Wine has (the test environment's virtual
# mics, when its audio daemon runs; list_devices.test.sh checks the rows), then
# the saved selection.
out=$("$run" "$exe" --list-devices 2>"$work/err"); rc=$?
[ $rc -eq 0 ] && pass "--list-devices exits 0" || fail "--list-devices exit $rc"
grep -Eqx 'Detected input devices \([0-9]+\):' <<<"$out" && pass "inventory heading" || fail "inventory heading: $out"
grep -qx 'Saved mic-array selection: none (auto — all compatible devices join the array)' <<<"$out" \
  && pass "no saved array" || fail "saved selection line: $out"
grep -Eq "$line_re" <<<"$(grep 'file logging active' <<<"$out")" && pass "log lines on standard output" \
  || fail "no log line on stdout: $out"
[ -f "$cfg/logs/helper.log" ] && pass "log file under the prefix's AppData\\Roaming" || fail "no $cfg/logs/helper.log"

# A saved array is listed with its slots.
cat >"$cfg/device_selection.json" <<'JSON'
{"version": 4, "active": "Bühne", "arrays": {"Bühne": [
  {"name": "Micrófono USB", "mic_id": "mic-0123456789abcdef0123456789abcdef"},
  {"name": "UMC404HD", "channel": 2}
]}}
JSON
out=$("$run" "$exe" --list-devices 2>/dev/null)
if grep -qx 'Saved mic-array selection (2 slot(s)):' <<<"$out" &&
   grep -qx '  slot 0: Micrófono USB  \[mic-0123456789abcdef0123456789abcdef\]' <<<"$out" &&
   grep -qx '  slot 1: UMC404HD  ch 2  \[no stable id yet — re-save the array\]' <<<"$out"; then
  pass "saved array slots, UTF-8 intact"
else
  fail "saved array listing: $out"
fi
rm -f "$cfg/device_selection.json"

# --import-cal with non-ASCII names on both sides.
src_dir="$work/Mesures été"
mkdir -p "$src_dir"
printf '20 0.5\n1000 0\n20000 -1.5\n' >"$src_dir/micrófono.txt"
from=$(winpath "$src_dir/micrófono.txt")
out=$("$run" "$exe" --import-cal --device "Micrófono USB «A»" --from "$from" 2>"$work/err"); rc=$?
[ $rc -eq 0 ] && pass "--import-cal exits 0" || fail "--import-cal exit $rc: $(cat "$work/err")"
grep -qxF "Calibration imported for device Micrófono USB «A» from $from" <<<"$out" \
  && pass "import confirmation" || fail "import confirmation: $out"
stored="$cfg/calibrations/Micrófono USB «A».json"
if [ -f "$stored" ] && /usr/bin/python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert [p["freq_hz"] for p in c["points"]]==[20.0,1000.0,20000.0]' "$stored"; then
  pass "curve stored under the device's own name"
else
  fail "no valid $stored: $(ls "$cfg/calibrations" 2>&1)"
fi

# The console twin: "corvella-sonobridge" typed in cmd runs the .com, a console
# program, so cmd waits for its output before it goes on; text into a file or a
# pipe is UTF-8 without colour codes (NO_COLOR unset).
com="$build/corvella-sonobridge.com"
com_format=$(file -b "$com" 2>/dev/null || true)
[[ -f "$com" && ( -z "$com_format" || "$com_format" == *"PE32+"*"console"*"x86-64"* ) ]] \
  && pass "corvella-sonobridge.com: a console program" || fail "corvella-sonobridge.com: ${com_format:-missing}"
out=$(cd "$build" && env -u NO_COLOR "$run" cmd /c 'corvella-sonobridge --list-devices & echo AFTER' 2>/dev/null | tr -d '\r')
if [ "$(tail -n 2 <<<"$out" | head -n 1)" = 'Saved mic-array selection: none (auto — all compatible devices join the array)' ] &&
   [ "$(tail -n 1 <<<"$out")" = AFTER ] && ! grep -q $'\e' <<<"$out"; then
  pass "cmd waits for \"corvella-sonobridge --list-devices\"; UTF-8 into a pipe, no colour codes"
else
  fail "cmd and corvella-sonobridge: $out"
fi
rm -f "$build/listing.txt"
(cd "$build" && env -u NO_COLOR "$run" cmd /c 'corvella-sonobridge --list-devices > listing.txt' >/dev/null 2>&1)
grep -qx 'Saved mic-array selection: none (auto — all compatible devices join the array)' "$build/listing.txt" &&
  ! grep -q $'\e' "$build/listing.txt" && pass "\"> listing.txt\" holds the UTF-8 text, no colour codes" \
  || fail "listing.txt: $(cat -v "$build/listing.txt" 2>&1)"
rm -f "$build/listing.txt"

# Usage errors: "Error: ..." on standard error, exit 1.
"$run" "$exe" --import-cal --device "Mic" >/dev/null 2>"$work/err"; rc=$?
[ $rc -eq 1 ] && pass "missing --from exits 1" || fail "missing --from exit $rc"
grep -qx 'Error: --import-cal requires --from <path>' "$work/err" && pass "missing --from message" \
  || fail "missing --from message: $(cat "$work/err")"
"$run" "$exe" --import-cal --device Mic --from "$(winpath "$work/none.txt")" >/dev/null 2>"$work/err"; rc=$?
[ $rc -eq 1 ] && grep -q '^Error: failed to read cal file ' "$work/err" && pass "unreadable file: exit 1 and the error" \
  || fail "unreadable file: exit $rc, $(cat "$work/err")"
finish
