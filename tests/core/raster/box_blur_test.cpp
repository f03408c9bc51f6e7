#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/errors.hpp"
#include "raster/box_sums.hpp"
#include "raster/image_passes.hpp"
#include "raster_test_util.hpp"
#include "testing.hpp"

namespace qx::raster {
namespace {

float add_one_at_a_time(float s, float v, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) s += v;
    return s;
}

TEST(RasterBoxSums, RepeatedAdditionMatchesSingleSteps) {
    struct Case {
        float s, v;
        std::uint64_t count;
    };
    // Exact integers, the start of rounding at 2^24 (v = 1 and 3 tie there), fractions,
    // subnormals, and sums that stop moving.
    std::vector<Case> cases{{0, 1, 3'000'000},        {255, 255, 200'000},   {16777000, 1, 1000},
                            {16777216, 3, 100'000},   {16777218, 3, 100'000}, {1e9f, 255, 50'000},
                            {0.1f, 0.1f, 2'000'000},  {0, 1e-45f, 100'000},   {0, 3e-39f, 100'000},
                            {1.5e-38f, 7e-45f, 70'000}, {1e30f, 1e22f, 100'000}, {0, 0, 5},
                            {3e38f, 1e37f, 100},      {NAN, 1, 10},           {5, INFINITY, 10}};
    std::mt19937 rng(9);
    for (int i = 0; i < 300; ++i) {
        const float s = std::ldexp(float(rng() % 1000), int(rng() % 60) - 30);
        const float v = std::ldexp(float(rng() % 1000 + 1), int(rng() % 40) - 30);
        cases.push_back({s, v, rng() % 40'000});
    }
    for (const Case& c : cases) {
        const float expected = add_one_at_a_time(c.s, c.v, c.count);
        const float got = add_repeatedly(c.s, c.v, c.count);
        EXPECT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected)))
            << c.s << " + " << c.v << " x " << c.count << ": " << got << " vs " << expected;
    }
}

// The blur written out per column and per channel, with every repeated sample added singly.
std::vector<std::uint8_t> literal_blur(const std::vector<std::uint8_t>& img, std::size_t w, std::size_t h,
                                       std::uint32_t r) {
    auto sums = [r](auto value, std::size_t n, auto emit) {
        float s = (float(r) + 1.0f) * value(0);
        for (std::size_t i = 1; i <= std::min<std::size_t>(n - 1, r); ++i) s += value(i);
        if (r > n - 1)
            for (std::size_t i = 0; i < r + 1 - n; ++i) s += value(n - 1);
        for (std::size_t x = 0; x < n; ++x) {
            emit(x, s);
            s += value(std::min<std::size_t>(x + r + 1, n - 1)) - value(x > r ? x - r : 0);
        }
    };
    std::vector<float> tmp(3 * w * h);
    std::vector<std::uint8_t> out(img);
    const float k = 1.0f / (float(2 * r + 1) * float(2 * r + 1));
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t y = 0; y < h; ++y)
            sums([&](std::size_t x) { return float(img[3 * (y * w + x) + c]); }, w,
                 [&](std::size_t x, float s) { tmp[3 * (y * w + x) + c] = s; });
        for (std::size_t x = 0; x < w; ++x)
            sums([&](std::size_t y) { return tmp[3 * (y * w + x) + c]; }, h, [&](std::size_t y, float s) {
                out[3 * (y * w + x) + c] = std::uint8_t(std::clamp<long>(std::lround(s * k), 0, 255));
            });
    }
    return out;
}

TEST(RasterBoxBlur, MatchesPerColumnSums) {
    const std::size_t w = 23, h = 17;
    const auto img = test::random_bytes(3 * w * h, 2);
    for (std::uint32_t r : {1u, 2u, 7u, 16u, 40u}) {
        std::vector<std::uint8_t> got(img);
        box_blur_rgb(got, w, h, r);
        EXPECT_EQ(got, literal_blur(img, w, h, r)) << "radius " << r;
    }
    // Past 2^24 the sums round; a radius of millions repeats the edge samples that often.
    const std::size_t sw = 4, sh = 3;
    const auto small = test::random_bytes(3 * sw * sh, 8);
    std::vector<std::uint8_t> got(small);
    box_blur_rgb(got, sw, sh, 2'000'000);
    EXPECT_EQ(got, literal_blur(small, sw, sh, 2'000'000));
}

// Images large enough for the bytes to come from a table of window sums, up to the largest
// tabulated radius and just past it; extreme pixels (all 0, all 255) reach both table ends.
TEST(RasterBoxBlur, TabulatedBytesMatchPerColumnSums) {
    const std::size_t w = 1201, h = 1153;  // a table for radius 31 needs 4 * 1 012 096 values
    auto img = test::random_bytes(3 * w * h, 5);
    std::fill(img.begin(), img.begin() + 3 * w * 100, std::uint8_t{255});
    std::fill(img.end() - 3 * w * 100, img.end(), std::uint8_t{0});
    for (std::uint32_t r : {1u, 16u, 31u, 32u}) {
        std::vector<std::uint8_t> got(img);
        box_blur_rgb(got, w, h, r);
        EXPECT_EQ(got, literal_blur(img, w, h, r)) << "radius " << r;
    }
}

TEST(RasterBoxBlur, UniformImagesStayUniform) {
    for (std::uint8_t value : {0, 1, 128, 255})
        for (std::uint32_t r : {1u, 3u, 64u, 127u}) {  // up to far past the 9 x 6 image
            std::vector<std::uint8_t> img(3 * 9 * 6, value);
            box_blur_rgb(img, 9, 6, r);
            EXPECT_EQ(img, std::vector<std::uint8_t>(3 * 9 * 6, value)) << int(value) << " r " << r;
        }
    std::vector<std::uint8_t> img(3 * 5 * 4, 200);
    box_blur_rgb(img, 5, 4, 0xFFFFFFFFu);  // inexact sums, but every pixel alike
    EXPECT_EQ(std::count(img.begin(), img.end(), img[0]), 60);
}

TEST(RasterBoxBlur, NoOpCasesAndSizeCheck) {
    const auto img = test::random_bytes(3 * 6 * 5 + 4, 3);
    std::vector<std::uint8_t> buf(img);
    box_blur_rgb(buf, 6, 5, 0);
    box_blur_rgb(buf, 0, 5, 3);
    box_blur_rgb(buf, 6, 0, 3);
    EXPECT_EQ(buf, img);
    EXPECT_EQ(qx::testing::invalid_argument_of([&] { box_blur_rgb(std::span(buf).first(89), 6, 5, 1); }),
              "buffer too small: 89 < 90");
    EXPECT_EQ(buf, img);
    box_blur_rgb(buf, 6, 5, 1);  // trailing bytes past the image stay as they were
    EXPECT_TRUE(std::equal(buf.begin() + 90, buf.end(), img.begin() + 90));
}

}  // namespace
}  // namespace qx::raster
