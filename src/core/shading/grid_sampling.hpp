#pragma once
// Mapping from screen pixels to world space and bilinear sampling of a coarse world grid at
// those points. Shared by the screen-speed and base-shading passes, which must agree on
// the sample positions to the bit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qx::shading {

// A coarse world-space grid: ny rows of nx values; cell (c, r) stands for the world point
// (x0 + (c + 0.5) * cell_size, y0 + (r + 0.5) * cell_size).
struct GridGeometry {
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    float x0 = 0.0f;
    float y0 = 0.0f;
    float cell_size = 1.0f;
};

// The world rectangle [wx0, wx1] x [wy0, wy1] shown by a screen of width x height pixels.
struct ScreenMapping {
    float wx0 = 0.0f;
    float wy0 = 0.0f;
    float wx1 = 1.0f;
    float wy1 = 1.0f;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// One axis of a bilinear sample: the lower cell index and the weight of the upper one. The
// weight leaves 0..1 beyond the grid's outer cell centres, where the sample extrapolates.
struct AxisSample {
    std::size_t lo;
    float t;
};

// Pixel index -> grid axis sample. The index is clamped so that lo + 1 is a valid cell,
// which needs at least two cells along the axis.
class AxisSampler {
public:
    AxisSampler(float w0, float w1, std::uint64_t pixels, float g0, float cell_size,
                std::uint64_t cells)
        : w0_(w0),
          step_((w1 - w0) / static_cast<float>(pixels > 0 ? pixels : 1)),
          g0_(g0),
          inv_(1.0f / cell_size),
          last_(static_cast<std::int64_t>(cells) - 2) {}

    AxisSample at(std::size_t pixel) const {
        const float w = w0_ + (static_cast<float>(pixel) + 0.5f) * step_;
        const float f = inv_ * (w - g0_) + (-0.5f);
        std::int64_t i = saturating_cast<std::int32_t>(std::floor(f));
        if (i < 0) i = 0;
        if (i > last_) i = last_;
        return {static_cast<std::size_t>(i), f - static_cast<float>(i)};
    }

private:
    float w0_, step_, g0_, inv_;
    std::int64_t last_;
};

// The four corner values in the order q00 (c0, r0), q01 (c0+1, r0), q10 (c0, r0+1),
// q11 (c0+1, r0+1), blended left to right in this exact grouping.
inline float bilinear(float q00, float q01, float q10, float q11, float tx, float ty) {
    const float uy = 1.0f - ty;
    const float ux = 1.0f - tx;
    return (((uy * (ux * q00)) + (uy * (tx * q01))) + (ty * (ux * q10))) + (ty * (tx * q11));
}

// Column samples for a whole screen row, computed once per call: every row shares them.
inline std::vector<AxisSample> column_samples(const GridGeometry& g, const ScreenMapping& s) {
    const AxisSampler sampler(s.wx0, s.wx1, s.width, g.x0, g.cell_size, g.nx);
    std::vector<AxisSample> cols(s.width);
    for (std::size_t x = 0; x < cols.size(); ++x) cols[x] = sampler.at(x);
    return cols;
}

// The column samples split into their indices and weights, the form in which a row of
// bilinear samples vectorises. Empty when an index does not fit 32 bits (never for a grid
// that fits in memory as 32-bit rows); callers then sample from the samples themselves.
struct ColumnLanes {
    std::vector<std::int32_t> lo;
    std::vector<float> t;

    explicit ColumnLanes(const std::vector<AxisSample>& cols) {
        for (const AxisSample& c : cols) {
            if (c.lo > static_cast<std::size_t>(INT32_MAX) - 1) return;
        }
        lo.resize(cols.size());
        t.resize(cols.size());
        for (std::size_t x = 0; x < cols.size(); ++x) {
            lo[x] = static_cast<std::int32_t>(cols[x].lo);
            t[x] = cols[x].t;
        }
    }
    bool usable() const { return !lo.empty(); }
};

// One row of bilinear samples between grid rows `top` and `bottom` (= top + nx), weight ty
// towards `bottom`.
inline void bilinear_row(const float* __restrict top, const float* __restrict bottom,
                         const ColumnLanes& cols, float ty, std::size_t w, float* __restrict out) {
    const std::int32_t* __restrict lo = cols.lo.data();
    const float* __restrict tx = cols.t.data();
    for (std::size_t x = 0; x < w; ++x) {
        const std::int32_t c = lo[x];
        out[x] = bilinear(top[c], top[c + 1], bottom[c], bottom[c + 1], tx[x], ty);
    }
}

inline AxisSampler row_sampler(const GridGeometry& g, const ScreenMapping& s) {
    return AxisSampler(s.wy0, s.wy1, s.height, g.y0, g.cell_size, g.ny);
}

// Clamping a sample into the grid needs two cells along each axis; a smaller grid is an
// invariant failure reported as soon as there is a pixel to compute.
inline void require_sampleable(const GridGeometry& g) {
    if (g.nx < 2 || g.ny < 2) {
        throw InternalFailure("bilinear sampling needs a grid of at least 2 x 2 values, got " +
                              std::to_string(g.nx) + " x " + std::to_string(g.ny));
    }
}

}  // namespace qx::shading
