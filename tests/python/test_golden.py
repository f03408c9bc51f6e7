"""The demo's scenes compute the bits recorded in golden_digests.json, with the worker pool at
its normal size and with one thread. A difference names the scene, frame and array; if the
change is meant, refresh the file (python tests/python/golden.py --refresh)."""

import copy
import os
import pathlib
import subprocess
import sys

import pytest

import golden
import quorix_engine


def test_scenes_compute_the_golden_bits():
    recorded = golden.read()
    assert set(recorded["scenes"]) == {"dam_break", "sand_heat", "softbodies"}
    now = golden.recompute(recorded)
    lines = golden.differences(recorded, now)
    assert not lines, "\n".join(lines) + "\nif this change is meant: python tests/python/golden.py --refresh"
    # A changed digest is reported by scene, frame and array.
    moved = copy.deepcopy(now)
    moved["scenes"]["sand_heat"]["digests"]["3"]["temperature"] = "0" * 64
    moved["scenes"]["softbodies"]["digests"]["5"]["image"] = "1" * 64
    assert [line.split(" (")[0] for line in golden.differences(recorded, moved)] == [
        "sand_heat frame 3: array 'temperature' changed", "softbodies frame 5: the image changed"]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs two CPUs to compare with a single-thread run")
def test_golden_bits_do_not_depend_on_the_thread_count():
    # The same package this suite imports, in a process restricted to one CPU, whose worker
    # pool therefore runs a single thread.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(quorix_engine.__file__).resolve().parents[1]))
    run = subprocess.run([sys.executable, golden.__file__, "--check", "--threads", "1"], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "digests equal (threads in this process: 1)" in run.stdout
