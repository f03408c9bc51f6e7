// Density splat, screen resampling and base shading.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "shading/splat.hpp"
#include "shading/surface.hpp"
#include "test_buffers.hpp"
#include "testing.hpp"

namespace qx::shading {
namespace {

using test::bits;
using test::mut;
using test::view;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// poly6 weight of one particle at squared distance d2, in the kernel's own grouping.
float poly6(float w, float r, float d2) {
    const float r2 = r * r;
    const float k = 4.0f / (((r2 * r2) * (r2 * r2)) * 3.1415927f);
    const float t = r2 - d2;
    return w * (t * (t * (k * t)));
}

TEST(ShadingSplat, KernelFootprintIsRoundAndCutAtTheBorder) {
    std::vector<float> grid(5 * 5 + 3, 7.0f);  // 3 values beyond nx*ny are zeroed too
    const std::vector<float> pos = {2.5f, 2.5f, 0.9f, 0.9f};
    const std::vector<float> w = {2.0f, 1.0f};
    sample_density_grid(view(pos), view(w), mut(grid), 5, 5, 0.0f, 0.0f, 1.5f, 1.0f);

    // Particle 0 sits on the centre of cell (2, 2): the centre, its four edge neighbours
    // (d2 = 1) and its diagonals (d2 = 2) are inside r = 1.5, the next ring (d2 >= 4) is not.
    EXPECT_EQ(bits(grid[2 * 5 + 2]), bits(poly6(2.0f, 1.5f, 0.0f)));
    for (int i : {1 * 5 + 2, 3 * 5 + 2, 2 * 5 + 1, 2 * 5 + 3}) {
        EXPECT_EQ(bits(grid[i]), bits(poly6(2.0f, 1.5f, 1.0f))) << i;
    }
    EXPECT_EQ(bits(grid[3 * 5 + 3]), bits(poly6(2.0f, 1.5f, 2.0f)));
    EXPECT_EQ(grid[4 * 5 + 2], 0.0f);
    EXPECT_EQ(grid[2 * 5 + 4], 0.0f);
    // Particle 1 near the corner reaches (0, 0) and (1, 1); its block is cut at the grid's
    // edge and nothing wraps to the far side.
    EXPECT_GT(grid[0], 0.0f);
    EXPECT_EQ(grid[4], 0.0f);
    EXPECT_EQ(grid[4 * 5], 0.0f);
    EXPECT_EQ(grid[4 * 5 + 4], 0.0f);
    for (int i = 25; i < 28; ++i) EXPECT_EQ(grid[i], 0.0f);
    // Cell (1, 1) gets both particles, summed in index order.
    const float first = poly6(2.0f, 1.5f, 2.0f);
    const float d1x = 1.5f - 0.9f;
    EXPECT_EQ(bits(grid[1 * 5 + 1]), bits(poly6(1.0f, 1.5f, d1x * d1x + d1x * d1x) + first));
}

TEST(ShadingSplat, DegenerateInputsLeaveZeros) {
    struct Case {
        const char* name;
        std::vector<float> pos, w;
        float radius, cell;
    };
    const std::vector<Case> cases = {
        {"no particles", {}, {}, 1.0f, 1.0f},
        {"radius 0", {1.5f, 1.5f}, {1.0f}, 0.0f, 1.0f},
        {"negative cell", {1.5f, 1.5f}, {1.0f}, 1.0f, -1.0f},
        {"far away", {40.0f, -30.0f}, {1.0f}, 1.0f, 1.0f},
        {"NaN radius", {1.5f, 1.5f}, {1.0f}, kNaN, 1.0f},
        {"huge coordinates", {3e38f, -3e38f}, {1.0f}, 1.0f, 1e-30f},
    };
    for (const Case& c : cases) {
        std::vector<float> grid(16, 3.0f);
        sample_density_grid(view(c.pos), view(c.w), mut(grid), 4, 4, 0.0f, 0.0f, c.radius, c.cell);
        for (float v : grid) ASSERT_EQ(v, 0.0f) << c.name;
    }
}

TEST(ShadingSplat, ChecksInOrder) {
    std::vector<float> grid(3, 1.0f);
    const std::vector<float> pos = {0.0f, 0.0f, 1.0f};
    const std::vector<float> w = {1.0f};
    EXPECT_EQ(qx::testing::invalid_argument_of([&] {
        sample_density_grid(view(pos), view(w), mut(grid), 2, 2, 0, 0, 1, 1);
    }),
              "positions must be (N, 2) f32");
    const std::vector<float> pos2 = {0.0f, 0.0f};
    EXPECT_EQ(qx::testing::invalid_argument_of([&] {
        sample_density_grid(view(pos2), view(w), mut(grid), 2, 2, 0, 0, 1, 1);
    }),
              "grid too small: 12 < 16");
    // The required size is computed without wrapping, however large the counts.
    EXPECT_EQ(qx::testing::invalid_argument_of([&] {
        sample_density_grid(view(pos2), view(w), mut(grid), 1ull << 40, 1ull << 40, 0, 0, 1, 1);
    }),
              "grid too small: 12 < 4835703278458516698824704");
    EXPECT_EQ(grid[0], 1.0f);
    test::Misaligned odd(16);
    EXPECT_THROW(sample_density_grid(view(pos2), view(w), odd.mut(16), 2, 2, 0, 0, 1, 1),
                 InternalFailure);
}

// A screen that puts pixel centres exactly on the cell centres of a grid with unit cells at
// the origin, so samples reproduce the grid values.
ScreenMapping on_centres(std::uint64_t nx, std::uint64_t ny) {
    return {0.0f, 0.0f, float(nx), float(ny), nx, ny};
}

struct ShadeBuffers {
    ShadeBuffers(std::size_t w, std::size_t h, std::size_t extra_rows = 0)
        : col(3 * w * h, -1.0f),
          d(w * (h + extra_rows), -1.0f),
          alpha(d.size(), -1.0f),
          gx(w * (h + extra_rows), -1.0f),
          gy(w * h, -1.0f),
          nx(w * h, -1.0f),
          ny(w * h, -1.0f),
          rim(d.size(), -1.0f) {}
    BaseShadeOutputs out() {
        return {mut(col), mut(d), mut(alpha), mut(gx), mut(gy), mut(nx), mut(ny), mut(rim)};
    }
    std::vector<float> col, d, alpha, gx, gy, nx, ny, rim;
};

BaseShadeParams params(float iso, float softness, float lambert) {
    BaseShadeParams p;
    p.iso = iso;
    p.softness = softness;
    p.lambert_strength = lambert;
    p.ldx = 1.0f;
    p.ldy = 0.0f;
    p.core[0] = 10.0f, p.core[1] = 20.0f, p.core[2] = 40.0f;
    p.halo[0] = 110.0f, p.halo[1] = 20.0f, p.halo[2] = 0.0f;
    return p;
}

TEST(ShadingBaseShade, HardEdgeAtSoftnessZeroAndRimAtIso) {
    // One screen row of four pixels sampling d = 0.5, 1, next float after 1, 2 (iso 1).
    const std::vector<float> grid = {0.5f, 1.0f, std::nextafter(1.0f, 2.0f), 2.0f,
                                     0.5f, 1.0f, std::nextafter(1.0f, 2.0f), 2.0f};
    ShadeBuffers b(4, 2);
    surface_base_shade(view(grid), {4, 2, 0.0f, 0.0f, 1.0f}, on_centres(4, 2),
                       params(1.0f, 0.0f, 0.0f), b.out());
    EXPECT_EQ(b.d[1], 1.0f);
    EXPECT_EQ(b.alpha[0], 0.0f);
    EXPECT_EQ(b.alpha[1], 0.0f);  // exactly at iso: t = 0
    EXPECT_EQ(b.alpha[2], 1.0f);  // one ulp above iso is already past the 1e-9 band
    EXPECT_EQ(b.alpha[3], 1.0f);
    EXPECT_EQ(b.rim[1], 1.0f);
    // rim = 1, no lambert: core + 0.4 (halo - core).
    EXPECT_EQ(b.col[3 + 0], 0.4f * 100.0f + 10.0f);
    EXPECT_EQ(b.col[3 + 1], 20.0f);
    EXPECT_EQ(b.col[3 + 2], 0.4f * -40.0f + 40.0f);
}

TEST(ShadingBaseShade, GradientNormalAndLambert) {
    // d = column index on a 4 x 3 screen: gx = 1 inside, 0 in the first and last column,
    // gy = 0; the normal points to -x, against a light travelling along +x.
    std::vector<float> grid;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) grid.push_back(float(c));
    for (float lambert : {0.0f, 0.5f}) {
        ShadeBuffers b(4, 3);
        surface_base_shade(view(grid), {4, 3, 0.0f, 0.0f, 1.0f}, on_centres(4, 3),
                           params(100.0f, 0.5f, lambert), b.out());
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                const int i = y * 4 + x;
                const bool inner = x == 1 || x == 2;
                EXPECT_EQ(b.gx[i], inner ? 1.0f : 0.0f) << i;
                EXPECT_EQ(b.gy[i], 0.0f) << i;
                EXPECT_EQ(b.nx[i], inner ? -1.0f : 0.0f) << i;
                EXPECT_EQ(b.ny[i], 0.0f) << i;
                // Flat pixels (g = 0) and lambert <= 0 keep shade 1; inner pixels face the
                // light head-on and get shade 1 + lambert.
                const float shade = inner && lambert > 0.0f ? 1.0f + lambert : 1.0f;
                const float rim_w = b.rim[i] * 0.4f;
                EXPECT_EQ(bits(b.col[3 * i]), bits(rim_w * 100.0f + shade * 10.0f)) << i;
            }
        }
    }
    // Without lambert the light direction plays no part.
    ShadeBuffers a(4, 3), c(4, 3);
    BaseShadeParams p = params(2.0f, 0.5f, 0.0f);
    surface_base_shade(view(grid), {4, 3, 0.0f, 0.0f, 1.0f}, on_centres(4, 3), p, a.out());
    p.ldx = -0.3f, p.ldy = 0.9f;
    surface_base_shade(view(grid), {4, 3, 0.0f, 0.0f, 1.0f}, on_centres(4, 3), p, c.out());
    EXPECT_TRUE(test::same_bits(a.col, c.col));
}

TEST(ShadingBaseShade, ExtrapolatesOutsideTheGridAndComputesExtraRows) {
    // Values rise by 1 per column; the screen spans world x -1 .. 5 over 12 pixels, so
    // pixels left of the first centre (x = 0.5) and right of the last (x = 3.5) extrapolate
    // the same line: d = fx = wx - 0.5.
    const std::vector<float> grid = {0, 1, 2, 3, 0, 1, 2, 3};
    ShadeBuffers b(12, 1, /*extra_rows=*/1);
    const ScreenMapping screen{-1.0f, 0.0f, 5.0f, 2.0f, 12, 1};
    surface_base_shade(view(grid), {4, 2, 0.0f, 0.0f, 1.0f}, screen, params(1.0f, 1.0f, 0.0f),
                       b.out());
    for (int row = 0; row < 2; ++row) {
        for (int x = 0; x < 12; ++x) {
            const float wx = -1.0f + (float(x) + 0.5f) * 0.5f;
            EXPECT_EQ(b.d[row * 12 + x], wx - 0.5f) << x;
        }
    }
    EXPECT_EQ(b.d[0], -1.25f);  // tx negative left of the grid
    // The extra complete row of pass 1 is computed; pass 2 stops at H rows.
    EXPECT_NE(b.alpha[12], -1.0f);
    EXPECT_EQ(b.gx[12], -1.0f);
}

TEST(ShadingBaseShade, ChecksInOrder) {
    const std::vector<float> grid(4, 1.0f);
    auto message = [&](ShadeBuffers& b, std::uint64_t nx, std::uint64_t ny) -> std::string {
        return qx::testing::invalid_argument_of([&] {
            surface_base_shade(view(grid), {nx, ny, 0, 0, 1}, on_centres(2, 2),
                               params(1, 0, 0), b.out());
        });
    };
    {
        ShadeBuffers b(2, 2);
        b.col.pop_back();
        b.rim.pop_back();
        EXPECT_EQ(message(b, 2, 2), "hdr buffer too small: 44 < 48");
    }
    {
        ShadeBuffers b(2, 2);
        b.gx.pop_back();
        b.rim.resize(2);
        EXPECT_EQ(message(b, 2, 2), "grid buffer too small: 12 < 16");
        EXPECT_EQ(b.d[0], -1.0f);  // nothing written
    }
    {
        ShadeBuffers b(2, 2);
        EXPECT_EQ(message(b, 3, 2), "density too small");
    }
}

TEST(ShadingBaseShade, MisalignedPassTwoBufferFailsAfterPassOne) {
    const std::vector<float> grid(4, 1.0f);
    ShadeBuffers b(2, 2);
    test::Misaligned odd(16);
    BaseShadeOutputs out = b.out();
    out.nyv = odd.mut(16);
    EXPECT_THROW(surface_base_shade(view(grid), {2, 2, 0, 0, 1}, on_centres(2, 2),
                                    params(1, 0, 0), out),
                 InternalFailure);
    EXPECT_EQ(b.d[3], 1.0f);     // pass 1 done
    EXPECT_EQ(b.gx[0], -1.0f);   // pass 2 not started
}

TEST(ShadingSampling, InternalFailures) {
    const std::vector<float> grid(8, 1.0f);
    // A grid of one row cannot be sampled bilinearly.
    {
        ShadeBuffers b(2, 2);
        EXPECT_THROW(surface_base_shade(view(grid), {8, 1, 0, 0, 1}, on_centres(2, 2),
                                        params(1, 0, 0), b.out()),
                     InternalFailure);
        std::vector<float> out(4);
        EXPECT_THROW(speed_screen(view(grid), view(grid), mut(out), {8, 1, 0, 0, 1},
                                  on_centres(2, 2)),
                     InternalFailure);
        // ... but only once there is a pixel to compute.
        std::vector<float> none;
        EXPECT_NO_THROW(speed_screen(view(grid), view(grid), mut(none), {8, 1, 0, 0, 1},
                                     {0, 0, 1, 1, 2, 0}));
    }
    // W = 0 cannot be split into rows.
    {
        ShadeBuffers b(0, 0);
        EXPECT_THROW(surface_base_shade(view(grid), {2, 2, 0, 0, 1}, {0, 0, 1, 1, 0, 3},
                                        params(1, 0, 0), b.out()),
                     InternalFailure);
        std::vector<float> out(4);
        EXPECT_THROW(speed_screen(view(grid), view(grid), mut(out), {2, 2, 0, 0, 1},
                                  {0, 0, 1, 1, 0, 3}),
                     InternalFailure);
    }
}

TEST(ShadingSpeedScreen, RatioPerCornerAndChecks) {
    // Zero density: each corner is sp / 0.001, not a division by zero.
    const std::vector<float> sp = {1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<float> den(4, 0.0f);
    std::vector<float> out(4 + 2 + 1, -1.0f);  // one extra complete row and a partial one
    speed_screen(view(sp), view(den), mut(out), {2, 2, 0, 0, 1}, on_centres(2, 2));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], sp[i] / 0.001f) << i;
    EXPECT_NE(out[4], -1.0f);   // extra complete row computed
    EXPECT_EQ(out[6], -1.0f);   // partial row left alone

    auto message = [&](std::size_t out_len, std::size_t sp_len) -> std::string {
        std::vector<float> o(out_len), s(sp_len);
        return qx::testing::invalid_argument_of([&] {
            speed_screen(view(s), view(den), mut(o), {2, 2, 0, 0, 1}, on_centres(2, 2));
        });
    };
    EXPECT_EQ(message(3, 3), "grid buffer too small: 12 < 16");
    EXPECT_EQ(message(4, 3), "grid too small");
}

}  // namespace
}  // namespace qx::shading
