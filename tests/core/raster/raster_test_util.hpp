#pragma once
// Small fixtures for the raster tests: f32 arrays as the raw bytes the kernels take, and
// an RGB image followed by guard bytes that must never change.
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

namespace qx::raster::test {

inline std::vector<std::uint8_t> f32_bytes(std::span<const float> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}
inline std::vector<std::uint8_t> f32_bytes(std::initializer_list<float> values) {
    return f32_bytes(std::span<const float>(values.begin(), values.size()));
}

using Rgb = std::array<std::uint8_t, 3>;

struct Image {
    static constexpr std::size_t kGuard = 64;
    static constexpr std::uint8_t kGuardByte = 0xA5;

    Image(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0)
        : width(w), height(h), bytes(3 * std::size_t(w) * h + kGuard, fill) {
        std::memset(bytes.data() + 3 * std::size_t(w) * h, kGuardByte, kGuard);
    }

    // The whole buffer, guard included: kernels may only write the first 3wh bytes.
    std::span<std::uint8_t> buffer() { return bytes; }
    Rgb at(std::int64_t x, std::int64_t y) const {
        const std::uint8_t* p = bytes.data() + 3 * (std::size_t(y) * width + std::size_t(x));
        return {p[0], p[1], p[2]};
    }
    void set(std::int64_t x, std::int64_t y, Rgb c) {
        std::memcpy(bytes.data() + 3 * (std::size_t(y) * width + std::size_t(x)), c.data(), 3);
    }
    bool guard_intact() const {
        for (std::size_t i = 3 * std::size_t(width) * height; i < bytes.size(); ++i)
            if (bytes[i] != kGuardByte) return false;
        return true;
    }
    // The pixels equal to c, as (x, y) pairs in row order.
    std::vector<std::pair<int, int>> pixels_of(Rgb c) const {
        std::vector<std::pair<int, int>> out;
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                if (at(x, y) == c) out.emplace_back(int(x), int(y));
        return out;
    }

    std::uint32_t width, height;
    std::vector<std::uint8_t> bytes;
};

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

}  // namespace qx::raster::test
