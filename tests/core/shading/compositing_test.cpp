// Compositing, tone mapping, droplets and lines.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "shading/compositing.hpp"
#include "test_buffers.hpp"
#include "testing.hpp"

namespace qx::shading {
namespace {

using test::mut;
using test::view;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using qx::testing::failure_of;

// Alpha 0 keeps the hdr pixel, alpha 1 takes the colour, and 0.25 gives (1 - a) * hdr + a *
// colour.
TEST(ShadingComposite, AlphaZeroKeepsAlphaOneReplaces) {
    std::vector<float> hdr = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<float> col = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    const std::vector<float> alpha = {0.0f, 1.0f, 0.25f};
    alpha_composite_hdr(mut(hdr), view(col), view(alpha), 3, 1);
    // 1 - 0.25 is exactly 0.75, so these expressions match the kernel's arithmetic bit for bit.
    EXPECT_EQ(hdr, (std::vector<float>{1, 2, 3, 40, 50, 60, 0.75f * 7 + 0.25f * 70,
                                       0.75f * 8 + 0.25f * 80, 0.75f * 9 + 0.25f * 90}));

    std::vector<float> short_hdr(8), ok(9);
    // Sizes are reported in bytes: 8 floats are 32 bytes, and a 3 by 1 image needs 9 floats, or 36
    // bytes.
    EXPECT_EQ(failure_of([&] { alpha_composite_hdr(mut(short_hdr), view(col), view(alpha), 3, 1); }),
              "InvalidArgument: hdr buffer too small: 32 < 36");
    // A short colour buffer gets the same hdr message as a short destination.
    EXPECT_EQ(failure_of([&] { alpha_composite_hdr(mut(ok), view(short_hdr), view(alpha), 3, 1); }),
              "InvalidArgument: hdr buffer too small: 32 < 36");
    EXPECT_EQ(failure_of([&] {
                  alpha_composite_hdr(mut(ok), view(col), view(std::vector<float>(2)), 3, 1);
              }), "InvalidArgument: grid buffer too small: 8 < 12");
    EXPECT_EQ(failure_of([&] { alpha_composite_hdr(mut(ok), view(col), view(alpha), 0, 1); }),
              "InternalFailure: image width is 0: the image cannot be split into rows");
}

// Rows with only finite values blend in vector blocks, rows with an infinity or NaN pixel
// by pixel; both must give the plain blend's bits, with one and with two workers.
TEST(ShadingComposite, MatchesThePlainBlendWithAndWithoutSpecialValues) {
    // The width is odd, so each row's 135 floats never divide evenly into power-of-two blocks.
    const std::size_t w = 45, h = 7;
    std::vector<float> hdr0(3 * w * h), col(3 * w * h), alpha(w * h);
    for (std::size_t i = 0; i < hdr0.size(); ++i) {
        hdr0[i] = 1.7f * static_cast<float>(i % 53) - 20.0f;
        col[i] = 3.1f * static_cast<float>(i % 29);
    }
    // Alpha runs from -0.1 up to 0.031 * 36 - 0.1 = 1.016, so some blends extrapolate outside [0,
    // 1].
    for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = 0.031f * static_cast<float>(i % 37) - 0.1f;
    // Row 1: both sides NaN, with payloads that tell them apart.
    hdr0[3 * w + 4] = std::bit_cast<float>(0x7fc00001u), col[3 * w + 4] = std::bit_cast<float>(0xffc00002u);
    hdr0[3 * w + 3 * 8 + 1] = std::bit_cast<float>(0xffc00003u), col[3 * w + 3 * 8 + 1] = std::bit_cast<float>(0x7fc00004u);
    // With alpha infinite and both channel values 0, each product is inf * 0, which is NaN.
    alpha[2 * w + 9] = kInf, hdr0[3 * (2 * w + 9)] = 0.0f;  // row 2: inf * 0 on both sides
    col[3 * (2 * w + 9)] = 0.0f;
    alpha[3 * w + 1] = kNaN;                                // row 3
    hdr0[3 * (4 * w + 2) + 1] = -kInf;                      // row 4
    // -0 is finite, so row 5 stays on the block path, and the sign of zero must still survive.
    hdr0[3 * (5 * w) + 2] = -0.0f;                          // row 5 stays finite
    std::vector<float> expected = hdr0;
    for (std::size_t i = 0; i < w * h; ++i) {
        const float a = alpha[i];
        for (int c = 0; c < 3; ++c) {
            float& p = expected[3 * i + c];
            // Same operation order as the kernel, so the expected bits match exactly.
            p = ((1.0f - a) * p) + (a * col[3 * i + c]);
        }
    }
    for (std::size_t threads : {1, 2}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::vector<float> hdr = hdr0;
        alpha_composite_hdr(mut(hdr), view(col), view(alpha), w, h);
        // same_bits compares raw bits, so NaN payloads and zero signs count.
        EXPECT_TRUE(test::same_bits(hdr, expected)) << threads;
    }
}

TEST(ShadingToneMap, SpecialValues) {
    struct Case {
        float value, gamma;
        int byte;
    };
    // One row holds every case (repeats included, so reuse of a previous byte is covered).
    const std::vector<Case> cases = {
        {0.0f, 2.2f, 0},          {0.0f, 2.2f, 0},     {3e38f, 2.2f, 255},
        {kInf, 2.2f, 186},        {kInf, 2.2f, 186},   {kNaN, 2.2f, 0},
        {-kInf, 2.2f, 0},         {-50.0f, 2.2f, 0},   {255.0f, 1.0f, 127},
        {255.0f, 0.0f, 0},        {3e38f, 0.0f, 255},  {254.0f, 0.0f, 0},
    };
    // Each gamma collects its cases into one row of grey pixels, with all three channels equal.
    for (float gamma : {2.2f, 1.0f, 0.0f}) {
        std::vector<float> hdr;
        std::vector<int> expected;
        for (const Case& c : cases) {
            if (c.gamma != gamma) continue;
            hdr.insert(hdr.end(), {c.value, c.value, c.value});
            expected.insert(expected.end(), {c.byte, c.byte, c.byte});
        }
        const std::size_t w = hdr.size() / 3;
        // The output starts at 99, so any byte the kernel fails to write shows up.
        std::vector<std::uint8_t> out(3 * w, 99);
        // Worked values with exposure 1: +inf becomes x = 1 and y = 0.5, and 0.5^(1/2.2) * 255 =
        // 186.08 truncates to 186. 255 at gamma 1 gives 0.5 * 255 = 127.5, which truncates to 127.
        // At gamma 0 the exponent is 1e9, so 0.5 becomes 0. For 3e38, x + 1 rounds back to x, so y
        // is exactly 1 and the byte is 255.
        post_process_hdr(view(hdr), out, w, 1, 1.0f, gamma);
        EXPECT_EQ(std::vector<int>(out.begin(), out.end()), expected) << gamma;
    }

    std::vector<float> hdr(6);
    std::vector<std::uint8_t> out(6), short_out(5);
    EXPECT_EQ(failure_of([&] { post_process_hdr(view(hdr), out, 3, 1, 1, 2.2f); }),
              "InvalidArgument: hdr buffer too small: 24 < 36");
    EXPECT_EQ(failure_of([&] { post_process_hdr(view(hdr), short_out, 2, 1, 1, 2.2f); }),
              "InvalidArgument: out_u8 too small: 5 < 6");
    EXPECT_EQ(failure_of([&] { post_process_hdr(view(hdr), out, 0, 5, 1, 2.2f); }),
              "InternalFailure: image width is 0: the image cannot be split into rows");
}

// The plain formula, byte by byte.
std::vector<std::uint8_t> tone_mapped(const std::vector<float>& hdr, float exposure, float gamma) {
    // A gamma at or below 1e-9 gives the exponent 1e9, which sends every y below 1 to 0.
    const float g = 1.0f / std::fmax(gamma, 1e-9f);
    std::vector<std::uint8_t> out(hdr.size());
    for (std::size_t i = 0; i < hdr.size(); ++i) {
        float x = exposure * (0.003921569f * hdr[i]);
        // NaN > 0 is false, so NaN maps to 0, +inf to 1 and -inf to 0.
        if (!std::isfinite(x)) x = x > 0.0f ? 1.0f : 0.0f;
        float y = x / (x + 1.0f);
        // Negative inputs give a negative y, for example -50 gives x = -0.196 and y = -0.244,
        // which clamps to 0.
        y = y < 0.0f ? 0.0f : (y > 1.0f ? 1.0f : y);
        float z = powf(y, g) * 255.0f;
        z = z < 0.0f ? 0.0f : (z > 255.0f ? 255.0f : z);
        // The conversion truncates, so 127.5 becomes 127.
        out[i] = static_cast<std::uint8_t>(z);
    }
    return out;
}

// Each thread keeps its last curve between calls. Alternating gammas and image sizes (a
// tabulated curve, then one for another gamma, then the first again, then a small image
// served by the larger image's table) must each give the plain formula's bytes.
TEST(ShadingToneMap, KeptCurveFollowsTheGammaOfEachCall) {
    const std::size_t big_w = 512, big_h = 360, small_w = 40, small_h = 3;
    std::vector<float> big(3 * big_w * big_h);
    // Values reach 0.013 * 90000 = 1170.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = 0.013f * static_cast<float>(i % 90001);
    // These sit inside the first 3 * 40 * 3 = 360 floats, so the small image carries them too.
    big[17] = kInf, big[18] = kNaN, big[19] = -3.0f;
    const std::vector<float> small(big.begin(), big.begin() + 3 * small_w * small_h);
    struct Call {
        bool large;
        float exposure, gamma;
    };
    for (std::size_t threads : {1, 2}) {
        SCOPED_TRACE(threads);
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        // The sequence changes gamma, then exposure with the first gamma back, then switches to
        // the small image, then gamma 1 at both sizes. It ends with gamma 0.01.
        for (const Call c : {Call{true, 1.1f, 2.2f}, Call{true, 1.1f, 1.8f}, Call{true, 0.7f, 2.2f},
                             Call{false, 1.1f, 2.2f}, Call{false, 1.0f, 1.0f}, Call{true, 1.0f, 1.0f},
                             Call{true, 1.1f, 0.01f}}) {
            const std::vector<float>& hdr = c.large ? big : small;
            const std::size_t w = c.large ? big_w : small_w, h = c.large ? big_h : small_h;
            std::vector<std::uint8_t> out(hdr.size(), 7);
            post_process_hdr(view(hdr), out, w, h, c.exposure, c.gamma);
            EXPECT_EQ(out, tone_mapped(hdr, c.exposure, c.gamma)) << c.large << " " << c.gamma;
        }
    }
}

struct Droplets {
    std::vector<float> xy0, xy1, head, head_col, halo_col, alpha;
    // Appends one droplet to parallel arrays: tail start, tail end, head centre, fixed head and
    // halo colours, and alpha.
    void add(float x0, float y0, float x1, float y1, float hx, float hy, float a) {
        xy0.insert(xy0.end(), {x0, y0});
        xy1.insert(xy1.end(), {x1, y1});
        head.insert(head.end(), {hx, hy});
        head_col.insert(head_col.end(), {900.0f, 800.0f, 700.0f});
        halo_col.insert(halo_col.end(), {100.0f, 200.0f, 300.0f});
        alpha.push_back(a);
    }
    DropletArrays arrays() const {
        // The views point into this object's vectors and are valid only while it lives.
        return {view(xy0), view(xy1), view(head), view(head_col), view(halo_col), view(alpha)};
    }
};

constexpr std::size_t kW = 12, kH = 10;

// Draws onto a black 12 by 10 image.
std::vector<float> draw(const Droplets& d, float head_radius = 1.0f) {
    std::vector<float> hdr(3 * kW * kH, 0.0f);
    draw_droplet_tails(mut(hdr), d.arrays(), 1.0f, kW, kH, head_radius);
    return hdr;
}

const float* pixel(const std::vector<float>& hdr, std::size_t x, std::size_t y) {
    return &hdr[3 * (y * kW + x)];
}

TEST(ShadingDroplets, StreakFadesFromTheTailStartAndHeadIsDrawnOnTop) {
    Droplets d;
    d.add(2, 5, 10, 5, 2, 2, 1.0f);
    const std::vector<float> hdr = draw(d);
    // The tail runs from (2, 5) to (10, 5) and shows the halo colour. It is fully opaque at its
    // start.
    EXPECT_EQ(pixel(hdr, 2, 5)[0], 100.0f);  // opaque at tail_xy0
    EXPECT_EQ(pixel(hdr, 10, 5)[0], 0.0f);   // transparent at tail_xy1
    // x = 6 is halfway along the tail, so the halo's green channel, 200, is halved.
    EXPECT_EQ(pixel(hdr, 6, 5)[1], 200.0f * 0.5f);
    // The head colour replaces the pixel rather than blending.
    EXPECT_EQ(pixel(hdr, 2, 2)[0], 900.0f);  // head centre, full coverage inside R - 1
}

TEST(ShadingDroplets, SkippedShortAndRaisedCases) {
    {
        Droplets d;  // alpha <= 0: neither streak nor head
        d.add(2, 5, 10, 5, 2, 2, 0.0f);
        d.add(2, 5, 10, 5, 2, 2, -1.0f);
        // Neither droplet draws anything, so every float must stay 0.
        for (float v : draw(d)) ASSERT_EQ(v, 0.0f);
    }
    {
        Droplets d;  // streak of 0.3 px: not drawn, the head still is
        // The tail is 0.3 pixels long and is skipped. The head at (8, 8) is drawn.
        d.add(2, 5, 2.3f, 5, 8, 8, 1.0f);
        const std::vector<float> hdr = draw(d);
        EXPECT_EQ(pixel(hdr, 2, 5)[0], 0.0f);
        EXPECT_EQ(pixel(hdr, 8, 8)[0], 900.0f);
    }
    {
        Droplets d;  // a radius below 0.5 is raised to 0.5
        d.add(2, 5, 2, 5, 5.3f, 4.0f, 0.8f);
        // The tail has zero length, so only the head draws. Radius 0.1 matches 0.5 and 0.5 differs
        // from 1.0, which shows the floor is exactly 0.5.
        EXPECT_EQ(draw(d, 0.1f), draw(d, 0.5f));
        EXPECT_NE(draw(d, 0.5f), draw(d, 1.0f));
    }
}

TEST(ShadingDroplets, BoxOfOneColumnAtTheBorderDrawsNothing) {
    // R = 0.5 at x = 11.6: the box is columns 11 .. min(13, 11), one column, so nothing is
    // drawn although pixel 11 lies within R + 0.4. One pixel further in, it is drawn.
    Droplets edge, inside;
    edge.add(0, 0, 0, 0, 11.6f, 4.0f, 1.0f);
    inside.add(0, 0, 0, 0, 10.6f, 4.0f, 1.0f);
    for (float v : draw(edge, 0.5f)) ASSERT_EQ(v, 0.0f);
    // At x = 10.6 the box spans two columns, so pixel 10 is drawn.
    EXPECT_GT(pixel(draw(inside, 0.5f), 10, 4)[0], 0.0f);
    // Same at the left border: x = -0.6 gives columns 0 .. 0.
    Droplets left;
    left.add(0, 0, 0, 0, -0.6f, 4.0f, 1.0f);
    for (float v : draw(left, 0.5f)) ASSERT_EQ(v, 0.0f);
}

TEST(ShadingDroplets, Checks) {
    std::vector<float> hdr(3 * kW * kH);
    Droplets d;
    d.add(1, 1, 2, 2, 3, 3, 1.0f);
    auto run = [&](const Droplets& dd, std::vector<float>& img) {
        return failure_of([&] { draw_droplet_tails(mut(img), dd.arrays(), 1.0f, kW, kH, 1.0f); });
    };
    std::vector<float> short_hdr(3 * kW * kH - 1);
    // 359 floats are 1436 bytes, and the 12 by 10 image needs 360 floats, or 1440 bytes.
    EXPECT_EQ(run(d, short_hdr), "InvalidArgument: hdr buffer too small: 1436 < 1440");
    Droplets bad_xy = d, bad_both = d, bad_col = d;
    bad_xy.xy1.push_back(0.0f);
    bad_both.head.pop_back();
    bad_both.halo_col.pop_back();
    bad_col.head_col.push_back(0.0f);
    EXPECT_EQ(run(bad_xy, hdr), "InvalidArgument: tail/head xy arrays must be (N, 2) f32");
    // Head xy and halo colour are both short, and the xy check is reported, so it runs before the
    // colour check.
    EXPECT_EQ(run(bad_both, hdr), "InvalidArgument: tail/head xy arrays must be (N, 2) f32");
    // The head colour array has 4 floats, which is not a multiple of 3.
    EXPECT_EQ(run(bad_col, hdr), "InvalidArgument: head/halo color arrays must be (N, 3) f32");
}

std::vector<float> lines(const std::vector<float>& xa, const std::vector<float>& ya,
                         const std::vector<float>& xb, const std::vector<float>& yb,
                         float thickness) {
    // The background is 10 in every channel, so untouched pixels are easy to spot.
    std::vector<float> hdr(3 * kW * kH, 10.0f);
    const float color[3] = {1000.0f, 500.0f, 0.0f};
    rasterize_lines_hdr(mut(hdr), {view(xa), view(ya), view(xb), view(yb)}, color, kW, kH,
                        thickness);
    return hdr;
}

TEST(ShadingLines, LaterSegmentsBlendOverEarlierOnes) {
    // A horizontal segment at y = 4.25 covers pixel (5, 5) at distance 0.75 with r = 1.
    const std::vector<float> one = lines({1}, {4.25f}, {9}, {4.25f}, 1.0f);
    const std::vector<float> two = lines({1, 1}, {4.25f, 4.25f}, {9, 9}, {4.25f, 4.25f}, 1.0f);
    // Coverage falls by 2/3 per pixel of distance: 0.75 * (-2/3) + 1 = 0.5. With r = 1 it reaches
    // 0 at distance 1.5.
    const float cover = (0.75f - 0.0f) * (-0.6666667f) + 1.0f;
    // 1000 * 0.5 + 0.5 * 10 = 505.
    const float once = (1000.0f * cover) + ((1.0f - cover) * 10.0f);
    // The second segment blends over the first result: 500 + 0.5 * 505 = 752.5.
    const float twice = (1000.0f * cover) + ((1.0f - cover) * once);
    EXPECT_EQ(pixel(one, 5, 5)[0], once);
    EXPECT_EQ(pixel(two, 5, 5)[0], twice);
    EXPECT_GT(pixel(one, 5, 4)[0], once);  // closer to the segment, more coverage
    // Pixel (5, 8) is 3.75 from the line, beyond the 1.5 reach.
    EXPECT_EQ(pixel(one, 5, 8)[0], 10.0f);
    // Pixel (11, 4) is 2 past the end at x = 9, so the ends do not reach it.
    EXPECT_EQ(pixel(one, 11, 4)[0], 10.0f);
    // No segments: unchanged.
    for (float v : lines({}, {}, {}, {}, 1.0f)) ASSERT_EQ(v, 10.0f);
}

TEST(ShadingLines, BoxOfOneColumnAtTheBorderDrawsNothingAndChecks) {
    // A vertical segment at x = 11.6 with r = 0.5: box columns 11 .. 11.
    for (float v : lines({11.6f}, {1}, {11.6f}, {8}, 0.5f)) ASSERT_EQ(v, 10.0f);
    // One column further in, the box spans two columns and the segment draws.
    EXPECT_NE(lines({10.6f}, {1}, {10.6f}, {8}, 0.5f), lines({}, {}, {}, {}, 0.5f));

    std::vector<float> hdr(3 * kW * kH);
    const float color[3] = {1, 1, 1};
    const std::vector<float> a = {1, 2}, b = {1};
    EXPECT_EQ(failure_of([&] {
                  // The arrays have lengths 2, 2, 1 and 2.
                  rasterize_lines_hdr(mut(hdr), {view(a), view(a), view(b), view(a)}, color, kW,
                                      kH, 1.0f);
              }), "InvalidArgument: coordinate arrays must have equal length");
    std::vector<float> short_hdr(5);
    EXPECT_EQ(failure_of([&] {
                  rasterize_lines_hdr(mut(short_hdr), {view(a), view(a), view(a), view(a)},
                                      color, 1, 2, 1.0f);
              }), "InvalidArgument: hdr buffer too small: 20 < 24");
}

}  // namespace
}  // namespace qx::shading
