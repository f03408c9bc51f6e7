/*
 * Checks cluster_lights against a reference that tests every light against every cell. It runs
 * random cameras, grids and lights, mixing in NaN, infinities, signed zeros and huge or tiny
 * values, and compares each cell's light list and the total assignment count. A second test covers
 * grid sizes that overflow a 32-bit cell count, grids with no cells, and a very wide grid.
 */
#include "lights/clusters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "testing.hpp"

namespace {

using qx::lights::ClusterCamera;
using qx::lights::ClusterDims;
using qx::lights::cluster_lights;
using qx::lights::Light;
using qx::testing::failure_of;

// Written with negated comparisons, so any NaN bound makes both comparisons false and the
// intervals count as overlapping.
bool overlaps(float a0, float a1, float b0, float b1) { return !(a0 > b1) && !(a1 < b0); }

// The binning written cell by cell, every cell tested against every light.
std::vector<std::vector<uint32_t>> per_cell(const std::vector<Light>& lights, const ClusterCamera& cam, ClusterDims d) {
    // The reference uses the same x-fastest, then y, then z cell order that the table is indexed
    // with.
    const uint32_t total = d.x * d.y * d.z;
    std::vector<std::vector<uint32_t>> cells(total);
    const float base = cam.far / cam.near;
    for (uint32_t i = 0; i < lights.size(); ++i) {
        const Light& l = lights[i];
        uint32_t count = 0;
        // Kind 1 lights go into every cell and skip the fallback below.
        if (l.kind == 1) {
            for (auto& c : cells) c.push_back(i);
            continue;
        }
        // Ranges below 0.001, including negative ones, are raised to it. fmax returns the other
        // argument when one is NaN, so a NaN range also becomes 0.001.
        const float r = std::fmax(l.range, 0.001f);
        // Positions are taken relative to the eye, and depth dz is measured along −z, so a light
        // at pz −50 seen from the origin has dz 50.
        const float rx = l.px - cam.eye[0], ry = l.py - cam.eye[1], dz = -(l.pz - cam.eye[2]);
        for (uint32_t k = 0; k < d.z; ++k) {
            // Slices grow geometrically from near to far. With near 1, far 100 and 2 slices, slice
            // 0 spans 1 to 10 and slice 1 spans 10 to 100. Slice 0 takes near exactly rather than
            // the pow result.
            const float sn = k == 0 ? cam.near : cam.near * powf(base, float(k) / float(d.z));
            const float sf = cam.near * powf(base, float(k + 1) / float(d.z));
            // The cell footprint is sized at the slice's far edge, the widest point of the frustum
            // section.
            const float hh = sf * tanf(cam.fov_y / 2.0f), hw = cam.aspect * hh;
            // A slice is skipped only when the light's depth interval provably misses it; NaN
            // comparisons fall through to the row and column test.
            if (dz + r < sn || dz - r > sf) continue;
            const float cw = (hw + hw) / float(d.x), ch = (hh + hh) / float(d.y);
            for (uint32_t y = 0; y < d.y; ++y) {
                for (uint32_t x = 0; x < d.x; ++x) {
                    const float y0 = ch * float(y) - hh, x0 = cw * float(x) - hw;
                    if (overlaps(y0, y0 + ch, ry - r, ry + r) && overlaps(x0, x0 + cw, rx - r, rx + r)) {
                        cells[(k * d.y + y) * d.x + x].push_back(i);
                        ++count;
                    }
                }
            }
        }
        // A light that lands in no cell is still listed once, in cell 0.
        if (count == 0) cells[0].push_back(i);
    }
    return cells;
}

// Rows and columns tested separately must give the cells the per-cell test gives, also when
// NaN and infinities reach the slice sizes and the light boxes.
TEST(ClusterLights, SeparableTestsEqualThePerCellTestUnderHostileValues) {
    // A fixed seed makes every round reproducible; one value in six on average is replaced by an
    // entry from specials.
    std::mt19937 rng(21);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY, 0.0f, -0.0f, 3e38f,
                              1e-30f, -5.0f};
    auto value = [&](float lo, float hi) {
        if (rng() % 6 == 0) return specials[rng() % 8];
        return lo + (hi - lo) * float(rng() % 10000) / 10000.0f;
    };
    for (int round = 0; round < 400; ++round) {
        ClusterCamera cam;
        cam.eye[0] = value(-5, 5);
        cam.eye[1] = value(-5, 5);
        cam.eye[2] = value(-5, 5);
        cam.fov_y = value(0.2f, 2.5f);
        cam.aspect = value(0.3f, 3.0f);
        cam.near = value(0.01f, 2.0f);
        cam.far = value(10.0f, 400.0f);
        // Grids stay small, at most 7×6×8 cells, so the per-cell reference stays cheap over 400
        // rounds.
        const ClusterDims dims{uint32_t(1 + rng() % 7), uint32_t(1 + rng() % 6), uint32_t(1 + rng() % 8)};
        std::vector<Light> lights(rng() % 10);
        for (Light& l : lights) {
            l.px = value(-80, 80);
            l.py = value(-60, 60);
            l.pz = value(-300, 50);
            l.range = value(-1, 40);
            // About one light in five is kind 1; the rest are kinds 0 to 2.
            l.kind = rng() % 5 == 0 ? 1 : rng() % 3;
        }
        const auto table = cluster_lights(lights, cam, dims);
        const auto expected = per_cell(lights, cam, dims);
        ASSERT_EQ(table.total_clusters, expected.size());
        uint64_t assignments = 0;
        for (uint32_t c = 0; c < table.total_clusters; ++c) {
            const auto cell = table.cell(c);
            ASSERT_EQ(std::vector<uint32_t>(cell.begin(), cell.end()), expected[c]) << "round " << round << " cell " << c;
            assignments += expected[c].size();
        }
        EXPECT_EQ(table.total_assignments(), assignments);
    }
}

TEST(ClusterLights, HostileGridSizes) {
    const std::vector<Light> point{Light{}};
    // 65536 × 65536 is 2^32, one more than fits in 32 bits, so the product is checked before it is
    // used.
    EXPECT_EQ(failure_of([&] { cluster_lights(point, {}, {65536, 65536, 1}); }),
              "InvalidArgument: cluster grid (65536, 65536, 1) has more than 4294967295 cells");
    EXPECT_EQ(failure_of([&] { cluster_lights({}, {}, {UINT32_MAX, UINT32_MAX, 2}); }),
              "InvalidArgument: cluster grid (4294967295, 4294967295, 2) has more than 4294967295 cells");
    // A point light needs the cell-0 fallback, which a grid with zero slices cannot provide.
    EXPECT_EQ(failure_of([&] { cluster_lights(point, {}, {16, 9, 0}); }),
              "InternalFailure: index out of range: light 0 falls back to cell 0 of a grid without cells");
    Light directional;
    directional.kind = 1;
    // Directional lights need no fallback, so a grid with zero columns succeeds with no clusters
    // and light_counts holding a single zero.
    const auto only_directional = cluster_lights(std::vector<Light>{directional}, {}, {0, 9, 24});
    EXPECT_EQ(only_directional.total_clusters, 0u);
    EXPECT_EQ(only_directional.light_counts, std::vector<uint32_t>{0});
    // A long thin grid: a light costs a test per row and per column, not per cell.
    Light ahead;
    ahead.pz = -50.0f;
    ahead.range = 1.0f;
    // With 2^20 columns, only a per-row and per-column test keeps this affordable; the light must
    // land in more than 1000 cells.
    const auto thin = cluster_lights(std::vector<Light>{ahead}, {}, {1u << 20, 1, 1});
    EXPECT_GT(thin.light_counts[0], 1000u);
}

}  // namespace
