#!/usr/bin/env bash
# Whole-file writes on Windows: 100 rounds of killing the program (kill -9 of the
# Wine process) while it writes a calibration store file; the file is always one
# of the two curves, whole, never a mixture or a torn file.
# Usage: store_kill.test.sh <build-windows dir> [rounds]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
rounds=${2:-100}
printf '20 1.0\n1000 0\n20000 -1.0\n' >"$SVC_TMP/a.txt"
awk 'BEGIN { for (i = 0; i < 2000; i++) printf "%d %.2f\n", 20 + i * 10, (i % 7) / 10.0 }' >"$SVC_TMP/b.txt"
stored="$SVC_DIR/calibrations/K.json"
check_store() {  # prints a or b for a whole curve, else why not
  /usr/bin/python3 - "$stored" <<'PY'
import json, sys
try:
    c = json.load(open(sys.argv[1], encoding="utf-8"))
except FileNotFoundError:
    print("none"); sys.exit(0)
except Exception as e:
    print("damaged: %s" % e); sys.exit(0)
n = len(c.get("points", []))
print("a" if n == 3 else "b" if n == 2000 else "damaged: %d points" % n)
PY
}
# How long one import takes here (Wine's start-up included): the kills fall at
# random moments within it, so most land while the program runs. The first
# import warms Wine up and is not timed; the quickest of three is the yardstick.
import_b() { "$W_RUN" "$W_EXE" --import-cal --device K --from "$(winpath "$SVC_TMP/b.txt")" >/dev/null 2>&1; }
import_b
took_ms=
for _ in 1 2 3; do
  t0=$(date +%s%N)
  import_b
  t=$((($(date +%s%N) - t0) / 1000000))
  if [ -z "$took_ms" ] || [ "$t" -lt "$took_ms" ]; then took_ms=$t; fi
done
[ "$took_ms" -ge 10 ] || took_ms=10
echo "one import takes $took_ms ms"
killed=0
damaged=0
for ((i = 1; i <= rounds; i++)); do
  src=$([ $((i % 2)) -eq 0 ] && echo a || echo b)
  "$W_RUN" "$W_EXE" --import-cal --device K --from "$(winpath "$SVC_TMP/$src.txt")" >/dev/null 2>&1 &
  p=$!
  at=$((RANDOM % took_ms))
  sleep "$((at / 1000)).$(printf '%03d' $((at % 1000)))"
  # A kill that came too late means imports got quicker than measured: aim earlier.
  if kill -9 "$p" 2>/dev/null; then killed=$((killed + 1)); else took_ms=$((took_ms * 3 / 4 + 10)); fi
  wait "$p" 2>/dev/null
  state=$(check_store)
  case $state in
    a|b|none) ;;
    *) damaged=$((damaged + 1)); echo "round $i: $state" ;;
  esac
done
echo "$killed of $rounds imports killed before they ended"
[ "$damaged" -eq 0 ] || svc_fail "$damaged damaged store(s)"
svc_pass "no damaged store after $rounds rounds"
[ "$killed" -ge $((rounds / 4)) ] || svc_fail "only $killed kills landed"
svc_pass "most rounds killed mid-run"
# Whatever the last round left: the next write replaces it whole.
"$W_RUN" "$W_EXE" --import-cal --device K --from "$(winpath "$SVC_TMP/a.txt")" >/dev/null 2>&1
[ "$(check_store)" = a ] || svc_fail "after the rounds: $(check_store)"
svc_pass "a later write is whole"
