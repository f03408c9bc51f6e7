/*
 * Builds cube draw items with a clamped scale, sets up cameras from optional overrides,
 * lower-cases and looks up preset names, and prints floats as text. Each test checks results field
 * by field or as exact strings.
 */
#include "gpu/render_scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/float_repr.hpp"
#include "testing.hpp"

namespace qx::gpu {
namespace {

// Zero, negative and NaN scales all land on 0.001 while 2.5 passes through. Each model is a
// uniform scale on the diagonal with the position in elements 12 to 14, the translation column of
// a column-major matrix.
TEST(GpuRenderScene, CubeMatricesClampTheScale) {
    RenderScene s;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float scale : {0.0f, -3.0f, nan, 2.5f}) s.add_cube_at({1.0f, 2.0f, 3.0f}, scale, 7, 9);
    ASSERT_EQ(s.items.size(), 4u);
    const float expected[] = {0.001f, 0.001f, 0.001f, 2.5f};
    for (int i = 0; i < 4; ++i) {
        const auto& m = s.items[i].model;
        const float d = expected[i];
        EXPECT_EQ(m, (std::array<float, 16>{d, 0, 0, 0, 0, d, 0, 0, 0, 0, d, 0, 1.0f, 2.0f, 3.0f, 1.0f})) << i;
        EXPECT_EQ(s.items[i].mesh, 7u);
        EXPECT_EQ(s.items[i].material, 9u);
    }
    // std::vector::clear never lowers capacity, so the four slots stay allocated for the next
    // frame's items.
    s.items.clear();
    EXPECT_GE(s.items.capacity(), 4u);  // kept for the next frame
}

TEST(GpuRenderScene, CameraAndNames) {
    // Unset arguments take their defaults, so far is 100. The field of view is passed in degrees,
    // stored in radians, and turned back into degrees by fov_y_deg.
    const Camera3D c = make_camera(std::nullopt, std::nullopt, std::array<float, 3>{1, 0, 0}, 90.0f, std::nullopt,
                                   2.0f, std::nullopt);
    EXPECT_EQ(c.up, (std::array<float, 3>{1, 0, 0}));
    EXPECT_EQ(c.fov_y_deg(), 90.0f);
    EXPECT_EQ(c.near, 2.0f);
    EXPECT_EQ(c.far, 100.0f);
    EXPECT_EQ(Camera3D{}.fov_y, 60.0f * 0.017453292f);  // the default equals the converted 60 degrees
    // Only ASCII letters are lowered; the two-byte UTF-8 sequence in the middle passes through
    // byte for byte.
    EXPECT_EQ(ascii_lower("VeSK-\xC3\x84Z"), "vesk-\xC3\x84z");
    // The lookup ignores case, and the error message quotes the name already lower-cased.
    EXPECT_EQ(match_vcr_preset("CINEMATIC"), 3);
    EXPECT_EQ(qx::testing::invalid_argument_of([] { match_vcr_preset("Fast"); }),
              "unknown VCR preset fast; expected off / compat / standard / cinematic");
}

TEST(GpuRenderScene, ReprFloats) {
    struct Case {
        float v;
        const char* text;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Each float prints in the shortest form that reads back, with ".0" after whole numbers.
    // Exponent form starts at 1e16 and below 0.0001 (1e-5 versus 0.0001), and the exponent has no
    // plus sign and no padding.
    for (const Case& c : {Case{1.0f, "1.0"}, Case{0.5f, "0.5"}, Case{-0.0f, "-0.0"}, Case{0.1f, "0.1"},
                          Case{1e-5f, "1e-5"}, Case{1.5e16f, "1.5e16"}, Case{1e16f, "1e16"}, Case{9.999e15f, "9999000000000000.0"},
                          Case{0.0001f, "0.0001"}, Case{-1.25e-7f, "-1.25e-7"}, Case{123456.0f, "123456.0"},
                          Case{inf, "inf"}, Case{-inf, "-inf"}, Case{std::nanf(""), "NaN"}}) {
        std::string s;
        append_repr(s, c.v);
        EXPECT_EQ(s, c.text);
    }
}

}  // namespace
}  // namespace qx::gpu
