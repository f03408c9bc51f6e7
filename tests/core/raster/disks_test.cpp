/*
 * Tests rasterize_circles, which stamps one filled disk per centre into an RGB buffer, against a
 * per-pixel reference. The tests cover the plus shape at the smallest radii, clipping and
 * index-order overwrites, huge radii and non-finite centres, and the order of the argument checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/errors.hpp"
#include "raster/primitives.hpp"
#include "raster_test_util.hpp"
#include "testing.hpp"

namespace qx::raster {
namespace {

using test::f32_bytes;
using test::Image;
using test::Rgb;
using Pixels = std::vector<std::pair<int, int>>;

// Packs the centre arrays into f32 bytes and draws into the test image's buffer.
void draw(Image& img, std::vector<float> cx, std::vector<float> cy, std::vector<std::uint8_t> colors,
          std::uint32_t radius) {
    rasterize_circles(img.buffer(), img.width, img.height, f32_bytes(cx), f32_bytes(cy), colors, radius);
}

// The disk as the offset table: every (dx, dy) whose squared length, in f32, is at most
// f32(r * r) + 0.5, written for each disk in index order.
void reference_disks(Image& img, const std::vector<float>& cx, const std::vector<float>& cy,
                     const std::vector<std::uint8_t>& colors, std::int32_t radius) {
    // Radius 0 is drawn as radius 1. With the 0.5 margin only the centre and its four neighbours
    // pass, since the diagonals have squared length 2 > 1.5.
    const std::int32_t r = std::max(radius, 1);
    for (std::size_t i = 0; i < cx.size(); ++i)
        for (std::int32_t dy = -r; dy <= r; ++dy)
            for (std::int32_t dx = -r; dx <= r; ++dx) {
                if (!(float(dx * dx + dy * dy) <= float(r * r) + 0.5f)) continue;
                // Centres are rounded with lround and each pixel is clipped on its own, so a disk
                // partly off the image still draws the part inside it.
                const long x = std::lround(cx[i]) + dx, y = std::lround(cy[i]) + dy;
                if (x >= 0 && x < img.width && y >= 0 && y < img.height)
                    img.set(x, y, {colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]});
            }
}

TEST(RasterDisks, RadiusZeroAndOneDrawThePlusShape) {
    for (std::uint32_t radius : {0u, 1u}) {
        Image img(5, 5);
        // The centre (2.4, 1.6) rounds to (2, 2); the expected pixels are listed row by row.
        draw(img, {2.4f}, {1.6f}, {4, 5, 6}, radius);
        EXPECT_EQ(img.pixels_of({4, 5, 6}), (Pixels{{2, 1}, {1, 2}, {2, 2}, {3, 2}, {2, 3}}));
    }
}

TEST(RasterDisks, MatchOffsetTableInIndexOrderWithClipping) {
    std::mt19937 rng(5);
    // Centres range well beyond the 97 x 71 image, so many disks are clipped or wholly outside,
    // and later disks overwrite earlier ones where they overlap.
    std::uniform_real_distribution<float> coord(-40.0f, 110.0f);
    std::vector<float> cx, cy;
    std::vector<std::uint8_t> colors;
    for (int i = 0; i < 60; ++i) {
        cx.push_back(coord(rng)), cy.push_back(coord(rng));
        for (int c = 0; c < 3; ++c) colors.push_back(std::uint8_t(rng()));
    }
    for (std::uint32_t radius : {2u, 3u, 7u, 16u, 45u}) {
        Image got(97, 71), expected(97, 71);
        draw(got, cx, cy, colors, radius);
        reference_disks(expected, cx, cy, colors, std::int32_t(radius));
        EXPECT_EQ(got.bytes, expected.bytes) << "radius " << radius;
        EXPECT_TRUE(got.guard_intact());
    }
}

TEST(RasterDisks, HugeRadiiAndCentresStayInsideTheImage) {
    Image img(9, 7);
    // A disk centred far off the image whose edge still crosses it, then NaN and infinite
    // centres (NaN rounds to 0, infinities saturate).
    draw(img, {-1000.0f, NAN, INFINITY}, {3.0f, NAN, 0.0f}, {1, 1, 1, 2, 2, 2, 3, 3, 3}, 1004);
    // Radius 1004 around (0, 0) covers all 63 pixels, so even the far corner takes the second
    // colour.
    EXPECT_EQ(img.at(0, 3), (Rgb{2, 2, 2}));  // inside the NaN-centred disk drawn later
    EXPECT_EQ(img.at(8, 6), (Rgb{2, 2, 2}));
    EXPECT_TRUE(img.guard_intact());

    Image edge(9, 7);
    draw(edge, {-1000.0f}, {3.0f}, {1, 1, 1}, 1004);
    // Row 3 reaches x = 4, rows further from the centre less far.
    EXPECT_EQ(edge.at(4, 3), (Rgb{1, 1, 1}));
    // 1004 - 1000 = 4, so x = 5 on the centre row lies one past the radius and keeps the zero
    // background.
    EXPECT_EQ(edge.at(5, 3), (Rgb{0, 0, 0}));

    Image whole(9, 7);
    // A radius of 0xFFFFFFFF still fills exactly the 63 pixels of the 9 x 7 image.
    draw(whole, {4.0f}, {3.0f}, {5, 5, 5}, 0xFFFFFFFFu);
    EXPECT_EQ(whole.pixels_of({5, 5, 5}).size(), 63u);
    EXPECT_TRUE(whole.guard_intact());
}

TEST(RasterDisks, ChecksInOrderBeforeWriting) {
    std::vector<std::uint8_t> buffer(12, 0);
    const auto one = f32_bytes({1.0f}), two = f32_bytes({1.0f, 2.0f});
    const std::vector<std::uint8_t> odd(6, 0), rgb(3, 9);
    auto message = [&](auto&& call) -> std::string {
        return qx::testing::invalid_argument_of([&] {
            call();
        });
    };
    // The buffer size is reported first, even though the 6-byte cx is not a whole number of
    // floats.
    EXPECT_EQ(message([&] { rasterize_circles(std::span(buffer).first(11), 2, 2, odd, one, rgb, 1); }),
              "buffer too small: 11 < 12");
    EXPECT_THROW(rasterize_circles(buffer, 2, 2, one, odd, rgb, 1), InternalFailure);
    EXPECT_EQ(message([&] { rasterize_circles(buffer, 2, 2, one, two, rgb, 1); }), "cx/cy must have equal length");
    // Two centres need 6 colour bytes and only 3 are given.
    EXPECT_EQ(message([&] { rasterize_circles(buffer, 2, 2, two, two, rgb, 1); }), "colors_rgb must be 3*N bytes");
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(12, 0));
    rasterize_circles(buffer, 2, 2, {}, {}, {}, 3);  // N = 0
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(12, 0));
}

}  // namespace
}  // namespace qx::raster
