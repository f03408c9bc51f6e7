/*
 * Out-of-line helpers for buffers.hpp: decimal text for 128-bit byte counts, and the length and
 * width checks that throw.
 */
#include "shading/buffers.hpp"

#include <algorithm>

namespace qx::shading {

// std::to_string has no unsigned __int128 overload; digits come out least significant first and
// are reversed, so 120 gives "021" and then "120".
std::string to_decimal(ByteCount v) {
    if (v == 0) return "0";
    std::string digits;
    while (v != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

void require_bytes(std::size_t actual, ByteCount required, const char* what) {
    // Widening actual makes the comparison exact.
    if (ByteCount(actual) < required) {
        throw InvalidArgument(std::string(what) + ": " + std::to_string(actual) + " < " +
                              to_decimal(required));
    }
}

void require_bytes_plain(std::size_t actual, ByteCount required, const char* message) {
    if (ByteCount(actual) < required) throw InvalidArgument(message);
}

void require_width(std::uint64_t width) {
    if (width == 0) throw InternalFailure("image width is 0: the image cannot be split into rows");
}

}  // namespace qx::shading
