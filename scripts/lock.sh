#!/usr/bin/env bash
# Refreshes requirements.lock on purpose: installs requirements.in, newest versions, into a new
# virtual environment on the reference interpreter and writes down exactly what it got.
# Commit the new lock with a message saying why the versions moved.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$("$root/scripts/find_python.sh")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip install -q --upgrade pip
"$scratch/venv/bin/python" -m pip install -q -r "$root/requirements.in"
{
  echo "# Exact versions of every Python package of the project environment (.venv), direct and"
  echo "# indirect, for CPython $("$scratch/venv/bin/python" -c 'import sys; print(sys.version.split()[0])'). Made by scripts/lock.sh from requirements.in; installed by"
  echo "# scripts/bootstrap.sh. Do not edit by hand."
  "$scratch/venv/bin/python" -m pip freeze --all --exclude-editable | LC_ALL=C sort -f
} >"$root/requirements.lock"
echo "lock: $(grep -vc '^#' "$root/requirements.lock") packages in requirements.lock"
