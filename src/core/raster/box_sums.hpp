#pragma once
// Sliding-window box sums, shared by the box blur and the bloom.
//
// Along a line of n samples the window sum for radius r starts as (f32(r) + 1) times the
// first sample plus samples 1 .. min(n - 1, r) one at a time, plus the last sample once more
// for each of the r + 1 - n window places past the end. It then slides: the sample entering
// at min(x + r + 1, n - 1) minus the one leaving at max(x - r, 0), difference first. Sums
// are f32 and stay undivided; for r <= 127 over bytes they are exact integers.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qx::raster {

// s + v + v + ... (`count` single-precision additions, each rounded), computed in O(log)
// rather than O(count) steps: huge radii over small images repeat the last sample billions
// of times.
float add_repeatedly(float s, float v, std::uint64_t count);

// One over the window area (2r + 1)^2, the reciprocal taken in f32.
inline float window_scale(std::uint32_t r) {
    const auto side = static_cast<float>(2 * std::uint64_t(r) + 1);
    return 1.0f / (side * side);
}

// Window sums along one row of n pixels of three interleaved channels; in and out hold 3n
// values.
template <class In>
void box_sums_along_row(const In* in, float* out, std::size_t n, std::uint32_t r) {
    const std::size_t last = n - 1;
    float s[3];
    for (int c = 0; c < 3; ++c) {
        float acc = (static_cast<float>(r) + 1.0f) * static_cast<float>(in[c]);
        const std::size_t filled = std::min<std::size_t>(last, r);
        for (std::size_t i = 1; i <= filled; ++i) acc += static_cast<float>(in[3 * i + c]);
        if (r > last) acc = add_repeatedly(acc, static_cast<float>(in[3 * last + c]), r - last);
        s[c] = acc;
    }
    for (std::size_t x = 0; x < n; ++x) {
        const std::size_t enter = 3 * std::min<std::size_t>(x + std::size_t(r) + 1, last);
        const std::size_t leave = 3 * (x > r ? x - r : 0);
        for (int c = 0; c < 3; ++c) {
            out[3 * x + c] = s[c];
            s[c] += static_cast<float>(in[enter + c]) - static_cast<float>(in[leave + c]);
        }
    }
}

// Window sums down the columns [col_begin, col_end) of an f32 image of `rows` rows, `stride`
// floats apart. The columns are advanced together row by row (the same per-column sequence
// of additions as one column at a time, in cache order). store(y, col, sum) receives every
// sum; `sums` is scratch for col_end - col_begin floats.
template <class Store>
void box_sums_down_columns(const float* in, std::size_t stride, std::size_t rows,
                           std::size_t col_begin, std::size_t col_end, std::uint32_t r, float* sums,
                           const Store& store) {
    const std::size_t cols = col_end - col_begin;
    const std::size_t last = rows - 1;
    const float first_weight = static_cast<float>(r) + 1.0f;
    const float* row0 = in + col_begin;
    for (std::size_t c = 0; c < cols; ++c) sums[c] = first_weight * row0[c];
    const std::size_t filled = std::min<std::size_t>(last, r);
    for (std::size_t y = 1; y <= filled; ++y) {
        const float* row = in + y * stride + col_begin;
        for (std::size_t c = 0; c < cols; ++c) sums[c] += row[c];
    }
    if (r > last) {
        const float* row = in + last * stride + col_begin;
        for (std::size_t c = 0; c < cols; ++c) sums[c] = add_repeatedly(sums[c], row[c], r - last);
    }
    for (std::size_t y = 0; y < rows; ++y) {
        const float* enter = in + std::min<std::size_t>(y + std::size_t(r) + 1, last) * stride + col_begin;
        const float* leave = in + (y > r ? y - r : 0) * stride + col_begin;
        for (std::size_t c = 0; c < cols; ++c) {
            store(y, col_begin + c, sums[c]);
            sums[c] += enter[c] - leave[c];
        }
    }
}

}  // namespace qx::raster
