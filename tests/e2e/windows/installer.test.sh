#!/usr/bin/env bash
# The Windows installer (dist/corvella-sonobridge-<version>-windows-x64.msi when
# it is newer than the build, else one made here from the build with
# scripts/windows-msi) under Wine's msiexec, in
# a fresh prefix, silent (/qn), as a user without administrator rights:
#   - an older package (the same program as 0.1.0) installs the .exe, .com,
#     README.txt and THIRD-PARTY.md into %LOCALAPPDATA%\Programs\Corvella
#     Sonobridge, the Start menu shortcut (target, icon), the Run value with the
#     quoted path, an installed-apps entry (name, publisher, version, icon); the
#     programs carry the version resource; the installed .exe starts and answers
#     GET /version;
#   - this package, installed while that program runs, asks it to quit (it ends
#     cleanly), upgrades in place: one entry, the new version, the Run value
#     kept, the per-user folder untouched; the older package then refuses with
#     its text;
#   - uninstalling while the program runs asks it to quit, removes the files,
#     the shortcut, the Run value and the entry, and keeps the per-user folder;
#   - AUTOSTART=0 leaves the Run value out; an upgrade keeps it out; an entry the
#     program itself wrote is removed by the uninstall.
# Wine keeps the entry under HKLM (both hives are read) and shows no Start
# menu, SmartScreen or installed-apps page: those are not looked at.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
# Menus and icons for the desktop stay out of this machine's home.
export WINEDLLOVERRIDES="mscoree,mshtml=;dinput8=d;winemenubuilder.exe=d"
win_init "$1"
win_capture_init
command -v msiinfo >/dev/null || { echo "skip: msitools is not installed"; exit 77; }

version=$(sed -n 's/^project(corvella_sonobridge VERSION \([0-9.]*\).*/\1/p' "$SVC_ROOT/CMakeLists.txt")
name=corvella-sonobridge-$version-windows-x64
stage=$SVC_TMP/stage
mkdir -p "$stage"
cp "$W_EXE" "$SVC_BUILD/corvella-sonobridge.com" "$SVC_ROOT/THIRD-PARTY.md" "$stage/"
sed "s/@VERSION@/0.1.0/" "$SVC_ROOT/config/windows/README.txt" >"$stage/README.txt"
new_msi=${CVSB_WINDOWS_MSI:-$SVC_ROOT/dist/$name.msi}
# A package older than the build holds other programs than the ones under test.
if [ ! -f "$new_msi" ] || { [ -z "${CVSB_WINDOWS_MSI:-}" ] && [ "$W_EXE" -nt "$new_msi" ]; }; then
  new_msi=$SVC_TMP/new.msi
  "$SVC_ROOT/scripts/windows-msi" "$new_msi" "$version" "$stage" "$SVC_BUILD/generated/corvella-sonobridge.ico" ||
    svc_fail "cannot make the installer"
fi
old_msi=$SVC_TMP/old.msi
"$SVC_ROOT/scripts/windows-msi" "$old_msi" 0.1.0 "$stage" "$SVC_BUILD/generated/corvella-sonobridge.ico" ||
  svc_fail "cannot make the older installer"
[[ "$(msiinfo suminfo "$new_msi")" == *"Source: 10 "* ]] || svc_fail "the package asks for elevation: $(msiinfo suminfo "$new_msi")"

# One mic, so the program serves the portal (GET /version).
tag="msi$$"
fifo=$(test_env_add_mic "${tag}_mic" "Installer Mic $tag" 1) || svc_fail "cannot add a mic"
SVC_MICS+=("${tag}_mic")
svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -20

W_PREFIXES+=("$SVC_TMP/prefix")
win_use_prefix "$SVC_TMP/prefix" || svc_fail "cannot make a fresh Wine prefix"
win_user=$(id -un)
programs=$W_USER_DIR/AppData/Local/Programs
install_dir="$programs/Corvella Sonobridge"
shortcut="$W_USER_DIR/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Corvella Sonobridge.lnk"
installed_exe_win="C:\\users\\$win_user\\AppData\\Local\\Programs\\Corvella Sonobridge\\corvella-sonobridge.exe"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

msiexec() {  # msiexec ARGS...: its exit status; its log in $SVC_TMP/msi.log
  "$W_RUN" msiexec "$@" /qn /l*v "$(winpath "$SVC_TMP/msi.log")" >/dev/null 2>&1
}
msi_log() { cat "$SVC_TMP/msi.log"; }
# The Run value's data, or nothing.
run_value() {
  "$W_RUN" reg query "$run_key" /v "Corvella Sonobridge" 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *Corvella Sonobridge *REG_[A-Z_]* *//p'
}
# The installed-apps entries: "DisplayVersion Publisher" per entry named Corvella Sonobridge.
entries() {
  local hive
  for hive in HKLM HKCU; do
    "$W_RUN" reg query "$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null | tr -d '\r'
  done | awk '/^HKEY/ { name = ""; ver = ""; pub = "" }
    /DisplayName/ { sub(/.*REG_SZ +/, ""); name = $0 }
    /DisplayVersion/ { sub(/.*REG_SZ +/, ""); ver = $0 }
    /Publisher/ { sub(/.*REG_SZ +/, ""); pub = $0 }
    name == "Corvella Sonobridge" && ver != "" && pub != "" { print ver, pub; name = "" }'
}
installed_files() { (cd "$install_dir" 2>/dev/null && ls | tr '\n' ' '); }
# start_installed: the installed program, up to its window, its portal server listening.
start_installed() {
  : >"$SVC_OUT"
  W_EXE="$install_dir/corvella-sonobridge.exe"
  win_start
  svc_wait_log "ws server listening port=7866" 90
  win_find "Corvella Sonobridge" 60 >/dev/null || svc_fail "no status window"
}
# expect_quit_by_installer: the running program was asked to quit and ended in order.
expect_quit_by_installer() {
  svc_wait_exit "$SVC_PID" 30
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS after the installer's quit"
  svc_expect_order "quit requested by the uninstaller" "gui exited; shutting down audio service" "exited cleanly"
}

# --- The older package.
msiexec /i "$(winpath "$old_msi")" || svc_fail "msiexec /i (0.1.0) failed: $(msi_log | tail -n 20)"
[ "$(installed_files)" = "README.txt THIRD-PARTY.md corvella-sonobridge.com corvella-sonobridge.exe " ] ||
  svc_fail "installed files: $(installed_files)"
[ -f "$shortcut" ] || svc_fail "no Start menu shortcut"
link=$(strings -a "$shortcut"; strings -a -el "$shortcut")
[[ "$link" == *"$installed_exe_win"* && "$link" == *".ico"* ]] || svc_fail "the shortcut's target or icon: $link"
[ "$(run_value)" = "\"$installed_exe_win\"" ] || svc_fail "the Run value: $(run_value)"
[ "$(entries)" = "0.1.0 Corvella" ] || svc_fail "installed-apps entries: $(entries)"
"$W_RUN" reg query 'HKCU\Software\Microsoft\Installer\Products' /s 2>/dev/null | grep -q 'ProductIcon.*corvella_sonobridge\.ico' ||
  svc_fail "the entry has no icon"
details=$(/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/pe_icons.py" --version "$install_dir/corvella-sonobridge.exe")
for line in "FileVersion $version.0" "CompanyName=Corvella" "ProductName=Corvella Sonobridge" \
  "FileDescription=Corvella Sonobridge" "ProductVersion=$version" "OriginalFilename=corvella-sonobridge.exe"; do
  grep -qxF "$line" <<<"$details" || svc_fail "the .exe's version resource lacks \"$line\": $details"
done
grep -qxF "OriginalFilename=corvella-sonobridge.com" \
  <(/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/pe_icons.py" --version "$install_dir/corvella-sonobridge.com") ||
  svc_fail "the .com's version resource does not name the .com"
svc_pass "installed per user: files, shortcut, Run value with the quoted path, one entry (0.1.0, Corvella, icon), version resources"

start_installed
body=$(curl -s --max-time 10 http://127.0.0.1:7866/version)
[[ "$body" == *"\"version\":\"$version\""* ]] || svc_fail "GET /version: $body"
token_before=$(cat "$SVC_DIR/install_token")
[ -n "$token_before" ] || svc_fail "no install token"
svc_pass "the installed .exe starts and answers GET /version"

# --- This package over the running older one.
msiexec /i "$(winpath "$new_msi")" || svc_fail "msiexec /i (upgrade) failed: $(msi_log | tail -n 20)"
expect_quit_by_installer
[ "$(entries)" = "$version Corvella" ] || svc_fail "after the upgrade, entries: $(entries)"
[ "$(installed_files)" = "README.txt THIRD-PARTY.md corvella-sonobridge.com corvella-sonobridge.exe " ] ||
  svc_fail "after the upgrade, files: $(installed_files)"
[ -f "$shortcut" ] || svc_fail "after the upgrade, no shortcut"
[ "$(run_value)" = "\"$installed_exe_win\"" ] || svc_fail "after the upgrade, the Run value: $(run_value)"
[ "$(cat "$SVC_DIR/install_token")" = "$token_before" ] || svc_fail "the upgrade changed the install token"
svc_pass "the upgrade asks the running program to quit, leaves one entry ($version), the Run value and the per-user folder"

if msiexec /i "$(winpath "$old_msi")"; then svc_fail "the older package installed over the newer one"; fi
# Wine neither shows nor logs a launch condition's text: the package's own is checked.
msi_log | grep -q "WIX_DOWNGRADE_DETECTED = {" || svc_fail "the refusal was not the newer version: $(msi_log | tail -n 20)"
msiinfo export "$old_msi" LaunchCondition |
  grep -qF $'NOT WIX_DOWNGRADE_DETECTED\tA newer version of Corvella Sonobridge is already installed.' ||
  svc_fail "the package's refusal text: $(msiinfo export "$old_msi" LaunchCondition)"
[ "$(entries)" = "$version Corvella" ] || svc_fail "after the refusal, entries: $(entries)"
[ "$(installed_files)" = "README.txt THIRD-PARTY.md corvella-sonobridge.com corvella-sonobridge.exe " ] ||
  svc_fail "after the refusal, files: $(installed_files)"
svc_pass "the older package refuses (\"A newer version of Corvella Sonobridge is already installed. ...\")"

# --- Uninstall while the program runs.
start_installed
msiexec /x "$(winpath "$new_msi")" || svc_fail "msiexec /x failed: $(msi_log | tail -n 20)"
expect_quit_by_installer
[ ! -e "$install_dir" ] || svc_fail "the program's folder is left: $(installed_files)"
[ ! -e "$programs" ] || svc_fail "the empty Programs folder is left"
[ ! -e "$shortcut" ] || svc_fail "the shortcut is left"
[ -z "$(run_value)" ] || svc_fail "the Run value is left: $(run_value)"
[ -z "$(entries)" ] || svc_fail "entries are left: $(entries)"
[ "$(cat "$SVC_DIR/install_token")" = "$token_before" ] || svc_fail "the per-user folder was not kept"
"$W_RUN" reg query 'HKCU\Software\Corvella' >/dev/null 2>&1 && svc_fail "HKCU\\Software\\Corvella is left"
svc_pass "uninstalling asks the program to quit, removes files, shortcut, Run value and entry, keeps the per-user folder"

# --- AUTOSTART=0, an upgrade that keeps it off, and an entry the program wrote.
msiexec /i "$(winpath "$old_msi")" AUTOSTART=0 || svc_fail "msiexec /i AUTOSTART=0 failed: $(msi_log | tail -n 20)"
[ -z "$(run_value)" ] || svc_fail "AUTOSTART=0 wrote the Run value: $(run_value)"
msiexec /i "$(winpath "$new_msi")" || svc_fail "msiexec /i (upgrade) failed: $(msi_log | tail -n 20)"
[ -z "$(run_value)" ] || svc_fail "the upgrade turned start at log-in back on: $(run_value)"
"$W_RUN" reg add "$run_key" /v "Corvella Sonobridge" /d "\"$installed_exe_win\"" /f >/dev/null ||
  svc_fail "cannot write the Run value"
msiexec /x "$(winpath "$new_msi")" || svc_fail "msiexec /x failed: $(msi_log | tail -n 20)"
[ -z "$(run_value)" ] || svc_fail "the uninstall left the program's own Run value: $(run_value)"
[ ! -e "$install_dir" ] || svc_fail "the program's folder is left"
svc_pass "AUTOSTART=0 writes no Run value, an upgrade keeps it off, the uninstall removes one the program wrote"
