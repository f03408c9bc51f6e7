#!/usr/bin/env bash
# The sweep stage: parameter sweeps on a local Dask cluster under Debian's python3 (3.11, which
# has dask and distributed), against the module built for it in build-py311/; then a wheel of
# the package built for the reference interpreter and installed offline into a fresh
# virtual environment. Each part has a time limit, so a hung cluster fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/stages.sh

python=$(scripts/find_python.sh)
debian_python=/usr/bin/python3
debian_site=$($debian_python -c 'import pytest, os; print(os.path.dirname(os.path.dirname(pytest.__file__)))')

echo "== sweeps on a local Dask cluster ($($debian_python -c 'import sys, distributed; print(sys.version.split()[0], "distributed", distributed.__version__)'))"
# The same configuration as the test command's 3.11 stage, every option set.
cmake -S . -B build-py311 -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$debian_python" \
  -DQX_WERROR=ON -DQX_MODULE_ONLY=ON -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=OFF -DQX_SANITIZE= \
  -DQX_PYTHON_OUTPUT_DIR= >/dev/null
cmake --build build-py311 -j "$(nproc)" >/dev/null
pytest_stage 900 env PYTHONPATH="$root/python" "$debian_python" -m pytest -q tests/deploy/test_sweep.py

echo "== wheel for $($python -c 'import sys; print(sys.version.split()[0])'), installed offline into a fresh venv"
# Debian's setuptools and wheel serve the reference interpreter's pip as the build backend.
pytest_stage 1200 env PYTHONPATH="$debian_site" QX_PYTHON="$python" "$python" -m pytest -q tests/deploy/test_wheel.py
