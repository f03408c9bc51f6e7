#pragma once
// The float-to-pixel conversions of the raster kernels, exact and inline (a libm call per
// pixel costs more than the rest of the pixel's work).
#include <cmath>
#include <cstdint>

#include "common/numeric.hpp"

namespace qx::raster {

// Nearest integer, halves away from zero, as a saturating i32 (NaN gives 0). Below 2^23 the
// fraction v - trunc(v) is exact, so comparing it with one half decides the rounding; from
// 2^23 on every float is an integer already.
inline std::int32_t nearest_i32(float v) {
    if (!(std::fabs(v) < 8388608.0f)) return saturating_cast<std::int32_t>(v);
    const auto t = static_cast<std::int32_t>(v);
    const float frac = v - static_cast<float>(t);
    return t + (frac >= 0.5f) - (frac <= -0.5f);
}

// Drops the fraction (toward zero), as a saturating i32 (NaN gives 0).
inline std::int32_t trunc_i32(float v) { return saturating_cast<std::int32_t>(v); }

// min(255, max(0, nearest(v))): a byte from a float, NaN giving 0. Written as selects so
// loops over it vectorise.
inline std::uint8_t nearest_byte(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    const auto t = static_cast<std::int32_t>(v);
    return static_cast<std::uint8_t>(t + (v - static_cast<float>(t) >= 0.5f ? 1 : 0));
}

}  // namespace qx::raster
