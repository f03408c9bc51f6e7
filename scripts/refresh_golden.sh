#!/usr/bin/env bash
# Rewrites tests/python/golden_digests.json from the module built in this checkout, for a
# change that is meant to alter what the demo's scenes compute. Commit the new file with
# that change, and say in its message why the bits moved.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$("$root/scripts/venv_python.sh")
PYTHONPATH="$root/python" "$python" "$root/tests/python/golden.py" --refresh
