"""The value classes Vec2, AABB, Vec3, Vec4, Quaternion and Mat4x4."""

import ctypes
import inspect
import math
import random
import struct

import pytest

import f32
from f32 import add, mul, sub
from quorix_engine import _core
from quorix_engine._core import AABB, Mat4x4, Quaternion, Vec2, Vec3, Vec4

_libm = ctypes.CDLL("libm.so.6")
for _name in ("sinf", "cosf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def bits(values):
    """Exact f32 identity, -0 and NaN included."""
    return struct.pack(f"<{len(values)}f", *values)


def comps(v):
    return [getattr(v, n) for n in ("x", "y", "z", "w") if hasattr(v, n)]


def rand_f32(rng):
    # Wide magnitudes make every regrouping of a sum visible in the last bits.
    return f32.f32(rng.choice([-1, 1]) * rng.uniform(0.5, 2.0) * 10.0 ** rng.randint(-4, 4))


# ---- construction, properties, class rules -------------------------------------------------

@pytest.mark.parametrize(
    "cls, names",
    [(Vec2, "x y"), (AABB, "min_x min_y max_x max_y"), (Vec3, "x y z"), (Vec4, "x y z w")],
)
def test_constructor_and_properties(cls, names):
    names = names.split()
    v = cls(*range(1, len(names) + 1))
    assert [getattr(v, n) for n in names] == [float(i) for i in range(1, len(names) + 1)]
    assert cls(**{n: 0.1 for n in names}).__getattribute__(names[0]) == f32.f32(0.1)
    setattr(v, names[-1], 1e39)  # beyond the f32 range
    assert getattr(v, names[-1]) == math.inf
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(v, names[0])
    with pytest.raises(AttributeError):
        v.other = 1
    with pytest.raises(TypeError, match=f"^argument '{names[0]}': must be real number, not str$"):
        cls(*(["a"] + [0] * (len(names) - 1)))
    with pytest.raises(TypeError, match=rf"^{cls.__name__}.__new__\(\) missing 1 required positional argument"):
        cls(*[0] * (len(names) - 1))
    assert str(inspect.signature(cls)) == "(" + ", ".join(names) + ")"


def test_classes_without_constructor_and_class_rules():
    for cls in (Quaternion, Mat4x4):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    q = Quaternion.identity()
    q.x = 2
    assert comps(q) == [2.0, 0.0, 0.0, 1.0]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del q.w
    for cls in (Vec2, AABB, Vec3, Vec4, Quaternion, Mat4x4):
        assert cls.__module__ == "builtins" and cls.__qualname__ == cls.__name__
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    m = Mat4x4.identity()
    with pytest.raises(AttributeError):
        m.x = 1
    # Identity semantics only: no value equality, identity hashing.
    assert Vec3(1, 2, 3) != Vec3(1, 2, 3)
    a = Vec2(1, 2)
    assert a == a and hash(a) == hash(a)


def test_operations_return_new_objects_and_leave_operands_alone():
    a, b = Vec3(1, 2, 3), Vec3(4, 5, 6)
    for r in (a + b, a - b, a * 2, -a, a.add(b), a.normalize(), a.cross(b)):
        assert r is not a and r is not b
    assert comps(a) == [1, 2, 3] and comps(b) == [4, 5, 6]


# ---- Vec2, AABB, Vec3, Vec4 ---------------------------------------------------------------

def test_vec2():
    assert Vec2(3, 4).length() == 5.0
    assert comps(Vec2(0, 0).normalize()) == [0.0, 0.0]
    assert comps(Vec2(3, 4).normalize()) == [f32.div(3, 5), f32.div(4, 5)]
    assert Vec2(1, 2).dot(Vec2(3, -4)) == -5.0
    assert comps(Vec2(1, 2).lerp(Vec2(3, 6), 0.25)) == [1.5, 3.0]
    assert comps(Vec2(1, 2).lerp(other=Vec2(3, 6), t=1)) == [3.0, 6.0]
    assert comps(Vec2(1, 2) + Vec2(3, 5)) == [4, 7]
    assert comps(Vec2(1, 2) - Vec2(3, 5)) == [-2, -3]
    assert comps(Vec2(1, 2) * 1.5) == [1.5, 3.0]


def test_aabb():
    box = AABB(0, 0, 1, 1)
    assert box.contains(Vec2(1, 1)) and box.contains(Vec2(0, 0.5))
    assert not box.contains(Vec2(1.0000001, 0.5)) and not box.contains(Vec2(math.nan, 0.5))
    assert box.intersects(AABB(1, 0, 2, 1))  # shared edge
    assert box.intersects(AABB(1, 1, 2, 2))  # shared corner
    assert not box.intersects(AABB(1.0000001, 0, 2, 1))
    assert comps(AABB(0, 2, 1, 5).center()) == [0.5, 3.5]
    assert comps(AABB(0, 2, 1, 5).size()) == [1.0, 3.0]
    grown = AABB(0, 2, 1, 5).expand(0.5)
    assert [grown.min_x, grown.min_y, grown.max_x, grown.max_y] == [-0.5, 1.5, 1.5, 5.5]
    inverted = AABB(1, 1, 0, 0)  # no invariant: kept as given, contains nothing
    assert inverted.min_x == 1 and not inverted.contains(Vec2(0.5, 0.5))


def test_vec3_and_vec4_exact_groupings():
    rng = random.Random(3)
    for _ in range(200):
        a = [rand_f32(rng) for _ in range(4)]
        b = [rand_f32(rng) for _ in range(4)]
        s = rand_f32(rng)
        u, v = Vec3(*a[:3]), Vec3(*b[:3])
        assert u.dot(v) == add(add(mul(a[0], b[0]), mul(a[1], b[1])), mul(a[2], b[2]))
        assert bits(comps(u.cross(v))) == bits([
            sub(mul(a[1], b[2]), mul(a[2], b[1])),
            sub(mul(a[2], b[0]), mul(a[0], b[2])),
            sub(mul(a[0], b[1]), mul(a[1], b[0])),
        ])
        d3 = add(add(mul(a[0], a[0]), mul(a[1], a[1])), mul(a[2], a[2]))
        assert u.length() == f32.sqrt(d3)
        assert bits(comps(u.normalize())) == bits([f32.div(c, f32.sqrt(d3)) for c in a[:3]])
        assert bits(comps(u.mul(s))) == bits(comps(u * s)) == bits([mul(c, s) for c in a[:3]])
        assert bits(comps(u.add(v))) == bits(comps(u + v)) == bits([add(p, q) for p, q in zip(a, b[:3])])
        assert bits(comps(u.sub(v))) == bits(comps(u - v)) == bits([sub(p, q) for p, q in zip(a, b[:3])])
        p4, q4 = Vec4(*a), Vec4(*b)
        assert p4.dot(q4) == add(add(add(mul(a[0], b[0]), mul(a[1], b[1])), mul(a[2], b[2])), mul(a[3], b[3]))
        d4 = add(add(add(mul(a[0], a[0]), mul(a[1], a[1])), mul(a[2], a[2])), mul(a[3], a[3]))
        assert p4.length() == f32.sqrt(d4)
        assert bits(comps(p4.normalize())) == bits([f32.div(c, f32.sqrt(d4)) for c in a])
    assert bits(comps(-Vec3(0, -1, 2))) == bits([-0.0, 1.0, -2.0])
    assert comps(Vec3(0, 0, 0).normalize()) == [0, 0, 0]
    assert comps(Vec4(0, 0, 0, 0).normalize()) == [0, 0, 0, 0]
    # d underflows to zero for tiny components: the zero fallback, not 0/0.
    assert comps(Vec3(1e-30, 0, 0).normalize()) == [0, 0, 0]


# ---- operators -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "expr",
    [
        lambda: 2 * Vec2(1, 1),
        lambda: Vec2(1, 1) * Vec2(1, 1),
        lambda: Vec2(1, 1) + 1,
        lambda: Vec2(1, 1) - Vec3(1, 1, 1),
        lambda: Vec2(1, 1) * "x",
        lambda: 2 * Vec3(1, 1, 1),
        lambda: Vec3(1, 1, 1) * Vec3(1, 1, 1),
        lambda: Vec3(1, 1, 1) + (1, 1, 1),
        lambda: Vec4(1, 1, 1, 1) + Vec4(1, 1, 1, 1),
        lambda: Quaternion.identity() * 2,
        lambda: 2 * Quaternion.identity(),
        lambda: Mat4x4.identity() * Mat4x4.identity(),
        lambda: AABB(0, 0, 1, 1) + AABB(0, 0, 1, 1),
    ],
)
def test_foreign_operands_raise_the_interpreters_type_error(expr):
    # Both sides returned NotImplemented (a str then reports its own sequence message).
    with pytest.raises(TypeError, match="unsupported operand type|can't multiply sequence"):
        expr()


def test_operators_defer_to_the_other_operand():
    class Scalar:
        def __float__(self):
            return 3.0

    class Reflected:
        def __rmul__(self, other):
            return ("rmul", type(other).__name__)

        def __radd__(self, other):
            return ("radd", type(other).__name__)

    assert comps(Vec3(1, 2, 3) * Scalar()) == [3, 6, 9]
    assert Vec3(1, 2, 3) * Reflected() == ("rmul", "Vec3")
    assert Vec2(1, 2) + Reflected() == ("radd", "Vec2")
    assert comps(Vec2(1, 2) * True) == [1, 2]


def test_method_arguments_must_be_instances():
    with pytest.raises(TypeError, match=r"^argument 'other': 'Vec2' object cannot be converted to 'Vec3'$"):
        Vec3(1, 2, 3).dot(Vec2(1, 2))
    with pytest.raises(TypeError, match=r"^argument 'v': 'tuple' object cannot be converted to 'Vec2'$"):
        AABB(0, 0, 1, 1).contains((0, 0))
    with pytest.raises(TypeError, match=r"^argument 'axis': 'Vec4' object cannot be converted to 'Vec3'$"):
        Quaternion.from_axis_angle(Vec4(1, 0, 0, 0), 1.0)
    with pytest.raises(TypeError, match=r"^argument 'q': 'Mat4x4' object cannot be converted to 'Quaternion'$"):
        Mat4x4.from_rotation(Mat4x4.identity())
    with pytest.raises(TypeError, match=r"^argument 'scalar': must be real number, not Vec3$"):
        Vec3(1, 2, 3).mul(Vec3(1, 2, 3))
    with pytest.raises(TypeError, match=r"^Quaternion.from_euler_xyz\(\) missing 1 required positional argument: 'yaw'$"):
        Quaternion.from_euler_xyz(1, 2)
    with pytest.raises(TypeError, match=r"^Vec3.length\(\) takes 0 positional arguments but 1 was given$"):
        Vec3(1, 2, 3).length(1)


# ---- quaternions and matrices --------------------------------------------------------------

def ref_hamilton(a, b):
    x, y, z, w = a
    bx, by, bz, bw = b
    return [
        sub(add(add(mul(w, bx), mul(x, bw)), mul(y, bz)), mul(z, by)),
        add(add(sub(mul(w, by), mul(x, bz)), mul(y, bw)), mul(z, bx)),
        add(sub(add(mul(w, bz), mul(x, by)), mul(y, bx)), mul(z, bw)),
        sub(sub(sub(mul(w, bw), mul(x, bx)), mul(y, by)), mul(z, bz)),
    ]


def ref_to_mat4(q):
    d = add(add(add(mul(q[0], q[0]), mul(q[1], q[1])), mul(q[2], q[2])), mul(q[3], q[3]))
    x, y, z, w = [f32.div(c, f32.sqrt(d)) for c in q] if d != 0 else [0.0, 0.0, 0.0, 1.0]
    x2, y2, z2 = add(x, x), add(y, y), add(z, z)
    return [
        sub(1, add(mul(y, y2), mul(z, z2))), add(mul(x, y2), mul(w, z2)), sub(mul(x, z2), mul(y2, w)), 0.0,
        sub(mul(x, y2), mul(w, z2)), sub(1, add(mul(x, x2), mul(z, z2))), add(mul(y, z2), mul(x2, w)), 0.0,
        add(mul(x, z2), mul(y2, w)), sub(mul(y, z2), mul(x2, w)), sub(1, add(mul(x, x2), mul(y, y2))), 0.0,
        0.0, 0.0, 0.0, 1.0,
    ]


def ref_matmul(a, b):
    out = [0.0] * 16
    for j in range(4):
        for i in range(4):
            acc = add(mul(a[i], b[4 * j]), 0.0)
            for k in range(1, 4):
                acc = add(acc, mul(a[4 * k + i], b[4 * j + k]))
            out[4 * j + i] = acc
    return out


def random_quaternion(rng):
    q = Quaternion.identity()
    q.x, q.y, q.z, q.w = (rand_f32(rng) for _ in range(4))
    return q


def random_matrix(rng):
    """An affine matrix with every element in play: T * R * S."""
    t = Mat4x4.from_translation(Vec3(*(rand_f32(rng) for _ in range(3))))
    s = Mat4x4.from_scale(Vec3(*(rand_f32(rng) for _ in range(3))))
    return t.mul(random_quaternion(rng).to_mat4()).mul(s)


def test_quaternion_exact_groupings():
    rng = random.Random(5)
    for _ in range(200):
        a, b = random_quaternion(rng), random_quaternion(rng)
        expected = bits(ref_hamilton(comps(a), comps(b)))
        assert bits(comps(a.mul(b))) == bits(comps(a * b)) == expected
        assert bits(a.to_mat4().data()) == bits(Mat4x4.from_rotation(a).data()) == bits(ref_to_mat4(comps(a)))
        d = add(add(add(mul(a.x, a.x), mul(a.y, a.y)), mul(a.z, a.z)), mul(a.w, a.w))
        assert bits(comps(a.normalize())) == bits([f32.div(c, f32.sqrt(d)) for c in comps(a)])
        assert bits(comps(a.conjugate())) == bits([-a.x, -a.y, -a.z, a.w])
    assert comps(Quaternion.identity().normalize()) == [0, 0, 0, 1]
    zero = Quaternion.identity()
    zero.w = 0
    assert comps(zero.normalize()) == [0, 0, 0, 1]
    assert zero.to_mat4().data() == Mat4x4.identity().data()


def test_axis_angle_and_euler_constructors():
    rng = random.Random(9)
    for _ in range(100):
        axis = [rand_f32(rng) for _ in range(3)]
        angle = rand_f32(rng)
        half = mul(angle, 0.5)
        s, c = _libm.sinf(half), _libm.cosf(half)
        d = add(add(mul(axis[0], axis[0]), mul(axis[1], axis[1])), mul(axis[2], axis[2]))
        n = [f32.div(v, f32.sqrt(d)) for v in axis]
        got = Quaternion.from_axis_angle(Vec3(*axis), angle)
        assert bits(comps(got)) == bits([mul(n[0], s), mul(n[1], s), mul(n[2], s), c])

        r, p, yw = (rand_f32(rng) for _ in range(3))
        sr, cr = _libm.sinf(mul(r, 0.5)), _libm.cosf(mul(r, 0.5))
        sp, cp = _libm.sinf(mul(p, 0.5)), _libm.cosf(mul(p, 0.5))
        sy, cy = _libm.sinf(mul(yw, 0.5)), _libm.cosf(mul(yw, 0.5))
        expected = [
            sub(mul(mul(sr, cp), cy), mul(mul(cr, sp), sy)),
            add(mul(mul(sr, cp), sy), mul(mul(cr, sp), cy)),
            sub(mul(mul(cp, cr), sy), mul(mul(sr, sp), cy)),
            add(mul(mul(sr, sp), sy), mul(mul(cp, cr), cy)),
        ]
        assert bits(comps(Quaternion.from_euler_xyz(r, p, yw))) == bits(expected)
    # A zero axis gives no rotation axis at all.
    assert comps(Quaternion.from_axis_angle(Vec3(0, 0, 0), 2.0)) == [0, 0, 0, _libm.cosf(1.0)]


def test_euler_angles_compose_about_fixed_axes():
    r, p, y = 0.3, -0.7, 1.1
    roll_only = Quaternion.from_euler_xyz(r, 0, 0)
    assert comps(roll_only) == pytest.approx(comps(Quaternion.from_axis_angle(Vec3(1, 0, 0), r)), abs=1e-7)
    composed = (Quaternion.from_axis_angle(Vec3(0, 0, 1), y) * Quaternion.from_axis_angle(Vec3(0, 1, 0), p)
                * Quaternion.from_axis_angle(Vec3(1, 0, 0), r))
    assert comps(Quaternion.from_euler_xyz(r, p, y)) == pytest.approx(comps(composed), abs=1e-6)
    # Rotating (1, 0, 0) a quarter turn about Z gives (0, 1, 0).
    v = Quaternion.from_euler_xyz(0, 0, math.pi / 2).to_mat4().transform_direction(Vec3(1, 0, 0))
    assert comps(v) == pytest.approx([0, 1, 0], abs=1e-6)


def test_matrix_exact_groupings():
    rng = random.Random(7)
    for _ in range(100):
        a, b = random_matrix(rng), random_matrix(rng)
        da, db = a.data(), b.data()
        assert bits(a.mul(b).data()) == bits(ref_matmul(da, db))
        x, y, z = (rand_f32(rng) for _ in range(3))
        point = a.transform_point(Vec3(x, y, z))
        assert bits(comps(point)) == bits(
            [add(da[12 + i], add(add(mul(x, da[i]), mul(y, da[4 + i])), mul(z, da[8 + i]))) for i in range(3)]
        )
        direction = a.transform_direction(Vec3(x, y, z))
        assert bits(comps(direction)) == bits(
            [add(add(mul(x, da[i]), mul(y, da[4 + i])), mul(z, da[8 + i])) for i in range(3)]
        )
        assert a.transpose().data() == [da[4 * (i % 4) + i // 4] for i in range(16)]


def test_matrix_product_starts_its_sums_from_plus_zero():
    # Row 0 of `a` is all negative and column 0 of `b` all zero: every product is -0, and
    # only the leading "+ 0" of the accumulation makes the element +0.
    a = Mat4x4.from_translation(Vec3(-1, -1, -1)).mul(Quaternion.from_euler_xyz(0, math.pi / 4, 3 * math.pi / 4).to_mat4())
    assert all(v < 0 for v in a.data()[0::4])
    b = Mat4x4.from_scale(Vec3(0, 0, 0))
    assert math.copysign(1.0, a.mul(b).data()[0]) == 1.0


def test_matrix_constructors_and_data():
    t = Mat4x4.from_translation(Vec3(1, 2, 3))
    assert t.data()[12:] == [1.0, 2.0, 3.0, 1.0]
    assert t.data()[:12] == Mat4x4.identity().data()[:12]
    assert Mat4x4.from_scale(Vec3(2, 3, 4)).data() == [2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1]
    assert comps(t.transform_point(Vec3(1, 1, 1))) == [2, 3, 4]
    assert comps(t.transform_direction(Vec3(1, 1, 1))) == [1, 1, 1]
    assert t.data() is not t.data() and len(t.data()) == 16


# ---- reprs ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "value, text",
    [
        (Vec2(1, 2.5), "Vec2(1, 2.5)"),
        (Vec2(0.1, -0.0), "Vec2(0.1, -0)"),
        (Vec3(1e20, 1e-7, -3.4028235e38), "Vec3(100000000000000000000, 0.0000001, -340282350000000000000000000000000000000)"),
        (Vec4(math.nan, math.inf, -math.inf, 1e-45), "Vec4(NaN, inf, -inf, 0." + "0" * 44 + "1)"),
        (AABB(0, -1.5, 2 / 3, 16777217), "AABB((0, -1.5), (0.6666667, 16777216))"),
        (Quaternion.identity(), "Quaternion(0, 0, 0, 1)"),
        (Mat4x4.from_translation(Vec3(1, 2, 3)),
         "Mat4x4([1.000, 0.000, 0.000, 1.000, 0.000, 1.000, 0.000, 2.000, 0.000, 0.000, 1.000, 3.000, "
         "0.000, 0.000, 0.000, 1.000])"),
        (Mat4x4.from_scale(Vec3(-0.5, 0.0005, -0.0)),
         "Mat4x4([-0.500, 0.000, 0.000, 0.000, 0.000, 0.001, 0.000, 0.000, 0.000, 0.000, -0.000, 0.000, "
         "0.000, 0.000, 0.000, 1.000])"),
    ],
)
def test_repr(value, text):
    assert repr(value) == text


# ---- docstrings and text signatures --------------------------------------------------------

def test_text_signatures_and_docstrings():
    sig = lambda f: str(inspect.signature(f))
    assert sig(Quaternion.from_axis_angle) == "(axis, radians)"
    assert sig(Quaternion.identity) == "()" and sig(Mat4x4.identity) == "()"
    assert sig(Quaternion.from_euler_xyz) == "(roll, pitch, yaw)"
    assert sig(Mat4x4.from_translation) == sig(Mat4x4.from_scale) == "(v)"
    assert sig(Mat4x4.from_rotation) == "(q)"
    assert sig(Vec2.lerp) == "(self, /, other, t)"
    assert sig(Vec3.mul) == "(self, /, scalar)"
    assert sig(Quaternion.mul) == sig(Mat4x4.mul) == "(self, /, other)"
    assert sig(AABB.expand) == "(self, /, amount)"
    assert sig(Mat4x4.data) == sig(Mat4x4.transpose) == "(self, /)"
    docs = {
        Quaternion.identity: "Identity quaternion (no rotation).",
        Quaternion.from_axis_angle: "Build a quaternion from an axis-angle rotation.\n"
                                    "`axis` should be a unit vector; `radians` is the rotation angle.",
        Quaternion.normalize: "Return a unit-length copy of this quaternion.",
        Quaternion.mul: "Hamilton product: `self * other`.",
        Quaternion.conjugate: "Conjugate (inverse rotation for unit quaternions).",
        Quaternion.to_mat4: "Convert to a column-major 4×4 rotation matrix.",
        Mat4x4.identity: "4×4 identity matrix.",
        Mat4x4.from_translation: "Translation matrix: T(v).",
        Mat4x4.from_scale: "Non-uniform scale matrix: S(v).",
        Mat4x4.from_rotation: "Rotation matrix from a unit quaternion.",
        Mat4x4.mul: "Matrix multiplication: `self * other`.",
        Mat4x4.transform_point: "Transform a point (applies translation): returns `self * (x,y,z,1)` as Vec3.",
        Mat4x4.transform_direction: "Transform a direction (ignores translation): returns `self * (x,y,z,0)` as Vec3.",
        Mat4x4.transpose: "Transpose of this matrix.",
        Mat4x4.data: "Flat 16-element list, column-major, ready for GPU upload.",
    }
    for fn, doc in docs.items():
        assert fn.__doc__ == doc, fn
    for cls in (Vec2, AABB, Vec3, Vec4):
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("_"):
                assert member.__doc__ is None, (cls, name)


def test_registration_order():
    names = [n for n in _core.__all__ if n in {"Vec2", "AABB", "Vec3", "Vec4", "Mat4x4", "Quaternion", "compute_bone_lengths"}]
    assert names == ["compute_bone_lengths", "Vec2", "AABB", "Vec3", "Vec4", "Mat4x4", "Quaternion"]
