"""Relaxes a stretched truss with the beam kernels and reports what happened.

A lattice of nodes joined by horizontal, vertical and diagonal beams is pulled to 140% of
its rest width; its left column is pinned. Each step projects every beam once, lets strained
beams flow plastically and breaks the ones strained past their limit.

Run: python -m quorix_engine.truss_example
"""

import array
import math
import time

from quorix_engine import _core


def build_truss(columns=12, rows=5, spacing=1.0, stretch=1.4):
    pos, inv_mass = array.array("f"), array.array("f")
    for y in range(rows):
        for x in range(columns):
            pos.extend((x * spacing * stretch, y * spacing))
            inv_mass.append(0.0 if x == 0 else 1.0)
    a, b, rest = array.array("I"), array.array("I"), array.array("f")

    def beam(i, j, length):
        a.append(i)
        b.append(j)
        rest.append(length)

    node = lambda x, y: y * columns + x  # noqa: E731
    for y in range(rows):
        for x in range(columns):
            if x + 1 < columns:
                beam(node(x, y), node(x + 1, y), spacing)
            if y + 1 < rows:
                beam(node(x, y), node(x, y + 1), spacing)
            if x + 1 < columns and y + 1 < rows:
                beam(node(x, y), node(x + 1, y + 1), spacing * math.sqrt(2))
    return pos, inv_mass, a, b, rest


def strains(pos, a, b, rest, broken):
    out = []
    for i in range(len(a)):
        if broken[i]:
            continue
        dx = pos[2 * b[i]] - pos[2 * a[i]]
        dy = pos[2 * b[i] + 1] - pos[2 * a[i] + 1]
        out.append((math.hypot(dx, dy) - rest[i]) / rest[i])
    return out


def main(steps=200, report_every=25):
    pos, inv_mass, a, b, rest = build_truss()
    n_nodes, n_beams = len(inv_mass), len(a)
    stiffness = array.array("f", [2e4] * n_beams)
    yield_strain = array.array("f", [0.05] * n_beams)
    plasticity_rate = array.array("f", [4.0] * n_beams)
    break_strain = array.array("f", [0.35] * n_beams)
    broken = bytearray(n_beams)
    degree = [0] * n_nodes
    for i in range(n_beams):
        degree[a[i]] += 1
        degree[b[i]] += 1
    node_relax = array.array("f", [1.0 / max(d, 1) for d in degree])
    sub_dt, eps = 1.0 / 240.0, 1e-6

    initial_rest = sum(rest) / n_beams
    print(f"truss: {n_nodes} nodes, {n_beams} beams, stretched to 140% of its width, left column pinned")
    print(f"{'step':>5} {'max strain':>11} {'mean strain':>12} {'mean rest':>10} {'broken':>7}")
    started = time.perf_counter()
    for step in range(steps + 1):
        if step % report_every == 0:
            s = strains(pos, a, b, rest, broken)
            print(f"{step:5d} {max(s):11.4f} {sum(s) / len(s):12.4f} {sum(rest) / n_beams:10.4f} {sum(1 for f in broken if f):7d}")
        if step == steps:
            break
        _core.project_distance_constraints(pos, inv_mass, a, b, rest, stiffness, broken, node_relax, sub_dt, eps)
        _core.apply_plasticity(pos, rest, a, b, yield_strain, plasticity_rate, broken, sub_dt, eps)
        _core.mark_breaks(pos, rest, a, b, break_strain, broken, eps)
    elapsed = time.perf_counter() - started
    print(
        f"done: {steps} steps in {elapsed * 1e3:.1f} ms; mean rest length grew from {initial_rest:.4f} "
        f"to {sum(rest) / n_beams:.4f} (plastic flow), {sum(1 for f in broken if f)} beams broke"
    )


if __name__ == "__main__":
    main()
