#pragma once
// Splatting particles into a coarse world-space grid with the 2D poly6 kernel.
#include <cstdint>

#include "shading/buffers.hpp"

namespace qx::shading {

// Zeroes the whole grid buffer, then adds w * poly6(distance) of every particle to the cell
// centres within kernel_radius. positions: (N, 2) f32; weights: (N,) f32 (masses for a
// density grid, speeds for a speed grid); grid: (ny, nx) f32, written.
// Sequential on purpose: the f32 sums of overlapping particles have a fixed order.
void sample_density_grid(CallerBytes positions, CallerBytes weights, CallerBytesMut grid,
                         std::uint64_t nx, std::uint64_t ny, float origin_x, float origin_y,
                         float kernel_radius, float cell_size);

}  // namespace qx::shading
