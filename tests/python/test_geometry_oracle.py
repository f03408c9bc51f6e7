"""External oracles: the convex hull against scipy's Qhull, the repr float text against
numpy's shortest float32 formatting. Without numpy and scipy these tests skip, except where
the run requires its oracles:
QX_REQUIRE_ORACLES=1 (scripts/test.sh sets it) makes a missing or broken numpy or
scipy fail the run (see oracles.py)."""

import random
import struct

import pytest

from oracles import require
from quorix_engine._core import Mat4x4, Vec2, Vec3, convex_hull

np = require("numpy")


def as_f32(values):
    return [float(v) for v in np.asarray(values, dtype=np.float32)]


def random_sets():
    rng = random.Random(2024)
    sets = []
    for n in (3, 4, 5, 10, 50, 300):
        for _ in range(8):
            pts = [(rng.uniform(-100, 100), rng.uniform(-100, 100)) for _ in range(n)]
            sets.append(pts)
    for _ in range(10):  # clustered: a disc plus far outliers
        pts = [(rng.gauss(0, 1), rng.gauss(0, 1)) for _ in range(80)]
        pts += [(rng.uniform(-50, 50), rng.uniform(-50, 50)) for _ in range(3)]
        sets.append(pts)
    return sets


def degenerate_sets():
    rng = random.Random(7)
    sets = []
    # Integer lattices: many points collinear with hull edges, and duplicates.
    for side in (2, 3, 5, 8):
        grid = [(x, y) for x in range(side) for y in range(side)]
        rng.shuffle(grid)
        sets.append(grid)
    for _ in range(20):
        sets.append([(rng.randint(-4, 4), rng.randint(-4, 4)) for _ in range(rng.randint(6, 60))])
    # A triangle with points along its edges, repeated corners and interior duplicates.
    tri = [(0, 0), (8, 0), (0, 8)]
    edges = [(i, 0) for i in range(9)] + [(0, i) for i in range(9)] + [(i, 8 - i) for i in range(9)]
    sets.append(tri * 3 + edges + [(2, 2)] * 5)
    # Several lowest points: the pivot is the leftmost of them.
    sets.append([(5, 0), (1, 0), (3, 0), (4, 4), (0, 3), (3, 0)])
    # Regular polygons: every point is a vertex.
    for k in (3, 7, 64):
        sets.append([(np.cos(2 * np.pi * i / k) * 10, np.sin(2 * np.pi * i / k) * 10) for i in range(k)])
    return sets


@pytest.mark.parametrize("points", random_sets() + degenerate_sets())
def test_hull_matches_qhull(points):
    spatial = require("scipy.spatial")
    pts = [tuple(as_f32(p)) for p in points]
    ours = convex_hull(pts)
    qhull = spatial.ConvexHull(np.array(pts, dtype=np.float64))
    expected = [tuple(map(float, np.array(pts)[i])) for i in qhull.vertices]  # counter-clockwise
    assert set(ours) == set(expected)
    assert len(ours) == len(expected)  # no vertex twice
    # Same cyclic order, ours starting at the lowest-then-leftmost point.
    start = expected.index(ours[0])
    assert ours == expected[start:] + expected[:start]


def shortest_text(v):
    """numpy's shortest round-trip float32 text, positional, integral values without a point."""
    return np.format_float_positional(np.float32(v), unique=True, trim="-")


def random_f32_values():
    rng = random.Random(11)
    values = [0.1, 1e20, 1e-7, -0.0, 0.0, 3.4028235e38, -3.4028235e38, 1e-45, 1.1754942e-38, 1.17549435e-38,
              1.0, 0.5, 2 / 3, 16777217.0, 123456.79, 1e10, 5e-324]
    while len(values) < 3000:
        (v,) = struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))
        if np.isfinite(v):
            values.append(v)
    return values


def test_repr_text_matches_numpy_shortest_float32():
    mismatches = []
    for v in random_f32_values():
        text = repr(Vec2(v, 0))[len("Vec2("):-len(", 0)")]
        if text != shortest_text(v):
            mismatches.append((v, text, shortest_text(v)))
    assert mismatches == []


def test_matrix_repr_three_decimals_match_correctly_rounded_formatting():
    rng = random.Random(12)
    for _ in range(500):
        diag = as_f32([rng.uniform(-2, 2) * 10.0 ** rng.randint(-4, 6) for _ in range(3)])
        text = repr(Mat4x4.from_scale(Vec3(*diag)))
        cells = text[len("Mat4x4(["):-len("])")].split(", ")
        assert [cells[0], cells[5], cells[10]] == [f"{v:.3f}" for v in diag]
