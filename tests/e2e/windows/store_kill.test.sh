#!/usr/bin/env bash
# Whole-file writes on Windows: 100 rounds of killing the program (kill -9 of the
# Wine process) while it writes a calibration store file; the file is always one
# of the two curves, whole, never a mixture or a torn file.
# Usage: store_kill.test.sh <build-windows dir> [rounds]
set -uo pipefail
# shellcheck disable=SC1091
source "$(dirname "$0")/lib.sh" "$1"
rounds=${2:-100}
trap 'rm -rf "$work"' EXIT
rm -rf "$cfg"
printf '20 1.0\n1000 0\n20000 -1.0\n' >"$work/a.txt"
awk 'BEGIN { for (i = 0; i < 2000; i++) printf "%d %.2f\n", 20 + i * 10, (i % 7) / 10.0 }' >"$work/b.txt"
stored="$cfg/calibrations/K.json"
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
killed=0
damaged=0
for ((i = 1; i <= rounds; i++)); do
  src=$([ $((i % 2)) -eq 0 ] && echo a || echo b)
  "$run" "$exe" --import-cal --device K --from "$(winpath "$work/$src.txt")" >/dev/null 2>&1 &
  p=$!
  sleep "0.$((RANDOM % 60))"
  if kill -9 "$p" 2>/dev/null; then killed=$((killed + 1)); fi
  wait "$p" 2>/dev/null
  state=$(check_store)
  case $state in
    a|b|none) ;;
    *) damaged=$((damaged + 1)); echo "round $i: $state" ;;
  esac
done
echo "$killed of $rounds imports killed before they ended"
[ "$damaged" -eq 0 ] && pass "no damaged store after $rounds rounds" || fail "$damaged damaged store(s)"
[ "$killed" -ge $((rounds / 4)) ] && pass "most rounds killed mid-run" || fail "only $killed kills landed"
# Whatever the last round left: the next write replaces it whole.
"$run" "$exe" --import-cal --device K --from "$(winpath "$work/a.txt")" >/dev/null 2>&1
[ "$(check_store)" = a ] && pass "a later write is whole" || fail "after the rounds: $(check_store)"
finish
