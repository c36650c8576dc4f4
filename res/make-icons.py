#!/usr/bin/env python3
"""Draws Korvalen's toolbar images and application icon as PNG files.

Each image is a list of layers (shape, colour) in unit coordinates, rendered with
4x4 supersampling. Run from anywhere: writes next to this script."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_out, r_in):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1


def polygon(points):
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            (xa, ya), (xb, yb) = points[i], points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                hit = not hit
        return hit
    return inside


def thick_line(x0, y0, x1, y1, w):
    dx, dy = x1 - x0, y1 - y0
    length = math.hypot(dx, dy)
    nx, ny = -dy / length * w / 2, dx / length * w / 2
    return polygon([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)])


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def gear():
    teeth = []
    for k in range(8):
        a = k * math.pi / 4
        c, s = math.cos(a), math.sin(a)
        pts = [(-0.07, 0.30), (0.07, 0.30), (0.07, 0.46), (-0.07, 0.46)]
        teeth.append(polygon([(0.5 + px * c - py * s, 0.5 + px * s + py * c) for px, py in pts]))
    return minus(union(circle(0.5, 0.5, 0.33), *teeth), circle(0.5, 0.5, 0.13))


def cylinder(x0, x1, y0, y1):
    rx, ry, cx = (x1 - x0) / 2, 0.09, (x0 + x1) / 2
    body = union(rect(x0, y0, x1, y1), ellipse(cx, y1, rx, ry))
    return body, ellipse(cx, y0, rx, ry)


OUTLINE = (40, 52, 70)
DB = (120, 146, 180)
DB_TOP = (176, 198, 224)


def database(x0, x1, y0, y1):
    body, top = cylinder(x0, x1, y0, y1)
    grow = 0.045
    body_o, top_o = cylinder(x0 - grow, x1 + grow, y0, y1 + grow / 2)
    return [(union(body_o, ellipse((x0 + x1) / 2, y0, (x1 - x0) / 2 + grow, 0.09 + grow)), OUTLINE),
            (body, DB), (top, DB_TOP)]


def arrow(up, x, y0, y1, colour):
    tip, base = (y0, y1) if up else (y1, y0)
    head = 0.3 if up else -0.3
    return [(polygon([(x, tip), (x + 0.23, tip + head), (x + 0.09, tip + head),
                      (x + 0.09, base), (x - 0.09, base), (x - 0.09, tip + head),
                      (x - 0.23, tip + head)]), colour)]


IMAGES = {
    "toolbar/exit.png": [(circle(0.5, 0.5, 0.46), (120, 20, 20)), (circle(0.5, 0.5, 0.40), (210, 50, 40)),
                         (thick_line(0.32, 0.32, 0.68, 0.68, 0.13), (255, 255, 255)),
                         (thick_line(0.68, 0.32, 0.32, 0.68, 0.13), (255, 255, 255))],
    "toolbar/upload.png": database(0.06, 0.54, 0.30, 0.84) + arrow(True, 0.74, 0.04, 0.74, (30, 150, 50)),
    "toolbar/download.png": database(0.06, 0.54, 0.30, 0.84) + arrow(False, 0.74, 0.24, 0.96, (220, 120, 20)),
    "toolbar/about.png": [(circle(0.5, 0.5, 0.46), (20, 60, 140)), (circle(0.5, 0.5, 0.40), (50, 110, 210)),
                          (circle(0.5, 0.28, 0.07), (255, 255, 255)), (rect(0.43, 0.42, 0.57, 0.76), (255, 255, 255))],
    "toolbar/settings.png": [(gear(), (70, 75, 85)),
                             (minus(circle(0.5, 0.5, 0.27), circle(0.5, 0.5, 0.13)), (150, 156, 166))],
}
ICON = database(0.06, 0.66, 0.22, 0.86) + [
    (rect(0.46, 0.38, 0.95, 0.97), OUTLINE), (rect(0.50, 0.42, 0.91, 0.93), (250, 250, 240)),
    (rect(0.56, 0.52, 0.85, 0.56), (128, 0, 0)), (rect(0.56, 0.64, 0.85, 0.68), (128, 0, 0)),
    (rect(0.56, 0.76, 0.78, 0.80), (128, 0, 0))]


def render(layers, size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    colour = None
                    for shape, c in layers:
                        if shape(x, y):
                            colour = c
                    if colour:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = samples * samples
            alpha = acc[3] / n
            if acc[3]:
                row += bytes(round(acc[i] / acc[3]) for i in range(3))
            else:
                row += b"\0\0\0"
            row.append(round(alpha * 255))
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    os.makedirs(os.path.join(HERE, "toolbar"), exist_ok=True)
    for name, layers in IMAGES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(render(layers, 16), 16))
    for size in (16, 32):
        with open(os.path.join(HERE, "icon%d.png" % size), "wb") as f:
            f.write(png(render(ICON, size), size))


if __name__ == "__main__":
    main()
