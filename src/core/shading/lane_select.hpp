#pragma once
// Selects written so that per-pixel loops vectorise. GCC keeps a float ternary (or a
// clamp written as two ifs) as a branch whenever floating-point operations may trap, the
// default, and a loop with a branch is not vectorised. The same choice made with a bit
// mask is branch free and gives exactly the bits of the chosen operand, NaN and signed
// zeros included.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace qx::shading {

inline float select_f(bool take_a, float a, float b) {
    const std::uint32_t m = 0u - static_cast<std::uint32_t>(take_a);
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & m) |
                                (std::bit_cast<std::uint32_t>(b) & ~m));
}

// clamp_f of buffers.hpp without the branches: a NaN stays NaN.
inline float clamp_lanes(float v, float lo, float hi) {
    v = select_f(v < lo, lo, v);
    return select_f(v > hi, hi, v);
}

// Whether any of n values is NaN. A vectorised sum returns, when both operands are NaN,
// whichever NaN its register order picks, which need not be the one the pixel-by-pixel
// form returns; rows where that can happen take the pixel-by-pixel form.
inline bool any_nan(const float* v, std::size_t n) {
    // On the bit patterns (a NaN's magnitude bits exceed those of infinity), so that the
    // scan vectorises too.
    std::int32_t any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto magnitude = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(v[i]) & 0x7fffffffu);
        any |= static_cast<std::int32_t>(magnitude > 0x7f800000);
    }
    return any != 0;
}

// Whether all n values are +0, bit for bit (vectorises like any_nan).
inline bool all_positive_zero(const float* v, std::size_t n) {
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= std::bit_cast<std::uint32_t>(v[i]);
    return any == 0;
}

}  // namespace qx::shading
