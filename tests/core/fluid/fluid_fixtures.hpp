#pragma once
// Small particle layouts shared by the fluid tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qx::fluid::testing {

// A rectangular block of nx * ny particles on a square lattice, row by row, with a small
// deterministic jitter so that no distance sits exactly on a kernel boundary by accident.
inline std::vector<float> block(int nx, int ny, float spacing, float x0 = 0.0f,
                                float y0 = 0.0f, float jitter = 0.0f) {
    std::vector<float> pos;
    pos.reserve(static_cast<size_t>(2 * nx * ny));
    uint32_t state = 12345u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;  // [-0.5, 0.5)
    };
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            pos.push_back(x0 + static_cast<float>(x) * spacing + jitter * next());
            pos.push_back(y0 + static_cast<float>(y) * spacing + jitter * next());
        }
    }
    return pos;
}

// Masses 1, 1.01, ... repeating with the given period, so that sums weigh their terms
// differently.
inline std::vector<float> varied_masses(size_t n, size_t period) {
    std::vector<float> mass(n);
    for (size_t k = 0; k < n; ++k) mass[k] = 1.0f + 0.01f * static_cast<float>(k % period);
    return mass;
}

// Bitwise equality, so NaN payloads and signed zeros count as differences.
template <class T>
::testing::AssertionResult same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    for (size_t k = 0; k < a.size(); ++k) {
        if (std::memcmp(&a[k], &b[k], sizeof(T)) != 0)
            return ::testing::AssertionFailure() << "first difference at " << k << ": " << a[k]
                                                 << " vs " << b[k];
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qx::fluid::testing
