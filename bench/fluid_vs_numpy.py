"""The fluid kernels against the numpy code a user would write (argsort + searchsorted
neighbour search, bincount scatters for the density iteration), measured in the same run,
plus the fused step of the dam-break scene.

The numpy code runs at its best: glibc is told to keep freed memory (as MALLOC_MMAP_THRESHOLD_
and MALLOC_TRIM_THRESHOLD_ would), so its megabyte temporaries are not faulted in afresh on
every call; without that one numpy density iteration takes about four times as long. Our
kernels keep their scratch between calls and are hardly affected.

Run in the project environment after scripts/build.sh:
    PYTHONPATH=python .venv/bin/python bench/fluid_vs_numpy.py [particles]
"""

import ctypes
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from quorix_engine import _core  # noqa: E402
from timing import best  # noqa: E402

OFFSETS = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 0), (0, 1), (1, -1), (1, 0), (1, 1)]




def keys(cx, cy):
    return (cx * 73856093) ^ (cy * 19349663)


def numpy_table(pos, h):
    x, y = pos[:, 0], pos[:, 1]
    inv_h = np.float32(1.0) / np.float32(h)
    cx = np.floor(x * inv_h).astype(np.int64)
    cy = np.floor(y * inv_h).astype(np.int64)
    order = np.argsort(keys(cx, cy), kind="stable")
    sorted_keys = keys(cx, cy)[order]
    idx = np.arange(len(x))
    out_i, out_j = [], []
    h2 = np.float32(h) * np.float32(h)
    for dx, dy in OFFSETS:
        k = keys(cx + dx, cy + dy)
        lo = np.searchsorted(sorted_keys, k, "left")
        hi = np.searchsorted(sorted_keys, k, "right")
        counts = hi - lo
        i = np.repeat(idx, counts)
        starts = np.repeat(lo - np.concatenate(([0], np.cumsum(counts)[:-1])), counts)
        j = order[np.arange(len(i)) + starts]
        ddx, ddy = x[i] - x[j], y[i] - y[j]
        keep = (i != j) & (ddx * ddx + ddy * ddy < h2)
        out_i.append(i[keep])
        out_j.append(j[keep])
    i, j = np.concatenate(out_i), np.concatenate(out_j)
    by_i = np.argsort(i, kind="stable")
    return i[by_i], j[by_i]


def numpy_iteration(pos, mass, i, j, h, rho0, relax, eps):
    n = len(mass)
    h, eps = np.float32(h), np.float32(eps)
    h2 = h * h
    poly6 = np.float32(4.0) / (h2 * h2 * h2 * h2 * np.float32(3.1415927))
    spiky = np.float32(-30.0) / (h * h2 * h2 * np.float32(3.1415927))
    inv_rho0 = np.float32(1.0) / np.float32(rho0)
    d = pos[i] - pos[j]
    r2 = (d * d).sum(axis=1)
    t = np.maximum(h2 - r2, 0)
    w = poly6 * t * t * t
    r = np.sqrt(r2)
    g = np.where((r2 > 0) & (r < h), (h - r) * (h - r) * spiky / np.maximum(r, eps), 0).astype(np.float32)
    grad = d * (g * inv_rho0)[:, None]
    rho = poly6 * h2 ** 3 * mass + np.bincount(i, w * mass[j], minlength=n)
    sx = np.bincount(i, grad[:, 0], minlength=n)
    sy = np.bincount(i, grad[:, 1], minlength=n)
    q = np.bincount(i, (grad * grad).sum(axis=1), minlength=n)
    c = np.maximum(rho.astype(np.float32) * inv_rho0 - 1, 0)
    lam = (-c / np.maximum(q + sx * sx + sy * sy + relax, eps)).astype(np.float32)
    s = lam[i] + lam[j]
    pos[:, 0] += np.bincount(i, grad[:, 0] * s, minlength=n).astype(np.float32)
    pos[:, 1] += np.bincount(i, grad[:, 1] * s, minlength=n).astype(np.float32)


def scattered(n, neighbours=10.0, seed=1):
    side = np.sqrt(n * np.pi / neighbours)
    return np.random.default_rng(seed).uniform(0, side, size=(n, 2)).astype(np.float32)


def keep_freed_memory():
    """glibc's mallopt: no fresh mapping per large block, and no trimming of freed memory."""
    libc = ctypes.CDLL("libc.so.6")
    m_trim_threshold, m_mmap_threshold = -1, -3
    if not (libc.mallopt(m_mmap_threshold, 1 << 30) and libc.mallopt(m_trim_threshold, (1 << 31) - 1)):
        sys.exit("mallopt refused the settings")


def main():
    keep_freed_memory()
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    print(f"load average {os.getloadavg()[0]:.1f}; {n} particles, h = 1, ~10 neighbours each")
    pos = scattered(n)
    mass = np.ones(n, np.float32)
    pos_b, mass_b = pos.tobytes(), mass.tobytes()
    i_b, j_b = _core.build_neighbour_table(pos_b, 1.0, n)
    pairs = len(i_b) // 8
    i, j = numpy_table(pos, 1.0)
    assert len(i) == pairs, (len(i), pairs)
    args = (1.0, 10.0, 1.0, 1e-6, 0.0, False, 0.0, 4.0, 0.0)

    t_np_build = best(lambda: numpy_table(pos, 1.0))
    t_build = best(lambda: _core.build_neighbour_table(pos_b, 1.0, n))
    work_np = pos.copy()
    t_np_iter = best(lambda: numpy_iteration(work_np, mass, i, j, 1.0, 10.0, 1.0, 1e-6))
    work = bytearray(pos_b)
    # The lists as a script holds them: those the last build handed out.
    i_b, j_b = _core.build_neighbour_table(pos_b, 1.0, n)
    t_iter = best(lambda: _core.pbf_iter(work, mass_b, i_b, j_b, *args))
    # Copies of the lists: pbf_iter reads and checks them, as it does any caller's lists,
    # instead of recognising the lists the build has just handed out.
    copied_i, copied_j = bytes(bytearray(i_b)), bytes(bytearray(j_b))
    t_iter_copied = best(lambda: _core.pbf_iter(work, mass_b, copied_i, copied_j, *args))

    def ours_chain():
        w = bytearray(pos_b)
        a, b = _core.build_neighbour_table(bytes(w), 1.0, n)
        for _ in range(4):
            _core.pbf_iter(w, mass_b, a, b, *args)

    def numpy_chain():
        w = pos.copy()
        a, b = numpy_table(w, 1.0)
        for _ in range(4):
            numpy_iteration(w, mass, a, b, 1.0, 10.0, 1.0, 1e-6)

    t_np_chain, t_chain = best(numpy_chain, 3), best(ours_chain)
    print(f"{pairs} pairs")
    print(f"{'work':34} {'numpy ms':>9} {'ours ms':>8} {'ns/pair':>8} {'ratio':>6}")
    for name, a, b in (("neighbour build", t_np_build, t_build), ("one density iteration", t_np_iter, t_iter),
                       ("  the same on copied lists", t_np_iter, t_iter_copied),
                       ("build + 4 iterations", t_np_chain, t_chain)):
        print(f"{name:34} {1e3 * a:9.1f} {1e3 * b:8.2f} {1e9 * b / pairs:8.2f} {a / b:6.1f}x")

    from quorix_engine.demo.dam_break import DamBreak
    fluid = DamBreak(64, 36, n).fluid
    for _ in range(3):
        fluid.step()
    print(f"pbf_step_full, dam break at {fluid.n} particles (2 substeps x 4 iterations): "
          f"{1e3 * best(fluid.step):.1f} ms")


if __name__ == "__main__":
    main()
