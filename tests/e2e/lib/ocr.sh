# Reading a screenshot of the status window as a person would, with Tesseract.
#   ocr_text IMAGE              the text it reads (white space collapsed)
#   ocr_missing IMAGE FILE      the lines of FILE (phrases) it does not find, one a line
# The window is light text on a dark ground: the image is enlarged, made gray
# and inverted first. The controls' borders are taken out (long straight lines,
# longer than a letter's stroke): Tesseract drops the text inside a framed box.
# One thread (OpenMP would take every core).

# _ocr_prepare IMAGE OUT
_ocr_prepare() {
  convert "$1" -resize 200% -colorspace Gray -negate -normalize \
    \( +clone -negate -morphology Open rectangle:50x1 \) \( -clone 0 -negate -morphology Open rectangle:1x36 \) \
    \( -clone 1,2 -compose Lighten -composite \) -delete 1,2 -compose Plus -composite "$2"
}

ocr_text() {
  local img=$1 prepared
  prepared=$(mktemp "${TMPDIR:-/tmp}/cvsb-ocr.XXXXXX.png")
  _ocr_prepare "$img" "$prepared"
  OMP_THREAD_LIMIT=1 tesseract "$prepared" - 2>/dev/null | tr -s '[:space:]' ' '
  rm -f "$prepared"
}

ocr_missing() {
  local text phrase
  text=$(ocr_text "$1")
  while IFS= read -r phrase; do
    [ -n "$phrase" ] || continue
    [[ "$text" == *"$phrase"* ]] || echo "$phrase"
  done <"$2"
}

# ocr_locate IMAGE WORD [BELOW]: the centre "x y" (in the image's own pixels) of
# the topmost word OCR reads holding WORD (a tick box beside it may run into
# it), below the line at y BELOW when given; nothing when there is none.
ocr_locate() {
  local img=$1 word=$2 below=${3:--1} prepared
  prepared=$(mktemp "${TMPDIR:-/tmp}/cvsb-ocr.XXXXXX.png")
  _ocr_prepare "$img" "$prepared"
  OMP_THREAD_LIMIT=1 tesseract "$prepared" - tsv 2>/dev/null |
    awk -F'\t' -v w="$word" -v below="$below" 'NR > 1 && index($12, w) > 0 && ($8 + $10 / 2) / 2 > below && (best == "" || $8 < top) { top = $8
         best = sprintf("%d %d", ($7 + $9 / 2) / 2, ($8 + $10 / 2) / 2) }
       END { if (best != "") print best }'
  rm -f "$prepared"
}

# ocr_crop IMAGE GEOMETRY: the text it reads in that part of the image
# (GEOMETRY as ImageMagick writes it: WxH+X+Y).
ocr_crop() {
  local part
  part=$(mktemp "${TMPDIR:-/tmp}/cvsb-ocr-part.XXXXXX.png")
  convert "$1" -crop "$2" +repage "$part"
  ocr_text "$part"
  rm -f "$part"
}

# ocr_shows_soon WINDOW GEOMETRY WORD PNG: for a text the window shows for a
# moment only (a confirmation): fifteen screenshots taken one after another, read
# only afterwards, so slow reading on a loaded machine never lets the moment pass.
# Prints the text of GEOMETRY in the first screenshot where it holds WORD (that
# screenshot is kept as PNG), else in the last one.
ocr_shows_soon() {
  local wid=$1 geometry=$2 word=$3 png=$4 dir i text="" last=""
  dir=$(mktemp -d "${TMPDIR:-/tmp}/cvsb-ocr-shots.XXXXXX")
  for ((i = 0; i < 15; i++)); do
    import -window "$wid" "$dir/$i.png" 2>/dev/null || rm -f "$dir/$i.png"
  done
  for ((i = 0; i < 15; i++)); do
    [ -f "$dir/$i.png" ] || continue
    last=$dir/$i.png
    text=$(ocr_crop "$last" "$geometry")
    [[ "$text" == *"$word"* ]] && break
  done
  [ -n "$last" ] && cp "$last" "$png"
  rm -rf "$dir"
  printf '%s' "$text"
}
