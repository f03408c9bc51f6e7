"""The wheels as users get them: repaired manylinux wheels (scripts/wheels.sh) that carry the
libraries the module links. The suite itself runs in a fresh environment with the cp313 wheel
installed (scripts/test.sh); here, what that wheel holds, that this run really imports it,
that the demo runs from it, and the cp312 and cp311 wheels installed with pip (numpy from the
package index) into fresh environments of their own: an import, a kernel call and the numpy
interop tests.

QX_WHEEL_DIR names the folder of the wheels; without it these tests skip, except where the run
requires its oracles (QX_REQUIRE_ORACLES=1, as in scripts/test.sh), where they fail."""

import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent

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
    assert done.returncode == 0, f"{cmd[:4]} failed:\n{done.stdout}\n{done.stderr}"
    return done


def clean_env(**extra):
    """This test's environment without anything that would point a child at other packages."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "QX_EXPECT_MODULE_DIR")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def wheels():
    folder = os.environ.get("QX_WHEEL_DIR")
    if not folder:
        message = "QX_WHEEL_DIR is not set (scripts/test.sh builds the wheels and sets it)"
        if os.environ.get("QX_REQUIRE_ORACLES") == "1":
            pytest.fail(f"{message}, and this run requires it (QX_REQUIRE_ORACLES=1)", pytrace=False)
        pytest.skip(message)
    found = {}
    for wheel in pathlib.Path(folder).glob("quorix_engine-*.whl"):
        tag = wheel.name.split("-")[2]
        assert tag not in found, f"two wheels for {tag} in {folder}"
        found[tag] = wheel
    return found


def test_cp313_wheel_is_manylinux_and_carries_everything(wheels):
    wheel = wheels["cp313"]
    platform = wheel.name.removesuffix(".whl").split("-")[-1]
    assert platform.startswith("manylinux_2_") and platform.endswith("_x86_64"), wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    modules = [n for n in names if n.startswith("quorix_engine/_core") and n.endswith(".so")]
    assert modules == ["quorix_engine/_core.cpython-313-x86_64-linux-gnu.so"], modules
    # The shared libraries the module links, copied in under hashed names.
    libs = sorted(n.split("/")[1].split("-")[0] for n in names
                  if n.startswith("quorix_engine.libs/") and not n.endswith("/"))
    assert libs == ["liblz4", "libtbb", "libyaml"], libs
    for n in ("quorix_engine/__init__.py", "quorix_engine/py.typed", "quorix_engine/_core/__init__.pyi",
              "quorix_engine/_core/deferred_cluster.pyi", "quorix_engine/_core/scene_walk.pyi",
              "quorix_engine/_core/render.pyi", "quorix_engine/demo/__main__.py", "quorix_engine/sweep/__main__.py",
              "quorix_engine/view/__main__.py", "quorix_engine/view/static/index.html",
              "quorix_engine/view/static/viewer.js", "quorix_engine/view/static/viewer.css"):
        assert n in names, n
    assert not [n for n in names if "_frame_probe" in n or n.startswith(("tests/", "src/"))]


def test_this_run_imports_the_installed_wheel(wheels):
    import quorix_engine
    from quorix_engine import _core
    for module in (quorix_engine, _core):
        path = pathlib.Path(module.__file__).resolve()
        assert path.is_relative_to(pathlib.Path(sys.prefix).resolve()), path
        assert not path.is_relative_to(ROOT / "python"), path
    installed = pathlib.Path(_core.__file__).read_bytes()
    with zipfile.ZipFile(wheels["cp313"]) as z:
        assert z.read("quorix_engine/" + pathlib.Path(_core.__file__).name) == installed


def test_demo_runs_from_the_installed_package(tmp_path):
    demo = run([sys.executable, "-m", "quorix_engine.demo", "--frames", "1", "--size", "64x36", "--count", "200",
                "--out", tmp_path / "frames"], env=clean_env(), cwd=tmp_path)
    assert "dam_break: 1 frames" in demo.stdout
    frame = tmp_path / "frames" / "dam_break" / "frame_0001.png"
    assert frame.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "frames" / "dam_break" / "contact_sheet.png").exists()


def pyenv_python(version):
    pyenv = shutil.which("pyenv")
    assert pyenv, "pyenv is not on PATH"
    bare = run([pyenv, "versions", "--bare"]).stdout.split()
    matching = sorted((v for v in bare if v.startswith(version + ".") and v.count(".") == 2),
                      key=lambda v: tuple(map(int, v.split("."))))
    assert matching, f"pyenv has no CPython {version}"
    prefix = run([pyenv, "prefix", matching[-1]]).stdout.strip()
    return pathlib.Path(prefix) / "bin" / f"python{version}"


@pytest.mark.parametrize("version", ["3.12", "3.11"])
def test_wheel_for_another_interpreter_in_a_fresh_environment(wheels, version, tmp_path):
    tag = "cp" + version.replace(".", "")
    wheel = wheels[tag]
    venv = tmp_path / "venv"
    run([pyenv_python(version), "-m", "venv", venv])
    python = venv / "bin" / "python"
    env = clean_env()
    # Dependencies (numpy) come from the package index, as on any machine; pytest for the
    # interop file. Versions as the project's lock has them.
    run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "-c", HERE / "other_interpreters.txt",
         wheel, "pytest"], env=env)
    assert run([python, "-c", USE], env=env, cwd=tmp_path).stdout.strip() == "kernel ok"
    # The interop file, against this environment's install (the test folder's conftest adds
    # the source tree only when no quorix_engine is installed, and refuses to run unless the
    # module comes from this environment; this environment has no test extension).
    tests = ROOT / "tests" / "python"
    site = run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], env=env).stdout.strip()
    done = run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", tests / "test_numpy_interop.py"],
               env=clean_env(QX_REQUIRE_ORACLES="1", QX_EXPECT_MODULE_DIR=str(pathlib.Path(site) / "quorix_engine"),
                             QX_EXPECT_MODULES="quorix_engine._core"), cwd=tmp_path)
    assert " passed" in done.stdout and "skipped" not in done.stdout and "failed" not in done.stdout, done.stdout
