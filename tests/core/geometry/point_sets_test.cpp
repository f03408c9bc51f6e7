#include "geometry/point_sets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/errors.hpp"

namespace {

using qx::geometry::convex_hull;
using qx::geometry::pixel_edge_points;
using qx::geometry::Vec2;

float cross(Vec2 o, Vec2 a, Vec2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

std::vector<std::pair<float, float>> pairs(const std::vector<Vec2>& v) {
    std::vector<std::pair<float, float>> out;
    for (const Vec2& p : v) out.emplace_back(p.x, p.y);
    return out;
}

// On random clouds (integer grids produce many collinear and duplicate points) the hull
// turns strictly left at every vertex and no input point lies outside it.
TEST(ConvexHull, RandomCloudsGiveStrictlyConvexCounterClockwiseHulls) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        std::uniform_int_distribution<int> coord(-6, 6);
        std::uniform_int_distribution<int> count(3, 60);
        std::vector<Vec2> pts(static_cast<std::size_t>(count(rng)));
        for (Vec2& p : pts) p = {float(coord(rng)), float(coord(rng))};
        const auto hull = convex_hull(pts);
        ASSERT_GE(hull.size(), 1u);
        if (hull.size() < 3) continue;  // all points collinear
        for (std::size_t i = 0; i < hull.size(); ++i) {
            const Vec2 a = hull[i], b = hull[(i + 1) % hull.size()], c = hull[(i + 2) % hull.size()];
            EXPECT_GT(cross(a, b, c), 0.0f) << "trial " << trial;
            for (const Vec2& p : pts) EXPECT_GE(cross(a, b, p), 0.0f) << "trial " << trial;
        }
        // The pivot comes first: the lowest point, leftmost among the lowest.
        for (const Vec2& p : pts) EXPECT_TRUE(p.y > hull[0].y || (p.y == hull[0].y && p.x >= hull[0].x));
    }
}

TEST(ConvexHull, DegenerateSets) {
    using P = std::vector<std::pair<float, float>>;
    EXPECT_EQ(pairs(convex_hull(std::vector<Vec2>{{0, 0}, {1, 0}, {2, 0}})), (P{{0, 0}, {2, 0}}));
    EXPECT_EQ(pairs(convex_hull(std::vector<Vec2>{{2, 0}, {0, 0}, {1, 0}})), (P{{0, 0}, {2, 0}}));
    EXPECT_EQ(pairs(convex_hull(std::vector<Vec2>(5, Vec2{3, 4}))), (P{{3, 4}, {3, 4}}));
    // Two points or fewer are never compared: a NaN passes through.
    const auto two = convex_hull(std::vector<Vec2>{{5, 5}, {NAN, 1}});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].x, 5.0f);
    EXPECT_TRUE(std::isnan(two[1].x));
    EXPECT_TRUE(convex_hull(std::vector<Vec2>{}).empty());
}

TEST(ConvexHull, NanAmongThreeOrMorePointsIsAnInternalFailure) {
    EXPECT_THROW(convex_hull(std::vector<Vec2>{{0, 0}, {1, NAN}, {2, 1}}), qx::InternalFailure);
    EXPECT_THROW(convex_hull(std::vector<Vec2>{{NAN, 0}, {1, 0}, {2, 1}}), qx::InternalFailure);
    // Infinite coordinates whose products cancel give a NaN cross product in the sort.
    EXPECT_THROW(convex_hull(std::vector<Vec2>{{0, 0}, {INFINITY, 1}, {INFINITY, 2}}), qx::InternalFailure);
}

TEST(PixelEdges, ScanStopsAtTheDataOnlyWhenMissingRecordsAreInactive) {
    // A 1-wide column of a million pixels with data for three: a non-negative threshold
    // finds the same edges as a scan of every pixel would, without visiting them.
    const std::vector<float> data{1, 1, 1};
    auto edges = pixel_edge_points(data, 1'000'000, 1, 0, 0.5f, 1);
    EXPECT_EQ(edges.size(), 3u);
    // With a negative threshold the missing records (value 0) are active.
    edges = pixel_edge_points(data, 10, 1, 0, -0.5f, 1);
    EXPECT_EQ(edges.size(), 10u);
    // Offsets and strides that overflow 64 bits read as missing records.
    edges = pixel_edge_points(data, 4, ~uint64_t(0), 2, 0.5f, 4);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].x, 0.0f);
    EXPECT_TRUE(pixel_edge_points(data, 4, 1, ~uint64_t(0), -1.0f, ~uint64_t(0)).size() == 4u);
}

}  // namespace
