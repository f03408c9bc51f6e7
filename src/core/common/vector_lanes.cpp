/*
 * Holds one process-wide switch for the AVX2 forms, starting at the processor check; it can never
 * be on without AVX2.
 */
#include "common/vector_lanes.hpp"

#include <atomic>

namespace qx {
namespace {

bool processor_has_avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

std::atomic<bool>& lanes_on() {
    // Initialised once, on first use, as a function-local static.
    static std::atomic<bool> on{processor_has_avx2()};
    return on;
}

}  // namespace

bool avx2_lanes() { return lanes_on().load(std::memory_order_relaxed); }

void set_avx2_lanes(bool on) { lanes_on().store(on && processor_has_avx2(), std::memory_order_relaxed); }

}  // namespace qx
