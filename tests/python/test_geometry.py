"""Point-set geometry and inverse kinematics: convex_hull, bounding_box, pixel_edge_points,
compute_bone_lengths, solve_ik."""

import inspect
import itertools
import math
import random

import pytest

import f32
from f32 import add, mul, sub
from quorix_engine import InternalFailure, _core
from quorix_engine._core import bounding_box, compute_bone_lengths, convex_hull, pixel_edge_points, solve_ik

TINY = f32.f32(1e-10)  # below the sort's 1e-9 collinearity tolerance
F32_MAX = 3.4028234663852886e38


def test_registration_signatures_and_docstrings():
    assert _core.__all__[:5] == ["convex_hull", "bounding_box", "pixel_edge_points", "solve_ik", "compute_bone_lengths"]
    assert str(inspect.signature(solve_ik)) == "(chain_positions, target, lengths, max_iter=10, tolerance=0.001)"
    assert str(inspect.signature(pixel_edge_points)) == (
        "(pixel_data, pixel_count, stride_floats, channel_offset_f32, threshold, width)")
    assert convex_hull.__doc__ == ("Convex hull via Graham scan. Input: list of (x, y) f32 tuples.\n"
                                   "Returns ordered boundary points (counter-clockwise).")
    assert bounding_box.__doc__ == "Axis-aligned bounding box of a point set.\nReturns (min_x, min_y, max_x, max_y)."
    assert compute_bone_lengths.__doc__.startswith("Compute bone lengths from a sequence of joint positions.\n\n")
    assert pixel_edge_points.__doc__.startswith("Extract edge pixel coordinates from a flat buffer of PixelData structs.\n")
    assert solve_ik.__doc__.startswith("Solve a 2D kinematic chain using the FABRIK algorithm.\n")
    assert "Parameters" in solve_ik.__doc__ and "Returns" in solve_ik.__doc__


# ---- convex hull -----------------------------------------------------------------------------

SQUARE = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]


@pytest.mark.parametrize(
    "points, hull",
    [
        ([], []),
        ([(3, 4)], [(3, 4)]),
        ([(5, 5), (1, 1)], [(5, 5), (1, 1)]),  # two points: unchanged, in input order
        ([(0, 0), (1, 0), (2, 0)], [(0, 0), (2, 0)]),
        ([(2, 0), (0, 0), (1, 0)], [(0, 0), (2, 0)]),
        ([(0, 0), (1, 1), (2, 2), (3, 3)], [(0, 0), (3, 3)]),
        ([(7, -1)] * 3, [(7, -1)] * 2),
        ([(7, -1)] * 6, [(7, -1)] * 2),
        (SQUARE + [(0.5, 0.5)], SQUARE),  # interior point dropped
        (SQUARE + [(0.5, 0.0), (1.0, 0.25), (0.0, 0.5)], SQUARE),  # points on edges dropped
        ([(0, 1), (0, 0), (1, 0), (0, 0)], [(0, 0), (1, 0), (0, 1)]),
        ([(0, 0), (2, 0), (1, -0.0)], [(0, 0), (2, 0)]),  # -0 ties with 0 for the pivot
        # Nearly collinear (|cross| < 1e-9) at equal distance: the stable sort keeps input
        # order, which decides what the scan keeps.
        ([(0, 0), (TINY, 1), (0, 1)], [(0, 0), (TINY, 1), (0, 1)]),
        ([(0, 0), (0, 1), (TINY, 1)], [(0, 0), (TINY, 1)]),
        # The pivot is swapped with element 0, which moves that element behind the others.
        ([(TINY, 1), (0, 1), (0, 0)], [(0, 0), (TINY, 1)]),
    ],
)
def test_hull_cases(points, hull):
    assert convex_hull(points) == [tuple(map(float, p)) for p in hull]


def test_hull_of_the_square_in_every_order():
    for order in itertools.permutations(SQUARE):
        assert convex_hull(list(order)) == SQUARE


def test_hull_is_strictly_convex_and_counter_clockwise():
    rng = random.Random(1)
    for _ in range(50):
        pts = [(rng.randint(-5, 5), rng.randint(-5, 5)) for _ in range(rng.randint(3, 40))]
        hull = convex_hull(pts)
        assert set(hull) <= {tuple(map(float, p)) for p in pts}
        if len(hull) < 3:
            continue
        for a, b, c in zip(hull, hull[1:] + hull[:1], hull[2:] + hull[:2]):
            assert (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]) > 0
            for p in pts:
                assert (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]) >= 0


@pytest.mark.parametrize(
    "points",
    [
        [(0, 0), (1, math.nan), (2, 1)],
        [(math.nan, 0), (1, 5), (2, 6)],  # x is compared even where the y values differ
        [(0, 0), (1, 1), (2, 2), (math.nan, math.nan)],
        [(0, 0), (math.inf, 1), (math.inf, 2)],  # a NaN cross product in the angular sort
    ],
)
def test_hull_nan_is_an_internal_failure(points):
    with pytest.raises(InternalFailure):
        convex_hull(points)


def test_hull_of_two_points_passes_nan_through():
    out = convex_hull([(0, 0), (math.nan, 1)])
    assert out[0] == (0.0, 0.0) and math.isnan(out[1][0]) and out[1][1] == 1.0


# ---- conversions ---------------------------------------------------------------------------

class PointSeq:
    """A sequence that is neither list nor tuple."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError
        return [(0, 0), (1, 0), (0, 1)][i]


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: convex_hull("abc"), TypeError, "argument 'points': a 'str' object cannot be extracted to a list"),
        (lambda: convex_hull(5), TypeError, "argument 'points': 'int' object cannot be converted to 'Sequence'"),
        (lambda: convex_hull({(0, 0)}), TypeError, "argument 'points': 'set' object cannot be converted to 'Sequence'"),
        (lambda: convex_hull([[1, 2]]), TypeError, "argument 'points': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: convex_hull([(1, 2, 3)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (lambda: bounding_box([(1, "y")]), TypeError, "argument 'points': must be real number, not str"),
        (lambda: solve_ik([(0, 0)], [1, 2], []), TypeError, "argument 'target': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: solve_ik([(0, 0)], (1,), []), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        (lambda: solve_ik([(0, 0)], (1, 2), "ab"), TypeError, "argument 'lengths': a 'str' object cannot be extracted to a list"),
        (lambda: solve_ik([(0, 0)], (1, 2), [], -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: solve_ik([(0, 0)], (1, 2), [], 2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda: pixel_edge_points([1.0], -1, 1, 0, 0.5, 1), OverflowError, None),
        (lambda: pixel_edge_points([(1.0,)], 1, 1, 0, 0.5, 1), TypeError,
         "argument 'pixel_data': must be real number, not tuple"),
    ],
)
def test_conversion_failures(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message


def test_any_sequence_is_accepted_and_converted_in_order():
    assert convex_hull(PointSeq()) == [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)]
    assert convex_hull(((0, 0), (1, 0), (0, 1))) == convex_hull(PointSeq())
    assert bounding_box([(True, 2**24 + 1)]) == (1.0, 16777216.0, 1.0, 16777216.0)


def test_a_list_mutated_while_it_is_converted_is_safe():
    class Shrinking:
        def __float__(self):
            points.clear()
            return 1.0

    points = [(Shrinking(), 0.0), (1.0, 2.0), (3.0, 4.0)]
    assert convex_hull(points) == [(1.0, 0.0)]


# ---- bounding box --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "points, box",
    [
        ([], (0.0, 0.0, 0.0, 0.0)),
        ([(2.5, -1)], (2.5, -1.0, 2.5, -1.0)),
        ([(0, 5), (-1, 2), (3, 4)], (-1.0, 2.0, 3.0, 5.0)),
        ([(math.nan, 1), (2, math.nan)], (2.0, 1.0, 2.0, 1.0)),
        ([(math.nan, math.nan)], (F32_MAX, F32_MAX, -F32_MAX, -F32_MAX)),
        # The folds start from the largest finite f32, so an infinite coordinate leaves the
        # opposite bound there.
        ([(0.1, 1e39)], (f32.f32(0.1), F32_MAX, f32.f32(0.1), math.inf)),
    ],
)
def test_bounding_box(points, box):
    assert bounding_box(points) == box


# ---- edge pixels ---------------------------------------------------------------------------

def ref_edges(data, count, stride, offset, threshold, width):
    """Every pixel visited, neighbours checked as the rule states."""
    if stride == 0 or width == 0 or count == 0:
        return []
    t = f32.f32(threshold)
    rows = -(-count // width)

    def active(p):
        i = offset + stride * p
        return t < (f32.f32(data[i]) if i < len(data) else 0.0)

    out = []
    for y in range(rows):
        for x in range(width):
            p = y * width + x
            if p >= count or not active(p):
                continue
            interior = (x >= 1 and active(p - 1) and x + 1 < width and p + 1 < count and active(p + 1)
                        and y >= 1 and active(p - width) and y + 1 < rows and p + width < count and active(p + width))
            if not interior:
                out.append((float(x), float(y)))
    return out


def test_edge_pixels_of_a_full_square():
    ring = [(float(x), float(y)) for y in range(3) for x in range(3) if (x, y) != (1, 1)]
    assert pixel_edge_points([1.0] * 9, 9, 1, 0, 0.5, 3) == ring
    # With 7 pixels the one below (1, 1) does not exist, so (1, 1) is an edge too.
    assert pixel_edge_points([1.0] * 9, 7, 1, 0, 0.5, 3) == [(0.0, 0.0), (1.0, 0.0), (2.0, 0.0), (0.0, 1.0),
                                                            (1.0, 1.0), (2.0, 1.0), (0.0, 2.0)]


def test_edge_pixel_rules():
    # Records of two floats, channel 1 tested; the threshold is strict.
    data = [9, 1.0, 9, 0.5, 9, 2.0]
    assert pixel_edge_points(data, 3, 2, 1, 0.5, 3) == [(0.0, 0.0), (2.0, 0.0)]
    # Pixels whose record lies past the data read 0.0: active below a negative threshold.
    assert pixel_edge_points([], 4, 1, 0, -0.5, 2) == [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (1.0, 1.0)]
    assert pixel_edge_points([], 4, 1, 0, 0.0, 2) == []
    for zero in ([1.0], 0, 1, 0, 0.5, 1), ([1.0], 1, 0, 0, 0.5, 1), ([1.0], 1, 1, 0, 0.5, 0):
        assert pixel_edge_points(*zero) == []
    # Huge counts and strides: the scan ends with the data, and index overflow reads 0.0.
    assert pixel_edge_points([1.0, 1.0], 2**64 - 1, 1, 0, 0.5, 1) == [(0.0, 0.0), (0.0, 1.0)]
    assert pixel_edge_points([1.0, 1.0], 3, 2**64 - 1, 1, 0.5, 3) == [(0.0, 0.0)]
    # A NaN threshold makes nothing active.
    assert pixel_edge_points([1.0] * 4, 4, 1, 0, math.nan, 2) == []


def test_edge_pixels_match_a_full_scan():
    rng = random.Random(4)
    for _ in range(200):
        width, count = rng.randint(1, 7), rng.randint(0, 40)
        stride, offset = rng.randint(1, 3), rng.randint(0, 3)
        data = [rng.choice([0.0, 1.0, 1.0, 1.0, math.nan]) for _ in range(rng.randint(0, stride * count + 4))]
        threshold = rng.choice([0.5, -0.5, 1.0])
        args = (data, count, stride, offset, threshold, width)
        assert pixel_edge_points(*args) == ref_edges(*args), args


# ---- bone lengths and inverse kinematics ---------------------------------------------------

def norm(x, y):
    return f32.sqrt(add(mul(x, x), mul(y, y)))


def test_bone_lengths():
    assert compute_bone_lengths([]) == [] and compute_bone_lengths([(1, 2)]) == []
    rng = random.Random(2)
    pts = [(f32.f32(rng.uniform(-9, 9)), f32.f32(rng.uniform(-9, 9))) for _ in range(20)]
    assert compute_bone_lengths(pts) == [norm(sub(b[0], a[0]), sub(b[1], a[1])) for a, b in zip(pts, pts[1:])]


EPS = f32.f32(1.1920929e-7)


def place(frm, vx, vy, length):
    k = f32.div(length, f32.fmax(norm(vx, vy), EPS))
    return (add(frm[0], mul(vx, k)), add(frm[1], mul(vy, k)))


def ref_solve_ik(chain, target, lengths, max_iter=10, tolerance=0.001):
    p = [tuple(map(f32.f32, q)) for q in chain]
    n, t, tol = len(p), tuple(map(f32.f32, target)), f32.f32(tolerance)
    if n < 2:
        return p
    total = 0.0
    for length in lengths:
        total = add(total, f32.f32(length))
    root = p[0]
    if norm(sub(root[0], t[0]), sub(root[1], t[1])) >= total:
        for i in range(1, n):
            p[i] = place(p[i - 1], sub(t[0], p[i - 1][0]), sub(t[1], p[i - 1][1]), lengths[i - 1])
        return p
    for _ in range(max_iter):
        p[n - 1] = t
        for j in range(n - 2, -1, -1):
            p[j] = place(p[j + 1], sub(p[j][0], p[j + 1][0]), sub(p[j][1], p[j + 1][1]), lengths[j])
        p[0] = root
        for j in range(1, n):
            p[j] = place(p[j - 1], sub(p[j][0], p[j - 1][0]), sub(p[j][1], p[j - 1][1]), lengths[j - 1])
        if norm(sub(p[n - 1][0], t[0]), sub(p[n - 1][1], t[1])) < tol:
            break
    return p


def test_solve_ik_matches_the_f32_reference():
    rng = random.Random(8)
    for _ in range(100):
        n = rng.randint(2, 7)
        chain = [(f32.f32(rng.uniform(-3, 3)), f32.f32(rng.uniform(-3, 3))) for _ in range(n)]
        lengths = [f32.f32(rng.uniform(0.2, 1.5)) for _ in range(n - 1)]
        target = (f32.f32(rng.uniform(-4, 4)), f32.f32(rng.uniform(-4, 4)))
        max_iter, tol = rng.choice([1, 3, 10, 50]), rng.choice([0.001, 1e-6, 0.0])
        assert solve_ik(chain, target, lengths, max_iter, tol) == ref_solve_ik(chain, target, lengths, max_iter, tol)
    chain = [(0, 0), (1, 0), (2, 0)]
    assert solve_ik(chain, (0.5, 1.2), [1, 1]) == ref_solve_ik(chain, (0.5, 1.2), [1, 1])  # defaults


def test_solve_ik_reach_boundaries():
    chain = [(0.0, 0.0), (0.0, 1.0), (1.0, 1.0)]
    # Exactly at full stretch: the out-of-reach branch lays the chain straight on the x axis.
    assert solve_ik(chain, (2.0, 0.0), [1.0, 1.0]) == [(0.0, 0.0), (1.0, 0.0), (2.0, 0.0)]
    # Beyond reach: stretched toward the target, the end short of it.
    assert solve_ik(chain, (0.0, -5.0), [1.0, 1.0]) == [(0.0, 0.0), (0.0, -1.0), (0.0, -2.0)]
    # Reachable with max_iter 0: unchanged.
    assert solve_ik(chain, (1.0, 0.5), [1.0, 1.0], max_iter=0) == chain
    # One pass runs even when the end joint already sits on the target.
    bent = [(0.0, 0.0), (0.0, 1.0), (1.0, 1.0)]
    assert solve_ik(bent, (1.0, 1.0), [2.0, 2.0], max_iter=1) == ref_solve_ik(bent, (1.0, 1.0), [2.0, 2.0], 1)
    assert solve_ik(bent, (1.0, 1.0), [2.0, 2.0], max_iter=1) != bent


def test_solve_ik_chain_checks():
    with pytest.raises(ValueError) as info:
        solve_ik([(0, 0), (1, 0), (2, 0)], (1, 1), [1.0])
    assert str(info.value) == "lengths must have exactly 2 element(s) for a chain of 3 joints, got 1"
    assert solve_ik([], (1, 1), [1, 2, 3]) == []
    assert solve_ik([(4, 5)], (1, 1), [1, 2]) == [(4.0, 5.0)]
    # Coincident joints and a NaN target stay well defined (no division by zero, no crash).
    assert all(math.isfinite(c) for p in solve_ik([(0, 0)] * 3, (0, 0), [1, 1]) for c in p)
    out = solve_ik([(0, 0), (1, 0)], (math.nan, 0), [1])
    assert out[0] == (0.0, 0.0) and len(out) == 2
