// Marching-squares isolines: segment order, fixed saddles, degenerate grids.
#include <gtest/gtest.h>

#include <limits>

#include "shading/isolines.hpp"
#include "test_buffers.hpp"

namespace qx::shading {
namespace {

using test::view;
using Segments = std::vector<float>;

TEST(ShadingIsolines, DegenerateGridsGiveNoSegments) {
    struct Case {
        const char* name;
        std::vector<float> grid;
        std::uint64_t nx, ny;
    };
    const std::vector<Case> cases = {
        {"all below", {0, 0, 0, 0, 0, 0}, 3, 2},
        {"all at or above", {1, 2, 1, 5, 1, 1}, 3, 2},
        {"one column", {1, 0, 1}, 1, 3},
        {"one row", {1, 0, 1}, 3, 1},
        {"buffer shorter than nx * ny", {1, 0, 0, 0, 0}, 3, 2},
        {"NaN counts as below", {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}, 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(extract_isolines(view(c.grid), c.nx, c.ny, 1.0f, 0, 0, 1).empty()) << c.name;
    }
}

TEST(ShadingIsolines, SingleCornerCellRunsLeftEdgeToTopEdge) {
    // Case 1: only p0 inside; cell at world (10, 20) with size 2.
    const std::vector<float> grid = {1, 0, 0, 0};
    EXPECT_EQ(extract_isolines(view(grid), 2, 2, 0.5f, 10.0f, 20.0f, 2.0f),
              (Segments{10, 21, 11, 20}));
}

TEST(ShadingIsolines, GroupedByCaseThenCell) {
    // Cells (row-major) have cases 2, 1, 2: the case-1 segment comes first, then the two
    // case-2 segments in cell order.
    const std::vector<float> grid = {0, 1, 0, 1,
                                     0, 0, 0, 0};
    EXPECT_EQ(extract_isolines(view(grid), 4, 2, 0.5f, 0, 0, 1),
              (Segments{1, 0.5f, 1.5f, 0,     // cell 1, case 1: edge 3 -> edge 0
                        0.5f, 0, 1, 0.5f,     // cell 0, case 2: edge 0 -> edge 1
                        2.5f, 0, 3, 0.5f}));  // cell 2, case 2
}

TEST(ShadingIsolines, SaddlesTakeFixedPairsGroupedByPair) {
    // Cells have cases 5, 10, 5. Case 5 emits (3, 0) for both of its cells before (1, 2)
    // for both; case 10 follows with (0, 1) then (2, 3).
    const std::vector<float> grid = {1, 0, 1, 0,
                                     0, 1, 0, 1};
    EXPECT_EQ(extract_isolines(view(grid), 4, 2, 0.5f, 0, 0, 1),
              (Segments{0, 0.5f, 0.5f, 0,       // cell 0 (3, 0)
                        2, 0.5f, 2.5f, 0,       // cell 2 (3, 0)
                        1, 0.5f, 0.5f, 1,       // cell 0 (1, 2)
                        3, 0.5f, 2.5f, 1,       // cell 2 (1, 2)
                        1.5f, 0, 2, 0.5f,       // cell 1 (0, 1)
                        1.5f, 1, 1, 0.5f}));    // cell 1 (2, 3)
}

TEST(ShadingIsolines, NearlyEqualCornersCrossAtTheMidpointAndIsoCountsAsInside) {
    // p0 = iso exactly (inside), p1 = 0 differs from it by less than 1e-9: midpoint on the
    // top edge. Left edge: p3 = 0 and p0 again, also closer than 1e-9.
    const float iso = 5e-10f;
    const std::vector<float> grid = {iso, 0, 0, 0};
    EXPECT_EQ(extract_isolines(view(grid), 2, 2, iso, 0, 0, 4),
              (Segments{0, 2, 2, 0}));
    // With corners far apart the crossing is interpolated: (iso - a) / (b - a).
    const std::vector<float> wide = {4, 0, 0, 0};
    EXPECT_EQ(extract_isolines(view(wide), 2, 2, 1.0f, 0, 0, 4),
              (Segments{0, 3, 3, 0}));  // left: t = 0.25 from p3; top: t = 0.75 from p0
}

TEST(ShadingIsolines, MisalignedGridIsAnInternalFailure) {
    test::Misaligned odd(16);
    EXPECT_THROW(extract_isolines(odd.mut(16), 2, 2, 0.5f, 0, 0, 1), InternalFailure);
}

}  // namespace
}  // namespace qx::shading
