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
#     cleanly, and Wine shows no crash box), upgrades in place: one entry, the new
#     version and the installed files' size (ARPSIZE), the Run value kept, the
#     per-user folder untouched; the older package then refuses with its text,
#     silent and with the full interface (its message box, exit status 1603);
#   - uninstalling while the program runs asks it to quit, removes the files,
#     the shortcut, the Run value and the entry, and keeps the per-user folder;
#   - a portable copy (the same program run from another folder) that runs
#     through a first install, an upgrade and an uninstall is never asked to
#     quit: it runs on and answers GET /version after each;
#   - "Start at log-in" as the user left it survives every later install: turned
#     off, installing the same version again and a repair keep it off; a value
#     that names another copy (a portable one) stays through a repair, the
#     uninstall, a first install and an upgrade; AUTOSTART=0 leaves the value out
#     and an upgrade keeps it out; an entry the program itself wrote is removed
#     by the uninstall;
#   - an upgrade from an earlier package, whose removal deletes the Run value,
#     puts back what was there: this program's path, or another copy's.
# Wine keeps the entry under HKLM (both hives are read) and shows no Start
# menu, SmartScreen or installed-apps page: those are not looked at. Wine's
# msiexec repairs only through the properties a repair sets (REINSTALL,
# REINSTALLMODE; its /f takes no package), and its AppSearch reads a quoted
# value only up to the closing quote, so another copy's value that an earlier
# package's removal deleted is shown put back unquoted only.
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
# of_prefix PID: true when that process runs in the installer's own prefix.
of_prefix() { { tr '\0' '\n' <"/proc/$1/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$SVC_TMP/prefix"; }
# Wine's crash box (winedbg started for a process of this prefix), or nothing;
# with one, every process of the prefix, so the one that crashed can be named
# (it lives on while the debugger holds it).
crash_box() {
  local pid found=""
  for pid in $(pgrep -x winedbg.exe; pgrep -f '^winedbg'); do
    of_prefix "$pid" && found="$found$(tr '\0' ' ' <"/proc/$pid/cmdline"); "
  done
  [ -n "$found" ] || return 0
  printf '%s the prefix'"'"'s processes: ' "$found"
  for pid in /proc/[0-9]*; do
    of_prefix "${pid#/proc/}" && printf '[%s] ' "$(tr '\0' ' ' <"$pid/cmdline" 2>/dev/null)"
  done
}
# The Run value's data, or nothing.
# The user unticks "Start at log-in": the value goes. A reg.exe that fails
# under load while the value is gone anyway did what the step needs.
untick_run_value() {
  local out
  out=$("$W_RUN" reg delete "$run_key" /v "Corvella Sonobridge" /f 2>&1) || [ -z "$(run_value)" ] ||
    svc_fail "cannot remove the Run value: $out"
}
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
# The size the installed-apps entry named Corvella Sonobridge shows (Wine keeps
# ARPSIZE there as the text value "Size").
entry_size() {
  local hive
  for hive in HKLM HKCU; do
    "$W_RUN" reg query "$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null | tr -d '\r'
  done | awk '/^HKEY/ { name = ""; size = "" }
    /DisplayName/ { sub(/.*REG_SZ +/, ""); name = $0 }
    / Size +REG_SZ/ { sub(/.*REG_SZ +/, ""); size = $0 }
    name == "Corvella Sonobridge" && size != "" { print size; name = "" }'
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
sleep 2  # Wine starts its debugger for a process that crashed as it ended
[ -z "$(crash_box)" ] || svc_fail "a crash while the upgrade ended the program: $(crash_box)"
[ "$(installed_files)" = "README.txt THIRD-PARTY.md corvella-sonobridge.com corvella-sonobridge.exe " ] ||
  svc_fail "after the upgrade, files: $(installed_files)"
[ -f "$shortcut" ] || svc_fail "after the upgrade, no shortcut"
[ "$(run_value)" = "\"$installed_exe_win\"" ] || svc_fail "after the upgrade, the Run value: $(run_value)"
[ "$(cat "$SVC_DIR/install_token")" = "$token_before" ] || svc_fail "the upgrade changed the install token"
# The entry's size (ARPSIZE, in KB) is what the package put on disk.
arp_size=$(msiinfo export "$new_msi" Property | tr -d '\r' | awk -F '\t' '$1 == "ARPSIZE" { print $2 }')
installed_kb=$((($(cat "$install_dir"/* | wc -c) + 1023) / 1024))
[ "$arp_size" = "$installed_kb" ] || svc_fail "the entry's size (ARPSIZE) is \"$arp_size\", the installed files take $installed_kb KB"
[ "$(entry_size)" = "$arp_size" ] || svc_fail "the entry shows the size \"$(entry_size)\", not $arp_size"
svc_pass "the upgrade asks the running program to quit, leaves one entry ($version, $arp_size KB), the Run value and the per-user folder"

refusal="A newer version of Corvella Sonobridge is already installed. To install this older one, uninstall the newer one first: your calibrations, arrays and pairing stay."
if msiexec /i "$(winpath "$old_msi")"; then svc_fail "the older package installed over the newer one"; fi
# Silent, the log holds neither the text nor the condition: only why it refused.
msi_log | grep -q "WIX_DOWNGRADE_DETECTED = {" || svc_fail "the refusal was not the newer version: $(msi_log | tail -n 20)"
# With the full interface the text shows in a message box (Wine's trace of it is
# read), and after OK msiexec ends with 1603 (a Linux shell sees its low byte, 67).
WINEDEBUG=+msgbox "$W_RUN" msiexec /i "$(winpath "$old_msi")" >/dev/null 2>"$SVC_TMP/msgbox.log" &
ui_pid=$!
SVC_PIDS+=("$ui_pid")
for _ in $(seq 1 300); do grep -q "MSGBOX_OnInit" "$SVC_TMP/msgbox.log" && break; sleep 0.1; done
grep -qF "MSGBOX_OnInit L\"$refusal\"" "$SVC_TMP/msgbox.log" ||
  svc_fail "no message box with the refusal: $(grep -a msgbox "$SVC_TMP/msgbox.log")"
box=""
for _ in $(seq 1 100); do
  box=$(xdotool search --onlyvisible --class '^msiexec\.exe$' 2>/dev/null | head -n 1)
  [ -n "$box" ] && break
  sleep 0.1
done
[ -n "$box" ] || svc_fail "the message box is not shown"
xdotool key --window "$box" Return
svc_wait_exit "$ui_pid" 30
[ "$SVC_STATUS" -eq $((1603 & 255)) ] || svc_fail "msiexec ended with $SVC_STATUS after the refusal's OK, not 1603"
[ "$(entries)" = "$version Corvella" ] || svc_fail "after the refusal, entries: $(entries)"
[ "$(installed_files)" = "README.txt THIRD-PARTY.md corvella-sonobridge.com corvella-sonobridge.exe " ] ||
  svc_fail "after the refusal, files: $(installed_files)"
svc_pass "the older package refuses: silent, and with the full interface in a message box (\"A newer version of Corvella Sonobridge is already installed. ...\", 1603)"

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

# --- "Start at log-in" as the user left it survives every later install.
own_run="\"$installed_exe_win\""
run_value_is() {  # run_value_is WANT WHAT: the Run value is WANT (empty: none) after WHAT
  [ "$(run_value)" = "$1" ] || svc_fail "after $2, the Run value: \"$(run_value)\" (wanted \"$1\")"
}
msiexec /i "$(winpath "$new_msi")" || svc_fail "msiexec /i failed: $(msi_log | tail -n 20)"
run_value_is "$own_run" "a first install"
# Unticked in the program: the value goes.
untick_run_value
msiexec /i "$(winpath "$new_msi")" || svc_fail "msiexec /i (again) failed: $(msi_log | tail -n 20)"
run_value_is "" "installing the same version again"
for mode in omus amus; do
  msiexec /i "$(winpath "$new_msi")" REINSTALL=ALL REINSTALLMODE=$mode || svc_fail "the repair ($mode) failed: $(msi_log | tail -n 20)"
  run_value_is "" "a repair ($mode)"
done
svc_pass "turned off, start at log-in stays off through installing the same version again and a repair (omus, amus)"

# A portable copy whose "Start at log-in" the user ticked.
portable_run="\"C:\\Corvella\\corvella-sonobridge.exe\""
"$W_RUN" reg add "$run_key" /v "Corvella Sonobridge" /d "$portable_run" /f >/dev/null || svc_fail "cannot write the Run value"
msiexec /i "$(winpath "$new_msi")" REINSTALL=ALL REINSTALLMODE=omus || svc_fail "the repair failed: $(msi_log | tail -n 20)"
run_value_is "$portable_run" "a repair"
msiexec /x "$(winpath "$new_msi")" || svc_fail "msiexec /x failed: $(msi_log | tail -n 20)"
run_value_is "$portable_run" "the uninstall"
[ ! -e "$install_dir" ] || svc_fail "the program's folder is left"
msiexec /i "$(winpath "$old_msi")" || svc_fail "msiexec /i (0.1.0) failed: $(msi_log | tail -n 20)"
run_value_is "$portable_run" "a first install"
msiexec /i "$(winpath "$new_msi")" || svc_fail "msiexec /i (upgrade) failed: $(msi_log | tail -n 20)"
run_value_is "$portable_run" "an upgrade"
msiexec /x "$(winpath "$new_msi")" || svc_fail "msiexec /x failed: $(msi_log | tail -n 20)"
run_value_is "$portable_run" "the uninstall after the upgrade"
svc_pass "a Run value naming another copy stays through a repair, the uninstall, a first install and an upgrade"

# AUTOSTART=0, an upgrade that keeps it off, and an entry the program wrote.
untick_run_value
msiexec /i "$(winpath "$old_msi")" AUTOSTART=0 || svc_fail "msiexec /i AUTOSTART=0 failed: $(msi_log | tail -n 20)"
run_value_is "" "AUTOSTART=0"
msiexec /i "$(winpath "$new_msi")" || svc_fail "msiexec /i (upgrade) failed: $(msi_log | tail -n 20)"
run_value_is "" "the upgrade of an install without start at log-in"
"$W_RUN" reg add "$run_key" /v "Corvella Sonobridge" /d "$own_run" /f >/dev/null || svc_fail "cannot write the Run value"
msiexec /x "$(winpath "$new_msi")" || svc_fail "msiexec /x failed: $(msi_log | tail -n 20)"
run_value_is "" "the uninstall of an entry the program wrote"
[ ! -e "$install_dir" ] || svc_fail "the program's folder is left"
svc_pass "AUTOSTART=0 writes no Run value, an upgrade keeps it off, the uninstall removes one the program wrote"

# --- An upgrade from an earlier package, whose own component held the Run value.
earlier_msi=$SVC_TMP/earlier.msi
earlier_dir=$SVC_TMP/earlier
mkdir -p "$earlier_dir"
ln -s "$stage/corvella-sonobridge.exe" "$stage/corvella-sonobridge.com" "$earlier_dir/"
(cd "$earlier_dir" && wixl -a x64 -o "$earlier_msi" -D Version=0.2.0 -D ProductCode=9C1C4C2E-4A43-4E1B-9B0B-5E0A3C7D2F10 \
  "$SVC_ROOT/tests/e2e/windows/earlier_installer.wxs") || svc_fail "cannot make the earlier package"
msibuild "$earlier_msi" -q "UPDATE \`Component\` SET \`Condition\` = 'AUTOSTART <> \"0\"' WHERE \`Component\` = 'StartAtLogin'" ||
  svc_fail "cannot set the earlier package's condition"
msiexec /i "$(winpath "$earlier_msi")" || svc_fail "msiexec /i (earlier) failed: $(msi_log | tail -n 20)"
run_value_is "$own_run" "the earlier package's install"
msiexec /i "$(winpath "$new_msi")" || svc_fail "msiexec /i (upgrade from the earlier package) failed: $(msi_log | tail -n 20)"
run_value_is "$own_run" "the upgrade from the earlier package"
msiexec /x "$(winpath "$new_msi")" || svc_fail "msiexec /x failed: $(msi_log | tail -n 20)"
run_value_is "" "the uninstall"
msiexec /i "$(winpath "$earlier_msi")" || svc_fail "msiexec /i (earlier) failed: $(msi_log | tail -n 20)"
portable_bare='C:\Corvella\corvella-sonobridge.exe'
"$W_RUN" reg add "$run_key" /v "Corvella Sonobridge" /d "$portable_bare" /f >/dev/null || svc_fail "cannot write the Run value"
msiexec /i "$(winpath "$new_msi")" || svc_fail "msiexec /i (upgrade from the earlier package) failed: $(msi_log | tail -n 20)"
run_value_is "$portable_bare" "the upgrade from the earlier package"
msiexec /x "$(winpath "$new_msi")" || svc_fail "msiexec /x failed: $(msi_log | tail -n 20)"
run_value_is "$portable_bare" "the uninstall"
svc_pass "an upgrade from an earlier package that deletes the Run value puts it back: this program's path, another copy's"

# --- A running portable copy through an install, an upgrade and an uninstall:
# the hooks ask only a program run from the installed file to quit.
portable_dir=$SVC_TMP/portable
mkdir -p "$portable_dir"
cp "$stage/corvella-sonobridge.exe" "$stage/corvella-sonobridge.com" "$portable_dir/"
: >"$SVC_OUT"
W_EXE="$portable_dir/corvella-sonobridge.exe"
win_start
portable=$SVC_PID
svc_wait_log "ws server listening port=7866" 90
win_find "Corvella Sonobridge" 60 >/dev/null || svc_fail "no status window of the portable copy"
portable_runs_on() {  # portable_runs_on WHAT
  kill -0 "$portable" 2>/dev/null || svc_fail "$1 ended the portable copy"
  svc_expect_no_log "quit requested by the uninstaller"
  body=$(curl -s --max-time 10 http://127.0.0.1:7866/version)
  [[ "$body" == *"\"version\":\"$version\""* ]] || svc_fail "after $1, GET /version of the portable copy: $body"
}
msiexec /i "$(winpath "$old_msi")" || svc_fail "msiexec /i (0.1.0) failed: $(msi_log | tail -n 20)"
portable_runs_on "a first install"
msiexec /i "$(winpath "$new_msi")" || svc_fail "msiexec /i (upgrade) failed: $(msi_log | tail -n 20)"
portable_runs_on "an upgrade"
msiexec /x "$(winpath "$new_msi")" || svc_fail "msiexec /x failed: $(msi_log | tail -n 20)"
portable_runs_on "the uninstall"
[ ! -e "$install_dir" ] || svc_fail "the program's folder is left: $(installed_files)"
win_quit
svc_pass "a running portable copy is not asked to quit by an install, an upgrade or an uninstall, and runs on"
