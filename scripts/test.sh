#!/usr/bin/env bash
# Sets everything up and runs every test: the core GoogleTest suite; then the wheels, and the
# whole Python suite (numpy interop, the external oracles, the type stubs, checkpoints, the
# sweeps on a Dask cluster, the live viewer in a real browser) against the 3.13 wheel installed
# into a fresh virtual environment, as a user installs it, with the 3.12 and 3.11 wheels in
# fresh environments of their own; then the documentation site against the same install (built
# with warnings as errors, its examples run, its pages checked in a browser).
#
# Nothing stale passes: every build option is set here, whatever the build folders' caches
# hold; a stage that finds no tests fails; each stage checks, before it runs, that the modules
# it imports are the ones just built and installed; and each stage has a time limit, so a hang
# fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/stages.sh
# Every stage requires its oracles, the core tests' included: a missing oracle fails the run
# instead of skipping, since ctest counts a skipped test as passed.
export QX_REQUIRE_ORACLES=1

bash scripts/bootstrap.sh
python=$(scripts/venv_python.sh)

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

echo "== wheels"
dist=$root/build-wheel/dist
limited 1200 bash scripts/wheels.sh "$dist" 3.13 3.12 3.11

# The fresh environment sees the project environment's packages (numpy, pytest, Dask, the
# oracles) through a .pth line, and nothing of the source tree: the package and its module
# come only from the wheel. The frame's test extension (_frame_probe) is not part of the
# package; it comes from build/, where the test build put it.
echo "== python tests against the installed cp313 wheel"
installed=$(fresh_venv_with_wheel "$root/build-wheel/venv-cp313" "$python" "$dist"/quorix_engine-*-cp313-*.whl)
suite=(env -u PYTHONPATH QX_WHEEL_DIR="$dist" QX_EXPECT_MODULE_DIR="$installed/quorix_engine:$root/tests/python/probe" QX_REQUIRE_ORACLES=1
  "$root/build-wheel/venv-cp313/bin/python")
installed_modules "$installed" "${suite[@]}"
pytest_stage 1500 "${suite[@]}" -m pytest -q tests/python tests/deploy
limited 900 env QX_DOCS_PYTHON="$root/build-wheel/venv-cp313/bin/python" bash scripts/docs.sh
