#include "sdf/distance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sdf/collider.hpp"
#include "sdf/primitive.hpp"

namespace {

using qx::sdf::Collider;
using qx::sdf::Primitive;
using qx::sdf::Scene;

Collider load(std::vector<Primitive> prims) {
    Scene s{std::move(prims)};
    Collider c;
    c.load_bytes(s.gpu_bytes());
    return c;
}

// Apex at the center, opening up y. Points on the axis between apex and cap are inside
// (negative), so push-out and the overlap tests see a body inside a cone.
TEST(SdfCone, PointsInsideHaveNegativeDistance) {
    const Collider c = load({Primitive::cone(0, 0, 0, 1.0f, 0.5f)});
    EXPECT_LT(c.distance(0.0f, 0.5f, 0.0f), 0.0f);
    EXPECT_LT(c.distance(0.1f, 0.3f, 0.05f), 0.0f);
    EXPECT_GT(c.distance(0.0f, -0.5f, 0.0f), 0.0f);  // below the apex
    EXPECT_GT(c.distance(2.0f, 0.5f, 0.0f), 0.0f);   // beside the slanted side
    EXPECT_TRUE(c.sphere_overlaps(0.0f, 0.5f, 0.0f, 0.0f));
    const auto push = c.push_out(0.0f, 0.5f, 0.0f);
    EXPECT_NE(push[0] * push[0] + push[1] * push[1] + push[2] * push[2], 0.0f);
}

TEST(SdfScene, UnknownKindsNanAndPartialRecords) {
    Primitive odd = Primitive::sphere(0, 0, 0, 1);
    odd.kind = 9;
    Primitive nan_sphere = Primitive::sphere(std::nanf(""), 0, 0, 1);
    const Collider far = load({odd, nan_sphere});
    EXPECT_EQ(far.distance(0, 0, 0), qx::sdf::kFar);
    const auto n = far.normal(0, 0, 0);
    EXPECT_EQ(n[1], 1.0f);

    odd.kind = 0xFFFFFFFFu;  // -1 as a signed kind
    const Collider mixed = load({odd, Primitive::sphere(0, 0, 0, 1)});
    EXPECT_EQ(mixed.distance(2, 0, 0), 1.0f);

    Scene one{{Primitive::sphere(0, 0, 0, 1)}};
    auto bytes = one.gpu_bytes();
    Collider c;
    c.load_bytes(std::span(bytes).first(47));
    EXPECT_EQ(c.prim_count(), 0u);
    bytes.push_back(7);
    c.load_bytes(bytes);
    EXPECT_EQ(c.prim_count(), 1u);
    EXPECT_EQ(c.distance(0, 0, 0), -1.0f);
}

}  // namespace
