"""SDF collider queries against the numpy code a user would otherwise write.

Run in the project environment after scripts/build.sh:
    PYTHONPATH=python .venv/bin/python bench/sdf_vs_numpy.py

The scene holds 64 primitives, eight of each kind. Both sides evaluate the same distance
functions in f32 with the same groupings (the union is the minimum); numpy evaluates all
primitives of a kind at once, for one point per call (what a per-body query loop does) and
for 10^5 points in one call (the batched best case). Native timings include the Python call.
Reported: queries per second, ns per query, and the ratios, all from this one run.
"""

import ctypes
import os
import time

import numpy as np

from quorix_engine import _core

F = np.float32
FAR = F(3.4028235e38)
_libm = ctypes.CDLL("libm.so.6")
for _name in ("sinf", "cosf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def build_scene(seed=3):
    rng = np.random.default_rng(seed)
    u = lambda lo, hi: float(F(rng.uniform(lo, hi)))
    c = lambda: (u(-6, 6), u(-6, 6), u(-6, 6))
    makers = [
        lambda: _core.SdfPrimitive.sphere(*c(), u(0.2, 1.5)),
        lambda: _core.SdfPrimitive.box_(*c(), u(0.2, 1), u(0.2, 1), u(0.2, 1)),
        lambda: _core.SdfPrimitive.cylinder(*c(), u(0.2, 1), u(0.2, 1)),
        lambda: _core.SdfPrimitive.capsule(*c(), *c(), u(0.1, 0.5)),
        lambda: _core.SdfPrimitive.cone(*c(), u(0.5, 2), u(0.2, 1.2)),
        lambda: _core.SdfPrimitive.torus(*c(), u(0.5, 1.5), u(0.1, 0.4)),
        lambda: _core.SdfPrimitive.plane(u(-1, 1), u(-1, 1), u(-1, 1), u(-40, -20)),
        lambda: _core.SdfPrimitive.rounded_box(*c(), u(0.2, 1), u(0.2, 1), u(0.2, 1), u(0, 0.3)),
    ]
    scene = _core.SdfScene()
    for _ in range(8):
        for make in makers:
            scene.add(make())
    return scene


def decode(data):
    raw = np.frombuffer(bytes(data), dtype=np.uint8).reshape(-1, 48)
    floats = raw[:, :32].copy().view(np.float32)
    kinds = raw[:, 32:36].copy().view(np.int32)[:, 0]
    groups = {}
    for k in range(8):
        sel = kinds == k
        center = floats[sel][:, 0:3]
        params = np.stack([floats[sel][:, 3], floats[sel][:, 4], floats[sel][:, 5], floats[sel][:, 7]], axis=1)
        groups[k] = (center.T.copy(), params.T.copy())
    # The cone's sine and cosine, decoded once as the collider does, from the C library
    # (numpy's own sin and cos may differ in the last bit).
    angles = [float(a) for a in groups[4][1][1]]
    groups["cone_sc"] = (np.array([_libm.sinf(a) for a in angles], F), np.array([_libm.cosf(a) for a in angles], F))
    return groups


def np_distance(g, px, py, pz):
    """px, py, pz: (m, 1) float32 columns; returns (m,) float32 scene distances."""
    zero = F(0)
    best = np.full(px.shape[0], FAR, F)

    def rel(k):
        c = g[k][0]
        return px - c[0], py - c[1], pz - c[2], g[k][1]

    def box(dx, dy, dz, p):
        qx, qy, qz = np.abs(dx) - p[0], np.abs(dy) - p[1], np.abs(dz) - p[2]
        mx, my, mz = np.fmax(qx, zero), np.fmax(qy, zero), np.fmax(qz, zero)
        return np.fmin(np.fmax(np.fmax(qx, qy), qz), zero) + np.sqrt((mx * mx + my * my) + mz * mz)

    dx, dy, dz, p = rel(0)
    parts = [np.sqrt((dx * dx + dy * dy) + dz * dz) - p[0]]
    dx, dy, dz, p = rel(1)
    parts.append(box(dx, dy, dz, p))
    dx, dy, dz, p = rel(2)
    a = np.sqrt(dx * dx + dz * dz) - p[1]
    b = np.abs(dy) - p[0]
    ma, mb = np.fmax(a, zero), np.fmax(b, zero)
    parts.append(np.fmin(np.fmax(a, b), zero) + np.sqrt(mb * mb + ma * ma))
    c, p = g[3]
    hx, hy, hz = p[0] * F(0.5), p[1] * F(0.5), p[2] * F(0.5)
    ax, ay, az = c[0] - hx, c[1] - hy, c[2] - hz
    bax, bay, baz = (c[0] + hx) - ax, (c[1] + hy) - ay, (c[2] + hz) - az
    pax, pay, paz = px - ax, py - ay, pz - az
    length = (bax * bax + bay * bay) + baz * baz
    with np.errstate(divide="ignore", invalid="ignore"):
        t = ((pax * bax + pay * bay) + paz * baz) / length
    t = np.where(length > zero, np.fmin(np.fmax(t, zero), F(1)), zero)
    ex, ey, ez = pax - bax * t, pay - bay * t, paz - baz * t
    parts.append(np.sqrt(ez * ez + (ex * ex + ey * ey)) - p[3])
    dx, dy, dz, p = rel(4)
    s, co = g["cone_sc"]
    r = np.sqrt(dx * dx + dz * dz)
    a = r * co - dy * s
    b = (dy * co + r * s) - p[0] / co
    ma, mb = np.fmax(a, zero), np.fmax(b, zero)
    parts.append(np.fmin(np.fmax(a, b), zero) + np.sqrt(ma * ma + mb * mb))
    dx, dy, dz, p = rel(5)
    q = np.sqrt(dx * dx + dz * dz) - p[0]
    parts.append(np.sqrt(dy * dy + q * q) - p[1])
    c, p = g[6]
    parts.append(((px * c[0] + py * c[1]) + pz * c[2]) - p[0])
    dx, dy, dz, p = rel(7)
    parts.append(box(dx, dy, dz, p) - p[3])
    for d in parts:
        best = np.fmin(best, d.min(axis=1, initial=FAR))
    return best


H = F(0.001)
OFFSETS = np.array([[H, 0, 0], [-H, 0, 0], [0, H, 0], [0, -H, 0], [0, 0, H], [0, 0, -H]], F)


def np_normal(g, pts):
    """pts: (m, 3) float32; the six probes of every point in one evaluation."""
    probes = (pts[:, None, :] + OFFSETS[None, :, :]).reshape(-1, 3)
    d = np_distance(g, probes[:, 0:1], probes[:, 1:2], probes[:, 2:3]).reshape(-1, 6)
    grad = np.stack([d[:, 0] - d[:, 1], d[:, 2] - d[:, 3], d[:, 4] - d[:, 5]], axis=1)
    length = np.sqrt((grad[:, 0] * grad[:, 0] + grad[:, 1] * grad[:, 1]) + grad[:, 2] * grad[:, 2])
    ok = length > F(1e-10)
    with np.errstate(divide="ignore", invalid="ignore"):
        n = grad / length[:, None]
    return np.where(ok[:, None], n, np.array([0, 1, 0], F))


def per_call(fn, reps, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn(reps)
        best = min(best, (time.perf_counter() - t0) / reps)
    return best


def main():
    scene = build_scene()
    data = scene.to_gpu_bytes()
    col = _core.SdfCollider()
    col.load_bytes(data)
    g = decode(data)
    rng = np.random.default_rng(7)
    pts = rng.uniform(-8, 8, size=(100_000, 3)).astype(F)
    plist = [tuple(map(float, p)) for p in pts[:20_000]]

    # Agreement on the same points: the same f32 operations give the same bits.
    native_d = np.array([col.distance(*p) for p in plist], F)
    numpy_d = np_distance(g, pts[:20_000, 0:1], pts[:20_000, 1:2], pts[:20_000, 2:3])
    same = np.mean(native_d == numpy_d)
    native_n = np.array([col.normal(*p) for p in plist[:2000]], F)
    numpy_n = np_normal(g, pts[:2000])

    def native_distance(reps):
        d = col.distance
        for p in plist[:reps]:
            d(*p)

    def native_normal(reps):
        n = col.normal
        for p in plist[:reps]:
            n(*p)

    singles = [pts[i : i + 1] for i in range(2000)]

    def numpy_distance_single(reps):
        for p in singles[:reps]:
            np_distance(g, p[:, 0:1], p[:, 1:2], p[:, 2:3])

    def numpy_normal_single(reps):
        for p in singles[:reps]:
            np_normal(g, p)

    t_nd = per_call(native_distance, 20_000)
    t_nn = per_call(native_normal, 20_000)
    t_pd = per_call(numpy_distance_single, 2000, rounds=3)
    t_pn = per_call(numpy_normal_single, 1000, rounds=3)
    t_bd = per_call(lambda _: np_distance(g, pts[:, 0:1], pts[:, 1:2], pts[:, 2:3]), 1, rounds=3) / len(pts)
    t_bn = per_call(lambda _: np_normal(g, pts[:20_000]), 1, rounds=3) / 20_000

    print(f"64-primitive scene, load average {os.getloadavg()[0]:.2f}")
    print(f"agreement: distance bit-identical on {same * 100:.2f}% of 20000 points, "
          f"max |diff| {np.max(np.abs(native_d - numpy_d)):.3g}; normal max |diff| "
          f"{np.max(np.abs(native_n - numpy_n)):.3g}")
    for label, native, single, batched in [("distance", t_nd, t_pd, t_bd), ("normal", t_nn, t_pn, t_bn)]:
        print(f"{label:8s} native {native * 1e9:8.0f} ns/query ({1 / native / 1e6:5.2f} M/s) | "
              f"numpy one point {single * 1e9:8.0f} ns ({single / native:6.1f}x native) | "
              f"numpy batched {batched * 1e9:6.0f} ns/point ({batched / native:5.2f}x native)")


if __name__ == "__main__":
    main()
