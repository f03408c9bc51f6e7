#pragma once
// Small helpers for the shading tests: float buffers viewed as the raw bytes the kernels
// take, and views that start one byte in (misaligned for f32).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "shading/buffers.hpp"

namespace qx::shading::test {

inline CallerBytesMut mut(std::vector<float>& v) { return std::as_writable_bytes(std::span(v)); }
inline CallerBytes view(const std::vector<float>& v) { return std::as_bytes(std::span(v)); }

// n bytes starting one byte into the storage, so the data is not aligned for f32.
struct Misaligned {
    explicit Misaligned(std::size_t n) : storage(n / 4 + 2, 0.0f) {}
    CallerBytesMut mut(std::size_t n) {
        return std::as_writable_bytes(std::span(storage)).subspan(1, n);
    }
    std::vector<float> storage;
};

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// Bitwise equality except that any NaN matches any NaN. The sign a NaN comes out with is
// not fixed by the arithmetic: the compiler may fold (-a) * (-a) into a * a, or pick the
// operand order of a commutative operation, differently at each optimisation level. Every
// number, infinity and signed zero must still match bit for bit.
inline bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k] != a[k] && b[k] != b[k]) continue;
        if (std::memcmp(&a[k], &b[k], 4) != 0) return false;
    }
    return true;
}

inline std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace qx::shading::test
