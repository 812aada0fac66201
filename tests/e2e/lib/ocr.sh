# Reading a screenshot of the status window as a person would, with Tesseract.
#   ocr_text IMAGE              the text it reads (white space collapsed)
#   ocr_missing IMAGE FILE      the lines of FILE (phrases) it does not find, one a line
# The window is light text on a dark ground: the image is enlarged, made gray
# and inverted first. One thread (OpenMP would take every core).

ocr_text() {
  local img=$1 prepared
  prepared=$(mktemp "${TMPDIR:-/tmp}/cvsb-ocr.XXXXXX.png")
  convert "$img" -resize 200% -colorspace Gray -negate -normalize "$prepared"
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

# ocr_locate IMAGE WORD: the centre "x y" (in the image's own pixels) of the
# first word OCR reads as WORD exactly; nothing when there is none.
ocr_locate() {
  local img=$1 word=$2 prepared
  prepared=$(mktemp "${TMPDIR:-/tmp}/cvsb-ocr.XXXXXX.png")
  convert "$img" -resize 200% -colorspace Gray -negate -normalize "$prepared"
  OMP_THREAD_LIMIT=1 tesseract "$prepared" - tsv 2>/dev/null |
    awk -F'\t' -v w="$word" 'NR > 1 && $12 == w { printf "%d %d\n", ($7 + $9 / 2) / 2, ($8 + $10 / 2) / 2; exit }'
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
