#pragma once
// Small numeric helpers whose exact behaviour the kernels depend on.
#include <cmath>
#include <cstdint>
#include <limits>

namespace qx {

// Maximum and minimum that return the other operand when one is NaN (both NaN: NaN).
// Written as comparisons rather than std::fmax so that loops using them vectorise; on a
// tie (including -0 against +0) the first operand is returned.
inline float nan_max(float a, float b) { return ((a >= b) | (b != b)) ? a : b; }
inline float nan_min(float a, float b) { return ((a <= b) | (b != b)) ? a : b; }

// Float to integer conversion that saturates at the type's range and maps NaN to 0.
// A plain cast of an out-of-range float is undefined behaviour in C++.
template <class Int, class Float>
inline Int saturating_cast(Float v) {
    static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
    if (std::isnan(v)) return 0;
    constexpr Float lo = static_cast<Float>(std::numeric_limits<Int>::min());
    // max() of a 64-bit type is not representable; 2^63 (or 2^64) is, and is exclusive.
    constexpr Float hi_exclusive =
        static_cast<Float>(std::numeric_limits<Int>::max() / 2 + 1) * Float(2);
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hi_exclusive) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

// floor(v) as a signed 64-bit integer, saturating, NaN -> 0.
inline int64_t floor_to_i64(float v) { return saturating_cast<int64_t>(std::floor(v)); }

// Wrapping 64-bit arithmetic for hash keys: computed unsigned, read back as signed.
inline int64_t wrap_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace qx
