#!/usr/bin/env bash
# Prints the path of the project environment's interpreter (.venv, or QX_VENV), which
# scripts/bootstrap.sh makes. Every script builds for and runs under this one interpreter.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${QX_VENV:-$root/.venv}/bin/python
if [ ! -x "$python" ]; then
  echo "venv_python: $python not found: run scripts/bootstrap.sh first" >&2
  exit 1
fi
echo "$python"
