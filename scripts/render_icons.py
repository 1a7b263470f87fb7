#!/usr/bin/python3
"""Draws the Vantrel window icon: a camera with its tally lamp lit red on a
dark rounded square. Writes icon.png (256x256) and icon.ico (16 to 256) at
the repository root. Standard library only, so it runs anywhere Python does:

    /usr/bin/python3 scripts/render_icons.py

Shapes are signed distance functions in a 256-unit design space, evaluated
once per pixel at every size, so small sizes stay sharp instead of being
shrunk from the large one. The output is byte-for-byte reproducible.
"""

import math
import struct
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ICO_SIZES = (16, 24, 32, 48, 64, 256)
PNG_SIZE = 256

# ---- Signed distances (negative inside), in design units --------------------


def sd_round_rect(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def sd_circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def sd_capsule(x, y, ax, ay, bx, by, r):
    px, py = x - ax, y - ay
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - vx * t, py - vy * t) - r


def sd_convex(x, y, pts):
    """Distance to a convex polygon given clockwise (screen coordinates)."""
    best = float("inf")
    inside = True
    n = len(pts)
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        wx, wy = x - ax, y - ay
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        best = min(best, math.hypot(wx - ex * t, wy - ey * t))
        if ex * wy - ey * wx < 0:
            inside = False
    return -best if inside else best


# ---- Colour helpers -----------------------------------------------------------


def hex_rgb(h):
    return tuple(int(h[i:i + 2], 16) / 255 for i in (1, 3, 5))


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def over(dst, rgb, alpha):
    """Paints rgb with coverage alpha over premultiplied-free RGBA dst."""
    if alpha <= 0:
        return dst
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    k = a * (1 - alpha)
    return (
        (rgb[0] * alpha + r * k) / out_a,
        (rgb[1] * alpha + g * k) / out_a,
        (rgb[2] * alpha + b * k) / out_a,
        out_a,
    )


BG_TOP = hex_rgb("#2b2b52")
BG_BOTTOM = hex_rgb("#15152a")
BG_EDGE = hex_rgb("#45457a")
BODY_TOP = hex_rgb("#5d6694")
BODY_BOTTOM = hex_rgb("#373d63")
HOOD = hex_rgb("#2f3456")
LENS = hex_rgb("#1a1d33")
LENS_RIM = hex_rgb("#7a84b8")
BASE = hex_rgb("#23263f")
RED_HOT = hex_rgb("#ffd0d0")
RED = hex_rgb("#ff3434")
RED_DEEP = hex_rgb("#b3141c")
GLOW = hex_rgb("#ff3030")

# Two layouts: the full drawing, and a bolder one for 32 px and below whose
# edges sit on the 16 px grid (multiples of 16 design units) so they stay crisp.
FULL = {
    "lamp": (112.0, 112.0, 30.0), "glow": (62.0, 0.7),
    "body": (36, 134, 170, 210, 16), "hood": [(166, 150), (220, 130), (220, 214), (166, 194)],
    "base": (78, 114, 146, 136, 6), "details": True,
    "colours": (BODY_TOP, BODY_BOTTOM, HOOD),
}
BOLD = {
    "lamp": (112.0, 124.0, 48.0), "glow": (70.0, 0.5),
    "body": (32, 144, 176, 224, 16), "hood": [(172, 164), (224, 144), (224, 224), (172, 204)],
    "base": (64, 124, 160, 148, 8), "details": False,
    # Lighter metal so the camera still stands apart from the tile.
    "colours": (hex_rgb("#7880b4"), hex_rgb("#555d8f"), hex_rgb("#464d7e")),
}


def shade(x, y, px, inset):
    """Colour of design point (x, y); px is one pixel in design units."""

    def cover(d):
        # Area of the pixel inside the shape, from its distance to the edge.
        return max(0.0, min(1.0, 0.5 - d / px))

    bold = px >= 8
    L = BOLD if bold else FULL
    lamp_x, lamp_y, lamp_r = L["lamp"]
    c = (0.0, 0.0, 0.0, 0.0)

    # Tile: dark rounded square, with a faint rim where there are pixels to spare.
    tile = sd_round_rect(x, y, inset, inset, 256 - inset, 256 - inset, 54 if not bold else 64)
    if not bold:
        c = over(c, BG_EDGE, cover(tile))
        tile_fill = tile + 3
    else:
        tile_fill = tile
    c = over(c, mix(BG_TOP, BG_BOTTOM, (y - inset) / (256 - 2 * inset)), cover(tile_fill))
    inside_tile = cover(tile)
    if inside_tile <= 0:
        return c

    # Red light spilling around the lamp, kept within the tile.
    spread, strength = L["glow"]
    g = math.hypot(x - lamp_x, y - lamp_y)
    c = over(c, GLOW, math.exp(-((g / spread) ** 2)) * strength * inside_tile)

    # Camera: body, then a lens hood flaring to the right.
    bx0, by0, bx1, by1, br = L["body"]
    body = sd_round_rect(x, y, bx0, by0, bx1, by1, br)
    body_top, body_bottom, hood_rgb = L["colours"]
    c = over(c, mix(body_top, body_bottom, (y - by0) / (by1 - by0)), cover(body))
    c = over(c, hood_rgb, cover(sd_convex(x, y, L["hood"])))
    if L["details"]:
        face = sd_round_rect(x, y, 208, 134, 222, 210, 5)
        c = over(c, LENS_RIM, cover(face))
        c = over(c, LENS, cover(face + 3))
        # A thin highlight along the body's top edge.
        top_edge = sd_round_rect(x, y, 48, 137, 158, 141, 2)
        c = over(c, hex_rgb("#7f89bd"), 0.55 * cover(top_edge))

    # Lamp: a dark base on the camera and a red dome on it.
    c = over(c, BASE, cover(sd_round_rect(x, y, *L["base"])))
    base_top = L["base"][1]
    dome = max(sd_circle(x, y, lamp_x, base_top + 2, lamp_r), y - (base_top + 4))
    if dome < px:
        t = math.hypot(x - (lamp_x - lamp_r * 0.3), y - (base_top - lamp_r * 0.6)) / (lamp_r * 1.5)
        dome_rgb = mix(RED_HOT, RED, t * 2.2) if t < 0.45 else mix(RED, RED_DEEP, (t - 0.45) * 1.8)
        c = over(c, dome_rgb, cover(dome))

    # Light rays above the dome, where they are big enough to read as rays.
    if L["details"]:
        for deg in (-155, -120, -90, -60, -25):
            a = math.radians(deg)
            r0, r1 = lamp_r + 14, lamp_r + (30 if deg in (-120, -90, -60) else 24)
            ray = sd_capsule(
                x, y,
                lamp_x + math.cos(a) * r0, lamp_y + math.sin(a) * r0,
                lamp_x + math.cos(a) * r1, lamp_y + math.sin(a) * r1,
                5.5,
            )
            c = over(c, hex_rgb("#ff6a6a"), 0.95 * cover(ray))
    return c


def render(size):
    """Returns rows of RGBA bytes, top row first."""
    px = 256.0 / size
    inset = round(size / 32) * px  # a whole number of pixels: crisp tile edges
    rows = []
    for j in range(size):
        row = bytearray()
        y = (j + 0.5) * px
        for i in range(size):
            r, g, b, a = shade((i + 0.5) * px, y, px, inset)
            row += bytes(round(max(0.0, min(1.0, v)) * 255) for v in (r, g, b, a))
        rows.append(bytes(row))
    return rows


# ---- File formats -------------------------------------------------------------


def png_bytes(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def dib_bytes(rows, size):
    """A 32-bit BGRA icon image with its AND mask, as old Windows versions read it."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for i in range(size):
            if row[i * 4 + 3] == 0:
                line[i // 8] |= 0x80 >> (i % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: (size, data) pairs; 256 is stored as PNG, the rest as DIBs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return out + entries + blobs


def main():
    rendered = {size: render(size) for size in sorted(set(ICO_SIZES) | {PNG_SIZE})}
    png = png_bytes(rendered[PNG_SIZE], PNG_SIZE)
    (ROOT / "icon.png").write_bytes(png)
    images = [
        (size, png_bytes(rendered[size], size) if size >= 256 else dib_bytes(rendered[size], size))
        for size in ICO_SIZES
    ]
    (ROOT / "icon.ico").write_bytes(ico_bytes(images))
    print("wrote icon.png and icon.ico (" + ", ".join(str(s) for s in ICO_SIZES) + ")")


if __name__ == "__main__":
    main()
