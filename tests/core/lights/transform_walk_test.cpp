/*
 * Runs walk_transforms on million-node chains listed in both parent orders, on cycles and
 * out-of-range parent indices, and under one and two TBB threads. compose is also shown to turn a
 * −0 product into +0. Results are compared exactly, down to the bytes.
 */
#include "lights/transform_walk.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "testing.hpp"

namespace {

using qx::lights::compose;
using qx::lights::local_matrix;
using qx::lights::Transform;
using qx::lights::walk_transforms;
using qx::testing::failure_of;

TEST(WalkTransforms, MillionNodeChainInEitherOrder) {
    const std::size_t n = 1000000;
    Transform step;
    step.px = 1.0f;
    step.ry = 0.5f;
    // Every node has the same local step, so a node's world matrix depends only on its depth in
    // the chain.
    const std::vector<Transform> locals(n, step);
    std::vector<int32_t> down(n), up(n);
    for (std::size_t i = 0; i < n; ++i) {
        down[i] = int32_t(i) - 1;                          // parent listed first
        up[i] = i + 1 < n ? int32_t(i + 1) : -1;           // parent listed after, one walk of n links
    }
    const auto a = walk_transforms(locals, down);
    const auto b = walk_transforms(locals, up);
    ASSERT_EQ(a.size(), n);
    // In down, node i sits at depth i; in up, node n−1−i sits at depth i, so the two must be
    // equal. Every 997th node is sampled.
    for (std::size_t i = 0; i < n; i += 997) EXPECT_EQ(a[i], b[n - 1 - i]) << i;
    // A ring of a million: the cycle is reported, not recursed into.
    up[n - 1] = 0;
    EXPECT_EQ(failure_of([&] { walk_transforms(locals, up); }), "InvalidArgument: cycle detected in parent_indices");
}

TEST(WalkTransforms, ParentsBeyondTheNodes) {
    const std::vector<Transform> two(2);
    EXPECT_EQ(failure_of([&] { walk_transforms(two, std::vector<int32_t>{-1, 2}); }),
              "InternalFailure: index out of range: parent index 2 of node 1 with 2 nodes");
    // Node 0's parent 1 is valid; only node 1's INT32_MAX is out of range, and it is reported as
    // given, not wrapped.
    EXPECT_EQ(failure_of([&] { walk_transforms(two, std::vector<int32_t>{1, INT32_MAX}); }),
              "InternalFailure: index out of range: parent index 2147483647 of node 1 with 2 nodes");
    // A length mismatch is an InvalidArgument, while a bad index above is an InternalFailure.
    EXPECT_EQ(failure_of([&] { walk_transforms(two, std::vector<int32_t>{-1}); }),
              "InvalidArgument: local_transforms and parent_indices must have the same length");
}

TEST(WalkTransforms, ComposeAddsTheZeroThatClearsNegativeZero) {
    Transform t;
    t.sx = -1.0f;
    const auto l = local_matrix(t);
    EXPECT_TRUE(std::signbit(l[0]));
    // The parent matrix is all zeros, so every product in out[0] is a signed zero.
    qx::lights::Matrix4 p{};
    p[0] = 0.0f;  // l[0] * 0 = -0, then + 0 = +0
    const auto out = compose(p, l);
    EXPECT_FALSE(std::signbit(out[0]));
}

}  // namespace

namespace {

TEST(WalkTransforms, SameBytesOnOneThreadAndOnTwo) {
    const std::size_t n = 100000;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<Transform> locals(n);
    std::vector<int32_t> parents(n);
    for (std::size_t i = 0; i < n; ++i) {
        locals[i] = Transform{u(rng), u(rng), u(rng), u(rng), u(rng), u(rng), u(rng), u(rng), u(rng)};
        // Each parent is a random earlier node, so parents always precede children and no cycles
        // arise.
        parents[i] = i == 0 ? -1 : int32_t(rng() % i);
    }
    std::vector<qx::lights::Matrix4> one, two;
    {
        // global_control caps TBB's parallelism only while limit is in scope, so each block runs
        // under its own thread count.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = walk_transforms(locals, parents);
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        two = walk_transforms(locals, parents);
    }
    ASSERT_EQ(one.size(), n);
    // memcmp also tells −0 from +0 and compares NaN payloads, so this demands identical bits, not
    // just equal values.
    EXPECT_EQ(std::memcmp(one.data(), two.data(), n * sizeof(qx::lights::Matrix4)), 0);
}

}  // namespace
