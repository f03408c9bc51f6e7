"""Our kernels beside the libraries a user would otherwise call for the same job, in one run.

    PYTHONPATH=python python bench/peers.py

Every pair gets the same input and is timed best of several calls, alternating ours and
theirs so both see the same machine; the ratio is their time over ours (above 1: we are
faster). Where the two compute the same thing the outputs are compared as well.

- box_blur_rgb vs cv2.blur (edge replicated, as ours clamps) on a 1920x1080 8-bit RGB image.
- rasterize_circles / rasterize_lines (one call for the batch) vs cv2.circle / cv2.line and
  Pillow's ImageDraw.ellipse / line, which are called once per primitive.
- build_neighbour_table vs scipy.spatial.cKDTree(points).query_pairs(radius), same points.
- bake_material_constants vs yaml.load(text, Loader=yaml.CSafeLoader) of the same document
  (we also turn the values into f32 constants; the loader only builds Python objects).
- lz4_compress / lz4_decompress vs lz4.block.compress / decompress (size prefix stored). Ours
  return lists of ints, as the interface demands; lz4 returns bytes.
"""

import os
import random
import struct
import sys
import time

import cv2
import lz4.block
import numpy as np
import yaml
from PIL import Image, ImageDraw
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quorix_engine import _core  # noqa: E402
from material_yaml import graph_document  # noqa: E402

W, H = 1920, 1080
ROWS = []


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def duel(label, ours, theirs, repeat=7, note=""):
    """Best of `repeat` alternating calls of each; one row of the table."""
    ours(), theirs()
    t_ours, t_theirs = [], []
    for _ in range(repeat):
        t_ours.append(timed(ours))
        t_theirs.append(timed(theirs))
    a, b = min(t_ours), min(t_theirs)
    ROWS.append((label, a, b, note))
    print(f"{label:46} ours {a * 1e3:9.3f} ms  theirs {b * 1e3:9.3f} ms  theirs/ours {b / a:6.2f}x  {note}", flush=True)


def blur(rng):
    img = rng.integers(0, 256, size=(H, W, 3), dtype=np.uint8)
    for r in (1, 4, 16):
        k = 2 * r + 1
        buf = bytearray(img.tobytes())
        mine = bytearray(img.tobytes())
        _core.box_blur_rgb(mine, W, H, r)
        theirs = cv2.blur(img, (k, k), borderType=cv2.BORDER_REPLICATE)
        diff = np.abs(np.frombuffer(mine, np.uint8).astype(int) - theirs.reshape(-1).astype(int))
        note = f"max diff {diff.max()}, {100 * (diff == 0).mean():.1f}% equal"
        duel(f"box blur r={r} vs cv2.blur", lambda: _core.box_blur_rgb(buf, W, H, r),
             lambda: cv2.blur(img, (k, k), borderType=cv2.BORDER_REPLICATE), note=note)


def f32(values):
    return struct.pack(f"<{len(values)}f", *values)


def primitives(rng):
    n = 20_000
    cx = rng.uniform(0, W, n).astype(np.float32)
    cy = rng.uniform(0, H, n).astype(np.float32)
    colors = rng.integers(0, 256, (n, 3), dtype=np.uint8)
    col_bytes = colors.tobytes()
    ci = [(int(round(x)), int(round(y))) for x, y in zip(cx, cy)]
    cl = [tuple(int(v) for v in c) for c in colors]
    buf = bytearray(3 * W * H)
    canvas = np.zeros((H, W, 3), np.uint8)
    pil = Image.new("RGB", (W, H))
    draw = ImageDraw.Draw(pil)
    for radius in (1, 3, 8):
        def ours():
            _core.rasterize_circles(buf, W, H, cx.tobytes(), cy.tobytes(), col_bytes, radius)

        def cv():
            for i in range(n):
                cv2.circle(canvas, ci[i], radius, cl[i], -1)

        def pillow():
            for i in range(n):
                x, y = ci[i]
                draw.ellipse([x - radius, y - radius, x + radius, y + radius], fill=cl[i])
        duel(f"{n} disks r={radius} vs cv2.circle", ours, cv, repeat=4)
        duel(f"{n} disks r={radius} vs Pillow ellipse", ours, pillow, repeat=4)

    xa, ya = cx, cy
    xb = (xa + rng.uniform(-45, 45, n)).astype(np.float32)
    yb = (ya + rng.uniform(-45, 45, n)).astype(np.float32)
    ends = [((int(round(a)), int(round(b))), (int(round(c)), int(round(d)))) for a, b, c, d in zip(xa, ya, xb, yb)]
    args = (xa.tobytes(), ya.tobytes(), xb.tobytes(), yb.tobytes(), col_bytes)
    for thickness in (1, 3):
        def ours():
            _core.rasterize_lines(buf, W, H, *args, thickness)

        def cv():
            for i in range(n):
                cv2.line(canvas, ends[i][0], ends[i][1], cl[i], thickness)

        def pillow():
            for i in range(n):
                draw.line(ends[i], fill=cl[i], width=thickness)
        duel(f"{n} lines t={thickness} vs cv2.line", ours, cv, repeat=4)
        duel(f"{n} lines t={thickness} vs Pillow line", ours, pillow, repeat=4)


def neighbours(rng):
    for n in (10_000, 50_000):
        # About ten neighbours per particle within radius 1.
        side = np.sqrt(n * np.pi / 10)
        pts = rng.uniform(0, side, (n, 2)).astype(np.float32)
        pos = pts.tobytes()
        i_b, j_b = _core.build_neighbour_table(pos, 1.0, n)
        pairs = cKDTree(pts.astype(np.float64)).query_pairs(1.0, output_type="ndarray")
        note = f"{len(i_b) // 8} ordered pairs listed by ours, {len(pairs)} unordered by cKDTree"
        duel(f"neighbours of {n} points vs cKDTree.query_pairs", lambda: _core.build_neighbour_table(pos, 1.0, n),
             lambda: cKDTree(pts).query_pairs(1.0, output_type="ndarray"), repeat=5, note=note)


def materials():
    text, nodes = graph_document(1 << 20)
    duel(f"bake 1 MB graph ({nodes} nodes) vs CSafeLoader", lambda: _core.bake_material_constants(text),
         lambda: yaml.load(text, Loader=yaml.CSafeLoader), repeat=3)


def codec(rng):
    # Compressible data: a smooth image row pattern with some noise.
    base = np.repeat(rng.integers(0, 256, 1 << 16, dtype=np.uint8), 16)
    data = (base + (rng.random(base.size) < 0.05)).astype(np.uint8).tobytes()
    packed = bytes(_core.lz4_compress(data))
    theirs = lz4.block.compress(data, store_size=True)
    same = "same bytes" if packed == theirs else f"{len(packed)} vs {len(theirs)} bytes"
    assert bytes(_core.lz4_decompress(theirs)) == data and lz4.block.decompress(packed) == data
    mb = len(data) / 1e6
    duel(f"lz4 compress {mb:.0f} MB vs lz4.block", lambda: _core.lz4_compress(data),
         lambda: lz4.block.compress(data, store_size=True), repeat=5, note=same + "; ours returns a list")
    duel(f"lz4 decompress {mb:.0f} MB vs lz4.block", lambda: _core.lz4_decompress(packed),
         lambda: lz4.block.decompress(packed), repeat=5, note="ours returns a list")
    duel(f"lz4 decompress {mb:.0f} MB vs lz4.block + list()", lambda: _core.lz4_decompress(packed),
         lambda: list(lz4.block.decompress(packed)), repeat=5, note="both return lists")


def main():
    rng = np.random.default_rng(1)
    random.seed(1)
    print(f"load average {os.getloadavg()[0]:.1f}; cv2 {cv2.__version__}, Pillow {Image.__version__}, "
          f"PyYAML {yaml.__version__}")
    blur(rng)
    primitives(rng)
    neighbours(rng)
    materials()
    codec(rng)


if __name__ == "__main__":
    main()
