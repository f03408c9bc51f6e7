#!/usr/bin/env bash
# Sets everything up and runs the demo: the dam break at 1280 x 720 unless arguments say
# otherwise (they go to `python -m quorix_engine.demo`, e.g. --scene all --frames 120).
# Frames and a contact sheet land in out/<scene>/; the demo prints where at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/bootstrap.sh"
# Only the module: the test command adds the tests and benchmarks to the same build folder
# (and sets its own options, so this choice never reaches it).
bash "$root/scripts/build.sh" -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF
python=$("$root/scripts/venv_python.sh")
cd "$root"
PYTHONPATH="$root/python" "$python" -m quorix_engine.demo "$@"
