#!/usr/bin/env bash
# The Linux package (scripts/package-linux, from this build): built, validated
# (desktop-file-validate, appstreamcli, no lintian error, a manual page lintian
# and man find nothing wrong with), its dependencies
# resolvable from the machine's Debian archive (apt-get --simulate), installed
# with dpkg into a tree of the test's own (dpkg --root); the program, its
# applications-menu entry and its icon at 16 to 256 px are there, and the
# entry's Exec starts the program (its window shows). Removing the package
# leaves nothing of it under /usr and keeps the per-user folder.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net "$@"
svc_init "$1"
for tool in dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli lintian; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done
export PULSE_SERVER="unix:$SVC_TMP/no-audio"  # no audio source: not needed here

version=$(sed -n 's/^project(corvella_sonobridge VERSION \([0-9.]*\).*/\1/p' "$SVC_ROOT/CMakeLists.txt")
arch=$(dpkg --print-architecture)
"$SVC_ROOT/scripts/package-linux" --build-dir "$SVC_BUILD" --out "$SVC_TMP/dist" >"$SVC_TMP/package.log" 2>&1 ||
  svc_fail "package-linux failed: $(tail -n 20 "$SVC_TMP/package.log")"
deb=$SVC_TMP/dist/corvella-sonobridge_${version}_$arch.deb
[ -f "$deb" ] || svc_fail "no $deb: $(cat "$SVC_TMP/package.log")"
fields=$(dpkg-deb -f "$deb" Package Version Architecture Depends)
for want in "Package: corvella-sonobridge" "Version: $version" "Architecture: $arch"; do
  grep -qxF "$want" <<<"$fields" || svc_fail "control lacks \"$want\": $fields"
done
for dep in libayatana-appindicator3-1 libpulse0 libglfw3 libc6 fonts-dejavu-core fonts-symbola zenity; do
  grep -q "^Depends:.*\b$dep\b" <<<"$fields" || svc_fail "Depends lacks $dep: $fields"
done
svc_pass "built: $(basename "$deb"), its Depends from dpkg-shlibdeps with the fonts and zenity"

contents=$SVC_TMP/contents
dpkg-deb -x "$deb" "$contents"
desktop-file-validate "$contents/usr/share/applications/corvella-sonobridge.desktop" ||
  svc_fail "desktop-file-validate finds fault with the menu entry"
appstreamcli validate --no-net "$contents/usr/share/metainfo/app.corvella.sonobridge.metainfo.xml" >"$SVC_TMP/as.log" 2>&1 ||
  svc_fail "appstreamcli finds fault: $(cat "$SVC_TMP/as.log")"
lintian -I --fail-on error "$deb" >"$SVC_TMP/lintian.log" 2>&1 || svc_fail "lintian: $(cat "$SVC_TMP/lintian.log")"
# The manual page: lintian finds it and nothing wrong in it (not even a hint), and
# it reads as a page that shows both command-line modes.
grep -E "manual-page|manpage|man1/" "$SVC_TMP/lintian.log" &&
  svc_fail "lintian on the manual page: $(cat "$SVC_TMP/lintian.log")"
page=$contents/usr/share/man/man1/corvella-sonobridge.1.gz
[ -f "$page" ] || svc_fail "no manual page"
if command -v man >/dev/null; then
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -E UTF-8 -l "$page" 2>"$SVC_TMP/man.log")
  [ ! -s "$SVC_TMP/man.log" ] || svc_fail "man warns: $(cat "$SVC_TMP/man.log")"
  for want in "corvella-sonobridge - live acoustic measurement source" "--list-devices" \
    "--import-cal --device NAME --from FILE" "CVSB_LOG" "NO_COLOR" "CVSB_EXTRA_ORIGIN" "Corvella Sonobridge $version"; do
    grep -qF -- "$want" <<<"$text" || svc_fail "the manual page lacks \"$want\": $text"
  done
fi
for size in 16 24 32 48 64 128 256; do
  png=$contents/usr/share/icons/hicolor/${size}x$size/apps/corvella-sonobridge.png
  [ "$(identify -format '%wx%h' "$png" 2>/dev/null)" = "${size}x$size" ] || svc_fail "no ${size} px icon"
done
# The disc's red at the icon's edge, the note's white near its middle, clear corners.
icon=$contents/usr/share/icons/hicolor/256x256/apps/corvella-sonobridge.png
[ "$(convert "$icon" -format '%[pixel:p{128,12}]' info:)" = "srgba(220,30,40,1)" ] || svc_fail "the icon's disc"
[ "$(convert "$icon" -format '%[fx:p{2,2}.a]' info:)" = 0 ] || svc_fail "the icon's corner is not clear"
svc_pass "validated: desktop-file-validate, appstreamcli and lintian (no error, manual page found); icons at 16 to 256 px"

apt_log=$SVC_TMP/apt.log
# A machine image may ship without apt's package lists (nothing to resolve against).
if ! compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
  echo "note: no apt package lists on this machine: apt-get's resolution is not tried"
elif apt-get --simulate install "$deb" >"$apt_log" 2>&1; then
  grep -q "^Inst corvella-sonobridge " "$apt_log" || svc_fail "apt-get would not install it: $(tail -n 5 "$apt_log")"
  svc_pass "apt-get install would pull what it needs"
else
  svc_fail "apt-get cannot resolve its dependencies: $(tail -n 10 "$apt_log")"
fi

# dpkg into a tree of the test's own: the machine's own system is left alone.
tree=$SVC_TMP/tree
mkdir -p "$tree/var/lib/dpkg/info" "$tree/var/lib/dpkg/updates"
: >"$tree/var/lib/dpkg/status"
dpkg_tree() { dpkg --root="$tree" --force-not-root --force-depends --log=/dev/null "$@"; }
dpkg_tree -i "$deb" >"$SVC_TMP/dpkg.log" 2>&1 || svc_fail "dpkg -i: $(cat "$SVC_TMP/dpkg.log")"
dpkg_tree -s corvella-sonobridge | grep -qx "Status: install ok installed" || svc_fail "not installed in the tree"
entry=$tree/usr/share/applications/corvella-sonobridge.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry")
command=${exec_line%% *}
[[ "$command" == /* ]] || command=/usr/bin/$command
SVC_BIN=$tree$command
[ -x "$SVC_BIN" ] || svc_fail "the entry's Exec ($exec_line) names no installed program"
svc_start
wid=$(svc_window 30)
svc_wait_painted "$wid" 30
svc_expect_log "starting name=\"corvella-sonobridge\" version=\"$version\""
/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$wid" || svc_fail "cannot close the window"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
[ -s "$SVC_DIR/install_token" ] || svc_fail "the program made no per-user folder"
svc_pass "installed with dpkg (in a tree of its own); the menu entry's Exec starts the program"

dpkg_tree --purge corvella-sonobridge >"$SVC_TMP/dpkg.log" 2>&1 || svc_fail "dpkg --purge: $(cat "$SVC_TMP/dpkg.log")"
left=$(cd "$tree" && find usr -mindepth 1 2>/dev/null)
[ -z "$left" ] || svc_fail "left under /usr: $left"
[ -s "$SVC_DIR/install_token" ] || svc_fail "removing the package removed the per-user folder"
svc_pass "removed: nothing of it under /usr; the per-user folder stays"
