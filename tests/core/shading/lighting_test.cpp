// Godrays, specular rim, refraction warp and foam.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shading/lighting.hpp"
#include "test_buffers.hpp"
#include "testing.hpp"

namespace qx::shading {
namespace {

using test::mut;
using test::view;

// A plane of h rows, each equal to `row`.
std::vector<float> columns(std::size_t h, const std::vector<float>& row) {
    std::vector<float> d;
    for (std::size_t y = 0; y < h; ++y) d.insert(d.end(), row.begin(), row.end());
    return d;
}

GodrayParams rays(float light_dx, float strength = 1.0f, std::uint32_t steps = 1) {
    GodrayParams p;
    p.iso = 1.0f;
    p.light_dx = light_dx;
    p.light_dy = 0.0f;
    p.steps = steps;
    p.step_px = 100.0f;
    p.strength = strength;
    return p;
}

TEST(ShadingGodrays, MarchOffScreenSamplesTheClampedBorder) {
    // Density 1 (= iso) everywhere except the border columns. A march to the right ends on
    // column W - 2 (the bound W - 1.0001 truncates there), never on W - 1; a march to the
    // left ends on column 0.
    const std::size_t w = 6, h = 3;
    const std::vector<float> den = columns(h, {5, 1, 1, 1, 3, 9});
    auto expect_add = [&](float light_dx, float accum) {
        std::vector<float> hdr(3 * w * h, 10.0f);
        godrays(mut(hdr), view(den), w, h, rays(light_dx));
        const float nearby = 0.7f;  // (1 * 1) * 0.7 at the pixel (1, 1)
        const float add = ((accum * 1.0f) * nearby) * 60.0f;
        const std::size_t px = 3 * (1 * w + 1);
        EXPECT_EQ(hdr[px], add + 10.0f) << light_dx;
    };
    expect_add(-1.0f, 2.0f);  // samples column 4: 3 - iso
    expect_add(1.0f, 4.0f);   // samples column 0: 5 - iso
}

TEST(ShadingGodrays, ResultIsClampedToZeroTo4095AndStepsZeroMarchesOnce) {
    const std::size_t w = 4, h = 2;
    // Pixel (0, 0) has density 0, so nothing is added there; the clamp still applies.
    std::vector<float> den(w * h, 3.0f);
    den[0] = 0.0f;
    std::vector<float> hdr(3 * w * h, 100.0f);
    hdr[0] = 5000.0f, hdr[1] = -10.0f;
    hdr[3] = 5000.0f;
    godrays(mut(hdr), view(den), w, h, rays(1.0f, 1000.0f));
    EXPECT_EQ(hdr[0], 4095.0f);
    EXPECT_EQ(hdr[1], 0.0f);
    EXPECT_EQ(hdr[2], 100.0f);
    EXPECT_EQ(hdr[3], 4095.0f);
    for (float v : hdr) EXPECT_TRUE(v >= 0.0f && v <= 4095.0f);

    std::vector<float> zero(3 * w * h, 1.0f), one(3 * w * h, 1.0f);
    godrays(mut(zero), view(den), w, h, rays(-0.3f, 1.0f, 0));
    godrays(mut(one), view(den), w, h, rays(-0.3f, 1.0f, 1));
    EXPECT_TRUE(test::same_bits(zero, one));
    EXPECT_NE(zero[3 * 5], 1.0f);
}

TEST(ShadingSpecular, HighlightOnlyWhereTheNormalFacesTheLight) {
    // d = x: the normal of the inner columns is (-1, 0). A light along +x meets it head on
    // (dot = -1, full lobe), a light along -x does not (dot > 0). The first and last column
    // have no gradient and get nothing.
    const std::size_t w = 5, h = 3;
    const std::vector<float> den = columns(h, {0, 1, 2, 3, 4});
    for (float light : {1.0f, -1.0f}) {
        std::vector<float> hdr(3 * w * h, 50.0f);
        SpecularParams p;
        p.iso = 2.0f;
        p.light_dx = light;
        p.tint[0] = 1.0f, p.tint[1] = 0.5f, p.tint[2] = 0.0f;
        p.strength = 4.0f;
        specular_pass(mut(hdr), view(den), w, h, p);
        for (std::size_t x = 0; x < w; ++x) {
            const float* px = &hdr[3 * (w + x)];
            if (light > 0 && x == 2) {
                // rim = 1 at d = iso, sd8 = 1: q = strength * 2.5.
                EXPECT_EQ(px[0], 50.0f + 10.0f);
                EXPECT_EQ(px[1], 50.0f + 5.0f);
            } else if (light > 0 && (x == 1 || x == 3)) {
                EXPECT_GT(px[0], 50.0f);
            } else {
                EXPECT_EQ(px[0], 50.0f) << x;
            }
            EXPECT_EQ(px[2], 50.0f);
        }
    }
}

// hdr pixel p holds (p, p + 0.25, p + 0.5), so the copied source pixel can be read back.
std::vector<float> coded_image(std::size_t w, std::size_t h) {
    std::vector<float> img;
    for (std::size_t p = 0; p < w * h; ++p) {
        img.insert(img.end(), {float(p), float(p) + 0.25f, float(p) + 0.5f});
    }
    return img;
}

TEST(ShadingRefraction, DisplacementIsClampedToThreePixels) {
    const std::size_t w = 10, h = 8;
    std::vector<float> den;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) den.push_back(100.0f * float(x + y));
    const std::vector<float> src = coded_image(w, h);
    auto source_of = [&](float strength, std::size_t x, std::size_t y) {
        std::vector<float> out(src.size(), -1.0f);
        refraction_warp(view(src), mut(out), view(den), w, h, {1.0f, strength});
        const float* px = &out[3 * (y * w + x)];
        EXPECT_EQ(px[1], px[0] + 0.25f);
        const auto p = static_cast<std::size_t>(px[0]);
        return std::pair{p % w, p / w};
    };
    using P = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(source_of(1.0f, 2, 1), (P{5, 4}));   // gradient 100 per pixel, moved by 3
    EXPECT_EQ(source_of(1.0f, 2, 0), (P{5, 0}));   // first row: horizontal only
    EXPECT_EQ(source_of(1.0f, 0, 1), (P{0, 4}));   // first column: vertical only
    EXPECT_EQ(source_of(1.0f, 9, 6), (P{9, 7}));   // last column, clamped to the last row
    EXPECT_EQ(source_of(-1.0f, 2, 1), (P{0, 0}));  // moved back and clamped to the screen
}

TEST(ShadingRefraction, UniformDensityCopiesThePixel) {
    const std::size_t w = 7, h = 5;
    const std::vector<float> den(w * h, 3.0f);
    const std::vector<float> src = coded_image(w, h);
    std::vector<float> out(src.size(), -1.0f);
    refraction_warp(view(src), mut(out), view(den), w, h, {0.5f, 40.0f});
    EXPECT_EQ(out, src);
}

TEST(ShadingFoam, FullFoamIsWhiteAndZeroReferenceSpeedSaturates) {
    const std::size_t w = 3, h = 1;
    const std::vector<float> speed = {0.0f, 1e-6f, 2.0f};
    for (float v_ref : {2.0f, 0.0f}) {
        std::vector<float> hdr(3 * w * h, 300.0f);
        turbulence_foam(mut(hdr), view(speed), w, h, {v_ref, 1.0f});
        EXPECT_EQ(hdr[0], 300.0f);
        EXPECT_EQ(hdr[3], v_ref == 0.0f ? 800.0f : 300.0f) << v_ref;
        EXPECT_EQ(hdr[6], 800.0f);
        EXPECT_EQ(hdr[8], 800.0f);
    }
}

// The four passes, called with given buffers and a positive strength unless told otherwise.
using Pass = std::function<void(CallerBytesMut hdr, CallerBytes plane, std::uint64_t w, std::uint64_t h,
                                float strength)>;

std::vector<std::pair<const char*, Pass>> passes() {
    return {
        {"godrays",
         [](CallerBytesMut hdr, CallerBytes plane, std::uint64_t w, std::uint64_t h, float s) {
             godrays(hdr, plane, w, h, rays(0.5f, s, 4));
         }},
        {"specular",
         [](CallerBytesMut hdr, CallerBytes plane, std::uint64_t w, std::uint64_t h, float s) {
             SpecularParams p;
             p.light_dx = 1.0f;
             p.tint[0] = 1.0f;
             p.strength = s;
             specular_pass(hdr, plane, w, h, p);
         }},
        {"refraction",
         [](CallerBytesMut hdr, CallerBytes plane, std::uint64_t w, std::uint64_t h, float s) {
             std::vector<float> src(3 * w * h, 1.0f);
             refraction_warp(view(src), hdr, plane, w, h, {1.0f, s});
         }},
        {"foam",
         [](CallerBytesMut hdr, CallerBytes plane, std::uint64_t w, std::uint64_t h, float s) {
             turbulence_foam(hdr, plane, w, h, {1.0f, s});
         }},
    };
}

using qx::testing::failure_of;

TEST(ShadingLighting, CommonChecksEarlyExitsAndRowMismatch) {
    // 3 x 2 image; the middle column of the plane has a gradient, so every pass changes
    // pixel 1 when it runs.
    const std::vector<float> plane = {0, 1, 2, 0, 1, 2};
    for (auto& [name, pass] : passes()) {
        const bool foam = std::string(name) == "foam";
        std::vector<float> hdr(3 * 3 * 2), short_hdr(17), short_plane(5);
        EXPECT_EQ(failure_of([&] { pass(mut(short_hdr), view(plane), 3, 2, 0.0f); }),
                  "InvalidArgument: hdr buffer too small: 68 < 72")
            << name;
        EXPECT_EQ(failure_of([&] { pass(mut(hdr), view(short_plane), 3, 2, 0.0f); }),
                  "InvalidArgument: grid buffer too small: 20 < 24")
            << name;
        EXPECT_EQ(failure_of([&] { pass(mut(hdr), view(plane), 0, 2, 1.0f); }),
                  "InternalFailure: image width is 0: the image cannot be split into rows")
            << name;
        // An image with one more complete row than the plane: the covered rows are done,
        // then the passes that read the plane by rows fail; foam stops quietly.
        std::vector<float> tall(3 * 3 * 3, -5.0f);
        EXPECT_EQ(failure_of([&] { pass(mut(tall), view(plane), 3, 2, 1.0f); }),
                  foam ? "" : "InternalFailure: screen plane has 2 rows but the hdr buffer has 3")
            << name;
        EXPECT_NE(tall[3], -5.0f) << name;
        EXPECT_EQ(tall[3 * 3 * 2], -5.0f) << name;
        if (std::string(name) == "refraction") continue;  // no early exit
        // strength <= 0 returns before the buffers are reinterpreted or touched.
        test::Misaligned odd(72);
        EXPECT_EQ(failure_of([&] { pass(odd.mut(72), view(plane), 3, 2, 0.0f); }), "") << name;
        EXPECT_EQ(failure_of([&] { pass(odd.mut(72), view(plane), 3, 2, -1.0f); }), "") << name;
        EXPECT_EQ(failure_of([&] { pass(odd.mut(72), view(plane), 3, 2, 1.0f); }),
                  "InternalFailure: array data is not aligned for f32")
            << name;
    }
}

}  // namespace
}  // namespace qx::shading
