#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html and checks it like code: warnings are
# errors and every cross-reference must resolve (-n -W --keep-going), every example of the
# guide runs (the doctest builder; the pictures are drawn by their examples during the HTML
# build), the API reference must name every public name of the module and nothing else, and a
# real browser (Debian's Chromium through selenium) opens the pages and searches them.
#
# The examples run against the module that a user of this checkout imports:
# - QX_DOCS_PYTHON=/path/to/python: that interpreter, as it is (scripts/test.sh passes the fresh
#   environment it installed the cp313 wheel into, so the guide runs against the wheel);
# - otherwise the project environment with python/ on the search path, where scripts/build.sh
#   puts the module (what a developer has after building).
# Usage: scripts/docs.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

echo "== documentation site"
if [ -n "${QX_DOCS_PYTHON:-}" ]; then
  run=(env -u PYTHONPATH "$QX_DOCS_PYTHON")
else
  run=(env PYTHONPATH="$root/python" "$(scripts/venv_python.sh)")
fi
module=$("${run[@]}" -c 'import quorix_engine._core as m; print(m.__file__)') || {
  echo "error: quorix_engine._core cannot be imported: build it first (scripts/build.sh)" >&2
  exit 1
}
echo "   documenting quorix_engine._core: $module"

out=docs/_build
rm -rf "$out"
start=$SECONDS
# One set of parsed documents serves both builders, so the doctest run reads nothing again.
sphinx=("${run[@]}" -m sphinx -n -W --keep-going -q -d "$out/doctrees")
MPLBACKEND=Agg "${sphinx[@]}" -b html docs "$out/html"
"${sphinx[@]}" -b doctest docs "$out/doctest"
echo "   guide examples run by the doctest builder: $(grep -A2 "Doctest summary" "$out/doctest/output.txt" | tail -n 1 | xargs), $(grep -A3 "Doctest summary" "$out/doctest/output.txt" | tail -n 1 | xargs); pictures drawn: $(ls "$out/html/_images" | wc -l)"
echo "   site built and its examples run in $((SECONDS - start)) s: $out/html/index.html"

QX_DOCS_BUILD="$root/$out" QX_REQUIRE_ORACLES=${QX_REQUIRE_ORACLES:-1} "${run[@]}" -m pytest -q -p no:cacheprovider tests/docs
cat "$out/reference_counts.txt"
echo "   screenshots: $out/screenshots/"
