/*
 * Tests alpha_composite_rgb, which blends an RGBA overlay into an RGB image in place. The tests
 * cover the per-channel rounding, how many rows it blends when the buffers hold more than the
 * height, and that every argument check runs before any byte is written.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/errors.hpp"
#include "raster/image_passes.hpp"
#include "raster_test_util.hpp"
#include "testing.hpp"

namespace qx::raster {
namespace {

TEST(RasterAlphaComposite, BlendsPerChannelWithRounding) {
    struct Case {
        std::uint8_t dst, src, alpha, out;
    };
    // Each expected byte follows (alpha * src + (255 - alpha) * dst + 127) / 255 in integers;
    // alpha 254 over 255 gives (1 * 255 + 127) / 255 = 1.
    for (const Case& c : {Case{100, 200, 0, 100},      // transparent: untouched
                          Case{100, 200, 255, 200},    // opaque: the overlay exactly
                          Case{100, 200, 128, 150},    // (128*200 + 127*100 + 127) / 255 = 150.7
                          Case{0, 255, 1, 1},          // (255 + 127) / 255
                          Case{255, 0, 254, 1}}) {     // (255 + 127) / 255
        std::vector<std::uint8_t> dst(3, c.dst), overlay{c.src, c.src, c.src, c.alpha};
        alpha_composite_rgb(dst, overlay, 1, 1);
        EXPECT_EQ(dst, std::vector<std::uint8_t>(3, c.out)) << int(c.dst) << " " << int(c.src) << " " << int(c.alpha);
    }
}

TEST(RasterAlphaComposite, CoversTheRowsBothBuffersHold) {
    // Height 0, but the image holds three rows of two pixels and the overlay two.
    std::vector<std::uint8_t> dst(3 * 2 * 3 + 1, 10);
    std::vector<std::uint8_t> overlay(4 * 2 * 2 + 3);
    // Every overlay pixel is opaque, with red 90 and green and blue left at 0; the three spare
    // bytes form no pixel.
    for (std::size_t p = 0; p + 3 < overlay.size(); p += 4) overlay[p] = 90, overlay[p + 3] = 255;
    alpha_composite_rgb(dst, overlay, 2, 0);
    // The first 12 bytes are the two rows both buffers hold; the third image row and the spare
    // byte keep 10.
    for (std::size_t i = 0; i < dst.size(); ++i)
        EXPECT_EQ(dst[i], i < 12 && i % 3 == 0 ? 90 : (i < 12 ? 0 : 10)) << i;
}

TEST(RasterAlphaComposite, ChecksBeforeWriting) {
    std::vector<std::uint8_t> dst(12, 5), overlay(16, 255);
    auto message = [&](std::size_t dst_len, std::size_t overlay_len) -> std::string {
        return qx::testing::invalid_argument_of([&] {
            alpha_composite_rgb(std::span(dst).first(dst_len), std::span(overlay).first(overlay_len), 2, 2);
        });
    };
    // Both spans are short here, yet the dst message comes back, so dst is checked before the
    // overlay.
    EXPECT_EQ(message(11, 15), "dst too small");
    EXPECT_EQ(message(12, 15), "overlay too small");
    EXPECT_THROW(alpha_composite_rgb(dst, overlay, 0, 2), InternalFailure);
    EXPECT_EQ(dst, std::vector<std::uint8_t>(12, 5));
}

}  // namespace
}  // namespace qx::raster
