#!/usr/bin/env python3
"""Finds the Microphones grid's channel rows in a screenshot of the status window.

Widgets at rest are filled: text fields with the theme's extreme background,
buttons with its resting fill.
A channel row is recognised by its Name field (120 wide) with its Zone field
(96 wide) right after it, which show at any window width. Prints one JSON object
per row, top to bottom: {"y": the row's middle, "x": the middles of the widgets
of the row that are in view, left to right}. Radio buttons are too narrow near
their top to count.

    mic_rows.py SCREENSHOT.png
"""
import json
import subprocess
import sys

FILLS = (bytes((26, 31, 46)), bytes((28, 35, 51)))  # text fields, buttons
MIN_RUN = 20
NAME_WIDTH = 116  # inside the field's border
ZONE_WIDTH = 92


def main(path):
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, check=True, text=True)
    width, height = (int(v) for v in size.stdout.split())
    raw = subprocess.run(["convert", path, "-alpha", "off", "-depth", "8", "rgb:-"], capture_output=True,
                         check=True).stdout

    def runs(y):
        out, start = [], None
        row = raw[y * width * 3:(y + 1) * width * 3]
        for x in range(width + 1):
            filled = x < width and row[x * 3:x * 3 + 3] in FILLS
            if filled and start is None:
                start = x
            elif not filled and start is not None:
                if x - start >= MIN_RUN:
                    out.append((start, x - 1))
                start = None
        return out

    def fields_line(found):
        widths = [b - a + 1 for a, b in found]
        return any(abs(widths[i] - NAME_WIDTH) <= 2 and abs(widths[i + 1] - ZONE_WIDTH) <= 2
                   for i in range(len(widths) - 1))

    # A block of lines that cross a widget (the radio button keeps the lines
    # through the text joined) is a row when one of its lines crosses the Name
    # and Zone fields whole; that line, above the text, shows every widget whole.
    blocks, block = [], []
    for y in range(height + 1):
        found = runs(y) if y < height else []
        if found:
            block.append((y, found))
        elif block:
            blocks.append(block)
            block = []
    for b in blocks:
        whole = [found for _, found in b if fields_line(found)]
        if whole:
            print(json.dumps({"y": (b[0][0] + b[-1][0]) // 2, "x": [(x0 + x1) // 2 for x0, x1 in whole[0]]}))


if __name__ == "__main__":
    main(sys.argv[1])
