#!/usr/bin/env bash
# Sets everything up and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/bootstrap.sh"
bash "$root/scripts/build.sh" -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF
python=$("$root/scripts/find_python.sh")
PYTHONPATH="$root/python" "$python" -m quorix_engine.truss_example "$@"
