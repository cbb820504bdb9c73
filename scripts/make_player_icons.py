#!/usr/bin/env python3
"""Draws the preview player's button pictures into images/: play.bmp, pause.bmp, stop.bmp and
mute.bmp, 20 x 20 pixels, 24-bit, white symbols on a dark rounded button.

    python3 scripts/make_player_icons.py          # (re)write the pictures
    python3 scripts/make_player_icons.py --check  # check that the committed pictures match
"""
import math
import os
import struct
import sys

SIZE = 20
SUPER = 4  # samples per pixel and axis, for smooth edges
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "images")

BACK = (0x30, 0x30, 0x30)
EDGE = (0x60, 0x60, 0x60)
FACE = (0xF0, 0xF0, 0xF0)


def inside_polygon(x, y, pts):
    hit = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def rounded_box(x, y, r=4.0, inset=0.5):
    lo, hi = inset, SIZE - inset
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def play(x, y):
    return inside_polygon(x, y, [(7, 5), (7, 15), (15, 10)])


def pause(x, y):
    return 5.5 <= y <= 14.5 and (6 <= x <= 8.8 or 11.2 <= x <= 14)


def stop(x, y):
    return 6 <= x <= 14 and 6 <= y <= 14


def mute(x, y):
    speaker = inside_polygon(x, y, [(4, 8), (7, 8), (11, 4.5), (11, 15.5), (7, 12), (4, 12)])
    # a slash across the speaker
    d = abs((x - 4) - (y - 4)) / math.sqrt(2)
    slash = d <= 0.9 and 3.5 <= x <= 16.5
    return speaker or slash


def render(symbol):
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0, 0, 0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = px + (sx + 0.5) / SUPER
                    y = py + (sy + 0.5) / SUPER
                    if symbol(x, y):
                        c = FACE
                    elif rounded_box(x, y, inset=1.5):
                        c = BACK
                    elif rounded_box(x, y):
                        c = EDGE
                    else:
                        c = (0, 0, 0)
                    for k in range(3):
                        acc[k] += c[k]
            n = SUPER * SUPER
            row.append(tuple((v + n // 2) // n for v in acc))
        rows.append(row)
    return rows


def bmp_bytes(rows):
    w, h = len(rows[0]), len(rows)
    stride = (w * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(rows):  # bottom-up
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += b"\0" * (stride - len(line))
        data += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return header + info + bytes(data)


PICTURES = {"play.bmp": play, "pause.bmp": pause, "stop.bmp": stop, "mute.bmp": mute}


def main():
    check = "--check" in sys.argv[1:]
    bad = []
    os.makedirs(OUT, exist_ok=True)
    for name, symbol in PICTURES.items():
        data = bmp_bytes(render(symbol))
        path = os.path.join(OUT, name)
        if check:
            try:
                with open(path, "rb") as f:
                    if f.read() != data:
                        bad.append(name)
            except OSError:
                bad.append(name)
        else:
            with open(path, "wb") as f:
                f.write(data)
    if bad:
        print("differ from the script: " + ", ".join(bad), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
