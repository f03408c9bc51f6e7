// Fluid shading glue. Array arguments arrive in bytes form (read-only) or bytearray form
// (written) and are handed to the core as raw bytes: the kernels reinterpret them as f32
// themselves, after their size checks, in the order each kernel prescribes.
#include <span>

#include "frame/arrays.hpp"
#include "registry.hpp"
#include "shading/compositing.hpp"
#include "shading/isolines.hpp"
#include "shading/lighting.hpp"
#include "shading/splat.hpp"
#include "shading/surface.hpp"

namespace qx::bindings {
namespace {

using py::ByteArray;
using py::Bytes;

// The overload picked depends on the argument type. bytes gives a read-only CallerBytes, and
// bytearray gives a writable CallerBytesMut, so a kernel can only write into buffers the caller
// passed as bytearray.
CallerBytes raw(Bytes b) { return b.view(); }
CallerBytesMut raw(ByteArray b) { return b.view(); }

// The grid is the only writable buffer. Positions and weights are read-only bytes.
void sample_density_grid_rs(Bytes positions, Bytes weights, ByteArray grid, uint64_t nx, uint64_t ny,
                            float origin_x, float origin_y, float kernel_radius, float cell_size) {
    shading::sample_density_grid(raw(positions), raw(weights), raw(grid), nx, ny, origin_x, origin_y,
                                 kernel_radius, cell_size);
}

void speed_screen_rs(Bytes sp_grid, Bytes density_grid, ByteArray sp_screen_out, uint64_t nx, uint64_t ny,
                     float gx0, float gy0, float cell_size, float wx0_w, float wy0_w, float wx1_w, float wy1_w,
                     uint64_t width, uint64_t height) {
    // The two braced lists build the grid geometry {nx, ny, gx0, gy0, cell_size} and the view
    // window {wx0_w, wy0_w, wx1_w, wy1_w, width, height}. Aggregate initialisation fills members
    // in declaration order, so these argument orders must match the shading structs.
    shading::speed_screen(raw(sp_grid), raw(density_grid), raw(sp_screen_out), {nx, ny, gx0, gy0, cell_size},
                          {wx0_w, wy0_w, wx1_w, wy1_w, width, height});
}

void surface_base_shade_rs(Bytes density_grid, uint64_t nx, uint64_t ny, float gx0, float gy0, float cell_size,
                           float wx0_w, float wy0_w, float wx1_w, float wy1_w, uint64_t width, uint64_t height,
                           float iso, float softness, float lambert_strength, float ldx, float ldy, float core_r,
                           float core_g, float core_b, float halo_r, float halo_g, float halo_b, ByteArray col_out,
                           ByteArray d_screen_out, ByteArray alpha_out, ByteArray gx_d_out, ByteArray gy_d_out,
                           ByteArray nxv_out, ByteArray nyv_out, ByteArray rim_out) {
    // The shading parameters are set one field at a time. Each colour is three floats written with
    // the comma operator.
    shading::BaseShadeParams p;
    p.iso = iso;
    p.softness = softness;
    p.lambert_strength = lambert_strength;
    p.ldx = ldx;
    p.ldy = ldy;
    p.core[0] = core_r, p.core[1] = core_g, p.core[2] = core_b;
    p.halo[0] = halo_r, p.halo[1] = halo_g, p.halo[2] = halo_b;
    // The eight output buffers are bundled in the order col, d_screen, alpha, gx_d, gy_d, nxv,
    // nyv, rim, which must match the output struct's member order.
    shading::surface_base_shade(raw(density_grid), {nx, ny, gx0, gy0, cell_size},
                                {wx0_w, wy0_w, wx1_w, wy1_w, width, height}, p,
                                {raw(col_out), raw(d_screen_out), raw(alpha_out), raw(gx_d_out), raw(gy_d_out),
                                 raw(nxv_out), raw(nyv_out), raw(rim_out)});
}

py::Ref extract_isolines_rs(Bytes density_grid, uint64_t nx, uint64_t ny, float iso, float origin_x, float origin_y,
                            float cell_size) {
    // The contour comes back as a new bytes object rather than a caller buffer, so its size is set
    // by the kernel.
    return py::bytes_of(shading::extract_isolines(raw(density_grid), nx, ny, iso, origin_x, origin_y, cell_size));
}

void godrays_rs(ByteArray hdr_rgb, Bytes density_grid, uint64_t width, uint64_t height, float iso, float light_dx,
                float light_dy, uint32_t steps, float step_px, float strength) {
    // The godray parameters are braced in the order iso, light_dx, light_dy, steps, step_px,
    // strength.
    shading::godrays(raw(hdr_rgb), raw(density_grid), width, height,
                     {iso, light_dx, light_dy, steps, step_px, strength});
}

void specular_pass_rs(ByteArray hdr_rgb, Bytes density_grid, uint64_t width, uint64_t height, float iso,
                      float light_dx, float light_dy, float tint_r, float tint_g, float tint_b, float strength) {
    // Only the fields assigned below are set from the arguments.
    shading::SpecularParams p;
    p.iso = iso;
    p.light_dx = light_dx;
    p.light_dy = light_dy;
    p.tint[0] = tint_r, p.tint[1] = tint_g, p.tint[2] = tint_b;
    p.strength = strength;
    shading::specular_pass(raw(hdr_rgb), raw(density_grid), width, height, p);
}

void refraction_warp_rs(Bytes hdr_in, ByteArray hdr_out, Bytes density_grid, uint64_t width, uint64_t height,
                        float d_max, float refraction_strength) {
    // Input and output are separate buffers. hdr_in is read-only bytes and hdr_out is the written
    // bytearray.
    shading::refraction_warp(raw(hdr_in), raw(hdr_out), raw(density_grid), width, height,
                             {d_max, refraction_strength});
}

void turbulence_foam_rs(ByteArray hdr_rgb, Bytes speed_grid, uint64_t width, uint64_t height,
                        float turbulence_speed, float turbulence_strength) {
    // speed_grid is read-only, and only hdr_rgb is written.
    shading::turbulence_foam(raw(hdr_rgb), raw(speed_grid), width, height,
                             {turbulence_speed, turbulence_strength});
}

void alpha_composite_hdr_rs(ByteArray hdr_rgb, Bytes col_rgb, Bytes alpha2d, uint64_t width, uint64_t height) {
    // Every array argument other than hdr_rgb is read-only.
    shading::alpha_composite_hdr(raw(hdr_rgb), raw(col_rgb), raw(alpha2d), width, height);
}

void post_process_hdr_rs(Bytes hdr_rgb, ByteArray out_u8, uint64_t width, uint64_t height, float exposure,
                         float gamma) {
    // Unlike the other kernels, the output goes as a typed uint8_t view, since tone mapping writes
    // 8-bit values rather than f32.
    shading::post_process_hdr(raw(hdr_rgb), out_u8.as<uint8_t>(), width, height, exposure, gamma);
}

void draw_droplet_tails_rs(ByteArray hdr_rgb, Bytes tail_xy0, Bytes tail_xy1, Bytes head_xy, Bytes head_colors,
                           Bytes halo_colors, Bytes alpha, float tail_alpha, uint64_t width, uint64_t height,
                           float head_radius) {
    // The six read-only per-droplet arrays are grouped into one braced struct, in the order
    // tail_xy0, tail_xy1, head_xy, head_colors, halo_colors, alpha.
    shading::draw_droplet_tails(
        raw(hdr_rgb),
        {raw(tail_xy0), raw(tail_xy1), raw(head_xy), raw(head_colors), raw(halo_colors), raw(alpha)}, tail_alpha,
        width, height, head_radius);
}

void rasterize_lines_hdr_rs(ByteArray hdr_rgb, Bytes xa, Bytes ya, Bytes xb, Bytes yb, float color_r,
                            float color_g, float color_b, uint64_t width, uint64_t height, float thickness) {
    // The line colour is packed into a three-float array passed by pointer alongside the four
    // endpoint arrays.
    const float color[3] = {color_r, color_g, color_b};
    shading::rasterize_lines_hdr(raw(hdr_rgb), {raw(xa), raw(ya), raw(xb), raw(yb)}, color, width, height,
                                 thickness);
}

}  // namespace

// Each kernel is added as a module-level function under its _rs name. The registration order here
// has no bearing on how they are called.
void register_shading(py::ModuleBuilder& m) {
    using py::function;
    m.add(function<&turbulence_foam_rs>(
        "turbulence_foam_rs(hdr_rgb, speed_grid, width, height, turbulence_speed, turbulence_strength)",
        "Blends every pixel towards white foam (800 per channel) by a smoothstep of its screen speed over "
        "turbulence_speed, weighted by turbulence_strength. Mutates hdr_rgb; no-op when turbulence_strength "
        "<= 0."));
    m.add(function<&refraction_warp_rs>(
        "refraction_warp_rs(hdr_in, hdr_out, density_grid, width, height, d_max, refraction_strength)",
        "Writes every pixel of hdr_out from hdr_in at the pixel displaced along the density gradient, at most "
        "3 pixels per axis and clamped to the screen."));
    m.add(function<&godrays_rs>(
        "godrays_rs(hdr_rgb, density_grid, width, height, iso, light_dx, light_dy, steps, step_px, strength)",
        "Adds light shafts: marches from each pixel back along the light, accumulating the density above iso, "
        "and clamps every channel to 0..4095. Mutates hdr_rgb; no-op when strength <= 0."));
    m.add(function<&specular_pass_rs>(
        "specular_pass_rs(hdr_rgb, density_grid, width, height, iso, light_dx, light_dy, tint_r, tint_g, "
        "tint_b, strength)",
        "Adds a tight specular lobe in the tint colour on the density rim where the surface normal faces the "
        "light. Mutates hdr_rgb; no-op when strength <= 0."));
    m.add(function<&draw_droplet_tails_rs>(
        "draw_droplet_tails_rs(hdr_rgb, tail_xy0, tail_xy1, head_xy, head_colors, halo_colors, alpha, "
        "tail_alpha, width, height, head_radius)",
        "Draws each droplet with alpha > 0 as a streak fading from tail_xy0 towards tail_xy1 and a round head, "
        "in index order. Mutates hdr_rgb."));
    m.add(function<&alpha_composite_hdr_rs>(
        "alpha_composite_hdr_rs(hdr_rgb, col_rgb, alpha2d, width, height)",
        "Blends col_rgb over hdr_rgb with the per-pixel alpha: hdr = (1 - a) * hdr + a * col. Mutates hdr_rgb."));
    m.add(function<&post_process_hdr_rs>(
        "post_process_hdr_rs(hdr_rgb, out_u8, width, height, exposure, gamma)",
        "Tone-maps the HDR image (255 = white) into 8-bit RGB with exposure, Reinhard x / (x + 1) and gamma. "
        "Writes out_u8."));
    m.add(function<&rasterize_lines_hdr_rs>(
        "rasterize_lines_hdr_rs(hdr_rgb, xa, ya, xb, yb, color_r, color_g, color_b, width, height, thickness)",
        "Draws anti-aliased segments of radius thickness in one colour, in index order, later ones blending "
        "over earlier ones. Mutates hdr_rgb."));
    m.add(function<&sample_density_grid_rs>(
        "sample_density_grid_rs(positions, weights, grid, nx, ny, origin_x, origin_y, kernel_radius, "
        "cell_size)",
        "Zeroes grid, then splats every particle's weight with the 2D poly6 kernel into the cell centres "
        "within kernel_radius, particle after particle."));
    m.add(function<&surface_base_shade_rs>(
        "surface_base_shade_rs(density_grid, nx, ny, gx0, gy0, cell_size, wx0_w, wy0_w, wx1_w, wy1_w, width, "
        "height, iso, softness, lambert_strength, ldx, ldy, core_r, core_g, core_b, halo_r, halo_g, halo_b, "
        "col_out, d_screen_out, alpha_out, gx_d_out, gy_d_out, nxv_out, nyv_out, rim_out)",
        "Samples the density grid at every pixel and fills the screen density, coverage and rim term, then the "
        "gradients, normals and surface colour."));
    m.add(function<&speed_screen_rs>(
        "speed_screen_rs(sp_grid, density_grid, sp_screen_out, nx, ny, gx0, gy0, cell_size, wx0_w, wy0_w, "
        "wx1_w, wy1_w, width, height)",
        "Samples the density-normalised speed sp_grid / (density_grid + 0.001) at every pixel into "
        "sp_screen_out."));
    m.add(function<&extract_isolines_rs>(
        "extract_isolines_rs(density_grid, nx, ny, iso, origin_x, origin_y, cell_size)",
        "Returns the iso-density contour as packed (x0, y0, x1, y1) f32 segments in world units, grouped by "
        "cell case, then edge pair, then cell in row-major order."));
}

}  // namespace qx::bindings
