"""The extension module's type stubs against the built module (mypy.stubtest), and the demo
driver type-checked against those stubs (mypy). Without mypy this file skips, unless
QX_REQUIRE_ORACLES=1, where a missing mypy is a failure."""

import configparser
import os
import pathlib
import subprocess
import sys

from oracles import require

require("mypy.stubtest")

import quorix_engine  # noqa: E402
from quorix_engine import _core  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
# The folder holding the package this suite imported: its stubs travel with it.
PACKAGE_ROOT = pathlib.Path(quorix_engine.__file__).resolve().parents[1]
INSTALLED = PACKAGE_ROOT.name in ("site-packages", "dist-packages")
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


def run(folder, *args):
    """mypy (or stubtest) with the project's settings, finding the package where this suite
    imported it: through mypy_path for a source tree, as an installed typed package for a
    wheel's install (mypy refuses site-packages on its search path). It runs in `folder`, so no
    configuration file of the source tree is picked up by accident."""
    config = configparser.ConfigParser()
    config.read(ROOT / "mypy.ini")
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if INSTALLED:
        config.remove_option("mypy", "mypy_path")
    else:
        config.set("mypy", "mypy_path", str(PACKAGE_ROOT))
        env["PYTHONPATH"] = str(PACKAGE_ROOT)
    with open(folder / "mypy.ini", "w") as f:
        config.write(f)
    return subprocess.run([sys.executable, *args], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=300)


def test_stubs_match_the_built_module(tmp_path):
    result = run(tmp_path, "-c", STUBTEST, "--concise", "--mypy-config-file", "mypy.ini",
                 "--allowlist", str(HERE / "stubtest_allowlist.txt"), "quorix_engine._core")
    assert result.returncode == 0, result.stdout + result.stderr


def test_demo_type_checks_against_the_stubs(tmp_path):
    result = run(tmp_path, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", os.devnull,
                 "-p", "quorix_engine.demo", "-p", "quorix_engine.view", "-p", "quorix_engine.material")
    assert result.returncode == 0, result.stdout + result.stderr
