"""Two builds of the module side by side in one process: the fluid kernels of an earlier
build (a module file built for the project environment's interpreter from another checkout) against this
checkout's, interleaved so that both see the same machine, and their results compared byte
for byte.

    git worktree add /tmp/before <commit>
    cmake -S /tmp/before -B /tmp/before/build-module -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DPython3_EXECUTABLE=$PWD/.venv/bin/python -DQX_MODULE_ONLY=ON && cmake --build /tmp/before/build-module
    PYTHONPATH=python .venv/bin/python bench/compare_builds.py \\
        /tmp/before/python/quorix_engine/_core.cpython-313-x86_64-linux-gnu.so

Prints, per kernel, the best of several calls for each build and the ratio.
"""

import importlib.machinery
import importlib.util
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from quorix_engine import _core as current  # noqa: E402
from timing import best  # noqa: E402
import quorix_engine.demo.fluid as demo_fluid  # noqa: E402
from quorix_engine.demo.dam_break import DamBreak  # noqa: E402


def load_build(path):
    """The module file at `path`, under a name of its own so that both builds stay loaded."""
    loader = importlib.machinery.ExtensionFileLoader("earlier._core", path)
    location = importlib.util.spec_from_file_location("earlier._core", path, loader=loader)
    module = importlib.util.module_from_spec(location)
    loader.exec_module(module)
    return module




def alternate(measure, builds, rounds=2):
    """measure(module) for each build, alternating, `rounds` times; the best of each."""
    results = {name: [] for name, _ in builds}
    for _ in range(rounds):
        for name, module in builds:
            results[name].append(measure(module))
    return {name: min(values) for name, values in results.items()}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    earlier = load_build(sys.argv[1])
    builds = (("earlier", earlier), ("current", current))
    print(f"load average {os.getloadavg()[0]:.1f}")

    n = 50_000
    rng = np.random.default_rng(1)
    pos = rng.uniform(0, np.sqrt(n * np.pi / 10), size=(n, 2)).astype(np.float32).tobytes()
    mass = np.ones(n, np.float32).tobytes()
    i_b, j_b = current.build_neighbour_table(pos, 1.0, n)
    assert (i_b, j_b) == earlier.build_neighbour_table(pos, 1.0, n), "the builds list different tables"
    pairs = len(i_b) // 8
    args = (1.0, 10.0, 1.0, 1e-6, 0.0, False, 0.0, 4.0, 0.0)
    moved = set()
    for name, module in builds:
        for lists in (module.build_neighbour_table(pos, 1.0, n), (i_b, j_b)):
            work = bytearray(pos)
            module.pbf_iter(work, mass, *lists, *args)
            moved.add(bytes(work))
    assert len(moved) == 1, "the builds move the particles differently"

    rows = []
    build = alternate(lambda m: best(lambda: m.build_neighbour_table(pos, 1.0, n), 15), builds)
    rows.append((f"build_neighbour_table, {n} particles (ns/pair)", build, 1e9 / pairs))
    work = bytearray(pos)

    def on_own_lists(m):
        # The lists the module has just handed out, which it may recognise.
        own_i, own_j = m.build_neighbour_table(pos, 1.0, n)
        return best(lambda: m.pbf_iter(work, mass, own_i, own_j, *args), 15)

    rows.append((f"pbf_iter, {pairs} pairs, its own lists (ns/pair)", alternate(on_own_lists, builds), 1e9 / pairs))
    copied_i, copied_j = bytes(bytearray(i_b)), bytes(bytearray(j_b))
    iteration = alternate(lambda m: best(lambda: m.pbf_iter(work, mass, copied_i, copied_j, *args), 15), builds)
    rows.append((f"pbf_iter, {pairs} pairs, copied lists (ns/pair)", iteration, 1e9 / pairs))

    for count in (20_000, 50_000):
        fluids = {name: DamBreak(64, 36, count).fluid for name, _ in builds}
        for name, module in builds:  # a few frames in, the same state for both
            demo_fluid._core = module
            for _ in range(20):
                fluids[name].step()
        assert bytes(fluids["earlier"].pos) == bytes(fluids["current"].pos), "the steps diverge"

        def step(module):
            name = "earlier" if module is earlier else "current"
            demo_fluid._core = module
            return best(fluids[name].step, 8)

        rows.append((f"pbf_step_full, dam break, {fluids['current'].n} particles (ms)", alternate(step, builds), 1e3))
    demo_fluid._core = current

    print(f"{'work':58} {'earlier':>9} {'current':>9} {'speed-up':>9}")
    for label, times, scale in rows:
        print(f"{label:58} {times['earlier'] * scale:9.2f} {times['current'] * scale:9.2f} "
              f"{times['earlier'] / times['current']:8.2f}x")


if __name__ == "__main__":
    main()
