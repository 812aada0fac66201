# The status window as a user meets it, for the black-box tests: found, shown or
# hidden, painted and at rest; its Microphones grid and array editor clicked and
# read (with OCR: lib/ocr.sh), the keyboard's focus frame, the font faces its
# atlas took, the clipboard. Source it after program.sh.

# svc_atlas_faces_for TEXT [all]: the font files named by the last "font atlas
# rebuilt" record (with "all": by any of them) that have a glyph for every
# character of TEXT, one per line; none when no such face was taken. Whichever
# installed font that is: the system's fonts are asked what each file holds
# (fontconfig; Wine serves the same files to the Windows program).
svc_atlas_faces_for() {
  local chars files
  chars=$(/usr/bin/python3 -c 'import sys; print(" ".join("%x" % ord(c) for c in sys.argv[1] if not c.isspace()))' "$1")
  files=$(grep -a "font atlas rebuilt" "$SVC_OUT" | { if [ "${2:-}" = all ]; then cat; else tail -n 1; fi; } |
    sed -n 's/.*files=\[\(.*\)\].*/\1/p' | tr ',' '\n' | tr -d ' "' | sort -u)
  [ -n "$files" ] || return 0
  fc-list ":charset=$chars" file | sed 's/: *$//; s#.*/##' | sort -u | grep -Fx -- "$files" || true
}

# svc_window SECONDS: prints the status window's X id once it exists (its
# WM_CLASS is the program's title; the tray's fallback icon has another).
svc_window() {
  local secs=$1 i wid
  for ((i = 0; i < secs * 10; i++)); do
    wid=$(xdotool search --class '^Corvella Sonobridge$' 2>/dev/null | head -n 1)
    if [ -n "$wid" ]; then echo "$wid"; return 0; fi
    sleep 0.1
  done
  svc_fail "no status window within ${secs}s"
}

# svc_watch_first_maps [CLASS [--follow]]: from now on, what each status window
# (WM_CLASS CLASS, the program's title by default) shows the moment it is first
# mapped is kept by lib/first_map.py in $SVC_TMP/maps/ (a picture and a line per
# window); with --follow, its first drawing after the map and what follows until
# the page shows too.
svc_watch_first_maps() {
  mkdir -p "$SVC_TMP/maps"
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/first_map.py" "${1:-Corvella Sonobridge}" "$SVC_TMP/maps" ${2:+"$2"} \
    2>"$SVC_TMP/maps/log" &
  SVC_PIDS+=("$!")
  disown "$!"  # ended by the cleanup without a word
  for _ in $(seq 1 50); do [ -s "$SVC_TMP/maps/ready" ] && return 0; sleep 0.1; done
  svc_fail "the map watcher did not start: $(cat "$SVC_TMP/maps/log")"
}

# svc_map_line FILE N SECONDS: the N-th window's line in $SVC_TMP/maps/FILE
# (maps or drawn), once the map watcher wrote it; nothing after SECONDS.
svc_map_line() {
  local line i
  for ((i = 0; i < $3 * 10; i++)); do
    line=$(awk -v n="$2" '$1 == n' "$SVC_TMP/maps/$1" 2>/dev/null)
    [ -n "$line" ] && break
    sleep 0.1
  done
  printf '%s' "$line"
}

# svc_expect_first_map N NAME: the N-th status window mapped since
# svc_watch_first_maps showed no black at its map: the page, or the page's
# background colour that its next frame draws on. Its picture is kept as NAME.png.
svc_expect_first_map() {
  local n=$1 name=$2 line
  line=$(svc_map_line maps "$n" 10)
  [ -n "$line" ] || svc_fail "no status window mapped (number $n): $(cat "$SVC_TMP/maps/log" 2>/dev/null)"
  [ -f "$SVC_TMP/maps/$n.ppm" ] || svc_fail "no picture of the status window at its map: $line"
  convert "$SVC_TMP/maps/$n.ppm" "$SVC_TMP/$name.png"
  svc_artifact "$SVC_TMP/$name.png"
  awk '{ exit !($4 < 0.01) }' <<<"$line" || svc_fail "the status window was black at its map (share of black pixels $(cut -d' ' -f4 <<<"$line"))"
}

# svc_expect_first_drawing N NAME: the N-th status window mapped since
# svc_watch_first_maps CLASS --follow showed no black from its first drawing on
# until its page: the page's background colour, then the page. Its pictures at
# the map and at the first drawing are kept as NAME.png and NAME_drawn.png. (For
# Wine, whose X windows have no background: there the picture at the map is the
# screen below it, whatever the program does.)
svc_expect_first_drawing() {
  local n=$1 name=$2 line
  line=$(svc_map_line drawn "$n" 70)
  [ -n "$line" ] || svc_fail "no status window mapped and followed (number $n): $(cat "$SVC_TMP/maps/log" 2>/dev/null)"
  [ -f "$SVC_TMP/maps/$n.ppm" ] && convert "$SVC_TMP/maps/$n.ppm" "$SVC_TMP/$name.png" && svc_artifact "$SVC_TMP/$name.png"
  if [ -f "$SVC_TMP/maps/$n-drawn.ppm" ]; then
    convert "$SVC_TMP/maps/$n-drawn.ppm" "$SVC_TMP/${name}_drawn.png"
    svc_artifact "$SVC_TMP/${name}_drawn.png"
  fi
  read -r _ _ _ first worst page <<<"$line"
  [ "$page" = page ] || svc_fail "the status window did not show its page after its map: $line"
  awk -v w="$worst" 'BEGIN { exit !(w < 0.01) }' ||
    svc_fail "the status window was black after its map (first drawing $first, highest share of black pixels $worst)"
}

# svc_window_mapped WID: true while the window is shown.
svc_window_mapped() {
  local info
  info=$(xwininfo -id "$1" 2>/dev/null) && [[ "$info" == *"Map State: IsViewable"* ]]
}

# svc_wait_window_mapped WID yes|no SECONDS
svc_wait_window_mapped() {
  local wid=$1 want=$2 secs=$3 i
  for ((i = 0; i < secs * 10; i++)); do
    if svc_window_mapped "$wid"; then [ "$want" = yes ] && return 0; else [ "$want" = no ] && return 0; fi
    sleep 0.1
  done
  svc_fail "window $wid not $( [ "$want" = yes ] && echo shown || echo hidden ) within ${secs}s"
}

# svc_wait_painted WID SECONDS: waits until the window shows the page's title blue
# (software GL on a loaded machine can take seconds for the first frames after a
# start or a resize); fails when it does not.
svc_wait_painted() {
  local wid=$1 secs=$2 i shot="$SVC_TMP/painted.png" n
  for ((i = 0; i < secs * 4; i++)); do
    if import -window "$wid" "$shot" 2>/dev/null; then
      n=$(convert "$shot" -alpha off -fill black +opaque 'rgb(76,111,255)' -fill white -opaque 'rgb(76,111,255)' \
        -format '%[fx:round(mean*w*h)]' info: 2>/dev/null)
      [ "${n:-0}" -gt 50 ] && return 0
    fi
    sleep 0.25
  done
  svc_fail "window $wid shows no page within ${secs}s"
}

# svc_wait_min_size WID MIN [LABEL]: waits up to 5 s for the window's size hints
# to name MIN x MIN as its minimum (the window manager may see the window before
# its hints reach the display); fails with LABEL and the hints read last. Whole
# outputs, not a pipe into grep -q: an early grep exit would fail the pipe.
svc_wait_min_size() {
  local wid=$1 min=$2 label=${3:-window} hints i
  for ((i = 0; i < 50; i++)); do
    hints=$(xprop -id "$wid" WM_NORMAL_HINTS)
    [[ "$hints" == *"program specified minimum size: $min by $min"* ]] && return 0
    sleep 0.1
  done
  svc_fail "$label: minimum size not $min by $min: $hints"
}

# svc_wait_still WID [SECONDS]: waits until the window has drawn what the last
# input changed: two screenshots a fifth of a second apart show the same picture
# (a window draws only on input or when what it shows changed, so it comes to
# rest at once). Gives up quietly after SECONDS (5; tenths too): a live value may
# keep changing, and the caller's own checks say what matters.
svc_wait_still() {
  local wid=$1 a="$SVC_TMP/still-a.rgb" b="$SVC_TMP/still-b.rgb" i tries
  tries=$(awk -v s="${2:-5}" 'BEGIN { t = int(s * 5 + 0.999); print (t < 1 ? 1 : t) }')
  import -window "$wid" -depth 8 "rgb:$a" 2>/dev/null || return 0
  for ((i = 0; i < tries; i++)); do
    sleep 0.2
    import -window "$wid" -depth 8 "rgb:$b" 2>/dev/null || return 0
    cmp -s "$a" "$b" && return 0
    mv "$b" "$a"
  done
  return 0
}

# svc_wait_size WID WxH [SECONDS]: waits until the window has that size (a resize
# reaches the window a moment after it was asked for); 1 after SECONDS (10).
svc_wait_size() {
  local i
  for ((i = 0; i < ${3:-10} * 10; i++)); do
    [[ "$(xdotool getwindowgeometry "$1" 2>/dev/null)" == *"Geometry: $2"* ]] && return 0
    sleep 0.1
  done
  return 1
}

# The Microphones grid as a user sees it, through lib/mic_rows.py. The pointer
# goes out of the way first: a widget under it is drawn in another fill.
# svc_grid_rows WID: the channel rows in a fresh screenshot, one JSON object per line.
svc_grid_rows() {
  xdotool mousemove --window "$1" 5 5
  svc_wait_still "$1"
  import -window "$1" "$SVC_TMP/grid.png" || svc_fail "no screenshot"
  /usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/mic_rows.py" "$SVC_TMP/grid.png"
}

# svc_all_rows_in_view WID N: scrolls the page from its top until N channel rows
# and all their buttons are in view at once (so the rows' order on screen is the
# channels'); the grid itself is never scrolled sideways.
svc_all_rows_in_view() {
  local i
  xdotool mousemove --window "$1" 60 150
  for _ in $(seq 1 25); do xdotool click 4; done
  for i in $(seq 1 30); do
    if svc_grid_rows "$1" | N=$2 /usr/bin/python3 -c '
import json, os, sys
rows = [json.loads(l) for l in sys.stdin if l.strip()]
sys.exit(0 if len(rows) == int(os.environ["N"]) and all(len(r["actions"]) >= 3 for r in rows) else 1)'; then
      return 0
    fi
    xdotool mousemove --window "$1" 60 150 click 5
  done
  svc_fail "the grid's $2 rows and their buttons never came into view at once: $(svc_grid_rows "$1")"
}

# svc_click_in WID ROW WIDGET: clicks widget WIDGET (0-based, left to right;
# negative from the right) of the fields' line of channel row ROW (0: Name, 1:
# Zone); svc_click_action WID ROW K clicks the row's K-th button (Load file, Flat
# cal, [Remove,] In array; negative from the end).
svc_click_at() {
  local at
  at=$(svc_grid_rows "$1" | ROW=$2 W=$3 WHAT=$4 /usr/bin/python3 -c '
import json, os, sys
rows = [json.loads(l) for l in sys.stdin if l.strip()]
row, w = int(os.environ["ROW"]), int(os.environ["W"])
if row >= len(rows): sys.exit(1)
r = rows[row]
items = r["actions"] if os.environ["WHAT"] == "actions" else [[x, r["y"]] for x in r["x"]]
if not -len(items) <= w < len(items): sys.exit(1)
print(*items[w])') || svc_fail "no $4 $3 in row $2 of the grid: $(svc_grid_rows "$1")"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$1" $at click 1
  svc_wait_still "$1"
}
svc_click_in() { svc_click_at "$1" "$2" "$3" fields; }
svc_click_action() { svc_click_at "$1" "$2" "$3" actions; }

# svc_read_page WID NAME N: a screenshot of the window (kept as the artefact
# NAME.png) with the whole array editor and the grid's N rows in view, read with
# OCR (lib/ocr.sh): READ_EDITOR is the text above the grid, READ_ROWS[k] the text
# of grid row k (its fields' line and its buttons' line), READ_BUTTONS[k] the
# number of its buttons that are filled (a disabled button is hollow).
svc_read_page() {
  svc_shoot_page "$1" "$2"
  svc_read_shot "$SVC_TMP/$2.png" "$3"
}
# svc_shoot_page WID NAME: the screenshot alone (quick, while the window shows
# what is to be read); svc_read_shot FILE N reads it later.
svc_shoot_page() {
  xdotool mousemove --window "$1" 5 5
  svc_wait_still "$1" 1
  import -window "$1" "$SVC_TMP/$2.png" || svc_fail "no screenshot $2"
  svc_artifact "$SVC_TMP/$2.png"
}
svc_read_shot() {
  local shot=$1 n=$2 rows k y next w name
  name=$(basename "$shot" .png)
  w=$(identify -format '%w' "$shot")
  rows=$(/usr/bin/python3 "$SVC_ROOT/tests/e2e/lib/mic_rows.py" "$shot")
  [ "$(printf '%s\n' "$rows" | grep -c '"y"')" -eq "$n" ] || svc_fail "$name: not $n grid rows: $rows"
  y=$(printf '%s\n' "$rows" | sed -n '1s/.*"y": \([0-9]*\).*/\1/p')
  # The grid's header and the heading above it stay out of the editor's part.
  READ_EDITOR=$(ocr_crop "$shot" "${w}x$((y - 70))+0+0")
  READ_ROWS=()
  READ_BUTTONS=()
  for ((k = 0; k < n; k++)); do
    y=$(printf '%s\n' "$rows" | sed -n "$((k + 1))s/.*\"y\": \([0-9]*\).*/\1/p")
    next=$(printf '%s\n' "$rows" | sed -n "$((k + 2))s/.*\"y\": \([0-9]*\).*/\1/p")
    [ -n "$next" ] || next=$((y + 62))
    READ_ROWS+=("$(ocr_crop "$shot" "${w}x$((next - y - 4))+0+$((y - 14))")")
    READ_BUTTONS+=("$(printf '%s\n' "$rows" | sed -n "$((k + 1))p" |
      /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["actions"]))')")
  done
}

# svc_expect_gone_mic_read: what svc_read_page read after the second of two
# mics was unplugged: the editor shows one mic capturing and says the other is
# out of the average; the pulled mic's grid row reads "absent" and its inclusion
# button is the hollow (disabled) "⛔ Absent"; the kept one reads "live" with
# its three filled buttons (Load file, Flat cal, In array).
svc_expect_gone_mic_read() {
  [ "$(grep -o capturing <<<"$READ_EDITOR" | wc -l)" -eq 1 ] ||
    svc_fail "the editor does not show one mic capturing: $READ_EDITOR"
  [[ "$READ_EDITOR" == *"out of the average until it returns"* ]] ||
    svc_fail "the editor does not say the mic is gone: $READ_EDITOR"
  [[ "${READ_ROWS[1]}" == *absent* && "${READ_ROWS[1]}" != *live* ]] ||
    svc_fail "the pulled mic's grid row: ${READ_ROWS[1]}"
  [ "${READ_BUTTONS[1]}" -eq 2 ] ||
    svc_fail "the pulled mic's row has ${READ_BUTTONS[1]} filled buttons, not 2 and a hollow one"
  [[ "${READ_ROWS[0]}" == *live* ]] && [ "${READ_BUTTONS[0]}" -eq 3 ] ||
    svc_fail "the kept mic's row (${READ_BUTTONS[0]} filled buttons): ${READ_ROWS[0]}"
}

# svc_checkbox_rows WID: with the whole array editor in view (520 x 1000, page at
# its top), prints the y of each picker checkbox, top to bottom: a checkbox is a frame 25 points tall at
# x 8..32 with the row's background beside it (a button's frame goes on). An
# enabled one is filled (seen at x 12); a disabled one is hollow, seen by the
# straight part of its outline (100,114,150) at x 8.
svc_checkbox_rows() {
  local shot="$SVC_TMP/picker.png"
  import -window "$1" "$shot" || svc_fail "no screenshot of the picker"
  paste <(convert "$shot" -crop 1x1000+8+0 +repage txt:- | awk 'NR > 1 { print $3 }') \
    <(convert "$shot" -crop 1x1000+12+0 +repage txt:- | awk 'NR > 1 { print $3 }') \
    <(convert "$shot" -crop 1x1000+40+0 +repage txt:- | awk 'NR > 1 { print $3 }') |
    awk 'function bg(c) { return c == "#0C101B" || c == "#141926" }
         function run(on, y, i, min) {
           if (on && start[i] < 0) start[i] = y
           if (!on && start[i] >= 0) { if (y - start[i] >= min) mid[i, n[i]++] = int((start[i] + y) / 2); start[i] = -1 }
         }
         BEGIN { start[0] = start[1] = -1 }
         { y = NR - 1; run(!bg($2) && bg($3), y, 0, 20); run($1 == "#647296" && bg($3), y, 1, 10) }
         END { for (k = 0; k < n[0]; k++) print mid[0, k]
               for (k = 0; k < n[1]; k++) { m = mid[1, k]; own = 1
                 for (j = 0; j < n[0]; j++) if (mid[0, j] - m < 13 && m - mid[0, j] < 13) own = 0
                 if (own) print m } }' | sort -n
}
# svc_text_field_box WID: the save-as text field left of the scroll bar (the
# topmost text field on the page): the lines with a long run of
# the text-field fill (26,31,46); prints "W H X Y".
svc_text_field_box() {
  import -window "$1" "$SVC_TMP/field.png" || svc_fail "no screenshot of the field"
  convert "$SVC_TMP/field.png" -crop 480x1000+0+0 +repage txt:- |
    awk -F'[,: ]+' 'NR > 1 && /#1A1F2E/ { n[$2]++; if (!($2 in lo) || $1 < lo[$2]) lo[$2] = $1; if ($1 > hi[$2]) hi[$2] = $1 }
      END { for (y in n) if (n[y] >= 100 && (top == "" || y + 0 < top)) top = y + 0
            if (top == "") exit
            # The topmost field only: its lines (those through its text among them) up
            # to the first gap of more than 20 lines.
            for (y = top; y <= bottom + 20 || y == top; y++) if (n[y] >= 100) {
              bottom = y; if (left == "" || lo[y] < left) left = lo[y]; if (hi[y] > right) right = hi[y] }
            print right - left + 1, bottom - top + 1, left, top }'
}

# svc_save_as WID NAME: types NAME into the array editor's save-as field and
# clicks "💾 Save as & restart" beside it.
svc_save_as() {
  local fw fh fx fy
  read -r fw fh fx fy < <(svc_text_field_box "$1")
  [ "${fw:-0}" -ge 150 ] && [ "${fw:-0}" -le 200 ] && [ "${fh:-0}" -ge 20 ] || svc_fail "no save-as field: ${fw}x${fh}+${fx}+${fy}"
  xdotool mousemove --window "$1" $((fx + 20)) $((fy + fh / 2)) click 1
  svc_wait_still "$1"
  xdotool type --delay 30 "$2"
  svc_wait_still "$1"
  xdotool mousemove --window "$1" $((fx + fw + 40)) $((fy + fh / 2)) click 1
}

# svc_focus_frame SHOT: the keyboard's focus frame in a screenshot, "X0 Y0 X1
# Y1", or nothing: the box around the pixels of the theme's accent (107, 138,
# 255), which only the focus frame uses while the pointer stays off the controls.
svc_focus_frame() {
  convert "$1" -alpha off -fill black +opaque 'rgb(107,138,255)' -format '%@' info: 2>/dev/null |
    awk -F'[x+]' '$1 > 0 { print $3, $4, $3 + $1 - 1, $4 + $2 - 1 }'
}

# svc_arrow_walk WID KEY: presses KEY (an arrow) until a press changes nothing
# in the window (the frame is on the last control that way; at most 80 presses)
# and prints, after each press that moved it, the focus frame's left and right
# edges ("X0 X1": where a control is across, whatever the page's scroll up and
# down). Each press is looked for until the window changes (3 s), then until it
# rests; the screenshot after each press is kept as walk_KEY_N.png in SVC_TMP.
svc_arrow_walk() {
  local wid=$1 key=$2 a="$SVC_TMP/walk-a.rgb" b="$SVC_TMP/walk-b.rgb" shot moved i
  for ((i = 1; i <= 80; i++)); do
    import -window "$wid" -depth 8 "rgb:$a" 2>/dev/null || return 1
    xdotool key --window "$wid" "$key"
    moved=0
    for _ in $(seq 1 30); do
      sleep 0.1
      import -window "$wid" -depth 8 "rgb:$b" 2>/dev/null || continue
      cmp -s "$a" "$b" || { moved=1; break; }
    done
    [ "$moved" = 1 ] || return 0
    svc_wait_still "$wid" 2
    shot="$SVC_TMP/walk_${key}_$i.png"
    import -window "$wid" "$shot" 2>/dev/null || return 1
    svc_focus_frame "$shot" | awk '{ print $1, $3 }'
  done
}

# svc_walk_there_and_back WID NAME: from the frame on the window's first control
# (Quit), Down to the page's last control and Up back: the same controls in
# the opposite order, ending on Quit, Quit never passed on the way. Fails with
# both walks (kept as the artefact NAME.txt).
svc_walk_there_and_back() {
  local wid=$1 name=$2 quit down up expected
  import -window "$wid" "$SVC_TMP/walk-start.png" 2>/dev/null || svc_fail "$name: no screenshot"
  quit=$(svc_focus_frame "$SVC_TMP/walk-start.png" | awk '{ print $1, $3 }')
  [ -n "$quit" ] || svc_fail "$name: no focus frame to start from"
  down=$(svc_arrow_walk "$wid" Down)
  up=$(svc_arrow_walk "$wid" Up)
  expected=$( (printf '%s\n' "$down" | sed '$d' | tac; echo "$quit") | sed '/^$/d')
  printf 'Quit: %s\nDown:\n%s\nUp:\n%s\n' "$quit" "$down" "$up" >"$SVC_TMP/$name.txt"
  svc_artifact "$SVC_TMP/$name.txt"
  [ "$(printf '%s\n' "$down" | grep -c .)" -ge 10 ] || svc_fail "$name: Down stopped early: $(tr '\n' '|' <<<"$down")"
  # The same edges within 2 pixels (a frame's edge may fall a pixel apart).
  paste -d' ' <(printf '%s\n' "$up") <(printf '%s\n' "$expected") | awk '
    function off(a, b) { return a - b > 2 || b - a > 2 }
    NF != 4 || off($1, $3) || off($2, $4) { bad = 1 } END { exit bad }' ||
    svc_fail "$name: Up did not come back through the controls Down went through; down: $(tr '\n' '|' <<<"$down") up: $(tr '\n' '|' <<<"$up")"
}

# svc_frame_whole SHOT X0 Y0 X1 Y1: the frame's four sides are drawn along
# (nearly) all their length: nothing (a hover text) covers part of it; rounded
# corners leave the ends out. Each side is looked for in a strip 3 pixels deep.
svc_frame_whole() {
  local shot=$1 w=$(($4 - $2 + 1)) h=$(($5 - $3 + 1)) strip axis len n
  for strip in "${w}x3+$2+$3 x" "${w}x3+$2+$(($5 - 2)) x" "3x${h}+$2+$3 y" "3x${h}+$(($4 - 2))+$3 y"; do
    read -r strip axis <<<"$strip"
    len=$w
    [ "$axis" = y ] && len=$h
    n=$(convert "$shot" -crop "$strip" +repage -alpha off txt:- |
      awk -v axis="$axis" 'NR > 1 && /#6B8AFF/ { split($1, a, "[,:]"); seen[axis == "x" ? a[1] : a[2]] = 1 }
        END { print length(seen) }')
    [ "$n" -ge $((len * 7 / 10)) ] || return 1
  done
}

# svc_clipboard WANT: waits up to 5 s for the clipboard to hold WANT; prints what
# it holds last either way and fails when that is not WANT.
svc_clipboard() {
  local got=""
  for _ in $(seq 1 50); do
    got=$(timeout 2 xclip -o -selection clipboard 2>/dev/null) && [ "$got" = "$1" ] && break
    sleep 0.1
  done
  printf '%s' "$got"
  [ "$got" = "$1" ]
}
