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

inline std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace qx::shading::test
