// The per-pixel passes take shortcuts on flat stretches of the screen (zero gradient,
// repeated density) and divide each grid ratio once. These tests hold every pass to a plain
// per-pixel evaluation of its formula, byte for byte, on planes mixing flat runs, signed
// zeros, slopes and NaN, with one and with two workers.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <vector>

#include "shading/grid_sampling.hpp"
#include "shading/lighting.hpp"
#include "shading/surface.hpp"
#include "test_buffers.hpp"
#include "testing.hpp"

namespace qx::shading {
namespace {

using test::mut;
using test::view;

// Holds specular_pass, refraction_warp, godrays, turbulence_foam, surface_base_shade and
// speed_screen to reference loops written out here pixel by pixel. Each test builds its inputs
// with mixed_plane, mixed_image or mixed_grid and computes the expected buffer once, using central
// for gradients. It then runs the pass through for_thread_limits, which repeats it on a fresh copy
// of the input with parallelism capped at one worker and then at two. Every case but specular is
// compared with same_bits, so the reference spells out each grouping of float operations with
// explicit parentheses.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// w x rows: empty (+0) on the left, a plateau, -0 patches, a slope, a bump and one NaN.
std::vector<float> mixed_plane(std::size_t w, std::size_t rows) {
    // Each pixel is then set by the loop below. Later ifs override earlier ones, so order decides
    // which feature wins where regions overlap.
    std::vector<float> d(w * rows, 0.0f);
    for (std::size_t y = 0; y < rows; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            float v = 0.0f;
            if (x >= w / 4 && x < w / 2) v = 7.5f;                                  // plateau
            if (x >= w / 2) v = 0.25f * static_cast<float>(x - w / 2) + 0.1f * y;  // slope
            // The -0 patches sit in the left eighth, inside the empty region, on rows 1, 6, 11 and
            // so on. They overwrite the +0 there.
            if (y % 5 == 1 && x < w / 8) v = -0.0f;
            // x = w / 3 lies inside the plateau (w / 4 <= w / 3 < w / 2), so the bump replaces one
            // plateau value in the middle row. For w = 96 that is column 32.
            if (x == w / 3 && y == rows / 2) v = 11.0f;                            // bump
            d[y * w + x] = v;
        }
    }
    // Set after the loop so nothing overwrites it. It lands three columns from the right, inside
    // the slope, in row rows / 3 (row 13, column 93 for 96 x 40).
    d[(rows / 3) * w + w - 3] = kNaN;
    return d;
}

std::vector<float> mixed_image(std::size_t pixels) {
    std::vector<float> hdr(3 * pixels);
    // Channel values cycle through 0, 2.5, ..., 240 every 97 floats, so neighbouring pixels differ
    // and a write to the wrong pixel shows.
    for (std::size_t i = 0; i < hdr.size(); ++i) hdr[i] = static_cast<float>(i % 97) * 2.5f;
    // Index 5 is the third channel of pixel 1, index 7 the second channel of pixel 2, and the
    // middle index the first channel of the centre pixel.
    hdr[5] = -0.0f;
    hdr[3 * (pixels / 2)] = -0.0f;
    hdr[7] = kNaN;
    return hdr;
}

struct Grad {
    float gx, gy;
};

// Central difference halved: for row values 1, 3, 7 the middle pixel gets gx = (7 - 1) * 0.5 = 3.
// A pixel on the first or last column, or row, gets zero along that axis. h may be less than the
// plane's row count, and then every row from h - 1 on gets gy = 0.
Grad central(const std::vector<float>& d, std::size_t w, std::size_t h, std::size_t x, std::size_t y) {
    const float* row = d.data() + y * w;
    const float gx = (x > 0 && x + 1 < w) ? (row[x + 1] - row[x - 1]) * 0.5f : 0.0f;
    // row[x + w] and row[x - w] are the pixels directly below and above in the same row-major
    // plane.
    const float gy = (y > 0 && y + 1 < h) ? (row[x + w] - row[x - w]) * 0.5f : 0.0f;
    return {gx, gy};
}

// global_control caps TBB parallelism only while it is alive. It is destroyed at the end of each
// iteration, so the second run really uses two workers. The pass must rebuild its own input
// because the kernels write in place.
template <class Pass>
void for_thread_limits(const Pass& pass) {
    for (std::size_t threads : {1, 2}) {
        // Adds the thread count to any failure message raised inside pass.
        SCOPED_TRACE(threads);
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        pass();
    }
}

TEST(ShadingFlatRegions, SpecularMatchesThePlainFormula) {
    const std::size_t w = 96, h = 40;
    const std::vector<float> d = mixed_plane(w, h);
    struct Case {
        float iso, ldx, ldy;
    };
    // A huge iso makes the rim's width infinite; an infinite light turns flat normals to NaN.
    for (const Case c : {Case{7.0f, 0.42f, 0.91f}, Case{7.0f, -0.6f, -0.8f}, Case{1e30f, 0.42f, 0.91f},
                         Case{7.0f, kInf, 0.5f}, Case{kNaN, 0.0f, 1.0f}}) {
        SpecularParams p;
        p.iso = c.iso;
        p.light_dx = c.ldx;
        p.light_dy = c.ldy;
        // A negative tint channel makes the highlight subtract, so a sign slip in the pass changes
        // that channel.
        p.tint[0] = 255.0f, p.tint[1] = -246.0f, p.tint[2] = 228.0f;
        p.strength = 0.9f;
        std::vector<float> expected = mixed_image(w * h);
        // The rim's squared width is (iso / 4)^2: 3.0625 for iso 7. For iso 1e30 the square
        // overflows to infinity. For a NaN iso, fmax returns the other argument, so s2 is 1e-9.
        const float s2 = std::fmax((p.iso * 0.25f) * (p.iso * 0.25f), 1e-9f);
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                const auto [gx, gy] = central(d, w, h, x, y);
                const float g = std::sqrt(gx * gx + gy * gy);
                float nx = 0.0f, ny = 0.0f;
                // The normal points down the gradient and stays (0, 0) where the gradient length
                // is at most 1e-9. Those are the flat pixels the pass shortcuts.
                if (g > 1e-9f) nx = (-gx) / g, ny = (-gy) / g;
                const float dot = nx * p.light_dx + ny * p.light_dy;
                // Only light opposing the normal counts: sd = max(-dot, 0), capped at 1. A NaN dot
                // fails both comparisons and passes through as -NaN.
                float sd = dot > 0.0f ? 0.0f : -dot;
                if (sd > 1.0f) sd = 1.0f;
                // sd^8 as three squarings grouped exactly as here. For sd = 0.5 it is 0.00390625.
                const float sd8 = (sd * sd) * (sd * sd) * ((sd * sd) * (sd * sd));
                const float v = d[y * w + x];
                const float rim = expf(-((v - p.iso) * (v - p.iso)) / s2);
                const float q = (p.strength * 2.5f) * (rim * sd8);
                for (int ch = 0; ch < 3; ++ch) {
                    float& px = expected[3 * (y * w + x) + ch];
                    px = px + p.tint[ch] * q;
                }
            }
        }
        for_thread_limits([&] {
            std::vector<float> hdr = mixed_image(w * h);
            // The pass adds into hdr in place. Specular compares with same_values rather than
            // same_bits for the reason below.
            specular_pass(mut(hdr), view(d), w, h, p);
            // An infinite light direction makes NaN highlights, whose sign the squaring
            // of -dot leaves to the compiler.
            EXPECT_TRUE(qx::testing::same_values(hdr, expected)) << c.iso << " " << c.ldx;
        });
    }
}

TEST(ShadingFlatRegions, RefractionMatchesThePlainFormula) {
    const std::size_t w = 80, h = 30;
    // Two rows more in the image and the plane than on the screen: they sample the last
    // screen row.
    const std::size_t rows = h + 2;
    // Plane and source image have h + 2 rows, while the pass is told h screen rows.
    const std::vector<float> d = mixed_plane(w, rows);
    const std::vector<float> src = mixed_image(w * rows);
    for (const RefractionParams p : {RefractionParams{7.5f, 18.0f}, RefractionParams{7.5f, -5.0f},
                                     RefractionParams{0.0f, 18.0f}, RefractionParams{7.5f, kInf},
                                     RefractionParams{7.5f, kNaN}}) {
        // For d_max = 0 the divisor is floored at 1e-9, so k = 1.8e10 with strength 18. A negative
        // strength reverses the offset.
        const float k = p.strength * (1.0f / std::fmax(p.d_max, 1e-9f));
        std::vector<float> expected(3 * w * rows);
        for (std::size_t y = 0; y < rows; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                const auto [gx, gy] = central(d, w, h, x, y);
                // Displacement is limited to three pixels each way before it is added to the pixel
                // position.
                const float dx = clamp_f(gx * k, -3.0f, 3.0f);
                const float dy = clamp_f(gy * k, -3.0f, 3.0f);
                const float fx = clamp_f(dx + static_cast<float>(x), 0.0f, static_cast<float>(w - 1));
                // fy is capped at h - 1, so the two extra rows, with their zero gy, read screen
                // row h - 1 (row 29 here).
                const float fy = clamp_f(dy + static_cast<float>(y), 0.0f, static_cast<float>(h - 1));
                // Truncation toward zero. The > 0 guard sends 0, and any value failing the
                // comparison, to index 0.
                const std::size_t xi = fx > 0.0f ? static_cast<std::size_t>(fx) : 0;
                const std::size_t yi = fy > 0.0f ? static_cast<std::size_t>(fy) : 0;
                // Nearest sample: the three channels are copied, with no interpolation.
                for (int ch = 0; ch < 3; ++ch) expected[3 * (y * w + x) + ch] = src[3 * (yi * w + xi) + ch];
            }
        }
        for_thread_limits([&] {
            // Prefilled with -1 so a pixel the pass leaves unwritten fails the bitwise comparison.
            std::vector<float> out(3 * w * rows, -1.0f);
            refraction_warp(view(src), mut(out), view(d), w, h, p);
            EXPECT_TRUE(test::same_bits(out, expected)) << p.d_max << " " << p.strength;
        });
    }
}

TEST(ShadingFlatRegions, GodraysMatchThePlainMarch) {
    const std::size_t w = 90, h = 60;
    // Empty rows at the top, fluid (above iso) in a band and at the bottom, NaN in one row.
    std::vector<float> d(w * h, 0.0f);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            // Fluid values run from 4.0 to 4.36, so with iso 4.1 only some fluid pixels add to a
            // march.
            if ((y >= 20 && y < 26 && x > 30) || y >= 45) d[y * w + x] = 4.0f + 0.01f * static_cast<float>(x * y % 37);
        }
    }
    // The NaN falls in the bottom fluid block. The infinity sits inside the band (row 22, column
    // 60).
    d[50 * w + 7] = kNaN;
    d[22 * w + 60] = kInf;
    struct Case {
        float iso, ldx, ldy;
        std::uint32_t steps;
    };
    for (const Case c : {Case{4.1f, 0.42f, 0.91f, 8}, Case{4.1f, -0.3f, -0.95f, 8}, Case{4.1f, 0.0f, 1.0f, 40},
                         Case{kInf, 0.42f, 0.91f, 8}, Case{4.1f, kNaN, 0.91f, 3}}) {
        GodrayParams p;
        p.iso = c.iso;
        p.light_dx = c.ldx;
        p.light_dy = c.ldy;
        p.steps = c.steps;
        p.step_px = 2.5f;
        p.strength = 0.5f;
        // Samples march away from the light, 2.5 pixels per step.
        const float sdx = -(p.light_dx * p.step_px), sdy = -(p.light_dy * p.step_px);
        // An infinite iso gives iso_inv = 0. Every sample's excess is then -inf, which adds
        // nothing.
        const float iso_inv = 1.0f / std::fmax(p.iso, 1e-9f);
        const float scale = p.strength / static_cast<float>(p.steps);
        // Keeps the truncated index below w - 1 and h - 1. With w = 90, xmax is 88.9999 and the
        // largest column sampled is 88.
        const float xmax = static_cast<float>(w) - 1.0001f, ymax = static_cast<float>(h) - 1.0001f;
        auto index = [](float v) { return v > 0.0f ? static_cast<std::size_t>(v) : std::size_t{0}; };
        std::vector<float> expected = mixed_image(w * h);
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                float acc = 0.0f;
                // Step k is weighted 1 / k, so the sample nearest the pixel counts most. A NaN
                // excess fails the > 0 test and adds zero.
                for (std::uint32_t k = 1; k <= p.steps; ++k) {
                    const float kf = static_cast<float>(k);
                    const float sx = clamp_f(sdx * kf + static_cast<float>(x), 0.0f, xmax);
                    const float sy = clamp_f(sdy * kf + static_cast<float>(y), 0.0f, ymax);
                    const float excess = d[index(sy) * w + index(sx)] - p.iso;
                    acc = acc + (1.0f / kf) * (iso_inv * (excess > 0.0f ? excess : 0.0f));
                }
                // The pixel's own density relative to iso, times 0.7 and clamped to [0, 1]. Empty
                // pixels (d = 0) get no rays at all.
                const float nearby = clamp_f((d[y * w + x] * iso_inv) * 0.7f, 0.0f, 1.0f);
                const float add = ((acc * scale) * nearby) * 60.0f;
                for (int ch = 0; ch < 3; ++ch) {
                    float& px = expected[3 * (y * w + x) + ch];
                    // The same amount is added to all three channels and each is clamped to [0,
                    // 4095].
                    px = clamp_f(add + px, 0.0f, 4095.0f);
                }
            }
        }
        for_thread_limits([&] {
            std::vector<float> hdr = mixed_image(w * h);
            godrays(mut(hdr), view(d), w, h, p);
            EXPECT_TRUE(test::same_bits(hdr, expected)) << c.iso << " " << c.ldx << " " << c.steps;
        });
    }
}

TEST(ShadingFlatRegions, FoamMatchesThePlainFormula) {
    const std::size_t w = 97, h = 21;  // not a whole number of four-pixel blocks
    std::vector<float> speed(w * h);
    // Speeds step by 0.37 from -1 up to 13.8, repeating every 41 pixels.
    for (std::size_t i = 0; i < speed.size(); ++i) speed[i] = 0.37f * static_cast<float>(i % 41) - 1.0f;
    speed[w + 5] = kNaN;
    speed[3 * w + 8] = kInf;
    // An infinite strength times a zero smoothstep gives NaN weights beside the NaN pixel.
    for (const FoamParams p : {FoamParams{12.0f, 0.2f}, FoamParams{0.0f, 1.0f}, FoamParams{5.0f, kInf}}) {
        std::vector<float> expected = mixed_image(w * h);
        // A zero speed scale is floored at 1e-9, giving inv_v = 1e9. Any positive speed then
        // saturates u at 1.
        const float inv_v = 1.0f / std::fmax(p.turbulence_speed, 1e-9f);
        for (std::size_t i = 0; i < w * h; ++i) {
            const float u = clamp_f(speed[i] * inv_v, 0.0f, 1.0f);
            // Smoothstep u^2 (3 - 2u), scaled by the strength. For u = 0.5 it is 0.5.
            const float wt = p.turbulence_strength * ((u * u) * (3.0f - (u + u)));
            for (int ch = 0; ch < 3; ++ch) {
                float& px = expected[3 * i + ch];
                // Blends each channel toward 800 by the weight.
                px = (1.0f - wt) * px + wt * 800.0f;
            }
        }
        for_thread_limits([&] {
            std::vector<float> hdr = mixed_image(w * h);
            turbulence_foam(mut(hdr), view(speed), w, h, p);
            EXPECT_TRUE(test::same_bits(hdr, expected)) << p.turbulence_speed << " " << p.turbulence_strength;
        });
    }
}

// A coarse grid with an empty margin, a packed plateau, a ramp and one NaN cell.
std::vector<float> mixed_grid(std::size_t nx, std::size_t ny) {
    // Rows 0 and 1, the first three columns and the last three stay empty. The left half of the
    // rest is a plateau of 40; the right half ramps as 3 per column.
    std::vector<float> g(nx * ny, 0.0f);
    for (std::size_t r = 2; r < ny; ++r) {
        for (std::size_t c = 3; c < nx - 3; ++c) g[r * nx + c] = c < nx / 2 ? 40.0f : 3.0f * static_cast<float>(c);
    }
    g[(ny - 2) * nx + nx - 5] = kNaN;
    return g;
}

// Widths that are and are not a multiple of the vector blocks, the diffuse term on and off.
class ShadingBaseShadeCases : public ::testing::TestWithParam<std::pair<std::size_t, float>> {};

TEST_P(ShadingBaseShadeCases, BaseShadeAndSpeedScreenMatchThePlainFormula) {
    const GridGeometry g{24, 14, -0.5f, -0.25f, 0.5f};
    const ScreenMapping s{0.0f, 0.0f, 10.0f, 6.0f, GetParam().first, 90};
    const std::size_t w = s.width, h = s.height, n = w * h;
    const std::vector<float> den = mixed_grid(g.nx, g.ny);
    std::vector<float> sp(den.size());
    // Speed is nonzero only on nodes with density, so empty nodes stay at 0 in both grids.
    for (std::size_t i = 0; i < sp.size(); ++i) sp[i] = den[i] == 0.0f ? 0.0f : 0.1f * static_cast<float>(i % 13);
    BaseShadeParams p;
    p.iso = 20.0f;
    p.softness = 0.5f;
    p.lambert_strength = GetParam().second;
    p.ldx = 0.42f;
    p.ldy = 0.91f;
    p.core[0] = 4.0f, p.core[1] = 30.0f, p.core[2] = 95.0f;
    p.halo[0] = 60.0f, p.halo[1] = 160.0f, p.halo[2] = 240.0f;

    // Pass 1 and the speed screen, straight from the samples.
    const AxisSampler col_at(s.wx0, s.wx1, w, g.x0, g.cell_size, g.nx);
    const AxisSampler row_at(s.wy0, s.wy1, h, g.y0, g.cell_size, g.ny);
    // With iso 20 and softness 0.5, lo = 15 and band = 10, so alpha ramps from density 15 to 25.
    const float lo = std::fmax(1.0f - p.softness * 0.5f, 0.05f) * p.iso;
    const float band = std::fmax((p.softness * 0.5f + 1.0f) * p.iso - lo, 1e-9f);
    // Rim width as in the specular pass: (20 / 4)^2 = 25.
    const float rim_s2 = std::fmax((p.iso * 0.25f) * (p.iso * 0.25f), 1e-9f);
    std::vector<float> d(n), alpha(n), rim(n), speed(n), gxv(n), gyv(n), nxv(n), nyv(n), col(3 * n);
    for (std::size_t y = 0; y < h; ++y) {
        const AxisSample r = row_at.at(y);
        for (std::size_t x = 0; x < w; ++x) {
            const AxisSample c = col_at.at(x);
            // i00 is the cell's upper-left node and i10 the node one grid row below it.
            const std::size_t i00 = r.lo * g.nx + c.lo, i10 = i00 + g.nx;
            const float v = bilinear(den[i00], den[i00 + 1], den[i10], den[i10 + 1], c.t, r.t);
            d[y * w + x] = v;
            float t = (v - lo) / band;
            if (t < 0.0f) t = 0.0f;
            if (t > 1.0f) t = 1.0f;
            alpha[y * w + x] = (t * t) * (3.0f - (t + t));
            rim[y * w + x] = expf(-((v - p.iso) * (v - p.iso)) / rim_s2);
            // Speed is divided by density per node before interpolation. The 1e-3 keeps empty
            // nodes finite, at 0 / 1e-3 = 0.
            auto q = [&](std::size_t i) { return sp[i] / (den[i] + 1e-3f); };
            speed[y * w + x] = bilinear(q(i00), q(i00 + 1), q(i10), q(i10 + 1), c.t, r.t);
        }
    }
    // Pass 2 from the screen density.
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t i = y * w + x;
            const auto [gx, gy] = central(d, w, h, x, y);
            gxv[i] = gx, gyv[i] = gy;
            const float gl = std::sqrt(gx * gx + gy * gy);
            float nxx = 0.0f, nyy = 0.0f;
            if (gl > 1e-9f) nxx = (-gx) / gl, nyy = (-gy) / gl;
            nxv[i] = nxx, nyv[i] = nyy;
            const float dot = nxx * p.ldx + nyy * p.ldy;
            // Same facing rule as the specular pass: l = max(-dot, 0), capped at 1.
            float l = dot > 0.0f ? 0.0f : -dot;
            if (l > 1.0f) l = 1.0f;
            // Without a positive lambert strength the shade is exactly 1. With an infinite
            // strength a zero l gives inf * 0 = NaN.
            const float shade = p.lambert_strength > 0.0f ? p.lambert_strength * l + 1.0f : 1.0f;
            for (int ch = 0; ch < 3; ++ch) {
                // Colour is the core scaled by shade, plus 0.4 of the rim's share of the
                // halo-minus-core difference.
                col[3 * i + ch] = ((rim[i] * 0.4f) * (p.halo[ch] - p.core[ch])) + shade * p.core[ch];
            }
        }
    }
    std::size_t flat = 0;
    // Counts pixels with both gradient components zero: the flat shortcut's domain.
    for (std::size_t i = 0; i < n; ++i) flat += gxv[i] == 0.0f && gyv[i] == 0.0f;
    ASSERT_GT(flat, n / 4);  // the shortcut is exercised, and so is the full path
    ASSERT_LT(flat, n * 3 / 4);

    for_thread_limits([&] {
        // Outputs start at zero, and the struct below takes them in the order colour, density,
        // alpha, gx, gy, nx, ny, rim.
        std::vector<float> o_col(3 * n), o_d(n), o_alpha(n), o_gx(n), o_gy(n), o_nx(n), o_ny(n), o_rim(n), o_sp(n);
        surface_base_shade(view(den), g, s, p,
                           {mut(o_col), mut(o_d), mut(o_alpha), mut(o_gx), mut(o_gy), mut(o_nx), mut(o_ny),
                            mut(o_rim)});
        speed_screen(view(sp), view(den), mut(o_sp), g, s);
        EXPECT_TRUE(test::same_bits(o_d, d));
        EXPECT_TRUE(test::same_bits(o_alpha, alpha));
        EXPECT_TRUE(test::same_bits(o_rim, rim));
        EXPECT_TRUE(test::same_bits(o_gx, gxv));
        EXPECT_TRUE(test::same_bits(o_gy, gyv));
        EXPECT_TRUE(test::same_bits(o_nx, nxv));
        EXPECT_TRUE(test::same_bits(o_ny, nyv));
        EXPECT_TRUE(test::same_bits(o_col, col));
        EXPECT_TRUE(test::same_bits(o_sp, speed));
    });
}

// Widths 150, 37, 3 and 41 paired with lambert strengths 0.12, 0, 0.5 and infinity.
INSTANTIATE_TEST_SUITE_P(Widths, ShadingBaseShadeCases,
                         ::testing::Values(std::pair<std::size_t, float>{150, 0.12f},
                                           std::pair<std::size_t, float>{37, 0.0f},
                                           std::pair<std::size_t, float>{3, 0.5f},
                                           // inf * 0: a NaN shade beside the NaN rim
                                           std::pair<std::size_t, float>{41, kInf}));

}  // namespace
}  // namespace qx::shading
