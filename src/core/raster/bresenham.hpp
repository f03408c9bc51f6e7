#pragma once
// The all-octant integer line walk, entered part-way and left early.
//
// The walk from (x0, y0) to (x1, y1) plots max(ddx, ddy) + 1 positions. Along the major
// axis it moves on every step; after k steps the minor axis has moved
// floor((2k * a + b) / (2b)) times (a = minor extent, b = major extent), which follows from
// the error update of the loop. That closed form finds the first and last step whose
// position can matter for a clip box, and the exact error term at the first one, so the
// loop below starts there and stops there instead of walking segments that run far outside
// the image (rounded endpoints may be two billion pixels apart). The positions visited are
// exactly those of the full walk that fall in the step range.
#include <algorithm>
#include <cstdint>

namespace qx::raster {

struct IntSegment {
    std::int32_t x0, y0, x1, y1;
};

// Inclusive box of walk positions.
struct PositionBox {
    std::int64_t x_lo, x_hi, y_lo, y_hi;
};

namespace detail {

using i128 = __int128;

struct StepRange {
    std::int64_t lo, hi;
};

// Counts c in [0, c_max] for which start + sign * c lies in [lo, hi].
inline StepRange counts_within(std::int64_t start, std::int64_t sign, std::int64_t lo,
                               std::int64_t hi, std::int64_t c_max) {
    StepRange r = sign > 0 ? StepRange{lo - start, hi - start} : StepRange{start - hi, start - lo};
    return {std::max<std::int64_t>(r.lo, 0), std::min(r.hi, c_max)};
}

// Minor-axis moves after k steps; b > 0, a <= b. Wide is a type that holds 2k * a + b.
template <class Wide>
std::int64_t minor_moves(std::int64_t k, std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>((2 * Wide(k) * a + b) / (2 * Wide(b)));
}

// First step after which the minor axis has moved at least m times; 0 < a <= b.
template <class Wide>
std::int64_t first_step_with_moves(std::int64_t m, std::int64_t a, std::int64_t b) {
    if (m <= 0) return 0;
    const Wide num = Wide(b) * (2 * Wide(m) - 1);
    const Wide den = 2 * Wide(a);
    return static_cast<std::int64_t>((num + den - 1) / den);
}

// Extents below 2^30 keep every product above inside 64 bits; only segments with rounded
// endpoints a billion pixels apart need the (much slower) 128-bit division.
inline constexpr std::int64_t kNarrowExtent = std::int64_t(1) << 30;

}  // namespace detail

// Calls plot(x, y) for every position of the walk that lies in `box`, in walk order.
template <class Plot>
void walk_segment(const IntSegment& s, const PositionBox& box, const Plot& plot) {
    using detail::counts_within;
    const std::int64_t ddx = s.x1 > s.x0 ? std::int64_t(s.x1) - s.x0 : std::int64_t(s.x0) - s.x1;
    const std::int64_t ddy = s.y1 > s.y0 ? std::int64_t(s.y1) - s.y0 : std::int64_t(s.y0) - s.y1;
    const std::int64_t sx = s.x0 < s.x1 ? 1 : -1;
    const std::int64_t sy = s.y0 < s.y1 ? 1 : -1;
    const bool x_major = ddx >= ddy;
    const std::int64_t major = x_major ? ddx : ddy;  // also the last step
    const std::int64_t minor = x_major ? ddy : ddx;

    const detail::StepRange steps =
        x_major ? counts_within(s.x0, sx, box.x_lo, box.x_hi, major)
                : counts_within(s.y0, sy, box.y_lo, box.y_hi, major);
    const detail::StepRange moves =
        x_major ? counts_within(s.y0, sy, box.y_lo, box.y_hi, minor)
                : counts_within(s.x0, sx, box.x_lo, box.x_hi, minor);
    if (steps.lo > steps.hi || moves.lo > moves.hi) return;
    std::int64_t k_lo = steps.lo;
    std::int64_t k_hi = steps.hi;
    const bool narrow = major < detail::kNarrowExtent;
    if (minor > 0) {  // with no minor extent every step has 0 moves, which `moves` holds
        using detail::first_step_with_moves;
        k_lo = std::max(k_lo, narrow ? first_step_with_moves<std::int64_t>(moves.lo, minor, major)
                                     : first_step_with_moves<detail::i128>(moves.lo, minor, major));
        k_hi = std::min(k_hi, (narrow ? first_step_with_moves<std::int64_t>(moves.hi + 1, minor, major)
                                      : first_step_with_moves<detail::i128>(moves.hi + 1, minor, major)) - 1);
    }
    if (k_lo > k_hi) return;

    const std::int64_t m = major == 0 ? 0
                           : narrow   ? detail::minor_moves<std::int64_t>(k_lo, minor, major)
                                      : detail::minor_moves<detail::i128>(k_lo, minor, major);
    const std::int64_t x_moves = x_major ? k_lo : m;
    const std::int64_t y_moves = x_major ? m : k_lo;
    std::int64_t x = s.x0 + sx * x_moves;
    std::int64_t y = s.y0 + sy * y_moves;
    // The error term after k_lo steps; it stays within [-ddy, ddx] although its parts
    // may not fit 64 bits.
    std::int64_t err = static_cast<std::int64_t>(detail::i128(ddx) - ddy -
                                                 detail::i128(x_moves) * ddy +
                                                 detail::i128(y_moves) * ddx);
    for (std::int64_t k = k_lo;; ++k) {
        plot(x, y);
        if (k == k_hi) break;
        const std::int64_t e2 = 2 * err;
        if (e2 >= -ddy) {
            err -= ddy;
            x += sx;
        }
        if (e2 <= ddx) {
            err += ddx;
            y += sy;
        }
    }
}

}  // namespace qx::raster
