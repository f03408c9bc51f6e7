#pragma once
// Resampling the coarse density and speed grids to screen pixels, and the fused base
// shading pass that derives colour, coverage, gradients, normals and the rim term from the
// screen density.
#include "shading/buffers.hpp"
#include "shading/grid_sampling.hpp"

namespace qx::shading {

// sp_screen_out[y][x] = bilinear blend of sp_grid / (density_grid + 1e-3) at the pixel's
// world point. Every complete W-value row of the output buffer is computed, including rows
// past the screen height (the mapping simply continues below the screen).
void speed_screen(CallerBytes sp_grid, CallerBytes density_grid, CallerBytesMut sp_screen_out,
                  const GridGeometry& grid, const ScreenMapping& screen);

struct BaseShadeParams {
    float iso = 1.0f;
    float softness = 0.0f;
    float lambert_strength = 0.0f;
    float ldx = 0.0f;
    float ldy = 0.0f;
    float core[3] = {0.0f, 0.0f, 0.0f};
    float halo[3] = {0.0f, 0.0f, 0.0f};
};

// The caller's output buffers: col (H, W, 3) and the (H, W) scalar planes.
struct BaseShadeOutputs {
    CallerBytesMut col;
    CallerBytesMut d_screen;
    CallerBytesMut alpha;
    CallerBytesMut gx;
    CallerBytesMut gy;
    CallerBytesMut nxv;
    CallerBytesMut nyv;
    CallerBytesMut rim;
};

// Pass 1 samples the density and writes d_screen, alpha and rim for every complete row the
// three buffers share; pass 2 then differentiates d_screen over exactly H rows and writes
// the gradients, normals and colour.
void surface_base_shade(CallerBytes density_grid, const GridGeometry& grid,
                        const ScreenMapping& screen, const BaseShadeParams& params,
                        const BaseShadeOutputs& out);

}  // namespace qx::shading
