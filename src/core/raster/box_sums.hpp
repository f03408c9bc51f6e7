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
// values. The slide is cut where the entering sample stops moving (it reaches the last
// pixel) and where the leaving one starts (past the first), so the loop has no clamps.
inline void box_sums_along_row(const float* __restrict in, float* __restrict out, std::size_t n,
                               std::uint32_t r) {
    const std::size_t last = n - 1;
    float s[3];
    for (int c = 0; c < 3; ++c) {
        float acc = (static_cast<float>(r) + 1.0f) * in[c];
        const std::size_t filled = std::min<std::size_t>(last, r);
        for (std::size_t i = 1; i <= filled; ++i) acc += in[3 * i + c];
        if (r > last) acc = add_repeatedly(acc, in[3 * last + c], r - last);
        s[c] = acc;
    }
    const std::size_t leave_moves_from = std::min<std::size_t>(n, std::size_t(r) + 1);
    const std::size_t enter_stops_at = last > r ? last - r : 0;
    std::size_t cuts[4] = {0, leave_moves_from, std::min(enter_stops_at, n), n};
    std::sort(cuts + 1, cuts + 3);
    for (int part = 0; part < 3; ++part) {
        const std::size_t begin = cuts[part], end = cuts[part + 1];
        if (begin == end) continue;
        const bool enter_moves = begin < enter_stops_at, leave_moves = begin >= leave_moves_from;
        const float* enter = in + 3 * (enter_moves ? begin + r + 1 : last);
        const float* leave = in + 3 * (leave_moves ? begin - r : 0);
        const std::size_t enter_step = enter_moves ? 3 : 0, leave_step = leave_moves ? 3 : 0;
        for (std::size_t x = begin; x < end; ++x, enter += enter_step, leave += leave_step) {
            out[3 * x] = s[0];
            out[3 * x + 1] = s[1];
            out[3 * x + 2] = s[2];
            s[0] += enter[0] - leave[0];
            s[1] += enter[1] - leave[1];
            s[2] += enter[2] - leave[2];
        }
    }
}

// Window sums down the columns [col_begin, col_end) of an f32 image of `rows` rows. The
// columns advance together row by row (per column the same additions, in the same order, as
// one column at a time, but in cache order and vectorisable). row_at(y) gives row y's
// values (all columns); it is asked for rows in the order the sums need them, each entering
// row at most one past the rows asked for before. emit_row(y, sums) receives the sums of row
// y for the columns in order, before any row past y + r + 1 is asked for. `sums` is scratch
// for col_end - col_begin floats, disjoint from the rows.
template <class RowAt, class EmitRow>
void box_sums_down_columns(const RowAt& row_at, std::size_t rows, std::size_t col_begin, std::size_t col_end,
                           std::uint32_t r, float* __restrict sums, const EmitRow& emit_row) {
    const std::size_t cols = col_end - col_begin;
    const std::size_t last = rows - 1;
    const float first_weight = static_cast<float>(r) + 1.0f;
    {
        const float* __restrict row = row_at(0) + col_begin;
        for (std::size_t c = 0; c < cols; ++c) sums[c] = first_weight * row[c];
    }
    const std::size_t filled = std::min<std::size_t>(last, r);
    for (std::size_t y = 1; y <= filled; ++y) {
        const float* __restrict row = row_at(y) + col_begin;
        for (std::size_t c = 0; c < cols; ++c) sums[c] += row[c];
    }
    if (r > last) {
        const float* row = row_at(last) + col_begin;
        for (std::size_t c = 0; c < cols; ++c) sums[c] = add_repeatedly(sums[c], row[c], r - last);
    }
    for (std::size_t y = 0; y < rows; ++y) {
        emit_row(y, static_cast<const float*>(sums));
        const float* __restrict enter = row_at(std::min<std::size_t>(y + std::size_t(r) + 1, last)) + col_begin;
        const float* __restrict leave = row_at(y > r ? y - r : 0) + col_begin;
        for (std::size_t c = 0; c < cols; ++c) sums[c] += enter[c] - leave[c];
    }
}

}  // namespace qx::raster
