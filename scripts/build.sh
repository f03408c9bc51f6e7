#!/usr/bin/env bash
# Configures and builds everything for the project environment's interpreter (CPython 3.13.0 in
# .venv, made by scripts/bootstrap.sh) into build/.
# Usage: scripts/build.sh [extra cmake -D options...]
#
# Every option the build depends on is given on every run, so nothing an earlier command left
# in the CMake cache (the demo's build without tests, say) carries over into this one. Options
# passed as arguments come after the defaults and win. The defaults are those of the test
# command, so the demo and the tests share one configuration apart from the targets they build,
# and running one after the other recompiles nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$("$root/scripts/venv_python.sh")
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$python" \
  -DQX_WERROR=ON -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=ON -DQX_MODULE_ONLY=OFF -DQX_SANITIZE= \
  -DQX_PYTHON_OUTPUT_DIR= "$@" >/dev/null
cmake --build "$root/build" -j "$(nproc)"
