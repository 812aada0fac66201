# Shared by the black-box tests of the Windows program under Wine: the program,
# the private prefix (scripts/wine-run), its per-user folder, a display, and
# pass/fail bookkeeping. Source it with the build folder as $1.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=$(cd "$1" && pwd)
exe="$build/corvella-sonobridge.exe"
run="$root/scripts/wine-run"
export CVSB_WINEPREFIX=${CVSB_WINEPREFIX:-$build/wine-prefix}
export WINEPREFIX=$CVSB_WINEPREFIX
export NO_COLOR=1
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || { echo "skip: wine64 is not installed"; exit 77; }
[ -f "$exe" ] || { echo "skip: $exe is not built"; exit 77; }
# The profile's roaming folder and the program's folder in it, as Linux paths.
roaming="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming"
cfg="$roaming/Corvella/Sonobridge"
work=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
finish() {
  echo "$failures failure(s)"
  [ "$failures" -eq 0 ]
}
# The Windows path of a Linux path (Wine's Z: drive is /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
line_re='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) +[^ ]+ .+$'
"$run" cmd /c exit >/dev/null 2>&1 || true  # the prefix exists from here on
