"""The raster kernels beside Pillow doing the same job on the same 1920x1080 RGB image.

Run in the project environment (Pillow pinned in requirements.lock) after scripts/build.sh:
    PYTHONPATH=python .venv/bin/python bench/raster_vs_pillow.py

Box blur: box_blur_rgb in place vs Image.filter(ImageFilter.BoxBlur(r)) (which returns a new
image). Lines and disks: one rasterize_lines / rasterize_circles call for the whole batch vs
ImageDraw.line / ImageDraw.ellipse called once per primitive, which is how a Pillow user
draws a batch. Best of several runs; ratios are Pillow time over ours.
"""

import random
import struct
import time

from PIL import Image, ImageDraw, ImageFilter

from quorix_engine import _core
from timing import best

W, H = 1920, 1080


def best_of(fn, repeat=7):
    return best(fn, repeat, warm_up=False)




def row(label, ours, pillow, unit_count, unit):
    print(f"{label:34s} ours {ours * 1e3:9.2f} ms ({ours / unit_count * 1e9:7.1f} ns/{unit})   "
          f"Pillow {pillow * 1e3:9.2f} ms ({pillow / unit_count * 1e9:7.1f} ns/{unit})   "
          f"Pillow/ours {pillow / ours:6.1f}x")


def blur(source):
    pil = Image.frombytes("RGB", (W, H), bytes(source))
    for r in (1, 4, 16, 64):
        buf = bytearray(source)
        ours = best_of(lambda: _core.box_blur_rgb(buf, W, H, r))
        pillow = best_of(lambda: pil.filter(ImageFilter.BoxBlur(r)))
        mine = bytearray(source)
        _core.box_blur_rgb(mine, W, H, r)
        theirs = pil.filter(ImageFilter.BoxBlur(r)).tobytes()
        diff = max(abs(a - b) for a, b in zip(mine[::97], theirs[::97]))
        row(f"box blur r={r} (max diff {diff})", ours, pillow, W * H, "px")


def segments(n, rng, span):
    xa = [rng.uniform(0, W) for _ in range(n)]
    ya = [rng.uniform(0, H) for _ in range(n)]
    xb = [x + rng.uniform(-span, span) for x in xa]
    yb = [y + rng.uniform(-span, span) for y in ya]
    colors = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(n)]
    return xa, ya, xb, yb, colors


def packed(values):
    return struct.pack(f"<{len(values)}f", *values)


def lines(n, rng):
    xa, ya, xb, yb, colors = segments(n, rng, 45)
    args = [packed(xa), packed(ya), packed(xb), packed(yb), bytes(c for rgb in colors for c in rgb)]
    buf = bytearray(3 * W * H)
    pil = Image.new("RGB", (W, H))
    draw = ImageDraw.Draw(pil)
    for thickness in (1, 3):
        ours = best_of(lambda: _core.rasterize_lines(buf, W, H, *args, thickness))

        def pillow_lines():
            for i in range(n):
                draw.line([(xa[i], ya[i]), (xb[i], yb[i])], fill=colors[i], width=thickness)

        row(f"{n} lines, thickness {thickness}", ours, best_of(pillow_lines, 4), n, "segment")


def disks(n, rng):
    cx = [rng.uniform(0, W) for _ in range(n)]
    cy = [rng.uniform(0, H) for _ in range(n)]
    colors = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(n)]
    args = [packed(cx), packed(cy), bytes(c for rgb in colors for c in rgb)]
    buf = bytearray(3 * W * H)
    pil = Image.new("RGB", (W, H))
    draw = ImageDraw.Draw(pil)
    for radius in (1, 3, 8):
        ours = best_of(lambda: _core.rasterize_circles(buf, W, H, *args, radius))

        def pillow_disks():
            for i in range(n):
                draw.ellipse([cx[i] - radius, cy[i] - radius, cx[i] + radius, cy[i] + radius], fill=colors[i])

        row(f"{n} disks, radius {radius}", ours, best_of(pillow_disks, 4), n, "disk")


def main():
    rng = random.Random(1)
    print(f"1920x1080 RGB; Pillow {Image.__version__}")
    blur(bytes(rng.randrange(256) for _ in range(3 * W * H)))
    lines(20_000, rng)
    disks(20_000, rng)


if __name__ == "__main__":
    main()
