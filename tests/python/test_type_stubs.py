"""The extension module's type stubs against the built module (mypy.stubtest), and the demo
driver type-checked against those stubs (mypy). Debian's mypy runs only under the interpreter
it was built for (python3, 3.11, with the module built for it); elsewhere this file skips,
unless QX_REQUIRE_ORACLES=1, where a missing mypy is a failure."""

import os
import pathlib
import subprocess
import sys

from oracles import require

# Debian's mypy imports only under the interpreter it was built for.
require("mypy.stubtest")

import quorix_engine  # noqa: E402
from quorix_engine import _core  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The folder holding the package this suite imported: its stubs travel with it.
PACKAGE_ROOT = pathlib.Path(quorix_engine.__file__).resolve().parents[1]
SUBMODULES = ("deferred_cluster", "scene_walk", "render")

# Submodules are attributes of _core, not importable dotted names: registered under those
# names first, stubtest imports them like any module and checks them against their stubs.
# A stub for a submodule the module lacks still fails (it cannot be imported).
STUBTEST = f"""
import importlib, sys
core = importlib.import_module("quorix_engine._core")
assert core.__file__ == {_core.__file__!r}, core.__file__
for name in {SUBMODULES!r}:
    if hasattr(core, name):
        sys.modules["quorix_engine._core." + name] = getattr(core, name)
from mypy import stubtest
sys.exit(stubtest.main())
"""


def run(*args):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT), MYPYPATH=str(PACKAGE_ROOT))
    return subprocess.run([sys.executable, *args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=300)


def test_stubs_match_the_built_module():
    result = run("-c", STUBTEST, "--concise", "quorix_engine._core")
    assert result.returncode == 0, result.stdout + result.stderr


def test_demo_type_checks_against_the_stubs():
    result = run("-m", "mypy", "--config-file", str(ROOT / "mypy.ini"), "--cache-dir", os.devnull,
                 "-p", "quorix_engine.demo", "-p", "quorix_engine.material")
    assert result.returncode == 0, result.stdout + result.stderr
