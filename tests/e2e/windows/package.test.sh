#!/usr/bin/env bash
# The download for Windows users: dist/corvella-sonobridge-<version>-windows-x64.zip
# (scripts/package-windows) holds one folder with the static .exe, its console
# twin (.com), README.txt (CRLF, for the installer and the zip) and THIRD-PARTY.md;
# unpacked into a fresh Wine prefix (with only the fonts the test environment
# gives a prefix), the .exe starts, shows its window (a screenshot, kept) and
# ends cleanly.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"

version=$(sed -n 's/^project(corvella_sonobridge VERSION \([0-9.]*\).*/\1/p' "$SVC_ROOT/CMakeLists.txt")
name=corvella-sonobridge-$version-windows-x64
zip=${CVSB_WINDOWS_ZIP:-$SVC_ROOT/dist/$name.zip}
if [ ! -f "$zip" ]; then
  echo "skip: no package $zip (scripts/package-windows makes it)"
  exit 77
fi

listing=$(python3 - "$zip" <<'PY'
import sys, zipfile
for n in sorted(zipfile.ZipFile(sys.argv[1]).namelist()):
    print(n)
PY
)
expected=$(printf '%s\n' "$name/README.txt" "$name/THIRD-PARTY.md" "$name/corvella-sonobridge.com" \
  "$name/corvella-sonobridge.exe")
[ "$listing" = "$expected" ] || svc_fail "the zip holds: $listing"
unpacked=$SVC_TMP/unpacked
mkdir -p "$unpacked"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$unpacked" ||
  svc_fail "cannot unpack $zip"
readme=$unpacked/$name/README.txt
grep -q $'\r$' "$readme" || svc_fail "README.txt has no CRLF line ends"
[ "$(grep -c $'[^\r]$' "$readme")" -eq 0 ] || svc_fail "README.txt mixes line ends"
for phrase in "$name.msi" "%LOCALAPPDATA%\\Programs\\Corvella Sonobridge" "%APPDATA%\\Corvella\\Sonobridge" \
  "Copy pairing code" "Quit" "Remove it" "Corvella Sonobridge $version" "1. Plug in your microphones" \
  "Start at log-in" "AUTOSTART=0" "microphone privacy setting" \
  "Default Format: a 48000 Hz format" "    corvella-sonobridge --list-devices" "Cal files (.cal, .frd, .txt,"; do
  grep -qF -- "$phrase" "$readme" || svc_fail "README.txt does not say \"$phrase\""
done
grep -q "GPL-2+" "$unpacked/$name/THIRD-PARTY.md" || svc_fail "THIRD-PARTY.md does not name FFTW's licence"
exe_format=$(file -b "$unpacked/$name/corvella-sonobridge.exe" 2>/dev/null || true)
[[ -z "$exe_format" || "$exe_format" == *"PE32+"*"GUI"*"x86-64"* ]] || svc_fail "the .exe is $exe_format"
com_format=$(file -b "$unpacked/$name/corvella-sonobridge.com" 2>/dev/null || true)
[[ -z "$com_format" || "$com_format" == *"PE32+"*"console"*"x86-64"* ]] || svc_fail "the .com is $com_format"
svc_pass "the zip holds the .exe, its console twin (.com), README.txt and THIRD-PARTY.md"

# A fresh prefix, as a new user's machine: nothing but Wine and the fonts.
W_PREFIXES+=("$SVC_TMP/prefix")
win_use_prefix "$SVC_TMP/prefix" || svc_fail "cannot make a fresh Wine prefix"
target=$W_USER_DIR/Documents/Corvella
mkdir -p "$target"
cp -r "$unpacked/$name/." "$target/"
W_EXE=$target/corvella-sonobridge.exe
win_start_window
xdotool mousemove --window "$WID" 510 4
svc_wait_still "$WID" 1.5
shot="$SVC_TMP/wine_package_window.png"
import -window "$WID" "$shot" || svc_fail "no screenshot"
svc_artifact "$shot"
[ "$(win_pixels 'rgb(147,180,255)' "$shot")" -gt 100 ] || svc_fail "the window shows no page"
[ -s "$SVC_DIR/install_token" ] || svc_fail "no install token in the fresh prefix's $SVC_DIR"
svc_pass "unpacked into a fresh prefix, the .exe starts and shows its window"

win_close_window
svc_pass "and ends cleanly"
