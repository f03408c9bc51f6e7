#!/usr/bin/env bash
# Sets everything up and runs every test: the core GoogleTest suite, the Python suite under
# the reference interpreter, and the numpy interop, external oracle and type stub files under
# Debian's python3 (3.11).
#
# Nothing stale passes: every build option is set here, whatever the build folders' caches
# hold; a stage that finds no tests fails; each stage imports its extension modules only from
# the build it just made and checks so before it runs; and each stage has a time limit, so a
# hang fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/stages.sh

bash scripts/bootstrap.sh
python=$(scripts/find_python.sh)
debian_python=/usr/bin/python3
# Debian's pytest is pure Python; the reference interpreter runs it from Debian's folder.
debian_site=$($debian_python -c 'import pytest, os; print(os.path.dirname(os.path.dirname(pytest.__file__)))')
# The source-tree build puts the package's module in python/quorix_engine and the test probe
# in tests/python/probe; the Python suite's fixtures check that what they import lies there.
module_path="$root/python:$root/tests/python/probe"
expect_dirs="$root/python/quorix_engine:$root/tests/python/probe"

echo "== build ($($python -c 'import sys; print(sys.version.split()[0])'), warnings are errors)"
bash scripts/build.sh -DQX_WERROR=ON -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=ON

echo "== core tests"
ninja -C build -t query qx_core_tests >/dev/null  # the binary ctest runs is built by this configuration
log=build/ctest.log
if limited 600 ctest --test-dir build --no-tests=error --timeout 120 -j "$(nproc)" >"$log" 2>&1; then
  tail -n 3 "$log"
else
  grep -v ' Passed \|  Start ' "$log" >&2
  exit 1
fi

# Files that need Debian's 3.11 (numpy, scipy, mypy): they run in the last stage, under it.
py311_files=(tests/python/test_numpy_interop.py tests/python/test_*_oracle.py tests/python/test_type_stubs.py)

# QX_REQUIRE_ORACLES=1 in both Python stages: a missing external oracle or test extension fails
# the run instead of skipping its tests.
echo "== python tests ($python)"
py313=(env PYTHONPATH="$module_path:$debian_site" QX_EXPECT_MODULE_DIR="$expect_dirs" QX_REQUIRE_ORACLES=1 "$python")
built_modules build "quorix_engine._core _frame_probe" "${py313[@]}"
pytest_stage 900 "${py313[@]}" -m pytest -q tests/python "${py311_files[@]/#/--ignore=}"

# Debian's 3.11 has numpy, scipy, mypy and the other external oracles: the numpy interop file,
# every oracle file (tests/python/test_*_oracle.py) and the type stub checks (stubtest against
# this build, mypy on the demo) run here.
echo "== numpy interop, external oracles, type stubs ($($debian_python -c 'import sys; print(sys.version.split()[0])'))"
cmake -S . -B build-py311 -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$debian_python" \
  -DQX_WERROR=ON -DQX_MODULE_ONLY=ON -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=OFF -DQX_SANITIZE= \
  -DQX_PYTHON_OUTPUT_DIR= >/dev/null
cmake --build build-py311 -j "$(nproc)"
py311=(env PYTHONPATH="$module_path" QX_EXPECT_MODULE_DIR="$expect_dirs" QX_REQUIRE_ORACLES=1 "$debian_python")
built_modules build-py311 "quorix_engine._core _frame_probe" "${py311[@]}"
pytest_stage 300 "${py311[@]}" -m pytest -q "${py311_files[@]}"

echo "== sweeps on Dask and the wheel"
bash scripts/test_sweep.sh
