#!/usr/bin/env bash
# A system without any font (a stripped or damaged install): the window still
# opens, drawn with Dear ImGui's built-in font, and a WARN names each face that
# is missing. Run in a private mount namespace whose font folder is empty, with a
# fontconfig that knows no font. The screenshot is kept as an artefact.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/window.sh"
test_env_private_net --mount "$@"
mount -t tmpfs none /usr/share/fonts || { echo "FAIL: cannot empty the font folder"; exit 1; }
svc_init "$1"
source "$(dirname "$0")/lib/ocr.sh"
[ -z "$(ls -A /usr/share/fonts)" ] || svc_fail "the font folder is not empty"
mkdir -p "$SVC_TMP/fccache"
printf '<?xml version="1.0"?>\n<fontconfig><cachedir>%s</cachedir></fontconfig>\n' "$SVC_TMP/fccache" >"$SVC_TMP/fonts.conf"
export FONTCONFIG_FILE="$SVC_TMP/fonts.conf"
export PULSE_SERVER="unix:$SVC_TMP/no-audio"  # no audio source: not needed here

svc_start
wid=$(svc_window 30) || svc_fail "no status window"
svc_wait_painted "$wid" 20
svc_expect_log 'WARN main window font missing — drawing with a stand-in face="sans" error=read font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf'
svc_expect_log 'instead="the built-in font"'
svc_expect_log 'face="symbols"'
svc_pass "the window opens with the built-in font; the missing faces are named at WARN"

xdotool mousemove --window "$wid" 510 4
svc_wait_still "$wid" 1
shot="$SVC_TMP/no_fonts.png"
import -window "$wid" "$shot" || svc_fail "no screenshot"
svc_artifact "$shot"
text=$(ocr_text "$shot")
[[ "$text" == *"Helper status"* ]] || svc_fail "OCR does not read the page: $text"
svc_pass "the page reads in the built-in font"

/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/x11_close.py" "$wid" || svc_fail "cannot ask the window to close"
svc_wait_exit "$SVC_PID" 15
[ "$SVC_STATUS" -eq 0 ] || svc_fail "exit status $SVC_STATUS"
svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "the run does not end with \"exited cleanly\""
svc_pass "closing the window ends the program cleanly"
