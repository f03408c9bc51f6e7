#!/usr/bin/env bash
# The fuzzing stage: builds the libFuzzer harnesses (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/, replays every committed corpus, fuzzes each
# harness for a fixed time, then runs the soak (tests/soak/soak.py) against the module built
# in build/. Any crash, sanitizer report, property failure, time-out or memory bound fails
# the run. A missing tool (clang, libFuzzer, liblz4) fails it too: nothing here is optional.
#
# QX_FUZZ_SECONDS: fuzzing time per harness (default 30; eight harnesses).
# QX_SOAK_ARGS: arguments for the soak (default: its full size).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/stages.sh

seconds=${QX_FUZZ_SECONDS:-30}
harnesses=(node_graph_json uniform_layout yaml_bake lz4_block sdf_collider wgsl_declarations tile_cache array_views)
build=$root/build-fuzz
fail() {
  echo "error: $*" >&2
  exit 1
}

bash scripts/bootstrap.sh

echo "== fuzz harnesses: tools"
command -v clang++ >/dev/null || fail "clang++ is missing (Debian package clang)"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, std::size_t) { return 0; }\n' >"$probe/t.cpp"
clang++ -fsanitize=fuzzer,address,undefined "$probe/t.cpp" -o "$probe/t" ||
  fail "clang cannot link a libFuzzer target (Debian package libclang-rt-14-dev)"
pkg-config --exists liblz4 || fail "liblz4 is missing (Debian package liblz4-dev)"

echo "== fuzz harnesses: build"
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQX_FUZZ_COVERAGE=OFF >/dev/null
limited 900 cmake --build "$build" -j "$(nproc)"

# Each run bounds memory (a reader that allocates what a document claims is a failure, not a
# slow machine) and time per input.
options=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=20 -print_final_stats=1)
artifacts=$build/artifacts
mkdir -p "$artifacts"

echo "== fuzz harnesses: corpus replay"
for h in "${harnesses[@]}"; do
  corpus=tests/fuzz/corpus/$h
  [ -n "$(ls -A "$corpus" 2>/dev/null)" ] || fail "the corpus of $h is empty"
  log=$build/$h.replay.log
  if ! limited 120 "$build/fuzz_$h" "${options[@]}" -runs=0 -artifact_prefix="$artifacts/$h-" "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    fail "replaying the corpus of $h failed"
  fi
  echo "   $h: $(ls "$corpus" | wc -l) inputs replayed"
done

echo "== fuzz harnesses: ${seconds} s each"
for h in "${harnesses[@]}"; do
  # New inputs go to a scratch folder; the committed corpus is read, never written.
  work=$build/corpus/$h
  mkdir -p "$work"
  dict=()
  [ -f "tests/fuzz/$h.dict" ] && dict=(-dict="tests/fuzz/$h.dict")
  log=$build/$h.fuzz.log
  if ! limited $((seconds + 120)) "$build/fuzz_$h" "${options[@]}" "${dict[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$artifacts/$h-" "$work" "tests/fuzz/corpus/$h" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    fail "fuzzing $h found a failure; the input is in $artifacts"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  echo "   $h: ${runs:-?} inputs, ${rate:-?} per second, $cov"
done

echo "== soak"
# The module of build/, as the test build configures it (a no-op after scripts/test.sh).
bash scripts/build.sh
python=$(scripts/venv_python.sh)
soak=(env PYTHONPATH="$root/python" "$python")
built_modules build quorix_engine._core "${soak[@]}"
# shellcheck disable=SC2086 # QX_SOAK_ARGS is a list of arguments
limited 300 "${soak[@]}" tests/soak/soak.py ${QX_SOAK_ARGS:-}
