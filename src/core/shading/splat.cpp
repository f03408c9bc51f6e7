#include "shading/splat.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "common/numeric.hpp"

namespace qx::shading {

void sample_density_grid(CallerBytes positions_b, CallerBytes weights_b, CallerBytesMut grid_b,
                         std::uint64_t nx, std::uint64_t ny, float origin_x, float origin_y,
                         float kernel_radius, float cell_size) {
    const std::span<const float> positions = positions_b.as<float>();
    const std::span<const float> weights = weights_b.as<float>();
    if (positions.size() != 2 * weights.size()) {
        throw InvalidArgument("positions must be (N, 2) f32");
    }
    require_bytes(grid_b.size(), bytes_needed(4, nx, ny), "grid too small");
    const std::span<float> grid = grid_b.as<float>();

    std::fill(grid.begin(), grid.end(), 0.0f);
    const std::size_t n = weights.size();
    // A NaN radius or cell size is not "zero or negative": the walk goes on and adds
    // nothing, because every distance test below fails.
    if (n == 0 || kernel_radius <= 0.0f || cell_size <= 0.0f) return;

    const float r = kernel_radius;
    const float r2 = r * r;
    const float k = 4.0f / (((r2 * r2) * (r2 * r2)) * 3.1415927f);
    const float inv = 1.0f / cell_size;
    // Cell offsets are kept in 64 bits: the reach and the particle's cell are 32-bit values
    // that may saturate for far-away particles or huge radii, and their sum must not wrap.
    const std::int64_t reach = std::int64_t(saturating_cast<std::int32_t>(std::ceil(inv * r))) + 1;
    const std::int64_t last_col = static_cast<std::int64_t>(std::min<std::uint64_t>(nx, INT64_MAX)) - 1;
    const std::int64_t last_row = static_cast<std::int64_t>(std::min<std::uint64_t>(ny, INT64_MAX)) - 1;

    // An empty grid takes no writes; otherwise nx and ny are bounded by the buffer.
    if (nx == 0 || ny == 0) return;
    // World positions of the cell centres, in the kernel's own arithmetic, once per call.
    std::vector<float> centre_x(nx);
    std::vector<float> centre_y(ny);
    for (std::size_t c = 0; c < nx; ++c) {
        centre_x[c] = (static_cast<float>(c) + 0.5f) * cell_size + origin_x;
    }
    for (std::size_t r = 0; r < ny; ++r) {
        centre_y[r] = (static_cast<float>(r) + 0.5f) * cell_size + origin_y;
    }

    for (std::size_t i = 0; i < n; ++i) {
        const float px = positions[2 * i];
        const float py = positions[2 * i + 1];
        const float w = weights[i];
        const std::int64_t cx = saturating_cast<std::int32_t>(std::floor(inv * (px - origin_x)));
        const std::int64_t cy = saturating_cast<std::int32_t>(std::floor(inv * (py - origin_y)));
        const std::int64_t c_begin = std::max<std::int64_t>(cx - reach, 0);
        const std::int64_t c_end = std::min(last_col, cx + reach);
        const std::int64_t r_begin = std::max<std::int64_t>(cy - reach, 0);
        const std::int64_t r_end = std::min(last_row, cy + reach);
        for (std::int64_t row = r_begin; row <= r_end; ++row) {
            const float dy = centre_y[static_cast<std::size_t>(row)] - py;
            const float dy2 = dy * dy;
            float* grid_row = grid.data() + static_cast<std::size_t>(row) * nx;
            // Branch-free over the row: cells outside the radius add +0, which leaves every
            // value as it was (a grid value is never -0: it starts at +0 and a sum is -0
            // only when both terms are).
            for (std::int64_t col = c_begin; col <= c_end; ++col) {
                const float dx = centre_x[static_cast<std::size_t>(col)] - px;
                const float d2 = dy2 + dx * dx;
                const float t = r2 - d2;
                const float v = w * (t * (t * (k * t)));
                const std::uint32_t keep = d2 < r2 ? 0xffffffffu : 0u;
                const float add = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & keep);
                grid_row[col] = add + grid_row[col];
            }
        }
    }
}

}  // namespace qx::shading
