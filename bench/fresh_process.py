"""What a plain script pays per kernel call: each kernel family runs in a fresh Python process
that imports the module and calls the kernel in a loop, as a user's script does.

For every family it prints the first call and the steady state (median of the later calls),
each with its minor page faults, twice: with the allocator as a fresh process has it, and
with glibc's allocator kept warm (MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ raised
in the child's environment only). A kernel that keeps its temporaries costs the same in
both columns.

    PYTHONPATH=python python bench/fresh_process.py [family ...]
"""

import json
import math
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

FAMILIES = ("build_neighbour_table", "pbf_iter", "pbf_step_full", "quorix_engine_step",
            "softbody_field", "post_process_rgb", "box_blur_rgb")
STEADY_CALLS = 8


def fluid_particles(n, neighbours=10.0, seed=1):
    """n particles scattered uniformly over a square so that each has about `neighbours`
    others within h = 1."""
    import array
    import math
    import random
    rng = random.Random(seed)
    side = math.sqrt(n * math.pi / neighbours)
    return array.array("f", (rng.uniform(0.0, side) for _ in range(2 * n))).tobytes()


def softbody_field(bodies=64, side=16):
    """The C++ benchmark's softbody scene: `bodies` braced lattices of side x side nodes in
    columns of eight, dropped onto the floor to pile up. Returns one step call (8 substeps
    of 10 iterations), after 40 steps have let the lattices land."""
    import array
    from quorix_engine import _core
    pos, node_body, a, b, rest, beam_body = [], [], [], [], [], []
    for body in range(bodies):
        ox = (body % 8) * (side - 1 + 0.2) + 0.1 * (body // 8 % 2)
        oy = -(body // 8) * (side - 1 + 0.6)
        base = len(node_body)
        for y in range(side):
            for x in range(side):
                pos += [ox + x, oy + y]
                node_body.append(body)

        def beam(i, j, length):
            a.append(base + i)
            b.append(base + j)
            rest.append(length)
            beam_body.append(body)
        for y in range(side):
            for x in range(side):
                i = y * side + x
                if x + 1 < side:
                    beam(i, i + 1, 1.0)
                if y + 1 < side:
                    beam(i, i + side, 1.0)
                if x + 1 < side and y + 1 < side:
                    beam(i, i + side + 1, math.sqrt(2.0))
                    beam(i + 1, i + side, math.sqrt(2.0))
    n, m = len(node_body), len(a)

    def f32(values):
        return array.array("f", values).tobytes()
    state = [bytearray(f32(pos)), bytearray(f32(pos)), bytearray(f32([0.0] * 2 * n)),
             bytearray(f32(rest)), bytearray(m)]
    fixed_args = [f32([1.0] * n), bytes(n), f32([0.5] * n), array.array("I", a).tobytes(),
                  array.array("I", b).tobytes(), f32([2e5] * m), f32([0.08] * m), f32([2.0] * m),
                  f32([0.6] * m), array.array("I", node_body).tobytes(),
                  array.array("I", beam_body).tobytes()]
    scalars = [n, m, 8, 10, 1.0 / 480.0, 0.0, 9.81, 1e-6, float(side), 0.3, True, 0.2, 1e5, 1.0, False]

    def call():
        _core.quorix_engine_step(*state, *fixed_args, *scalars)
    for _ in range(40):
        call()
    return call


def setup(family):
    """Returns a callable making one kernel call (its inputs built once)."""
    from quorix_engine import _core
    if family in ("build_neighbour_table", "pbf_iter"):
        n = 50_000
        pos = fluid_particles(n)
        if family == "build_neighbour_table":
            return lambda: _core.build_neighbour_table(pos, 1.0, n)
        i_idx, j_idx = _core.build_neighbour_table(pos, 1.0, n)
        mass = __import__("array").array("f", [1.0] * n).tobytes()
        work = bytearray(pos)
        return lambda: _core.pbf_iter(work, mass, i_idx, j_idx, 1.0, 10.0, 1.0, 1e-6, 0.0,
                                      False, 0.0, 4.0, 0.0)
    if family == "pbf_step_full":
        from quorix_engine.demo.dam_break import DamBreak
        scene = DamBreak(64, 36, 50_000)
        return scene.fluid.step
    if family == "softbody_field":
        return softbody_field()
    if family == "quorix_engine_step":
        from quorix_engine.demo.runtime import Stages
        from quorix_engine.demo.softbodies import Softbodies
        scene, stages = Softbodies(64, 36), Stages()
        return lambda: scene.step(stages)
    w, h = 1920, 1080
    image = bytearray((i * 7) & 255 for i in range(3 * w * h))
    if family == "post_process_rgb":
        return lambda: _core.post_process_rgb(image, w, h, 8, 0.5, 0.6, 1.0, 2.2)
    if family == "box_blur_rgb":
        return lambda: _core.box_blur_rgb(image, w, h, 8)
    raise SystemExit(f"unknown family {family}")


def child(family):
    import resource
    import statistics
    import time
    call = setup(family)

    def measured():
        f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.perf_counter()
        call()
        t1 = time.perf_counter()
        return t1 - t0, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0

    first = measured()
    steady = [measured() for _ in range(STEADY_CALLS)]
    print(json.dumps(dict(first_ms=1e3 * first[0], first_faults=first[1],
                          steady_ms=1e3 * statistics.median(t for t, _ in steady),
                          steady_faults=statistics.median(f for _, f in steady))))


def run(family, warm):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), env.get("PYTHONPATH")]))
    for k in ("MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"):
        env.pop(k, None)
    if warm:
        env["MALLOC_MMAP_THRESHOLD_"] = str(1 << 30)
        env["MALLOC_TRIM_THRESHOLD_"] = str(1 << 31)
    out = subprocess.run([sys.executable, __file__, "--child", family], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(families):
    print(f"load average {os.getloadavg()[0]:.1f}; {sys.executable}")
    print(f"{'kernel':24} {'':6} {'first ms':>9} {'faults':>7} {'steady ms':>10} {'faults':>7}")
    for family in families:
        for warm in (False, True):
            r = run(family, warm)
            label = "warm" if warm else "script"
            print(f"{family:24} {label:6} {r['first_ms']:9.1f} {r['first_faults']:7d} "
                  f"{r['steady_ms']:10.2f} {r['steady_faults']:7.0f}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main(sys.argv[1:] or FAMILIES)
