"""The wheel: built by pip through pyproject.toml (whose build step runs the CMake build) for
the interpreter running this test, installed offline into a fresh virtual environment, and
used there: the module imports from the environment, a kernel runs, the demo runs a frame."""

import os
import pathlib
import subprocess
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]

USE = r"""
import array, pathlib, sys
import quorix_engine
from quorix_engine import _core
venv = pathlib.Path(sys.prefix)
assert pathlib.Path(quorix_engine.__file__).is_relative_to(venv), quorix_engine.__file__
assert pathlib.Path(_core.__file__).is_relative_to(venv), _core.__file__
pos = array.array("f", [0, 0, 2, 0])
_core.project_distance_constraints(
    pos, array.array("f", [1, 1]), array.array("I", [0]), array.array("I", [1]),
    array.array("f", [1.0]), array.array("f", [1e6]), bytearray(1), array.array("f", [1, 1]), 1 / 240, 1e-6)
# Two nodes 2 apart joined by a stiff beam of rest length 1 are pulled most of the way
# together, symmetrically.
assert 0.4 < pos[0] < 0.5 and abs(pos[0] + pos[2] - 2) < 1e-6 and pos[1] == pos[3] == 0, list(pos)
print("kernel ok")
"""


def run(cmd, **kw):
    done = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)
    assert done.returncode == 0, f"{cmd[:3]} failed:\n{done.stdout}\n{done.stderr}"
    return done


def test_wheel_installs_offline_into_a_fresh_venv_and_runs(tmp_path):
    dist = tmp_path / "dist"
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index", "--no-cache-dir",
         "-w", dist, ROOT], cwd=ROOT)
    (wheel,) = dist.glob("quorix_engine-*.whl")
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert f"-{tag}-{tag}-linux_" in wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    modules = [n for n in names if n.startswith("quorix_engine/_core") and n.endswith(".so")]
    assert len(modules) == 1 and f"cpython-{tag[2:]}" in modules[0], modules
    for n in ("quorix_engine/__init__.py", "quorix_engine/py.typed", "quorix_engine/_core/__init__.pyi",
              "quorix_engine/_core/deferred_cluster.pyi", "quorix_engine/_core/scene_walk.pyi",
              "quorix_engine/_core/render.pyi",
              "quorix_engine/demo/__main__.py", "quorix_engine/sweep/__main__.py"):
        assert n in names

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", venv])
    python = venv / "bin" / "python"
    # Nothing of this test's own environment may leak into the fresh one.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", wheel], env=env)
    out = run([python, "-c", USE], env=env, cwd=tmp_path)
    assert out.stdout.strip() == "kernel ok"
    demo = run([python, "-m", "quorix_engine.demo", "--frames", "1", "--size", "64x36", "--count", "200",
                "--out", tmp_path / "frames"], env=env, cwd=tmp_path)
    assert "dam_break: 1 frames" in demo.stdout
    frame = tmp_path / "frames" / "dam_break" / "frame_0001.png"
    assert frame.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "frames" / "dam_break" / "contact_sheet.png").exists()
