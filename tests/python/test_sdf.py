"""SdfPrimitive, SdfScene (the 48-byte record) and SdfCollider (queries over records)."""

import ctypes
import inspect
import math
import random
import struct

import pytest

from f32 import add, div, f32, mul, sqrt, sub
from quorix_engine._core import SdfCollider, SdfPrimitive, SdfScene

FAR = 3.4028234663852886e38
_libm = ctypes.CDLL("libm.so.6")
for _name in ("sinf", "cosf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def record(prim):
    return bytes(prim.to_bytes())


def collider(*prims):
    scene = SdfScene()
    for p in prims:
        scene.add(p)
    c = SdfCollider()
    c.load_bytes(scene.to_gpu_bytes())
    return c


# ---- records ----------------------------------------------------------------------------------

def test_sphere_record_layout_and_repr():
    s = SdfPrimitive.sphere(1, 2, 3, 0.5)
    raw = record(s)
    assert len(s.to_bytes()) == 48 and isinstance(s.to_bytes(), list)
    assert struct.unpack_from("<4f", raw, 0) == (1.0, 2.0, 3.0, 0.5)
    assert raw[16:32] == bytes(16) and raw[32:48] == bytes(16)
    assert repr(s) == "SdfPrimitive(type=0, csg_op=0, center=[1.000,2.000,3.000])"
    s.set_smooth_k(0.5)
    changed = record(s)
    assert {i for i in range(48) if changed[i] != raw[i]} <= {24, 25, 26, 27}
    assert struct.unpack_from("<f", changed, 24) == (0.5,)
    s.set_csg_op(0xFFFFFFFF)
    assert struct.unpack_from("<I", record(s), 36) == (0xFFFFFFFF,)
    assert repr(s) == "SdfPrimitive(type=0, csg_op=4294967295, center=[1.000,2.000,3.000])"


@pytest.mark.parametrize(
    "prim, kind, center, params",
    [
        (SdfPrimitive.box_(1, 2, 3, 4, 5, 6), 1, (1, 2, 3), (4, 5, 6, 0)),
        (SdfPrimitive.cylinder(1, 2, 3, 4, 5), 2, (1, 2, 3), (4, 5, 0, 0)),
        (SdfPrimitive.capsule(0, 0, 0, 0, 2, 0, 0.25), 3, (0, 1, 0), (0, 2, 0, 0.25)),
        (SdfPrimitive.capsule(0.1, 0.2, 0.3, 1.7, -2.9, 5.3, 1), 3,
         (mul(add(f32(0.1), f32(1.7)), 0.5), mul(add(f32(0.2), f32(-2.9)), 0.5), mul(add(f32(5.3), f32(0.3)), 0.5)),
         (sub(f32(1.7), f32(0.1)), sub(f32(-2.9), f32(0.2)), sub(f32(5.3), f32(0.3)), 1)),
        (SdfPrimitive.cone(1, 2, 3, 4, 0.5), 4, (1, 2, 3), (4, 0.5, 0, 0)),
        (SdfPrimitive.torus(1, 2, 3, 4, 5), 5, (1, 2, 3), (4, 5, 0, 0)),
        (SdfPrimitive.plane(0, 2, 0, -1), 6, (0, 2, 0), (-1, 0, 0, 0)),
        (SdfPrimitive.rounded_box(1, 2, 3, 4, 5, 6, 7), 7, (1, 2, 3), (4, 5, 6, 7)),
    ],
)
def test_every_constructor_fills_its_record(prim, kind, center, params):
    raw = record(prim)
    assert struct.unpack_from("<3f", raw, 0) == tuple(f32(c) for c in center)
    assert struct.unpack_from("<3f", raw, 12) + struct.unpack_from("<f", raw, 28) == tuple(f32(p) for p in params)
    assert struct.unpack_from("<f", raw, 24) == (0.0,)
    assert struct.unpack_from("<II", raw, 32) == (kind, 0)
    assert raw[40:] == bytes(8)


def test_scene_copies_serialises_and_clears():
    scene = SdfScene()
    assert repr(scene) == "SdfScene(primitives=0)" and scene.to_gpu_bytes() == []
    prims = [SdfPrimitive.sphere(1, 2, 3, 0.5), SdfPrimitive.box_(0, 0, 0, 1, 1, 1), SdfPrimitive.plane(0, 1, 0, 0)]
    for p in prims:
        scene.add(p)
    prims[0].set_csg_op(3)  # the scene holds a copy
    data = scene.to_gpu_bytes()
    assert len(data) == 144 and scene.len() == 3 and repr(scene) == "SdfScene(primitives=3)"
    assert bytes(data[:48]) == record(SdfPrimitive.sphere(1, 2, 3, 0.5))
    scene.clear()
    assert scene.len() == 0 and scene.to_gpu_bytes() == []


def test_class_surface_signatures_and_docstrings():
    with pytest.raises(TypeError, match="^No constructor defined for SdfPrimitive$"):
        SdfPrimitive()
    assert str(inspect.signature(SdfPrimitive.rounded_box)) == "(cx, cy, cz, hx, hy, hz, round)"
    assert str(inspect.signature(SdfPrimitive.capsule)) == "(ax, ay, az, bx, by, bz, radius)"
    assert SdfPrimitive.capsule.__doc__ == (
        "`center` is the midpoint of segment AB; AB direction and length are\n"
        "encoded as params[0..2] = B - A, params[3] = radius.")
    assert SdfCollider.aabb_overlaps.__text_signature__ == "($self, min_x, min_y, min_z, max_x, max_y, max_z)"
    assert SdfCollider.load_bytes.__doc__ == (
        "Replace the stored primitive data with `data` (output of\n"
        "`SdfScene.to_gpu_bytes()`).  Any partial trailing record is ignored.")
    assert SdfScene.to_gpu_bytes.__text_signature__ == "($self)"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: SdfScene().add(1), TypeError, "argument 'prim': 'int' object cannot be converted to 'SdfPrimitive'"),
        (lambda: SdfPrimitive.sphere(0, 0, 0, 1).set_csg_op(-1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: SdfPrimitive.sphere(0, 0, 0, 1).set_csg_op(2**32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: SdfPrimitive.sphere(0, 0, "z", 1), TypeError, "argument 'cz': must be real number, not str"),
        (lambda: SdfPrimitive.box_(0, 0, 0, 1, 1), TypeError,
         "SdfPrimitive.box_() missing 1 required positional argument: 'hz'"),
        (lambda: SdfCollider().load_bytes("abc"), TypeError, "argument 'data': a 'str' object cannot be extracted to a list"),
        (lambda: SdfCollider().load_bytes(5), TypeError, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
        (lambda: SdfCollider().load_bytes([0, 256]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: SdfCollider().load_bytes([0, -1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: SdfCollider().distance(0, 0), TypeError,
         "SdfCollider.distance() missing 1 required positional argument: 'pz'"),
    ],
)
def test_wrong_calls(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---- distances: an exact f32 transcription of every kind ------------------------------------

def fmax(a, b):
    return b if math.isnan(a) else a if math.isnan(b) else max(a, b)


def fmin(a, b):
    return b if math.isnan(a) else a if math.isnan(b) else min(a, b)


def sq(v):
    return mul(v, v)


def box_d(dx, dy, dz, p):
    qx, qy, qz = sub(abs(dx), p[0]), sub(abs(dy), p[1]), sub(abs(dz), p[2])
    outside = sqrt(add(add(sq(fmax(qx, 0)), sq(fmax(qy, 0))), sq(fmax(qz, 0))))
    return add(fmin(fmax(fmax(qx, qy), qz), 0), outside)


def reference_distance(raw, px, py, pz):
    cx, cy, cz, p0, p1, p2, _k, p3 = struct.unpack_from("<8f", raw, 0)
    (kind,) = struct.unpack_from("<i", raw, 32)
    dx, dy, dz = sub(px, cx), sub(py, cy), sub(pz, cz)
    if kind == 0:
        return sub(sqrt(add(add(sq(dx), sq(dy)), sq(dz))), p0)
    if kind == 1:
        return box_d(dx, dy, dz, (p0, p1, p2))
    if kind == 2:
        a = sub(sqrt(add(sq(dx), sq(dz))), p1)
        b = sub(abs(dy), p0)
        return add(fmin(fmax(a, b), 0), sqrt(add(sq(fmax(b, 0)), sq(fmax(a, 0)))))
    if kind == 3:
        h = (mul(p0, 0.5), mul(p1, 0.5), mul(p2, 0.5))
        a = (sub(cx, h[0]), sub(cy, h[1]), sub(cz, h[2]))
        b = (add(cx, h[0]), add(cy, h[1]), add(cz, h[2]))
        pa = (sub(px, a[0]), sub(py, a[1]), sub(pz, a[2]))
        ba = (sub(b[0], a[0]), sub(b[1], a[1]), sub(b[2], a[2]))
        length = add(add(sq(ba[0]), sq(ba[1])), sq(ba[2]))
        t = 0.0
        if length > 0:
            t = div(add(add(mul(pa[0], ba[0]), mul(pa[1], ba[1])), mul(pa[2], ba[2])), length)
            t = fmin(fmax(t, 0), 1)
        e = [sub(pa[i], mul(ba[i], t)) for i in range(3)]
        return sub(sqrt(add(sq(e[2]), add(sq(e[0]), sq(e[1])))), p3)
    if kind == 4:
        s, c = _libm.sinf(p1), _libm.cosf(p1)
        r = sqrt(add(sq(dx), sq(dz)))
        a = sub(mul(r, c), mul(dy, s))
        b = sub(add(mul(dy, c), mul(r, s)), div(p0, c))
        # The interior term uses max(a, b): inside a cone the distance is negative.
        return add(fmin(fmax(a, b), 0), sqrt(add(sq(fmax(a, 0)), sq(fmax(b, 0)))))
    if kind == 5:
        return sub(sqrt(add(sq(dy), sq(sub(sqrt(add(sq(dx), sq(dz))), p0)))), p1)
    if kind == 6:
        return sub(add(add(mul(px, cx), mul(py, cy)), mul(pz, cz)), p0)
    if kind == 7:
        return sub(box_d(dx, dy, dz, (p0, p1, p2)), p3)
    return FAR


def reference_scene(raws, px, py, pz):
    best = FAR
    for raw in raws:
        d = reference_distance(raw, px, py, pz)
        if d < best:
            best = d
    return best


def every_kind(rng):
    u = lambda lo, hi: f32(rng.uniform(lo, hi))
    return [
        SdfPrimitive.sphere(u(-2, 2), u(-2, 2), u(-2, 2), u(0.1, 1.5)),
        SdfPrimitive.box_(u(-2, 2), u(-2, 2), u(-2, 2), u(0.1, 1), u(0.1, 1), u(0.1, 1)),
        SdfPrimitive.cylinder(u(-2, 2), u(-2, 2), u(-2, 2), u(0.1, 1), u(0.1, 1)),
        SdfPrimitive.capsule(u(-2, 2), u(-2, 2), u(-2, 2), u(-2, 2), u(-2, 2), u(-2, 2), u(0.1, 0.6)),
        SdfPrimitive.cone(u(-2, 2), u(-2, 2), u(-2, 2), u(0.5, 2), u(0.2, 1.2)),
        SdfPrimitive.torus(u(-2, 2), u(-2, 2), u(-2, 2), u(0.5, 1.5), u(0.1, 0.4)),
        SdfPrimitive.plane(u(-1, 1), u(-1, 1), u(-1, 1), u(-3, 3)),
        SdfPrimitive.rounded_box(u(-2, 2), u(-2, 2), u(-2, 2), u(0.1, 1), u(0.1, 1), u(0.1, 1), u(0, 0.3)),
    ]


def test_every_kind_matches_the_f32_transcription_bit_for_bit():
    rng = random.Random(5)
    for _ in range(40):
        prims = every_kind(rng)
        raws = [record(p) for p in prims]
        singles = [collider(p) for p in prims]
        union = collider(*prims)
        for _ in range(25):
            p = [f32(rng.uniform(-4, 4)) for _ in range(3)]
            for raw, c in zip(raws, singles):
                assert struct.pack("<f", c.distance(*p)) == struct.pack("<f", reference_distance(raw, *p)), raw[32]
            assert union.distance(*p) == reference_scene(raws, *p)


def test_the_unit_sphere_cases():
    c = collider(SdfPrimitive.sphere(0, 0, 0, 1))
    assert c.distance(2, 0, 0) == 1.0 and c.distance(0, 0, 0) == -1.0
    assert c.normal(2, 0, 0) == (1.0, 0.0, 0.0)
    assert c.push_out(0.5, 0, 0) == (0.5, 0.0, 0.0)
    assert c.push_out(2, 0, 0) == (0.0, 0.0, 0.0)
    assert c.sphere_overlaps(1.5, 0, 0, 0.5) is False  # distance 0.5 is not below 0.5
    assert c.sphere_overlaps(1.5, 0, 0, 0.50001) is True
    assert c.aabb_overlaps(0.9, 0.9, 0.9, 3, 3, 3) is False
    assert c.aabb_overlaps(-3, -3, -3, 0.5, 0.5, 0.5) is True


def test_a_point_inside_a_cone_is_inside():
    c = collider(SdfPrimitive.cone(0, 0, 0, 1.0, 0.5))
    assert c.distance(0, 0.5, 0) < 0
    assert c.sphere_overlaps(0, 0.5, 0, 0.0) is True
    assert c.aabb_overlaps(-0.01, 0.49, -0.01, 0.01, 0.51, 0.01) is True
    n = c.normal(0.05, 0.5, 0)
    d = c.distance(0.05, 0.5, 0)
    assert c.push_out(0.05, 0.5, 0) == tuple(f32(v * abs(d)) for v in n) != (0.0, 0.0, 0.0)


def test_normal_is_the_normalised_central_difference():
    c = collider(SdfPrimitive.box_(0.3, -0.2, 0.1, 1, 0.5, 0.7), SdfPrimitive.torus(1, 1, 0, 1, 0.25))
    rng = random.Random(2)
    h = f32(0.001)
    for _ in range(50):
        px, py, pz = (f32(rng.uniform(-3, 3)) for _ in range(3))
        g = [sub(c.distance(add(px, h), py, pz), c.distance(sub(px, h), py, pz)),
             sub(c.distance(px, add(py, h), pz), c.distance(px, sub(py, h), pz)),
             sub(c.distance(px, py, add(pz, h)), c.distance(px, py, sub(pz, h)))]
        length = sqrt(add(add(sq(g[0]), sq(g[1])), sq(g[2])))
        want = tuple(div(v, length) for v in g) if length > f32(1e-10) else (0.0, 1.0, 0.0)
        assert c.normal(px, py, pz) == want


def test_planes_csg_fields_and_unknown_kinds():
    plane = collider(SdfPrimitive.plane(0, 1, 0, 0))
    doubled = collider(SdfPrimitive.plane(0, 2, 0, 0))
    for p in [(3, -2.5, 7), (0, 4, -1)]:
        assert plane.distance(*p) == p[1] and doubled.distance(*p) == 2 * p[1]
    tagged = SdfPrimitive.torus(0, 0, 0, 1, 0.25)
    tagged.set_csg_op(2)
    tagged.set_smooth_k(0.7)
    assert collider(tagged).distance(0.3, 0.2, 0.1) == collider(SdfPrimitive.torus(0, 0, 0, 1, 0.25)).distance(0.3, 0.2, 0.1)
    odd = bytearray(record(SdfPrimitive.sphere(0, 0, 0, 1)))
    for kind in (9, -1, 2**31 - 1):
        struct.pack_into("<i", odd, 32, kind)
        c = SdfCollider()
        c.load_bytes(bytes(odd))
        assert c.prim_count() == 1
        assert c.distance(0, 0, 0) == FAR and c.normal(0, 0, 0) == (0.0, 1.0, 0.0)
        assert c.aabb_overlaps(-1, -1, -1, 1, 1, 1) is False and c.push_out(0, 0, 0) == (0.0, 0.0, 0.0)


def test_empty_collider_and_partial_records():
    c = SdfCollider()
    assert c.prim_count() == 0 and c.distance(0, 0, 0) == FAR and c.normal(1, 2, 3) == (0.0, 1.0, 0.0)
    assert c.sphere_overlaps(0, 0, 0, 1e30) is False
    assert c.sphere_overlaps(0, 0, 0, math.inf) is True  # only a radius above the largest f32
    sphere = record(SdfPrimitive.sphere(0, 0, 0, 1))
    for data, count in [(b"", 0), (sphere[:47], 0), (sphere + b"\x07", 1), (list(sphere * 2)[:95], 1),
                        (bytearray(sphere * 3), 3), (tuple(sphere), 1)]:
        c.load_bytes(data)
        assert c.prim_count() == count
    assert c.distance(2, 0, 0) == 1.0
    with pytest.raises(OverflowError):
        c.load_bytes(list(sphere) + [300])
    assert c.prim_count() == 1  # a failed load leaves the stored records


def test_hostile_bytes_and_arguments_never_crash():
    rng = random.Random(9)
    c = SdfCollider()
    big = bytes(rng.getrandbits(8) for _ in range(10**6 + 5))
    c.load_bytes(big)
    assert c.prim_count() == (10**6 + 5) // 48
    c.load_bytes(big[: 48 * 200])
    values = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e39, 1e-45, 3.0]
    for _ in range(200):
        args = [rng.choice(values) for _ in range(6)]
        assert isinstance(c.distance(*args[:3]), float)
        assert len(c.normal(*args[:3])) == 3 and len(c.push_out(*args[:3])) == 3
        assert isinstance(c.aabb_overlaps(*args), bool) and isinstance(c.sphere_overlaps(*args[:4]), bool)
    nan_scene = collider(SdfPrimitive.sphere(math.nan, 0, 0, 1), SdfPrimitive.sphere(0, 0, 0, 1))
    assert nan_scene.distance(0, 0, 0) == -1.0  # a NaN distance never wins the minimum
    assert collider(SdfPrimitive.sphere(0, 0, 0, 1)).push_out(math.nan, 0, 0) == (0.0, 0.0, 0.0)
