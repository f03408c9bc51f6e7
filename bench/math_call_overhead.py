"""Per-call cost of the value classes beside pure-Python versions of the same operations.

Run with the module's interpreter and the package on the path:
    PYTHONPATH=python .venv/bin/python bench/math_call_overhead.py

Each figure is the best of several timing runs, in nanoseconds per call, loop overhead
included (the same for every row). Two pure-Python baselines: bare functions on plain
tuples (the cheapest a Python user can write) and a tuple-based class with the same method
and operator, which, like the native class, returns an instance of its own type.
"""

import random
import sys
import timeit

from quorix_engine._core import Mat4x4, Quaternion, Vec3


def vec3_add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


class TupleVec3(tuple):
    __slots__ = ()

    def add(self, o):
        return TupleVec3((self[0] + o[0], self[1] + o[1], self[2] + o[2]))

    __add__ = add


def mat4_mul(a, b):
    """Column-major 4x4 product on 16-tuples, the same summation order as Mat4x4.mul."""
    return tuple(
        ((a[i] * b[4 * j] + a[4 + i] * b[4 * j + 1]) + a[8 + i] * b[4 * j + 2]) + a[12 + i] * b[4 * j + 3]
        for j in range(4)
        for i in range(4)
    )


class TupleMat4(tuple):
    __slots__ = ()

    def mul(self, b):
        return TupleMat4(mat4_mul(self, b))


def best_ns(stmt, env, number):
    runs = timeit.repeat(stmt, globals=env, number=number, repeat=7)
    return min(runs) / number * 1e9


def main():
    rng = random.Random(1)
    v, w = Vec3(1.5, -2.0, 0.25), Vec3(0.5, 4.0, -8.0)
    tv, tw = (1.5, -2.0, 0.25), (0.5, 4.0, -8.0)
    cv, cw = TupleVec3(tv), TupleVec3(tw)
    q = Quaternion.from_euler_xyz(0.3, -0.2, 1.0)
    m = Mat4x4.from_translation(Vec3(1, 2, 3)).mul(q.to_mat4())
    n = q.to_mat4().mul(Mat4x4.from_scale(Vec3(2, 3, 4)))
    tm, tn = tuple(m.data()), tuple(n.data())
    cm, cn = TupleMat4(tm), TupleMat4(tn)
    # The baselines compute what the native calls compute (up to f64 rounding).
    assert [round(a, 4) for a in mat4_mul(tm, tn)] == [round(a, 4) for a in m.mul(n).data()]
    env = dict(globals(), v=v, w=w, tv=tv, tw=tw, cv=cv, cw=cw, m=m, n=n, tm=tm, tn=tn, cm=cm, cn=cn)
    del rng

    rows = [
        ("Vec3.add", "v.add(w)", "vec3_add(tv, tw)", "cv.add(cw)", 1_000_000),
        ("Vec3.__add__", "v + w", "vec3_add(tv, tw)", "cv + cw", 1_000_000),
        ("Mat4x4.mul", "m.mul(n)", "mat4_mul(tm, tn)", "cm.mul(cn)", 100_000),
    ]
    print(f"Python {sys.version.split()[0]}; ns per call, best of 7")
    print(f"{'operation':<14}{'native':>10}{'tuple fn':>12}{'tuple class':>14}{'native/fn':>12}{'native/class':>14}")
    for name, native, plain, cls, number in rows:
        t_native = best_ns(native, env, number)
        t_plain = best_ns(plain, env, number)
        t_cls = best_ns(cls, env, number)
        print(f"{name:<14}{t_native:>10.1f}{t_plain:>12.1f}{t_cls:>14.1f}{t_native / t_plain:>12.2f}"
              f"{t_native / t_cls:>14.2f}")


if __name__ == "__main__":
    main()
