/*
 * Tests solve_ik in three ways. A straight three-bone chain must reach a reachable target within
 * the tolerance while keeping its root fixed and every bone length. A lengths vector of the wrong
 * size must be rejected with a message, but only for chains of more than one joint. Fully
 * coincident joints must come out finite.
 */
#include "geometry/ik.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/errors.hpp"
#include "testing.hpp"

namespace {

using qx::geometry::compute_bone_lengths;
using qx::geometry::solve_ik;
using qx::geometry::Vec2;

TEST(SolveIk, ReachableTargetConvergesAndKeepsBoneLengths) {
    std::vector<Vec2> chain{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    const std::vector<float> lengths{1, 1, 1};
    solve_ik(chain, {1.5f, 1.5f}, lengths, 100, 1e-4f);
    EXPECT_EQ(chain[0].x, 0.0f);
    EXPECT_EQ(chain[0].y, 0.0f);
    EXPECT_LT(std::hypot(chain[3].x - 1.5f, chain[3].y - 1.5f), 1e-4f);
    const auto got = compute_bone_lengths(chain);
    for (float l : got) EXPECT_NEAR(l, 1.0f, 1e-5f);
}

TEST(SolveIk, LengthCountMismatchIsRejectedOnlyForRealChains) {
    std::vector<Vec2> chain{{0, 0}, {1, 0}, {2, 0}};
    EXPECT_EQ(qx::testing::invalid_argument_of([&] { solve_ik(chain, {0, 1}, std::vector<float>{1}, 10, 1e-3f); }),
              "lengths must have exactly 2 element(s) for a chain of 3 joints, got 1");
    std::vector<Vec2> single{{4, 5}};
    // A one-joint chain has no bones, so its three lengths go unchecked and the joint keeps its
    // place.
    solve_ik(single, {0, 1}, std::vector<float>{1, 2, 3}, 10, 1e-3f);
    EXPECT_EQ(single[0].x, 4.0f);
}

TEST(SolveIk, CoincidentJointsDoNotDivideByZero) {
    std::vector<Vec2> chain{{0, 0}, {0, 0}, {0, 0}};
    solve_ik(chain, {0, 0}, std::vector<float>{1, 1}, 5, 1e-3f);
    for (const Vec2& p : chain) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
}

}  // namespace
