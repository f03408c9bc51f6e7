#!/usr/bin/env bash
# Prints the path of the reference interpreter, CPython 3.13.0 from pyenv.
# QX_PYTHON overrides the search (any CPython >= 3.11 builds the module).
set -euo pipefail
if [ -n "${QX_PYTHON:-}" ]; then echo "$QX_PYTHON"; exit 0; fi
candidates=()
if command -v pyenv >/dev/null 2>&1; then
  prefix=$(pyenv prefix 3.13.0 2>/dev/null || true)
  [ -n "$prefix" ] && candidates+=("$prefix/bin/python3.13")
fi
candidates+=("${PYENV_ROOT:-$HOME/.pyenv}/versions/3.13.0/bin/python3.13")
for c in "${candidates[@]}"; do
  if [ -x "$c" ]; then echo "$c"; exit 0; fi
done
if command -v python3.13 >/dev/null 2>&1; then command -v python3.13; exit 0; fi
echo "find_python: CPython 3.13.0 not found (install it with pyenv, or set QX_PYTHON)" >&2
exit 1
