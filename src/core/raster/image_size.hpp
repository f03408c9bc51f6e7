#pragma once
// Size checks shared by the raster kernels. The byte count an image needs is computed in 128
// bits: three (or four) times the product of two u32 sizes does not fit 64 bits, and a
// wrapped product could let a short buffer pass the check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.hpp"

namespace qx::raster {

using u128 = unsigned __int128;

inline u128 image_bytes(std::uint32_t bytes_per_pixel, std::uint32_t width, std::uint32_t height) {
    return u128(bytes_per_pixel) * width * height;
}

inline std::string to_decimal(u128 v) {
    char digits[40];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    std::string out;
    while (n > 0) out.push_back(digits[--n]);
    return out;
}

// Throws "{what} too small: {len} < {required}" when `len` bytes cannot hold the image.
inline void require_image_bytes(const char* what, std::size_t len, u128 required) {
    if (u128(len) < required)
        throw InvalidArgument(std::string(what) + " too small: " + std::to_string(len) + " < " +
                              to_decimal(required));
}

}  // namespace qx::raster
