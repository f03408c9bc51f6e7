#!/usr/bin/env bash
# Configures and builds everything for the reference interpreter into build/.
# Usage: scripts/build.sh [extra cmake -D options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$("$root/scripts/find_python.sh")
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython3_EXECUTABLE="$python" "$@" >/dev/null
cmake --build "$root/build" -j "$(nproc)"
