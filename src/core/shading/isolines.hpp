#pragma once
// Marching-squares iso-contour of a density grid, as line segments in world space.
#include <cstdint>
#include <vector>

#include "shading/buffers.hpp"

namespace qx::shading {

// Returns the segments as packed (x0, y0, x1, y1) f32 quadruples, grouped by cell case
// (0..15), then by the edge pairs of that case, then by cell in row-major order. Saddle
// cases take fixed edge pairs. Grid point (x, y) is value y * nx + x at world position
// (origin_x + cell_size * x, origin_y + cell_size * y). A grid smaller than 2 x 2 or a
// buffer shorter than nx * ny values yields no segments.
std::vector<float> extract_isolines(CallerBytes density_grid, std::uint64_t nx, std::uint64_t ny,
                                    float iso, float origin_x, float origin_y, float cell_size);

}  // namespace qx::shading
