#!/usr/bin/env bash
# The Windows program on a system without the font files it looks for: in a
# Wine prefix whose Fonts folder is empty (a plain Wine install; a stripped or
# damaged Windows) the window opens with faces found by family through
# DirectWrite's system font collection (Wine serves the Linux system's fonts
# there). With no font at all (a fontconfig that knows none, so Wine has none
# either) the window still opens, drawn with Dear ImGui's built-in font, and a
# WARN names what is missing. Screenshots of both are kept as artefacts.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../lib/ocr.sh"
win_init "$1"

# fontless_prefix NAME: a new prefix of this test, its Fonts folder empty.
fontless_prefix() {
  local prefix="$SVC_TMP/$1"
  W_PREFIXES+=("$prefix")
  CVSB_WINE_NO_FONTS=1 win_use_prefix "$prefix" || svc_fail "cannot make the prefix $1"
  mkdir -p "$TEST_ENV_WINE_FONTS"
  [ -z "$(ls -A "$TEST_ENV_WINE_FONTS")" ] || svc_fail "the Fonts folder of $1 is not empty"
}
# shoot NAME: the window's page, kept; OCR must read it.
shoot() {
  local shot="$SVC_TMP/$1.png" text
  xdotool mousemove --window "$WID" 510 4
  svc_wait_painted "$WID" 30
  svc_wait_still "$WID" 1
  import -window "$WID" "$shot" || svc_fail "no screenshot $1"
  svc_artifact "$shot"
  text=$(ocr_text "$shot")
  [[ "$text" == *"Helper status"* && "$text" == *"windows"* ]] || svc_fail "$1: OCR does not read the page: $text"
}

export CVSB_WINE_NO_FONTS=1
fontless_prefix by-family
win_start_window
shoot wine_no_fonts_folder
svc_expect_no_log "window font missing"
[ -n "$(svc_atlas_faces_for "Corvella Sonobridge")" ] ||
  svc_fail "the atlas draws with no face of the system's fonts: $(grep -a 'font atlas rebuilt' "$SVC_OUT" | tail -n 1)"
win_close_window
svc_pass "an empty Fonts folder: the faces come by family from the system's fonts"

: >"$SVC_OUT"
mkdir -p "$SVC_TMP/fccache"
printf '<?xml version="1.0"?>\n<fontconfig><cachedir>%s</cachedir></fontconfig>\n' "$SVC_TMP/fccache" >"$SVC_TMP/fonts.conf"
export FONTCONFIG_FILE="$SVC_TMP/fonts.conf"
fontless_prefix no-font
win_start_window
shoot wine_no_font_at_all
svc_expect_log 'window font missing — drawing with a stand-in face="sans" error=read font C:\windows\Fonts\segoeui.ttf'
svc_expect_log 'instead="the built-in font"'
win_close_window
svc_pass "no font at all: the window opens with the built-in font and the WARN names the missing faces"
