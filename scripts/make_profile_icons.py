#!/usr/bin/env python3
"""Draws the 35x35 icons of the profile tree into images/profile_icons/.

    python3 scripts/make_profile_icons.py           draw every icon
    python3 scripts/make_profile_icons.py --check   check that the committed icons match

Every group gets a badge in its own colour with a white picture of its device or kind
("group_<group>.bmp"); every profile gets the same badge with a smaller picture and its
container written in a band underneath ("<group>_<format>.bmp"). Which icons exist comes
from scripts/make_profiles.py, so the catalogues and the pictures always agree.

The pictures are drawn with a few filled shapes at four times the size and averaged down,
which gives smooth edges; the lettering is a 5x7 pixel font placed at full size so that it
stays sharp. Files are uncompressed 24-bit Windows bitmaps, written here byte by byte.
"""

import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_profiles as profiles  # noqa: E402

SIZE = 35
SS = 4  # samples per pixel along each axis
ICON_DIR = os.path.join(profiles.ROOT, "images", "profile_icons")
WHITE = (255, 255, 255)

# Badge colour per group.
COLORS = {
    "phone": (30, 136, 229),
    "appletv": (84, 110, 122),
    "pmp": (0, 150, 136),
    "video": (239, 108, 0),
    "hd": (198, 40, 40),
    "wiids": (0, 172, 193),
    "iphone": (55, 71, 79),
    "ipod": (142, 36, 170),
    "ps3": (26, 35, 126),
    "psp": (69, 90, 100),
    "xbox": (67, 160, 71),
    "zune": (216, 27, 96),
    "audio": (255, 160, 0),
    "lossless": (109, 76, 65),
    "picture": (92, 107, 192),
}


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


class Canvas:
    """An icon drawn at SS times its size; shapes are tests on logical coordinates."""

    def __init__(self):
        n = SIZE * SS
        self.px = [[WHITE] * n for _ in range(n)]

    def fill(self, inside, color, box=(0, 0, SIZE, SIZE)):
        """Paints every sample whose centre passes `inside(x, y)` (logical coordinates).
        `color` is a colour or a function of (x, y) giving one."""
        x0, y0, x1, y1 = box
        n = SIZE * SS
        sx0, sy0 = max(0, int(x0 * SS) - 1), max(0, int(y0 * SS) - 1)
        sx1, sy1 = min(n, int(math.ceil(x1 * SS)) + 1), min(n, int(math.ceil(y1 * SS)) + 1)
        for sy in range(sy0, sy1):
            y = (sy + 0.5) / SS
            row = self.px[sy]
            for sx in range(sx0, sx1):
                x = (sx + 0.5) / SS
                if inside(x, y):
                    row[sx] = color(x, y) if callable(color) else color

    def pixels(self):
        """The icon at its real size: each pixel the mean of its samples."""
        out = []
        for y in range(SIZE):
            row = []
            for x in range(SIZE):
                r = g = b = 0
                for sy in range(y * SS, (y + 1) * SS):
                    for p in self.px[sy][x * SS:(x + 1) * SS]:
                        r, g, b = r + p[0], g + p[1], b + p[2]
                k = SS * SS
                row.append([round(r / k), round(g / k), round(b / k)])
            out.append(row)
        return out


# --- Shapes: each returns (test, bounding box) in logical coordinates. ------------------------


def round_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside, (x0, y0, x1, y1)


def circle(cx, cy, r):
    return (lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r), (cx - r, cy - r, cx + r, cy + r)


def ellipse(cx, cy, rx, ry, angle=0.0):
    c, s = math.cos(angle), math.sin(angle)

    def inside(x, y):
        dx, dy = x - cx, y - cy
        u, v = dx * c + dy * s, -dx * s + dy * c
        return (u / rx) ** 2 + (v / ry) ** 2 <= 1
    m = max(rx, ry)
    return inside, (cx - m, cy - m, cx + m, cy + m)


def polygon(points):
    def inside(x, y):
        hit = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return inside, (min(xs), min(ys), max(xs), max(ys))


def capsule(xa, ya, xb, yb, w):
    r = w / 2

    def inside(x, y):
        dx, dy = xb - xa, yb - ya
        t = ((x - xa) * dx + (y - ya) * dy) / (dx * dx + dy * dy or 1)
        t = min(1.0, max(0.0, t))
        px, py = xa + t * dx, ya + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= r * r
    return inside, (min(xa, xb) - r, min(ya, yb) - r, max(xa, xb) + r, max(ya, yb) + r)


def both(a, b):
    return (lambda x, y: a[0](x, y) and b[0](x, y)), a[1]


def cross(cx, cy, arm, w):
    h = capsule(cx - arm, cy, cx + arm, cy, w)
    v = capsule(cx, cy - arm, cx, cy + arm, w)
    return (lambda x, y: h[0](x, y) or v[0](x, y)), (cx - arm - w, cy - arm - w, cx + arm + w,
                                                     cy + arm + w)


def four_dots(cx, cy, d, r):
    dots = [circle(cx + ox, cy + oy, r) for ox, oy in ((0, -d), (d, 0), (0, d), (-d, 0))]
    return (lambda x, y: any(t(x, y) for t, _ in dots)), (cx - d - r, cy - d - r, cx + d + r,
                                                          cy + d + r)


# --- Device and kind pictures, designed on a 24x24 grid. --------------------------------------
# Each returns a list of (shape, "ink" or "hole"): ink is white, a hole shows the badge again.


def pic_phone():
    keys = [circle(x, y, 0.95) for y in (14, 17, 20) for x in (9.6, 12, 14.4)]
    return ([(round_rect(7, 0.5, 17, 23.5, 2.2), "ink"), (round_rect(8.6, 3, 15.4, 11, 0.6), "hole"),
             (round_rect(10.4, 1.3, 13.6, 2.1, 0.4), "hole")] + [(k, "hole") for k in keys])


def pic_tv():
    return [(round_rect(1, 2.5, 23, 18, 2), "ink"), (round_rect(2.8, 4.3, 21.2, 16.2, 0.8), "hole"),
            (polygon([(10, 6.8), (10, 13.7), (15.6, 10.25)]), "ink"),
            (round_rect(10.3, 17.5, 13.7, 20.8, 0), "ink"), (round_rect(6, 20.3, 18, 22.3, 1), "ink")]


def pic_pmp():
    return [(round_rect(0.5, 5, 23.5, 19, 3), "ink"), (round_rect(3, 7, 15.5, 17, 0.8), "hole"),
            (polygon([(7.6, 9.3), (7.6, 14.7), (11.8, 12)]), "ink"), (circle(19.5, 12, 2.6), "hole"),
            (circle(19.5, 12, 1.1), "ink")]


def pic_film():
    holes = []
    for x in (2.6, 6.2, 9.8, 13.4, 17.0, 20.6):
        holes.append(round_rect(x - 0.9, 4.7, x + 0.9, 6.7, 0.3))
        holes.append(round_rect(x - 0.9, 17.3, x + 0.9, 19.3, 0.3))
    return ([(round_rect(0.5, 3.5, 23.5, 20.5, 1.5), "ink"), (round_rect(2.3, 8, 21.7, 16, 0.5), "hole"),
             (polygon([(9.8, 8.9), (9.8, 15.1), (15.2, 12)]), "ink")] + [(h, "hole") for h in holes])


def pic_hd():
    outer, inner = ellipse(14.6, 12, 5.4, 4.6), ellipse(14.6, 12, 3.5, 2.8)
    bowl = (lambda x, y: x >= 14.6 and outer[0](x, y) and not inner[0](x, y)), outer[1]
    return [(round_rect(0.5, 3, 23.5, 21, 3), "ink"), (round_rect(2.3, 4.8, 21.7, 19.2, 1.6), "hole"),
            (round_rect(4.2, 7.4, 6.1, 16.6, 0), "ink"), (round_rect(8.9, 7.4, 10.8, 16.6, 0), "ink"),
            (round_rect(6.1, 11.1, 8.9, 12.9, 0), "ink"), (round_rect(12.6, 7.4, 14.6, 16.6, 0), "ink"),
            (round_rect(14.4, 7.4, 14.7, 9.2, 0), "ink"), (round_rect(14.4, 14.8, 14.7, 16.6, 0), "ink"),
            (bowl, "ink")]


def pic_ds():
    return [(round_rect(3.5, 0.5, 20.5, 11, 1.6), "ink"), (round_rect(6.3, 2.2, 17.7, 9.3, 0.4), "hole"),
            (round_rect(3.5, 12.4, 20.5, 23.5, 1.6), "ink"), (round_rect(8.2, 14, 15.8, 21.8, 0.4), "hole"),
            (cross(5.9, 17.9, 1.3, 0.9), "hole"), (four_dots(18.2, 17.9, 1.2, 0.5), "hole")]


def pic_iphone():
    return [(round_rect(6.3, 0.3, 17.7, 23.7, 2.6), "ink"), (round_rect(7.6, 3, 16.4, 19.6, 0.3), "hole"),
            (circle(12, 21.6, 1.1), "hole"), (round_rect(10.4, 1.3, 13.6, 1.9, 0.3), "hole")]


def pic_ipod():
    return [(round_rect(6, 0.3, 18, 23.7, 2.3), "ink"), (round_rect(7.4, 1.8, 16.6, 9.4, 0.4), "hole"),
            (circle(12, 16.5, 5.2), "hole"), (circle(12, 16.5, 4.0), "ink"), (circle(12, 16.5, 1.7), "hole")]


def pic_gamepad():
    body = round_rect(4.5, 6.5, 19.5, 14.5, 3.5)
    left, right = capsule(7.2, 12, 4.6, 19.3, 5.2), capsule(16.8, 12, 19.4, 19.3, 5.2)
    return [(body, "ink"), (left, "ink"), (right, "ink"), (cross(8.2, 10.3, 1.5, 1.0), "hole"),
            (four_dots(15.8, 10.3, 1.55, 0.65), "hole"), (circle(10.2, 14.4, 1.25), "hole"),
            (circle(13.8, 14.4, 1.25), "hole")]


def pic_psp():
    return [(round_rect(0.3, 7, 23.7, 17, 5), "ink"), (round_rect(5.8, 8.3, 18.2, 15.7, 0.4), "hole"),
            (cross(3.1, 12, 1.3, 0.9), "hole"), (four_dots(20.9, 12, 1.25, 0.5), "hole")]


def pic_x_ring():
    ring_in = circle(12, 12, 8.4)
    x1 = both(capsule(7.2, 7.2, 16.8, 16.8, 3.4), ring_in)
    x2 = both(capsule(16.8, 7.2, 7.2, 16.8, 3.4), ring_in)
    return [(circle(12, 12, 11), "ink"), (ring_in, "hole"), (x1, "ink"), (x2, "ink")]


def pic_zune():
    return [(round_rect(6, 0.3, 18, 23.7, 3), "ink"), (round_rect(7.4, 2.2, 16.6, 12.8, 0.6), "hole"),
            (round_rect(8.4, 15, 15.6, 22.2, 2.6), "hole"), (round_rect(10.4, 17, 13.6, 20.2, 1.1), "ink")]


def pic_note():
    return [(ellipse(7.2, 18.6, 3.4, 2.5, -0.35), "ink"), (ellipse(17.2, 16.6, 3.4, 2.5, -0.35), "ink"),
            (round_rect(9.3, 4.6, 10.8, 18.4, 0), "ink"), (round_rect(19.3, 2.6, 20.8, 16.4, 0), "ink"),
            (polygon([(9.3, 4.6), (20.8, 2.6), (20.8, 6.0), (9.3, 8.0)]), "ink")]


def pic_wave():
    heights = (5, 10, 16, 21, 14, 8, 4)
    return [(capsule(3 + 3 * i, 12 - h / 2 + 1, 3 + 3 * i, 12 + h / 2 - 1, 2.1), "ink")
            for i, h in enumerate(heights)]


def pic_picture():
    return [(round_rect(0.5, 2.5, 23.5, 21.5, 2), "ink"), (round_rect(2.6, 4.6, 21.4, 19.4, 0.4), "hole"),
            (circle(16.6, 8.8, 2.2), "ink"),
            (polygon([(2.6, 19.4), (8.8, 10), (13, 15.2), (15.6, 12.4), (21.4, 19.4)]), "ink")]


PICTURES = {
    "phone": pic_phone, "appletv": pic_tv, "pmp": pic_pmp, "video": pic_film, "hd": pic_hd,
    "wiids": pic_ds, "iphone": pic_iphone, "ipod": pic_ipod, "ps3": pic_gamepad, "psp": pic_psp,
    "xbox": pic_x_ring, "zune": pic_zune, "audio": pic_note, "lossless": pic_wave,
    "picture": pic_picture,
}


# --- 5x7 lettering for the format band. -------------------------------------------------------

FONT = {  # seven rows of five, '#' is ink
    "A": (".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"),
    "B": ("####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."),
    "C": (".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."),
    "D": ("####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."),
    "E": ("#####", "#....", "#....", "####.", "#....", "#....", "#####"),
    "F": ("#####", "#....", "#....", "####.", "#....", "#....", "#...."),
    "G": (".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"),
    "H": ("#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"),
    "I": (".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."),
    "J": ("..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."),
    "K": ("#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"),
    "L": ("#....", "#....", "#....", "#....", "#....", "#....", "#####"),
    "M": ("#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"),
    "N": ("#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"),
    "O": (".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."),
    "P": ("####.", "#...#", "#...#", "####.", "#....", "#....", "#...."),
    "Q": (".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"),
    "R": ("####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"),
    "S": (".####", "#....", "#....", ".###.", "....#", "....#", "####."),
    "T": ("#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."),
    "U": ("#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."),
    "V": ("#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#..", "..#.."),
    "W": ("#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."),
    "X": ("#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"),
    "Y": ("#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."),
    "Z": ("#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"),
    "0": (".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."),
    "1": ("..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."),
    "2": (".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"),
    "3": ("#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."),
    "4": ("...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."),
    "5": ("#####", "#....", "####.", "....#", "....#", "#...#", ".###."),
    "6": ("..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."),
    "7": ("#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."),
    "8": (".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."),
    "9": (".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."),
}
assert all(len(v) == 7 and all(len(r) == 5 for r in v) for v in FONT.values())


def draw_text(pixels, text, y0, color):
    width = len(text) * 6 - 1
    x0 = (SIZE - width) // 2
    for i, ch in enumerate(text):
        glyph = FONT[ch]
        for gy in range(7):
            for gx in range(5):
                if glyph[gy][gx] == "#":
                    pixels[y0 + gy][x0 + i * 6 + gx] = list(color)


# --- Icons ------------------------------------------------------------------------------------


def badge_colour(base):
    top, bottom = mix(base, WHITE, 0.28), mix(base, (0, 0, 0), 0.12)
    return lambda x, y: mix(top, bottom, y / SIZE)


def draw_icon(slug, label=None):
    c = Canvas()
    base = COLORS[slug]
    background = badge_colour(base)
    badge = round_rect(0.5, 0.5, SIZE - 0.5, SIZE - 0.5, 6.5)
    c.fill(badge[0], background, badge[1])
    if label is None:
        scale, ox, oy = 1.0, 5.5, 5.5
    else:
        band_top = 24.0
        dark = mix(base, (0, 0, 0), 0.45)
        c.fill(lambda x, y: y >= band_top and badge[0](x, y), dark, (0, band_top, SIZE, SIZE))
        scale, ox, oy = 0.86, (SIZE - 24 * 0.86) / 2, 1.9

    def to_design(t):
        return lambda x, y: t((x - ox) / scale, (y - oy) / scale)

    for (test, box), kind in PICTURES[slug]():
        lbox = (ox + box[0] * scale, oy + box[1] * scale, ox + box[2] * scale, oy + box[3] * scale)
        c.fill(to_design(test), WHITE if kind == "ink" else background, lbox)
    pixels = c.pixels()
    if label is not None:
        draw_text(pixels, label, 26, WHITE)
    return pixels


def bmp_bytes(pixels):
    """24-bit bottom-up Windows bitmap; every row padded to a multiple of four bytes."""
    h, w = len(pixels), len(pixels[0])
    stride = (w * 3 + 3) & ~3
    body = bytearray()
    for row in reversed(pixels):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        body += line + bytes(stride - len(line))
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(body), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    return header + info + bytes(body)


def wanted_icons():
    """File name -> (group slug, label or None), for every icon the catalogues name."""
    icons = {}
    for g in profiles.GROUPS:
        icons[profiles.group_icon_name(g.slug)] = (g.slug, None)
    for p in profiles.PROFILES:
        icons[p.icon] = (p.group.slug, p.label)
    return icons


def main(argv) -> int:
    icons = wanted_icons()
    if "--check" in argv:
        present = set(os.listdir(ICON_DIR)) if os.path.isdir(ICON_DIR) else set()
        errors = ["%s is not named by any catalogue" % n
                  for n in sorted(present - set(icons)) if n.lower().endswith(".bmp")]
        for name, (slug, label) in sorted(icons.items()):
            path = os.path.join(ICON_DIR, name)
            if not os.path.exists(path):
                errors.append("%s is missing" % name)
            else:
                with open(path, "rb") as f:
                    if f.read() != bmp_bytes(draw_icon(slug, label)):
                        errors.append("%s differs from its drawing" % name)
        for e in errors:
            print("error: " + e, file=sys.stderr)
        if not errors:
            print("%d icons match their drawings" % len(icons))
        return 1 if errors else 0
    os.makedirs(ICON_DIR, exist_ok=True)
    for name in os.listdir(ICON_DIR):
        if name.lower().endswith(".bmp") and name not in icons:
            os.remove(os.path.join(ICON_DIR, name))
    for name, (slug, label) in sorted(icons.items()):
        with open(os.path.join(ICON_DIR, name), "wb") as f:
            f.write(bmp_bytes(draw_icon(slug, label)))
    print("wrote %d icons to %s" % (len(icons), os.path.relpath(ICON_DIR, profiles.ROOT)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
