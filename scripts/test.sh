#!/usr/bin/env bash
# Sets everything up and runs every test: the core GoogleTest suite, the Python suite under
# the reference interpreter, and the numpy interop file under Debian's python3 (3.11).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# A missing or broken oracle (numpy, scipy, the frame's test extension) fails the run instead of
# skipping its tests; the Python suite refuses modules that are not the ones built here.
export QX_REQUIRE_ORACLES=1
export QX_EXPECT_MODULE_DIR="$root/python/quorix_engine:$root/tests/python/probe"

bash scripts/bootstrap.sh
python=$(scripts/find_python.sh)
debian_python=/usr/bin/python3
# Debian's pytest is pure Python; the reference interpreter runs it from Debian's folder.
debian_site=$($debian_python -c 'import pytest, os; print(os.path.dirname(os.path.dirname(pytest.__file__)))')

echo "== build ($($python -c 'import sys; print(sys.version.split()[0])'), warnings are errors)"
bash scripts/build.sh -DQX_WERROR=ON

echo "== core tests"
ctest --test-dir build --output-on-failure -j "$(nproc)" | tail -n 3

echo "== python tests ($python)"
PYTHONPATH="$debian_site" "$python" -m pytest -q tests/python \
  --ignore=tests/python/test_numpy_interop.py --ignore=tests/python/test_geometry_oracle.py \
  --ignore=tests/python/test_lz4_oracle.py  # numpy and python3-lz4: below

echo "== numpy interop and external oracles: numpy, scipy, python3-lz4 ($($debian_python -c 'import sys; print(sys.version.split()[0])'))"
cmake -S . -B build-py311 -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$debian_python" \
  -DQX_MODULE_ONLY=ON -DQX_WERROR=ON >/dev/null
cmake --build build-py311 -j "$(nproc)"
"$debian_python" -m pytest -q tests/python/test_numpy_interop.py tests/python/test_geometry_oracle.py \
  tests/python/test_lz4_oracle.py

echo "== sweeps on Dask and the wheel"
bash scripts/test_sweep.sh
