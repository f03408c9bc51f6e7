#pragma once
// The two float-to-pixel conversions of the raster kernels, both to a saturating i32 with
// NaN giving 0.
#include <cmath>
#include <cstdint>

#include "common/numeric.hpp"

namespace qx::raster {

// Nearest integer, halves away from zero.
inline std::int32_t nearest_i32(float v) { return saturating_cast<std::int32_t>(std::round(v)); }

// Drops the fraction (toward zero).
inline std::int32_t trunc_i32(float v) { return saturating_cast<std::int32_t>(v); }

}  // namespace qx::raster
