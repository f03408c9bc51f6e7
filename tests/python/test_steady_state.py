"""A kernel called in a loop by a plain script costs what it costs in a benchmark loop: once
its first calls have sized its scratch, a call takes no more than a few hundred minor page
faults, and allocates next to nothing afresh. Each kernel runs in a fresh interpreter, because
a process that earlier tests have warmed hides exactly the temporaries that are handed back to
the system and faulted in again, under two settings of the C library's allocator:

- as a script has it (no MALLOC_* tuning): the page faults a user's loop pays;
- with every allocation fresh: a fixed mmap threshold of 0, no top padding and no trimming
  threshold give each allocation pages of its own, mapped on malloc and unmapped on free,
  and MALLOC_PERTURB_ writes every page of it. A temporary the kernel makes and drops in
  every call then costs its pages in faults in every call, whatever its size. As a script has
  it, the allocator's dynamic mmap threshold (up to 32 MB) keeps such a temporary in the heap
  after the first calls, where it costs nothing and cannot be seen; the kernels' scratch must
  be kept across calls instead.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import quorix_engine

MAX_FAULTS = 300
# Pages of fresh allocations in the cheapest of eight steady calls, every allocation fresh. The
# pool's and the interpreter's own bookkeeping take 0 to 7 here (a few small blocks); a scratch
# buffer made anew in every call adds all of its pages to every call, so one of 64 KB or more
# fails the bound wherever the kernel's own floor lies, and smaller ones fail it in kernels
# whose floor leaves less room.
MAX_FRESH_PAGES = 16
FRESH_ALLOCATIONS = {"MALLOC_MMAP_THRESHOLD_": "0", "MALLOC_TRIM_THRESHOLD_": "0", "MALLOC_TOP_PAD_": "0",
                     "MALLOC_PERTURB_": "165"}

SETUP = {
    "build_neighbour_table": """
        pos = particles(50_000)
        call = lambda: _core.build_neighbour_table(pos, 1.0, 50_000)
    """,
    "pbf_iter": """
        pos = particles(50_000)
        i_idx, j_idx = _core.build_neighbour_table(pos, 1.0, 50_000)
        mass = array.array("f", [1.0] * 50_000).tobytes()
        work = bytearray(pos)
        call = lambda: _core.pbf_iter(work, mass, i_idx, j_idx, 1.0, 10.0, 1.0, 1e-6, 0.0, True, 0.1, 4.0, 0.5)
    """,
    "pbf_step_full": """
        from quorix_engine.demo.dam_break import DamBreak
        call = DamBreak(64, 36, 20_000).fluid.step
    """,
    "quorix_engine_step": """
        from quorix_engine.demo.runtime import Stages
        from quorix_engine.demo.softbodies import Softbodies
        scene, stages = Softbodies(64, 36), Stages()
        call = lambda: scene.step(stages)
    """,
    "post_process_rgb": """
        image = bytearray(bytes(range(256)) * (3 * 1280 * 720 // 256))
        call = lambda: _core.post_process_rgb(image, 1280, 720, 8, 0.5, 0.3, 1.0, 2.2)
    """,
}

SCRIPT = """
import array, random, resource, sys
from quorix_engine import _core

def particles(n):
    # about ten neighbours within h = 1 for each particle
    rng = random.Random(7)
    side = (n * 3.14159 / 10.0) ** 0.5
    return array.array("f", (rng.uniform(0.0, side) for _ in range(2 * n))).tobytes()

{setup}
for _ in range(3):
    call()
faults = []
for _ in range({calls}):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    call()
    faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
print(faults)
"""


def steady_faults(kernel, calls, allocator_env):
    """The minor page faults of each of `calls` steady-state calls, in a fresh interpreter whose
    allocator settings are allocator_env alone."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the bound is about the C library's allocator, which AddressSanitizer replaces")
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
    env.update(allocator_env)
    package = os.path.dirname(os.path.dirname(os.path.abspath(quorix_engine.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package, env.get("PYTHONPATH")]))
    script = SCRIPT.format(setup=textwrap.dedent(SETUP[kernel]), calls=calls)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, f"{kernel}: {out.stderr}"
    faults = [int(f) for f in out.stdout.strip().splitlines()[-1].strip("[]").split(",")]
    assert len(faults) == calls, f"{kernel}: {out.stdout!r}"
    return faults


@pytest.mark.parametrize("kernel", sorted(SETUP))
def test_steady_state_call_takes_few_page_faults(kernel):
    faults = max(sorted(steady_faults(kernel, 4, {}))[:3])
    assert faults <= MAX_FAULTS, f"{kernel}: {faults} minor page faults in a steady-state call"


@pytest.mark.parametrize("kernel", sorted(SETUP))
def test_steady_state_call_makes_no_scratch_afresh(kernel):
    faults = steady_faults(kernel, 8, FRESH_ALLOCATIONS)
    assert min(faults) <= MAX_FRESH_PAGES, \
        f"{kernel}: every steady-state call faulted in {min(faults)} or more pages of fresh allocations " \
        f"(calls: {faults}); a buffer made anew in each call instead of kept?"
