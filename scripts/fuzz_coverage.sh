#!/usr/bin/env bash
# Measures what each harness's corpus reaches: builds the harnesses with clang's source-based
# coverage (no sanitizers) into build-fuzz-cov/, replays a corpus folder per harness (the
# committed seeds plus whatever the last fuzzing run added in build-fuzz/corpus/), and prints
# the line and branch coverage of the files each harness targets. A tool for people, not a CI
# stage. Usage: scripts/fuzz_coverage.sh [HARNESS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$root/build-fuzz-cov
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQX_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

declare -A targets=(
  [node_graph_json]="src/core/material/graph_json.cpp src/core/material/node_compiler.cpp src/core/material/number_text.cpp src/core/material/text_position.cpp"
  [uniform_layout]="src/core/material/uniform_layout.cpp"
  [yaml_bake]="src/core/material/yaml_document.cpp src/core/material/constant_baking.cpp src/core/material/number_text.cpp"
  [lz4_block]="src/core/util/lz4_framing.cpp"
  [sdf_collider]="src/core/sdf/collider.cpp src/core/sdf/distance.cpp src/core/sdf/primitive.cpp"
  [wgsl_declarations]="src/core/gpu/wgsl_declarations.cpp"
  [tile_cache]="src/core/util/tile_cache.cpp"
  [array_views]="src/core/common/caller_bytes.hpp src/bindings/frame/elements.hpp"
)
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(node_graph_json uniform_layout yaml_bake lz4_block sdf_collider wgsl_declarations tile_cache array_views)
for h in "${harnesses[@]}"; do
  dirs=("tests/fuzz/corpus/$h")
  [ -d "build-fuzz/corpus/$h" ] && dirs+=("build-fuzz/corpus/$h")
  rm -f "$build/$h.profraw"
  LLVM_PROFILE_FILE="$build/$h.profraw" "$build/fuzz_$h" -runs=0 "${dirs[@]}" >/dev/null 2>&1
  llvm-profdata merge -sparse "$build/$h.profraw" -o "$build/$h.profdata"
  inputs=$(find "${dirs[@]}" -type f | wc -l)
  echo "== $h ($inputs inputs in ${dirs[*]})"
  # llvm-cov names files relative to the folder they share (the checkout here); only the
  # header and the harness's target files are kept.
  llvm-cov report "$build/fuzz_$h" -instr-profile="$build/$h.profdata" |
    awk -v keep="${targets[$h]}" 'BEGIN { n = split(keep, k, " "); for (i = 1; i <= n; i++) want[k[i]] = 1 }
                                  NR == 1 || ($1 in want)'
done
