#!/usr/bin/env bash
# The Windows program's command-line modes under Wine: --list-devices and
# --import-cal print their texts and exit with their codes; a calibration with a
# non-ASCII device name from a non-ASCII folder lands in the per-user folder; the
# console twin (.com) is what cmd runs and waits for.
# Usage: command_line.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"

# --list-devices: the capture endpoints Wine has (the test environment's virtual
# mics, when its audio daemon runs; list_devices.test.sh checks the rows), then
# the saved selection.
out=$("$W_RUN" "$W_EXE" --list-devices 2>"$SVC_TMP/err"); rc=$?
[ $rc -eq 0 ] || svc_fail "--list-devices exit $rc"
svc_pass "--list-devices exits 0"
grep -Eqx 'Detected input devices \([0-9]+\):' <<<"$out" || svc_fail "inventory heading: $out"
svc_pass "inventory heading"
grep -qx 'Saved mic-array selection: none (auto — all compatible devices join the array)' <<<"$out" ||
  svc_fail "saved selection line: $out"
svc_pass "no saved array"
grep -Eq "$line_re" <<<"$(grep 'file logging active' <<<"$out")" || svc_fail "no log line on stdout: $out"
svc_pass "log lines on standard output"
[ -f "$SVC_DIR/logs/helper.log" ] || svc_fail "no $SVC_DIR/logs/helper.log"
svc_pass "log file under the prefix's AppData\\Roaming"

# A saved array is listed with its slots.
cat >"$SVC_DIR/device_selection.json" <<'JSON'
{"version": 4, "active": "Bühne", "arrays": {"Bühne": [
  {"name": "Micrófono USB", "mic_id": "mic-0123456789abcdef0123456789abcdef"},
  {"name": "UMC404HD", "channel": 2}
]}}
JSON
out=$("$W_RUN" "$W_EXE" --list-devices 2>/dev/null)
grep -qx 'Saved mic-array selection (2 slot(s)):' <<<"$out" &&
  grep -qx '  slot 0: Micrófono USB  \[mic-0123456789abcdef0123456789abcdef\]' <<<"$out" &&
  grep -qx '  slot 1: UMC404HD  ch 2  \[no stable id yet — re-save the array\]' <<<"$out" ||
  svc_fail "saved array listing: $out"
svc_pass "saved array slots, UTF-8 intact"
rm -f "$SVC_DIR/device_selection.json"

# --import-cal with non-ASCII names on both sides.
src_dir="$SVC_TMP/Mesures été"
mkdir -p "$src_dir"
printf '20 0.5\n1000 0\n20000 -1.5\n' >"$src_dir/micrófono.txt"
from=$(winpath "$src_dir/micrófono.txt")
out=$("$W_RUN" "$W_EXE" --import-cal --device "Micrófono USB «A»" --from "$from" 2>"$SVC_TMP/err"); rc=$?
[ $rc -eq 0 ] || svc_fail "--import-cal exit $rc: $(cat "$SVC_TMP/err")"
svc_pass "--import-cal exits 0"
grep -qxF "Calibration imported for device Micrófono USB «A» from $from" <<<"$out" || svc_fail "import confirmation: $out"
svc_pass "import confirmation"
stored="$SVC_DIR/calibrations/Micrófono USB «A».json"
[ -f "$stored" ] && /usr/bin/python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert [p["freq_hz"] for p in c["points"]]==[20.0,1000.0,20000.0]' "$stored" ||
  svc_fail "no valid $stored: $(ls "$SVC_DIR/calibrations" 2>&1)"
svc_pass "curve stored under the device's own name"

# The console twin: "corvella-sonobridge" typed in cmd runs the .com, a console
# program, so cmd waits for its output before it goes on; text into a file or a
# pipe is UTF-8 without colour codes (NO_COLOR unset).
com="$SVC_BUILD/corvella-sonobridge.com"
com_format=$(file -b "$com" 2>/dev/null || true)
[[ -f "$com" && ( -z "$com_format" || "$com_format" == *"PE32+"*"console"*"x86-64"* ) ]] ||
  svc_fail "corvella-sonobridge.com: ${com_format:-missing}"
svc_pass "corvella-sonobridge.com: a console program"
out=$(cd "$SVC_BUILD" && env -u NO_COLOR "$W_RUN" cmd /c 'corvella-sonobridge --list-devices & echo AFTER' 2>/dev/null | tr -d '\r')
[ "$(tail -n 2 <<<"$out" | head -n 1)" = 'Saved mic-array selection: none (auto — all compatible devices join the array)' ] &&
  [ "$(tail -n 1 <<<"$out")" = AFTER ] && ! grep -q $'\e' <<<"$out" || svc_fail "cmd and corvella-sonobridge: $out"
svc_pass "cmd waits for \"corvella-sonobridge --list-devices\"; UTF-8 into a pipe, no colour codes"
rm -f "$SVC_BUILD/listing.txt"
(cd "$SVC_BUILD" && env -u NO_COLOR "$W_RUN" cmd /c 'corvella-sonobridge --list-devices > listing.txt' >/dev/null 2>&1)
grep -qx 'Saved mic-array selection: none (auto — all compatible devices join the array)' "$SVC_BUILD/listing.txt" &&
  ! grep -q $'\e' "$SVC_BUILD/listing.txt" || svc_fail "listing.txt: $(cat -v "$SVC_BUILD/listing.txt" 2>&1)"
svc_pass "\"> listing.txt\" holds the UTF-8 text, no colour codes"
rm -f "$SVC_BUILD/listing.txt"

# Usage errors: "Error: ..." on standard error, exit 1.
"$W_RUN" "$W_EXE" --import-cal --device "Mic" >/dev/null 2>"$SVC_TMP/err"; rc=$?
[ $rc -eq 1 ] || svc_fail "missing --from exit $rc"
svc_pass "missing --from exits 1"
grep -qx 'Error: --import-cal requires --from <path>' "$SVC_TMP/err" || svc_fail "missing --from message: $(cat "$SVC_TMP/err")"
svc_pass "missing --from message"
"$W_RUN" "$W_EXE" --import-cal --device Mic --from "$(winpath "$SVC_TMP/none.txt")" >/dev/null 2>"$SVC_TMP/err"; rc=$?
[ $rc -eq 1 ] && grep -q '^Error: failed to read cal file ' "$SVC_TMP/err" || svc_fail "unreadable file: exit $rc, $(cat "$SVC_TMP/err")"
svc_pass "unreadable file: exit 1 and the error"
