"""A kernel called in a loop by a plain script costs what it costs in a benchmark loop: once
its first calls have sized its scratch, a call takes no more than a few hundred minor page
faults. Each kernel runs in a fresh interpreter with the C library's allocator left as a
script has it (no MALLOC_* tuning), because a process that earlier tests have warmed hides
exactly the temporaries that are handed back to the system and faulted in again."""

import os
import subprocess
import sys
import textwrap

import pytest

import quorix_engine

MAX_FAULTS = 300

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
for _ in range(4):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    call()
    faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
print(max(sorted(faults)[:3]))
"""


@pytest.mark.parametrize("kernel", sorted(SETUP))
def test_steady_state_call_takes_few_page_faults(kernel):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the bound is about the C library's allocator, which AddressSanitizer replaces")
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
    package = os.path.dirname(os.path.dirname(os.path.abspath(quorix_engine.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package, env.get("PYTHONPATH")]))
    script = SCRIPT.format(setup=textwrap.dedent(SETUP[kernel]))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    faults = int(out.stdout.split()[-1])
    assert faults <= MAX_FAULTS, f"{kernel}: {faults} minor page faults in a steady-state call"
