#!/usr/bin/python3
"""Draws the client's tray icon and its window picture as PNG files.

Standard library only (zlib, struct), so the pictures can be drawn again on
any machine: /usr/bin/python3 resources/make_icons.py resources/
The PNG files it writes are kept in the repository next to this script.

The emblem: a rounded tile in warm brindle browns with darker stripes, and on
it a white level meter of five bars under a soft arc, the sound of players
meeting across the moor.
"""
import math
import os
import struct
import sys
import zlib

SUPER = 4  # supersamples per axis for anti-aliased edges


def png_bytes(width, height, rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(width, height, shade):
    """shade(x, y) -> (r, g, b, a) in 0..1 for a point in unit coordinates
    (x across, y down, both 0..1 over the picture)."""
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = (px + (sx + 0.5) / SUPER) / width
                    y = (py + (sy + 0.5) / SUPER) / height
                    r, g, b, a = shade(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SUPER * SUPER
            a = acc[3] / n
            if a > 0:
                row += [round(255 * acc[0] / acc[3]), round(255 * acc[1] / acc[3]), round(255 * acc[2] / acc[3]),
                        round(255 * a)]
            else:
                row += [0, 0, 0, 0]
        rows.append(row)
    return rows


def mix(c1, c2, t):
    t = max(0.0, min(1.0, t))
    return tuple(a + (b - a) * t for a, b in zip(c1, c2))


def hexcolour(text):
    return tuple(int(text[i:i + 2], 16) / 255 for i in (1, 3, 5))


BROWN_LIGHT = hexcolour("#b7793f")
BROWN_DARK = hexcolour("#5a3418")
STRIPE = hexcolour("#3d2210")
CREAM = hexcolour("#fff6e6")
MOOR_GREEN = hexcolour("#9cad17")


def in_rounded_rect(x, y, x0, y0, x1, y1, radius):
    cx = min(max(x, x0 + radius), x1 - radius)
    cy = min(max(y, y0 + radius), y1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


BARS = [0.30, 0.52, 0.72, 0.48, 0.62]  # heights of the level meter, 0..1


def emblem(x, y):
    """The emblem in unit coordinates, or None outside its tile."""
    if not in_rounded_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.2):
        return None
    # Brindle: a diagonal gradient with wavy darker stripes.
    base = mix(BROWN_LIGHT, BROWN_DARK, (x + y) / 2)
    wave = math.sin((x * 1.3 - y) * 22 + math.sin(y * 9) * 1.6)
    if wave > 0.55:
        base = mix(base, STRIPE, 0.45)
    colour = base
    # Level meter: five rounded bars standing on a common floor.
    floor, width, gap = 0.80, 0.095, 0.045
    left = 0.5 - (5 * width + 4 * gap) / 2
    for i, h in enumerate(BARS):
        bx0 = left + i * (width + gap)
        bx1 = bx0 + width
        if in_rounded_rect(x, y, bx0, floor - h * 0.62, bx1, floor, width / 2):
            colour = CREAM
    # An arc over the meter.
    d = math.hypot(x - 0.5, y - 0.86)
    if abs(d - 0.62) < 0.035 and y < 0.5 and 0.16 < x < 0.84:
        colour = MOOR_GREEN
    return colour


def icon_shade(x, y):
    c = emblem(x, y)
    return (0, 0, 0, 0) if c is None else (*c, 1.0)


def picture_shade(x, y):
    """The window picture, 314 x 250: a moor under a pale sky with the emblem."""
    sky = mix(hexcolour("#eef3f7"), hexcolour("#ffffff"), y * 1.6)
    colour = sky
    hills = [(0.70, 0.05, 3.0, 0.3, "#c9b48f"), (0.78, 0.04, 4.5, 1.7, "#a98b5f"), (0.87, 0.03, 6.0, 0.9, "#7e5c36")]
    for base, amp, freq, phase, col in hills:
        if y > base + amp * math.sin(x * freq + phase):
            colour = hexcolour(col)
    # The emblem, square, centred above the hills.
    size = 0.50  # of the height
    ex0 = 0.5 - size * 250 / 314 / 2
    ey0 = 0.10
    ux = (x - ex0) / (size * 250 / 314)
    uy = (y - ey0) / size
    if 0 <= ux <= 1 and 0 <= uy <= 1:
        c = emblem(ux, uy)
        if c is not None:
            colour = c
    return (*colour, 1.0)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for size in (16, 32, 48, 128):
        with open(os.path.join(out, "brindlemoor-client-%d.png" % size), "wb") as f:
            f.write(png_bytes(size, size, render(size, size, icon_shade)))
    with open(os.path.join(out, "brindlemoor-client.png"), "wb") as f:
        f.write(png_bytes(64, 64, render(64, 64, icon_shade)))
    with open(os.path.join(out, "brindlemoor-client-picture.png"), "wb") as f:
        f.write(png_bytes(314, 250, render(314, 250, picture_shade)))


if __name__ == "__main__":
    main()
