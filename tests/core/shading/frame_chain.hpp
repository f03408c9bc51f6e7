/*
 * Builds a fixed fluid scene: particles in a wavy pool, a density grid, a screen mapping, a
 * gradient background and twelve droplet streaks. It exposes each shading kernel as a method that
 * reads and writes the object's public buffers. The methods depend on one another only through
 * those buffers. splat fills density and speed_grid. base_shade and speed_screen_pass turn them
 * into screen buffers. reset_background and godrays_pass build hdr; refraction warps it into
 * refracted. specular and foam modify col, and composite, droplets and outline draw into refracted
 * before tone_map writes out. run_all runs that order, and every member is public so tests can
 * copy a chain and compare buffers.
 */
#pragma once
// A deterministic fluid scene and the whole per-frame chain of shading kernels, in the
// order the driver runs them. Used by the thread-count tests and by the benchmark.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "shading/compositing.hpp"
#include "shading/isolines.hpp"
#include "shading/lighting.hpp"
#include "shading/splat.hpp"
#include "shading/surface.hpp"

namespace qx::shading::test {

class FrameChain {
public:
    // A pool of fluid in the lower part of a 16 x 9 world, seen by a W x H screen, plus a
    // few droplets flying above it.
    FrameChain(std::size_t width, std::size_t height, std::size_t particles)
        : w(width), h(height) {
        // A fixed seed, so every construction with the same arguments yields the same particles.
        std::uint64_t state = 0x9e3779b97f4a7c15ull;
        auto uniform = [&] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // Keeps 24 bits of the state and scales them into [0, 1).
            return static_cast<float>((state >> 40) & 0xffffff) / 16777216.0f;
        };
        for (std::size_t i = 0; i < particles; ++i) {
            // Particles span x in [2, 14), matching the 12-unit width used for area below.
            const float x = 2.0f + 12.0f * uniform();
            // A wavy surface: higher on the left, a crest in the middle.
            const float top = 5.2f + 0.6f * std::sin(x * 0.9f) + 0.05f * x;
            // Each particle lies between the wavy surface and y = 8.6.
            const float y = top + (8.6f - top) * uniform();
            pos.insert(pos.end(), {x, y});
            mass.push_back(1.0f);
            // Speed falls linearly to zero at y = 8.6. At y = 5.2 it can reach 4 * uniform().
            speed.push_back(4.0f * uniform() * (8.6f - y) / 3.4f);
        }
        const float area = 12.0f * 3.0f;
        // Half the mean particle count per unit area of the 12 x 3 pool: about 55.6 for 4000
        // particles.
        iso = 0.5f * static_cast<float>(particles) / area;
        // One node more than whole cells across the 16-unit width: 213 + 1 = 214 columns for cell
        // 0.075.
        grid.nx = static_cast<std::uint64_t>(16.0f / cell) + 1;
        grid.ny = static_cast<std::uint64_t>(9.0f / cell) + 1;
        grid.x0 = 0.0f;
        grid.y0 = 0.0f;
        grid.cell_size = cell;
        // The screen shows the whole 16 x 9 world at the requested pixel size.
        screen = {0.0f, 0.0f, 16.0f, 9.0f, width, height};

        const std::size_t plane = w * h;
        density.resize(grid.nx * grid.ny);
        speed_grid.resize(density.size());
        col.resize(3 * plane);
        d_screen.resize(plane);
        alpha.resize(plane);
        gx.resize(plane);
        gy.resize(plane);
        nxv.resize(plane);
        nyv.resize(plane);
        rim.resize(plane);
        sp_screen.resize(plane);
        background.resize(3 * plane);
        for (std::size_t y = 0; y < h; ++y) {
            // Row fraction from 0 at the top toward 1 at the bottom. Each channel brightens
            // downward.
            const float f = static_cast<float>(y) / static_cast<float>(h);
            for (std::size_t x = 0; x < w; ++x) {
                float* p = &background[3 * (y * w + x)];
                p[0] = 30.0f + 50.0f * f;
                p[1] = 50.0f + 70.0f * f;
                p[2] = 110.0f + 50.0f * f;
            }
        }
        hdr.resize(3 * plane);
        refracted.resize(3 * plane);
        out.resize(3 * plane);

        // Droplets: a few streaks above the pool, heads leading, tails trailing.
        const float px_per_unit = static_cast<float>(w) / 16.0f;
        for (int i = 0; i < 12; ++i) {
            const float hx = (3.0f + 0.9f * static_cast<float>(i)) * px_per_unit;
            const float hy = (3.2f + 0.25f * static_cast<float>(i % 4)) * px_per_unit;
            const float vx = (static_cast<float>(i % 3) - 1.0f) * 0.6f * px_per_unit;
            const float vy = -0.8f * px_per_unit;
            head_xy.insert(head_xy.end(), {hx, hy});
            tail0.insert(tail0.end(), {hx, hy});
            // The second tail point lies one velocity step behind the head. The first coincides
            // with the head.
            tail1.insert(tail1.end(), {hx - vx, hy - vy});
            head_colors.insert(head_colors.end(), {220.0f, 240.0f, 255.0f});
            halo_colors.insert(halo_colors.end(), {90.0f, 150.0f, 220.0f});
            // Droplet 5 is fully transparent, so drawing must handle zero alpha.
            drop_alpha.push_back(i == 5 ? 0.0f : 0.85f);
        }
    }

    void splat() {
        // The same splatting kernel runs twice, weighting by mass and then by speed, on one grid
        // geometry.
        sample_density_grid(as_bytes(pos), as_bytes(mass), as_writable(density), grid.nx,
                            grid.ny, grid.x0, grid.y0, kernel_radius, cell);
        sample_density_grid(as_bytes(pos), as_bytes(speed), as_writable(speed_grid), grid.nx,
                            grid.ny, grid.x0, grid.y0, kernel_radius, cell);
    }
    void base_shade() {
        BaseShadeParams p;
        p.iso = iso;
        p.softness = 0.35f;
        p.lambert_strength = 0.4f;
        p.ldx = 0.6f;
        p.ldy = 0.8f;
        p.core[0] = 20.0f, p.core[1] = 80.0f, p.core[2] = 170.0f;
        p.halo[0] = 120.0f, p.halo[1] = 200.0f, p.halo[2] = 255.0f;
        surface_base_shade(as_bytes(density), grid, screen, p,
                           {as_writable(col), as_writable(d_screen), as_writable(alpha),
                            as_writable(gx), as_writable(gy), as_writable(nxv),
                            as_writable(nyv), as_writable(rim)});
    }
    void speed_screen_pass() {
        speed_screen(as_bytes(speed_grid), as_bytes(density), as_writable(sp_screen), grid,
                     screen);
    }
    // godrays adds into hdr, so it must start from the background each frame.
    void reset_background() { hdr = background; }
    void godrays_pass() {
        GodrayParams p;
        p.iso = iso;
        p.light_dx = 0.35f;
        p.light_dy = 0.94f;
        p.steps = 16;
        // Step length scales with width (0.75 pixels at 240 wide) so the march covers the same
        // world distance at any resolution.
        p.step_px = static_cast<float>(w) / 320.0f;
        p.strength = 0.6f;
        // Reads d_screen, so base_shade must run first.
        godrays(as_writable(hdr), as_bytes(d_screen), w, h, p);
    }
    void specular() {
        SpecularParams p;
        p.iso = iso;
        p.light_dx = 0.6f;
        p.light_dy = 0.8f;
        p.tint[0] = 255.0f, p.tint[1] = 250.0f, p.tint[2] = 235.0f;
        p.strength = 0.8f;
        // Adds highlights into col, which base_shade must already have filled.
        specular_pass(as_writable(col), as_bytes(d_screen), w, h, p);
    }
    void refraction() {
        refraction_warp(as_bytes(hdr), as_writable(refracted), as_bytes(d_screen), w, h,
                        {3.0f * iso, 6.0f});
    }
    void foam() {
        // Reads sp_screen, so speed_screen_pass must run first.
        turbulence_foam(as_writable(col), as_bytes(sp_screen), w, h, {2.5f, 0.7f});
    }
    void composite() {
        // Blends col over refracted using alpha.
        alpha_composite_hdr(as_writable(refracted), as_bytes(col), as_bytes(alpha), w, h);
    }
    void droplets() {
        draw_droplet_tails(as_writable(refracted),
                           {as_bytes(tail0), as_bytes(tail1), as_bytes(head_xy),
                            as_bytes(head_colors), as_bytes(halo_colors), as_bytes(drop_alpha)},
                           0.7f, w, h, static_cast<float>(w) / 320.0f + 0.5f);
    }
    // The surface outline: isolines of the density grid, mapped from world to pixel
    // coordinates (pixel centres at integers).
    void outline() {
        const std::vector<float> seg =
            extract_isolines(as_bytes(density), grid.nx, grid.ny, iso, grid.x0 + 0.5f * cell,
                             grid.y0 + 0.5f * cell, cell);
        const std::size_t n = seg.size() / 4;
        xa.resize(n), ya.resize(n), xb.resize(n), yb.resize(n);
        // World-to-pixel scale on each axis. The 0.5 subtracted below puts pixel centres at
        // integer coordinates.
        const float sx = static_cast<float>(w) / 16.0f;
        const float sy = static_cast<float>(h) / 9.0f;
        for (std::size_t i = 0; i < n; ++i) {
            xa[i] = seg[4 * i] * sx - 0.5f;
            ya[i] = seg[4 * i + 1] * sy - 0.5f;
            xb[i] = seg[4 * i + 2] * sx - 0.5f;
            yb[i] = seg[4 * i + 3] * sy - 0.5f;
        }
        const float color[3] = {200.0f, 235.0f, 255.0f};
        rasterize_lines_hdr(as_writable(refracted),
                            {as_bytes(xa), as_bytes(ya), as_bytes(xb), as_bytes(yb)}, color, w,
                            h, 1.0f);
    }
    void tone_map() { post_process_hdr(as_bytes(refracted), out, w, h, 1.1f, 2.2f); }

    void run_all() {
        splat();
        base_shade();
        speed_screen_pass();
        reset_background();
        godrays_pass();
        specular();
        refraction();
        foam();
        composite();
        droplets();
        outline();
        tone_map();
    }

    // The spans view the vector's storage directly, so the vector must not be resized while a
    // kernel holds the view.
    static CallerBytes as_bytes(const std::vector<float>& v) { return std::as_bytes(std::span(v)); }
    static CallerBytesMut as_writable(std::vector<float>& v) {
        return std::as_writable_bytes(std::span(v));
    }

    std::size_t w, h;
    // The splat kernel radius is two cells.
    float cell = 0.075f;
    float kernel_radius = 0.15f;
    float iso = 1.0f;
    GridGeometry grid;
    ScreenMapping screen;
    std::vector<float> pos, mass, speed;
    std::vector<float> density, speed_grid;
    std::vector<float> col, d_screen, alpha, gx, gy, nxv, nyv, rim, sp_screen;
    std::vector<float> background, hdr, refracted;
    std::vector<float> tail0, tail1, head_xy, head_colors, halo_colors, drop_alpha;
    std::vector<float> xa, ya, xb, yb;
    // The only 8-bit buffer, written by tone_map from refracted.
    std::vector<std::uint8_t> out;
};

}  // namespace qx::shading::test
