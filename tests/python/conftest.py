import importlib
import importlib.util
import os
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
# The modules come from the source tree unless PYTHONPATH already provides them (a second
# build's output folder, such as the sanitized one).
for module, path in (("quorix_engine", ROOT / "python"), ("_frame_probe", HERE / "probe")):
    if importlib.util.find_spec(module) is None and str(path) not in sys.path:
        sys.path.insert(0, str(path))

# QX_EXPECT_MODULE_DIR: the folders (separated by os.pathsep) where the build that is being
# tested put its extension modules; scripts/test.sh sets it. When it is set, the suite refuses
# to run unless quorix_engine._core and _frame_probe are imported from files in those folders,
# each no older than the newest source file it is built from. Otherwise a module left by an
# earlier or partial build (another build folder, a build without the test targets) would be
# tested in place of the one just built, and the suite would pass on stale code.
# Sources whose change always relinks the module (a header under src/core that only the
# bindings include does not relink the probe, so the probe is compared with .cpp files there).
MODULE_SOURCES = {
    "quorix_engine._core": [(ROOT / "src", "**/*.cpp"), (ROOT / "src", "**/*.hpp"), (ROOT / "src", "**/*.h")],
    "_frame_probe": [(ROOT / "src" / "core", "**/*.cpp"), (ROOT / "src" / "bindings" / "frame", "**/*"),
                     (HERE / "probe", "*.cpp")],
}


def newest_source(patterns):
    files = [f for folder, pattern in patterns for f in folder.glob(pattern) if f.is_file()]
    return max(files, key=lambda f: f.stat().st_mtime) if files else None


def expected_modules():
    """The modules QX_EXPECT_MODULE_DIR is about: QX_EXPECT_MODULES names them (separated by
    spaces) where a run has only some of them, such as an interpreter whose environment has the
    package and no test extension; by default, all."""
    names = os.environ.get("QX_EXPECT_MODULES", "").split()
    unknown = [n for n in names if n not in MODULE_SOURCES]
    if unknown:
        pytest.exit(f"QX_EXPECT_MODULES names modules without known sources: {', '.join(unknown)}", returncode=1)
    return {n: MODULE_SOURCES[n] for n in names} if names else MODULE_SOURCES


def module_problems(expected_dirs):
    expected = {pathlib.Path(d).resolve() for d in expected_dirs if d}
    problems = []
    for name, sources in expected_modules().items():
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            problems.append(f"{name} cannot be imported: {error}")
            continue
        path = pathlib.Path(module.__file__).resolve()
        if path.parent not in expected:
            problems.append(f"{name} was imported from {path}, not from the build's folders "
                            f"{', '.join(sorted(map(str, expected)))}")
            continue
        newest = newest_source(sources)
        if newest is not None and newest.stat().st_mtime > path.stat().st_mtime:
            problems.append(f"{name} ({path}) is older than its source {newest}: the build did not produce it")
    return problems


def pytest_sessionstart(session):
    expected = os.environ.get("QX_EXPECT_MODULE_DIR")
    if expected:
        problems = module_problems(expected.split(os.pathsep))
        if problems:
            pytest.exit("not testing the modules this build produced (QX_EXPECT_MODULE_DIR):\n  "
                        + "\n  ".join(problems), returncode=1)


def pytest_report_header(config):
    # Which files this run tests, at the top of every run's output.
    lines = []
    for name in MODULE_SOURCES:
        try:
            lines.append(f"{name}: {importlib.import_module(name).__file__}")
        except ImportError as error:
            lines.append(f"{name}: not importable ({error})")
    return lines
