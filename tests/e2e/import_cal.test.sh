#!/usr/bin/env bash
# The calibration import mode, driven as a user would from a shell.
# Usage: import_cal.test.sh <build-dir>
set -u
BUILD=${1:?build dir}
BIN="$BUILD/corvella-sonobridge"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME="$WORK/cfg"
export NO_COLOR=1
CAL="$XDG_CONFIG_HOME/Corvella/Sonobridge/calibrations"
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run ARGS...: sets $rc, $out, $err
run() {
    "$BIN" "$@" >"$WORK/out" 2>"$WORK/err"
    rc=$?
    out=$(cat "$WORK/out")
    err=$(cat "$WORK/err")
}

# A typical vendor text file: title, header, comments, three columns, descending.
cat >"$WORK/vendor.txt" <<'TXT'
ACME MM-1 Serial 4711 Sens Factor =-1.2dB
"Freq(Hz)"	"dB"	"Phase"
* measured 2024
# free field
20000	1.5	-3.0
1000	0.0	0.0
20	-0.5	12.0
TXT

run --import-cal --device "Mic: USB/2" --from "$WORK/vendor.txt"
[ "$rc" -eq 0 ] || fail "typical import exits $rc: $err"
grep -qxF "Calibration imported for device Mic: USB/2 from $WORK/vendor.txt" "$WORK/out" ||
    fail "typical import does not print the confirmation line: $out"
# No mic has been bound under that name yet: the curve waits under the name.
grep -qxF "No known mic has that name yet; the calibration applies when a device of that name appears." "$WORK/out" ||
    fail "typical import does not say that no known mic has the name: $out"
[ "$(stat -c %a "$CAL/%Mic%3A USB%2F2.json" 2>/dev/null)" = 600 ] || fail "calibration file is not 0600"
expected='{
  "channel": 0,
  "points": [
    {
      "freq_hz": 20.0,
      "db_offset": -0.5
    },
    {
      "freq_hz": 1000.0,
      "db_offset": 0.0
    },
    {
      "freq_hz": 20000.0,
      "db_offset": 1.5
    }
  ],
  "device_uid": "Mic: USB/2",
  "vendor": null,
  "product": null,
  "serial": null
}'
if [ -f "$CAL/%Mic%3A USB%2F2.json" ]; then
    [ "$(cat "$CAL/%Mic%3A USB%2F2.json")" == "$expected" ] || fail "stored file differs: $(cat "$CAL/%Mic%3A USB%2F2.json")"
    [ "$(tail -c 1 "$CAL/%Mic%3A USB%2F2.json")" == "}" ] || fail "stored file must end at its closing brace"
else
    fail "no calibrations/%Mic%3A USB%2F2.json"
fi

# Too few data lines: nothing is stored.
printf 'title\n100 1.0\n' >"$WORK/one.txt"
run --import-cal --device "Other" --from "$WORK/one.txt"
[ "$rc" -eq 1 ] || fail "one data line exits $rc"
[ "$err" == "Error: failed to import cal file $WORK/one.txt

Caused by:
    OEM cal file has fewer than 2 valid data points (found 1). Check the file format — must be plain text with 'freq dB' columns." ] ||
    fail "one data line prints: $err"
[ ! -e "$CAL/Other.json" ] || fail "a failed import stored a file"

# Argument errors, before any file is touched.
while IFS='|' read -r expected_err args; do
    # shellcheck disable=SC2086
    run $args
    [ "$rc" -eq 1 ] || fail "'$args' exits $rc"
    [ "$err" == "$expected_err" ] || fail "'$args' prints: $err"
done <<'CASES'
Error: --import-cal requires --device <name>|--import-cal
Error: --import-cal requires --device <name>|--import-cal --from x.txt --device
Error: --import-cal requires --from <path>|--import-cal --device Mic
Error: --import-cal requires --device <name>|--list-devices --import-cal
CASES

# The value after --device is taken whatever it is; the import mode wins over the listing.
run --list-devices --import-cal --device --from "$WORK/vendor.txt"
[ "$rc" -eq 0 ] || fail "device named --from exits $rc: $err"
grep -qxF "Calibration imported for device --from from $WORK/vendor.txt" "$WORK/out" ||
    fail "device named --from: $out"
[ -f "$CAL/--from.json" ] || fail "no file for the device named --from"

# A JSON curve keeps its own channel and device_uid; a bad one is refused with its position.
cat >"$WORK/curve.JSON" <<'JSON'
{"channel": 5, "points": [{"freq_hz": 20, "db_offset": 1}, {"freq_hz": 40, "db_offset": 2}], "device_uid": "elsewhere"}
JSON
run --import-cal --device "json mic" --from "$WORK/curve.JSON"
[ "$rc" -eq 0 ] || fail "JSON import exits $rc: $err"
grep -q '"channel": 5,' "$CAL/json mic.json" 2>/dev/null || fail "JSON import lost its channel"
grep -q '"device_uid": "elsewhere",' "$CAL/json mic.json" 2>/dev/null || fail "JSON import lost its device_uid"
printf '{"channel": 256, "points": []}' >"$WORK/bad.json"
run --import-cal --device "bad" --from "$WORK/bad.json"
[ "$rc" -eq 1 ] || fail "bad JSON exits $rc"
[ "$err" == "Error: failed to import cal file $WORK/bad.json

Caused by:
    invalid value: integer \`256\`, expected u8 at line 1 column 15" ] || fail "bad JSON prints: $err"

# A missing source file reports the system's error under the file's name.
run --import-cal --device "gone" --from "$WORK/missing.txt"
[ "$rc" -eq 1 ] || fail "missing file exits $rc"
[ "$err" == "Error: failed to read cal file $WORK/missing.txt

Caused by:
    No such file or directory (os error 2)" ] || fail "missing file prints: $err"

# Only regular files of at most 4 MiB are read: no endless read of a device, no
# wait on a FIFO without a writer.
mkfifo "$WORK/pipe.cal"
truncate -s 4194305 "$WORK/huge.txt"
while IFS='|' read -r from expected_err; do
    run --import-cal --device "odd" --from "$from"
    [ "$rc" -eq 1 ] || fail "--from $from exits $rc"
    [ "$err" == "$expected_err" ] || fail "--from $from prints: $err"
done <<CASES
/dev/zero|Error: /dev/zero is not a regular file
$WORK/pipe.cal|Error: $WORK/pipe.cal is not a regular file
$WORK/huge.txt|Error: $WORK/huge.txt is larger than 4 MiB
CASES
[ ! -e "$CAL/odd.json" ] || fail "a refused file stored a calibration"

# While the resident program runs (it holds the instance lock), the confirmation
# says that it takes the calibration only at its next start, or from its window.
note='The running Sonobridge applies it at its next start (or now: "📂 Load file" in its window).'
grep -qxF "$note" "$WORK/out" && fail "the running-program note without a running program"
lock="$XDG_CONFIG_HOME/Corvella/Sonobridge/instance.lock"
flock "$lock" "$BIN" --import-cal --device "Mic: USB/2" --from "$WORK/vendor.txt" >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "import beside a running program exits $rc: $(cat "$WORK/err")"
[ "$(tail -n 1 "$WORK/out")" = "$note" ] || fail "import beside a running program prints: $(cat "$WORK/out")"
flock -n "$lock" true || fail "the import kept the instance lock"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "import_cal: all checks passed"
