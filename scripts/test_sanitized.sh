#!/usr/bin/env bash
# The memory-safety stage: the core GoogleTest suite and the whole Python suite (with the call
# fuzzer) against a build with AddressSanitizer and UndefinedBehaviorSanitizer, then the core
# suite, whose parallel cases exercise the worker pool, under ThreadSanitizer. The first
# report of any sanitizer fails the run. Sanitized builds live in build-asan/ and build-tsan/
# and put their extension modules there, so the normal build in build/ is never touched.
#
# QX_FUZZ_SECONDS sets the fuzzer's time budget (default here: 60 s); QX_FUZZ_SEED its seed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/stages.sh
# The oracles are required here as in scripts/test.sh: a missing one fails instead of skipping.
# Only what the sanitizer's own allocator makes meaningless skips, each test saying why.
export QX_REQUIRE_ORACLES=1

bash scripts/bootstrap.sh
python=$(scripts/venv_python.sh)
stage_start=$SECONDS

# -O0 -g1: optimising instrumented code triples the build time and finds nothing more, and
# line tables are all the reports need.
configure() {
  local dir=$1 sanitizer=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" \
    -DPython3_EXECUTABLE="$python" -DQX_WERROR=ON -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=OFF -DQX_MODULE_ONLY=OFF \
    -DQX_SANITIZE="$sanitizer" -DQX_PYTHON_OUTPUT_DIR="$root/$dir/python" >/dev/null
}

echo "== sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer, no recovery)"
configure build-asan address
cmake --build build-asan -j "$(nproc)"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "== core tests under ASan + UBSan (leak detection on)"
limited 1200 env ASAN_OPTIONS=detect_leaks=1 ./build-asan/qx_core_tests --gtest_brief=1

# The interpreter is not instrumented: the ASan runtime is preloaded (with the C++ runtime
# beside it, so exceptions thrown by the module are intercepted correctly), leak detection is
# off for the interpreter's own allocations, huge requests fail as MemoryError instead of
# aborting, and PYTHONMALLOC=malloc gives every Python object its own redzones.
# --capture=sys leaves file descriptor 2 alone, so a sanitizer report reaches the log. numpy and
# the other oracles run here too, required: numpy needs no options of its own under the
# preloaded runtime. -rs lists every skip with its reason (only the allocator-bound checks,
# which the sanitizer's allocator replaces, may skip).
echo "== python tests under ASan + UBSan"
asan_runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
sanitized_python=(env LD_PRELOAD="$asan_runtime" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
  PYTHONMALLOC=malloc PYTHONPATH="$root/build-asan/python" QX_FUZZ_SECONDS="${QX_FUZZ_SECONDS:-60}"
  QX_EXPECT_MODULE_DIR="$root/build-asan/python/quorix_engine:$root/build-asan/python" "$python")
built_modules build-asan "quorix_engine._core _frame_probe" "${sanitized_python[@]}"
pytest_stage 1200 "${sanitized_python[@]}" -m pytest -q -rs --capture=sys tests/python

echo "== core tests under ThreadSanitizer"
configure build-tsan thread
cmake --build build-tsan -j "$(nproc)" --target qx_core_tests
limited 1200 env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build-tsan/qx_core_tests --gtest_brief=1

echo "== sanitizer stage took $((SECONDS - stage_start)) s"
