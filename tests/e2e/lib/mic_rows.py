#!/usr/bin/env python3
"""Finds the Microphones grid's rows in a screenshot of the status window.

Widgets at rest are filled: text fields with the theme's extreme background,
buttons with its resting fill. A channel row is recognised by its Name field
(120 wide, wider in a wide window) with its Zone field (96 wide, or wider)
right after it; its action buttons (Load file, Flat cal, Remove, In array) sit
on the line(s) under the Name; a disabled button is hollow and not counted.
Prints one JSON object per row, top to bottom:
  {"y": the middle of the fields' line,
   "x": the middles of the widgets of that line that are in view, left to right,
   "actions": [[x, y], ...] the middles of the row's buttons, line by line}
Radio buttons are too narrow near their top to count.

    mic_rows.py SCREENSHOT.png
"""
import json
import re
import subprocess
import sys

FIELD = bytes((26, 31, 46))   # text fields (and scroll tracks)
BUTTON = bytes((28, 35, 51))  # buttons at rest
MIN_RUN = 20
NAME_WIDTH = 116  # inside the field's border, at the least
ZONE_WIDTH = 92
MAX_FIELD_GAP = 30  # between Name and Zone: the column gap and the borders
MAX_GAP = 12  # about the gap between a row's lines


def main(path):
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, check=True, text=True)
    width, height = (int(v) for v in size.stdout.split())
    raw = subprocess.run(["convert", path, "-alpha", "off", "-depth", "8", "rgb:-"], capture_output=True,
                         check=True).stdout

    def runs(y, fills):
        # Runs of whole pixels of the fills, at least MIN_RUN long (a regular
        # expression does the scanning; a match must start on a pixel).
        row = raw[y * width * 3:(y + 1) * width * 3]
        pattern = re.compile(b"(?:" + b"|".join(re.escape(f) for f in fills) + b"){%d,}" % MIN_RUN)
        out, pos = [], 0
        while True:
            m = pattern.search(row, pos)
            if not m:
                return out
            if m.start() % 3:
                pos = m.start() + 1
                continue
            out.append((m.start() // 3, m.end() // 3 - 1))
            pos = m.end()

    def is_field(x, y):
        i = (y * width + x) * 3
        return raw[i:i + 3] == FIELD

    # Two text fields side by side (a button's fill is another colour).
    def fields_line(y, found):
        found = [(a, b) for a, b in found if is_field(a, y)]
        widths = [b - a + 1 for a, b in found]
        return any(widths[i] >= NAME_WIDTH - 2 and widths[i + 1] >= ZONE_WIDTH - 2 and
                   found[i + 1][0] - found[i][1] <= MAX_FIELD_GAP
                   for i in range(len(widths) - 1))

    # Blocks of lines that cross a widget (the radio button keeps the lines
    # through the text joined).
    blocks, block = [], []
    for y in range(height + 1):
        found = runs(y, (FIELD, BUTTON)) if y < height else []
        if found:
            block.append((y, found))
        elif block:
            blocks.append(block)
            block = []

    def is_button(x, y):
        i = (y * width + x) * 3
        return raw[i:i + 3] == BUTTON

    # The buttons in a band of lines: the connected areas of the resting fill
    # (it surrounds a button's icon and text), as their middles.
    def buttons(top, bottom):
        seen = set()
        found = []
        for y in range(top, bottom):
            for x in range(width):
                if (x, y) in seen or not is_button(x, y):
                    continue
                stack, x0, x1, y0, y1 = [(x, y)], x, x, y, y
                seen.add((x, y))
                while stack:
                    px, py = stack.pop()
                    x0, x1, y0, y1 = min(x0, px), max(x1, px), min(y0, py), max(y1, py)
                    for nx, ny in ((px + 1, py), (px - 1, py), (px, py + 1), (px, py - 1)):
                        if 0 <= nx < width and top <= ny < bottom and (nx, ny) not in seen and is_button(nx, ny):
                            seen.add((nx, ny))
                            stack.append((nx, ny))
                if x1 - x0 >= 40 and y1 - y0 >= 12:
                    found.append([(x0 + x1) // 2, (y0 + y1) // 2])
        return sorted(found, key=lambda p: (p[1] // 10, p[0]))

    lines = [b for b in blocks if any(fields_line(y, found) for y, found in b)]
    rows = []
    for n, b in enumerate(lines):
        whole = [found for y, found in b if fields_line(y, found)]
        # That line, above the text, shows every widget whole.
        row = {"y": (b[0][0] + b[-1][0]) // 2, "x": [(x0 + x1) // 2 for x0, x1 in whole[0]]}
        # The buttons under it: up to the next row, or about three lines down.
        below = b[-1][0] + 1
        reach = min(height, below + 3 * (b[-1][0] - b[0][0] + 1) + 2 * MAX_GAP)
        if n + 1 < len(lines):
            reach = min(reach, lines[n + 1][0][0])
        row["actions"] = buttons(below, reach)
        rows.append(row)
    for row in rows:
        print(json.dumps(row))


if __name__ == "__main__":
    main(sys.argv[1])
