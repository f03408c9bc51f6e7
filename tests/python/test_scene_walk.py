"""scene_walk: Transform3D and walk_transforms against a plain-Python f32 transcription,
the depth numbering, cycles, hostile parent indices and a million-node chain."""

import ctypes
import math
import os
import random
import subprocess
import sys

import pytest

import f32
from quorix_engine import InternalFailure, _core

sw = _core.scene_walk
T = sw.Transform3D
IDENTITY = [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]

_libm = ctypes.CDLL("libm.so.6")
for _name in ("sinf", "cosf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]
FIELDS = ("px", "py", "pz", "rx", "ry", "rz", "sx", "sy", "sz")


def local(t):
    m = f32.mul
    sa, ca = _libm.sinf(t.rx), _libm.cosf(t.rx)
    sb, cb = _libm.sinf(t.ry), _libm.cosf(t.ry)
    sc, cc = _libm.sinf(t.rz), _libm.cosf(t.rz)
    return [
        m(t.sx, m(cb, cc)), m(t.sy, f32.sub(m(sa, m(sb, cc)), m(ca, sc))), m(t.sz, f32.add(m(sa, sc), m(ca, m(sb, cc)))), t.px,
        m(t.sx, m(cb, sc)), m(t.sy, f32.add(m(ca, cc), m(sa, m(sb, sc)))), m(t.sz, f32.sub(m(ca, m(sb, sc)), m(sa, cc))), t.py,
        m(t.sx, -sb), m(t.sy, m(sa, cb)), m(t.sz, m(ca, cb)), t.pz,
        0.0, 0.0, 0.0, 1.0,
    ]


def compose(p, l):
    out = []
    for r in range(4):
        for c in range(4):
            v = f32.add(f32.mul(l[c], p[4 * r]), 0.0)
            for k in (1, 2, 3):
                v = f32.add(v, f32.mul(l[4 * k + c], p[4 * r + k]))
            out.append(v)
    return out


def reference(transforms, parents):
    world = [None] * len(transforms)

    def resolve(i):  # the forests here are shallow
        if world[i] is None:
            world[i] = local(transforms[i]) if parents[i] < 0 else compose(resolve(parents[i]), local(transforms[i]))
        return world[i]

    return [resolve(i) for i in range(len(transforms))]


def same_value(x, y):
    """Bit-equal but for NaN payloads: equal with the same sign, or both NaN."""
    return x == y and math.copysign(1, x) == math.copysign(1, y) or (x != x and y != y)


def first_difference(got, expected):
    """None when the walks agree; otherwise what differs first, naming the node and element.
    Lengths are compared before elements, so a short or long result cannot pass."""
    if len(got) != len(expected):
        return f"{len(got)} matrices for {len(expected)} nodes"
    for node, (g, e) in enumerate(zip(got, expected)):
        if len(g) != len(e):
            return f"node {node}: {len(g)} values, expected {len(e)}"
        for k, (x, y) in enumerate(zip(g, e)):
            if not same_value(x, y):
                return f"node {node}, element {k} (row {k // 4}, column {k % 4}): {x!r}, expected {y!r}"
    return None


def test_transform_record():
    t = T()
    assert [getattr(t, n) for n in FIELDS] == [0.0] * 6 + [1.0] * 3
    assert T.__text_signature__ == "(px=0.0, py=0.0, pz=0.0, rx=0.0, ry=0.0, rz=0.0, sx=1.0, sy=1.0, sz=1.0)"
    t.rx = 0.1
    assert t.rx == f32.f32(0.1)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del t.sz
    with pytest.raises(TypeError, match="^argument 'px': must be real number, not str$"):
        T("a")
    assert repr(t).startswith("<builtins.Transform3D object at ") or repr(t).startswith("<Transform3D object at ")
    assert sw.__all__ == ["Transform3D", "walk_transforms"] and sw.__name__ == "scene_walk"
    assert sw.walk_transforms.__text_signature__ == "(local_transforms, parent_indices)"


def test_documented_cases():
    assert sw.walk_transforms([], []) == []
    assert sw.walk_transforms([T()], [-1]) == [IDENTITY]
    child_first = sw.walk_transforms([T(px=2), T(px=1)], [1, -1])
    assert child_first[0][3] == 3.0 and child_first[1][3] == 1.0
    rotated = sw.walk_transforms([T(rz=math.pi / 2), T(px=1)], [-1, 0])
    assert rotated[1][3] == _libm.cosf(math.pi / 2) and rotated[1][7] == _libm.sinf(math.pi / 2)
    assert rotated[1][11] == 0.0
    scaled = sw.walk_transforms([T(sx=2)], [-1])[0]
    assert scaled[0] == 2.0 and scaled[4] == 0.0 and scaled[8] == 0.0
    assert sw.walk_transforms([T()], [-5]) == [IDENTITY]


@pytest.mark.parametrize(
    "args, kind, message",
    [
        (([T()], [-1, -1]), ValueError, "local_transforms and parent_indices must have the same length"),
        (([T(), T()], [1, 0]), ValueError, "cycle detected in parent_indices"),
        (([T()], [0]), ValueError, "cycle detected in parent_indices"),
        (([T(), T(), T()], [-1, 2, 1]), ValueError, "cycle detected in parent_indices"),
        (("abc", []), TypeError, "argument 'local_transforms': a 'str' object cannot be extracted to a list"),
        (([T(), 1], [-1, -1]), TypeError, "argument 'local_transforms': 'int' object cannot be converted to 'Transform3D'"),
        (([T()], [2**31]), OverflowError, "out of range integral type conversion attempted"),
        (([T()], 5), TypeError, "argument 'parent_indices': 'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_errors(args, kind, message):
    with pytest.raises(kind) as info:
        sw.walk_transforms(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("parents", [[3], [-1, 2], [1, 5, -1]])
def test_parent_beyond_the_nodes_is_an_internal_failure(parents):
    with pytest.raises(InternalFailure, match="index out of range"):
        sw.walk_transforms([T() for _ in parents], parents)


def test_result_comparison_sees_every_difference():
    # The comparison the forests rely on: a missing node, a short matrix, a changed sign of
    # zero or a NaN against a number must each be reported, and named.
    one = [IDENTITY]
    assert first_difference(one, one) is None
    assert first_difference([[math.nan] + IDENTITY[1:]], [[-math.nan] + IDENTITY[1:]]) is None
    cases = [
        ([], one, "0 matrices for 1 nodes"),
        (one + one, one, "2 matrices for 1 nodes"),
        ([IDENTITY[:15]], one, "node 0: 15 values, expected 16"),
        ([IDENTITY, [-0.0] + IDENTITY[1:]], [IDENTITY, [0.0] + IDENTITY[1:]],
         "node 1, element 0 (row 0, column 0): -0.0, expected 0.0"),
        ([IDENTITY[:7] + [math.nan] + IDENTITY[8:]], one, "node 0, element 7 (row 1, column 3): nan, expected 0.0"),
    ]
    for got, expected, message in cases:
        assert first_difference(got, expected) == message


def test_random_forests_match_the_f32_transcription():
    rng = random.Random(5)
    for forest in range(40):
        n = rng.randint(1, 30)
        order = list(range(n))
        rng.shuffle(order)
        parents = [-1] * n
        for pos, node in enumerate(order):  # a parent always earlier in a shuffled order: a forest
            if pos and rng.random() < 0.8:
                parents[node] = order[rng.randrange(pos)]
        transforms = []
        for _ in range(n):
            values = [rng.uniform(-3, 3) for _ in range(6)] + [rng.uniform(-2, 2) for _ in range(3)]
            if rng.random() < 0.1:
                values[rng.randrange(9)] = rng.choice([math.nan, math.inf, -0.0])
            transforms.append(T(*values))
        got = sw.walk_transforms(transforms, parents)
        expected = reference(transforms, parents)
        difference = first_difference(got, expected)
        assert difference is None, f"forest {forest} (parents {parents}): {difference}"


def test_million_node_chain_in_reverse_order():
    # Node i's parent is i + 1, so every walk but the first stops at once; the first climbs a
    # million links without recursion.
    code = """
import sys
sys.setrecursionlimit(100)
from quorix_engine import _core
sw = _core.scene_walk
n = 10**6
step = sw.Transform3D(px=1.0)
out = sw.walk_transforms([step] * n, list(range(1, n)) + [-1])
assert len(out) == n and out[0][3] == 1000000.0 and out[-1][3] == 1.0 and out[n - 2][3] == 2.0
cycle = list(range(1, n)) + [0]
try:
    sw.walk_transforms([step] * n, cycle)
except ValueError as e:
    assert str(e) == "cycle detected in parent_indices"
else:
    raise AssertionError("no cycle reported")
print("ok")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_collector_state_is_restored():
    import gc

    assert gc.isenabled()
    sw.walk_transforms([T()], [-1])
    assert gc.isenabled()
    gc.disable()
    try:
        sw.walk_transforms([T()], [-1])
        assert not gc.isenabled()
    finally:
        gc.enable()
    with pytest.raises(ValueError):
        sw.walk_transforms([T(), T()], [1, 0])
    assert gc.isenabled()
