/*
 * Tests post_process_rgb, which adds a bloom built from a blurred half-resolution bright pass,
 * then tone maps and gamma corrects an RGB buffer in place. A stage-by-stage reference checks
 * exact bytes. The other tests pin single tone-map values, the processing of complete rows past
 * the height, failures that leave the buffer untouched, and results that do not depend on the
 * thread count.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <vector>

#include "common/errors.hpp"
#include "raster/image_passes.hpp"
#include "raster_test_util.hpp"
#include "testing.hpp"

namespace qx::raster {
namespace {

// The bloom and tone-map arguments of post_process_rgb, in call order.
struct Params {
    std::uint32_t radius;
    float strength, threshold, exposure, gamma;
};

void run(std::vector<std::uint8_t>& buf, std::uint32_t w, std::uint32_t h, const Params& p) {
    post_process_rgb(buf, w, h, p.radius, p.strength, p.threshold, p.exposure, p.gamma);
}

// Bloom and tone map written out stage by stage: whole-image buffers, the column blur one
// column at a time, repeated edge samples added singly, every pixel through powf.
std::vector<std::uint8_t> literal_post_process(std::vector<std::uint8_t> img, std::size_t w, std::size_t h,
                                               const Params& p) {
    // fmax ignores a NaN gamma and returns 1e-9, making inv_g 1e9; gamma 1 gives inv_g 1.
    const float c = 1.0f / 255.0f, inv_g = 1.0f / std::fmax(p.gamma, 1e-9f);
    // rows counts the complete rows the buffer holds, which may exceed h. The bloom grid is
    // floor(w / 2) by floor(h / 2).
    const std::size_t rows = img.size() / (3 * w), hw = w / 2, hh = h / 2;
    const bool bloom = p.radius != 0 && p.strength > 0.0f;
    const std::uint32_t r = p.radius;
    // Sums a window of radius r with indices clamped to 0 and n - 1, adding edge copies one by
    // one. For n = 3 and r = 2 the first sum is 3 * v0 + v1 + v2; then v0 leaves and v2 enters
    // again.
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
    std::vector<float> bright(3 * hw * hh), across(3 * hw * hh), glow(3 * hw * hh);
    if (bloom) {
        auto at = [&](std::size_t x, std::size_t y, int ch) { return int(img[3 * (y * w + x) + ch]); };
        for (std::size_t j = 0; j < hh; ++j)
            for (std::size_t i = 0; i < hw; ++i) {
                float a[3];
                // Each grid cell averages a 2 x 2 block, scaled to 0..1 by c * 0.25.
                for (int ch = 0; ch < 3; ++ch)
                    a[ch] = float(at(2 * i, 2 * j, ch) + at(2 * i + 1, 2 * j, ch) + at(2 * i, 2 * j + 1, ch) +
                                  at(2 * i + 1, 2 * j + 1, ch)) * (c * 0.25f);
                // The parentheses fix the float evaluation order of the luminance sum.
                const float lum = (a[0] * 0.299f + a[1] * 0.587f) + a[2] * 0.114f;
                // Only the luminance above threshold, floored at 0, weights the cell's colour.
                const float b = std::fmax(lum - p.threshold, 0.0f);
                for (int ch = 0; ch < 3; ++ch) bright[3 * (j * hw + i) + ch] = a[ch] * b;
            }
        // k divides by the (2r + 1)^2 samples of the square window.
        const float k = 1.0f / (float(2 * r + 1) * float(2 * r + 1));
        for (int ch = 0; ch < 3; ++ch) {
            // Rows are summed first into across, then the columns of across are summed into glow.
            for (std::size_t j = 0; j < hh; ++j)
                sums([&](std::size_t i) { return bright[3 * (j * hw + i) + ch]; }, hw,
                     [&](std::size_t i, float s) { across[3 * (j * hw + i) + ch] = s; });
            for (std::size_t i = 0; i < hw; ++i)
                sums([&](std::size_t j) { return across[3 * (j * hw + i) + ch]; }, hh,
                     [&](std::size_t j, float s) { glow[3 * (j * hw + i) + ch] = s * k; });
        }
    }
    for (std::size_t y = 0; y < rows; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                std::uint8_t& byte = img[3 * (y * w + x) + ch];
                float v = c * float(byte);
                // Pixels past the last full cell, from an odd width or height or from rows beyond
                // h, read the nearest cell.
                if (bloom) v = v + glow[3 * (std::min(y / 2, hh - 1) * hw + std::min(x / 2, hw - 1)) + ch] * p.strength;
                v = v * p.exposure;
                // v / (v + 1) maps any v >= 0 into [0, 1); for example, 1 becomes 0.5.
                v = v / (v + 1.0f);
                v = std::clamp(v, 0.0f, 1.0f);
                const float q = std::clamp(powf(v, inv_g) * 255.0f, 0.0f, 255.0f);
                // A NaN result writes 0.
                byte = std::isnan(q) ? 0 : std::uint8_t(std::min(std::lround(q), 255L));
            }
    return img;
}

TEST(RasterPostProcess, ToneMapOnlyValues) {
    struct Case {
        Params p;
        std::uint8_t in, out;
    };
    for (const Case& c : {Case{{0, 1, 0, 1, 1}, 255, 128},     // 0.5 * 255 rounds up
                          Case{{3, 0, 0, 1, 1}, 255, 128},     // zero strength: no bloom
                          Case{{3, -2, 0, 1, 1}, 255, 128},    // negative strength: no bloom
                          Case{{0, 1, 0, 0, 2.2f}, 255, 0},    // exposure 0
                          Case{{0, 1, 0, 0, 2.2f}, 17, 0},
                          Case{{0, 1, 0, 1, NAN}, 255, 0}}) {  // NaN gamma: 0.5 to the power 1e9
        std::vector<std::uint8_t> buf(3 * 4 * 3, c.in);
        run(buf, 4, 3, c.p);
        EXPECT_EQ(buf, std::vector<std::uint8_t>(36, c.out)) << int(c.in) << " -> " << int(c.out);
    }
}

TEST(RasterPostProcess, MatchesStageByStageBloom) {
    const std::size_t w = 37, h = 23;
    // Two complete rows past the height, then a partial row that must stay as it was.
    const auto img = test::random_bytes(3 * w * (h + 2) + 5, 12);
    // Radius 50 exceeds the 18 x 11 bloom grid, and radius 0 turns bloom off.
    for (const Params& p : {Params{2, 0.8f, 0.3f, 1.2f, 2.2f}, Params{1, 1.0f, -INFINITY, 1.0f, NAN},
                            Params{50, 2.0f, 0.0f, 0.5f, 1.0f}, Params{0, 1.0f, 0.1f, 3.0f, 0.4f},
                            Params{1, 1.5f, 0.85f, 1.3f, 2.2f}}) {  // bloom zero in most places
        std::vector<std::uint8_t> got(img);
        run(got, w, h, p);
        EXPECT_EQ(got, literal_post_process(img, w, h, p)) << "radius " << p.radius;
        // The five trailing bytes make up no whole row and keep their values.
        EXPECT_TRUE(std::equal(got.end() - 5, got.end(), img.end() - 5));
    }
}

TEST(RasterPostProcess, CompleteRowsBeyondAZeroHeight) {
    std::vector<std::uint8_t> buf(3 * 2 * 2 + 2, 255);  // two rows of two pixels, two spare bytes
    run(buf, 2, 0, {0, 1, 0, 1, 1});
    // Both complete rows are tone-mapped even though the height is 0, turning 255 into 128; the
    // two spare bytes keep 255.
    EXPECT_EQ(buf, (std::vector<std::uint8_t>{128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 255, 255}));
}

TEST(RasterPostProcess, FailuresLeaveTheBufferUnchanged) {
    const auto img = test::random_bytes(3 * 4 * 4, 6);
    auto fails_internally = [&](std::uint32_t w, std::uint32_t h, const Params& p) {
        std::vector<std::uint8_t> buf(img);
        EXPECT_THROW(run(buf, w, h, p), InternalFailure) << w << "x" << h;
        EXPECT_EQ(buf, img);
    };
    // Width 0 fails even without bloom.
    fails_internally(0, 4, {0, 1, 0, 1, 1});
    // Bloom fails when half the width or half the height rounds down to 0.
    fails_internally(1, 4, {2, 1, 0, 1, 1});
    fails_internally(4, 1, {2, 1, 0, 1, 1});
    std::vector<std::uint8_t> buf(img);
    EXPECT_EQ(qx::testing::invalid_argument_of([&] {
        post_process_rgb(std::span(buf).first(47), 4, 4, 0, 1, 0, 1, 1);
    }),
              "buffer too small: 47 < 48");
    EXPECT_EQ(buf, img);
}

TEST(RasterPostProcess, ThreadCountDoesNotChangeTheImage) {
    const std::size_t w = 301, h = 207;
    const auto img = test::random_bytes(3 * w * h, 13);
    std::vector<std::uint8_t> results[2];
    for (int threads : {1, 2}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        results[threads - 1] = img;
        post_process_rgb(results[threads - 1], w, h, 6, 0.7f, 0.2f, 1.1f, 2.2f);
    }
    EXPECT_EQ(results[0], results[1]);
    // Comparing against the input rules out both runs simply leaving the image unchanged.
    EXPECT_NE(results[0], img);
}

}  // namespace
}  // namespace qx::raster
