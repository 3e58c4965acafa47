#!/usr/bin/env python3
"""Draws the window icon (a page with a folded corner on a rounded tile) and
writes it as an RGBA PNG. Run: python3 make_icon.py out.png [size]"""
import math
import struct
import sys
import zlib


def rounded_box_coverage(x, y, x0, y0, x1, y1, r):
    # Signed distance to a rounded rectangle, turned into 1-pixel antialiasing.
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    d = math.hypot(x - cx, y - cy) - r
    return min(max(0.5 - d, 0.0), 1.0)


def polygon_coverage(x, y, pts, samples=4):
    inside = 0
    for sy in range(samples):
        for sx in range(samples):
            px = x - 0.5 + (sx + 0.5) / samples
            py = y - 0.5 + (sy + 0.5) / samples
            c = False
            j = len(pts) - 1
            for i in range(len(pts)):
                xi, yi = pts[i]
                xj, yj = pts[j]
                if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                    c = not c
                j = i
            inside += c
    return inside / (samples * samples)


def over(dst, src, a):
    return tuple(s * a + d * (1 - a) for s, d in zip(src, dst))


def draw(size):
    s = size / 256.0
    px = []
    page = [(78, 40), (150, 40), (190, 80), (190, 216), (78, 216)]
    fold = [(150, 40), (190, 80), (150, 80)]
    page = [(x * s, y * s) for x, y in page]
    fold = [(x * s, y * s) for x, y in fold]
    lines = [(96, 104, 172), (96, 128, 172), (96, 152, 150), (96, 176, 164)]
    for y in range(size):
        row = []
        for x in range(size):
            fx, fy = x + 0.5, y + 0.5
            tile = rounded_box_coverage(fx, fy, 8 * s, 8 * s, 248 * s, 248 * s, 44 * s)
            t = fy / size
            top, bottom = (38, 84, 166), (18, 40, 96)
            rgb = tuple(a + (b - a) * t for a, b in zip(top, bottom))
            alpha = tile
            p = polygon_coverage(fx, fy, page) if 70 * s < fx < 196 * s and 34 * s < fy < 222 * s else 0.0
            if p:
                rgb = over(rgb, (246, 246, 240), p)
            for lx0, ly, lx1 in lines:
                c = rounded_box_coverage(fx, fy, lx0 * s, (ly - 5) * s, lx1 * s, (ly + 5) * s, 5 * s)
                if c:
                    rgb = over(rgb, (238, 128, 38), c * p)
            f = polygon_coverage(fx, fy, fold) if 146 * s < fx < 194 * s and 36 * s < fy < 84 * s else 0.0
            if f:
                rgb = over(rgb, (196, 204, 220), f)
            row.append(tuple(int(round(v)) for v in rgb) + (int(round(alpha * 255)),))
        px.append(row)
    return px


def png(pixels):
    h, w = len(pixels), len(pixels[0])
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    with open(sys.argv[1], "wb") as out:
        out.write(png(draw(size)))
