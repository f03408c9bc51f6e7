/*
 * Tests for rasterize_textured_triangles. Each triangle is six f32 screen coordinates and six f32
 * texture coordinates, passed as raw bytes along with a tightly packed RGB texture, and drawn into
 * an Image whose guard bytes reveal any write past 3*w*h. The cases cover which vertex's
 * coordinate each vertex samples, coverage that does not depend on winding, and degenerate,
 * off-image and non-finite triangles. They also cover texture clamping, empty inputs and the order
 * of argument checks. A final case checks that the pool schedule matches the calling thread under
 * any thread limit.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <random>
#include <string>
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

struct Texture {
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgb;
};

// Converts both float vectors to the byte form the kernel takes and draws into the whole guarded
// buffer. Pool is the default schedule, so most tests run the parallel path.
void draw(Image& img, const std::vector<float>& xy, const std::vector<float>& uv, const Texture& tex,
          par::Schedule schedule = par::Schedule::pool) {
    rasterize_textured_triangles(img.buffer(), img.width, img.height, f32_bytes(xy), f32_bytes(uv),
                                 tex.rgb, tex.width, tex.height, schedule);
}

// The texel index is u times (width - 1), truncated, so u = 0, 0.5 and 1 give 0*2 = 0, 0.5*2 = 1
// and 1*2 = 2. With height 1, every v lands on the single row.
const Texture kRgbStrip{3, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255}};  // red, green, blue
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

TEST(RasterTriangles, EachVertexSamplesTheCoordinateOfTheNextOne) {
    Image img(12, 12);
    // u = 0, 0.5, 1 pick texels 0, 1, 2 for vertices 0, 1, 2.
    draw(img, {0, 0, 8, 0, 0, 8}, {0, 0, 0.5f, 0, 1, 0}, kRgbStrip);
    // Vertex 0 at (0, 0) takes vertex 1's u = 0.5 (green), vertex 1 takes vertex 2's u = 1 (blue),
    // and vertex 2 takes vertex 0's u = 0 (red).
    EXPECT_EQ(img.at(0, 0), kGreen);  // vertex 0 shows vertex 1's texel
    EXPECT_EQ(img.at(8, 0), kBlue);
    EXPECT_EQ(img.at(0, 8), kRed);
    std::size_t covered = 0;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) {
            const bool inside = x + y <= 8;  // integer pixel coordinates, edges included
            covered += inside;
            // All three texels are nonzero and the background is 0, so any non-black pixel counts
            // as covered.
            EXPECT_EQ((img.at(x, y) != Rgb{0, 0, 0}), inside) << x << "," << y;
        }
    // For y = 0..8, row y has 9 - y pixels with x + y <= 8, which sums to 9 + 8 + ... + 1 = 45.
    EXPECT_EQ(covered, 45u);
}

TEST(RasterTriangles, BothWindingsCoverTheSamePixels) {
    const Texture white{1, 1, {200, 200, 200}};
    const std::vector<float> uv(6, 0.0f);
    // Each pair is one triangle with two vertices swapped, so the windings are opposite. All uv
    // values are 0, so the swap cannot change colours.
    for (const auto& [ccw, cw] : {std::pair<std::vector<float>, std::vector<float>>{
                                      {0, 0, 8, 0, 0, 8}, {0, 0, 0, 8, 8, 0}},
                                  {{1, 1, 9, 1, 5, 9}, {1, 1, 5, 9, 9, 1}}}) {
        Image a(12, 12), b(12, 12);
        draw(a, ccw, uv, white);
        draw(b, cw, uv, white);
        EXPECT_FALSE(a.pixels_of({200, 200, 200}).empty());
        // The whole buffers are compared, guard bytes included.
        EXPECT_EQ(a.bytes, b.bytes);
    }
}

TEST(RasterTriangles, DegenerateTrianglesDrawNothing) {
    for (const std::vector<float>& xy : {std::vector<float>{0, 0, 4, 4, 8, 8},           // collinear
                                         std::vector<float>{2, 2, 2.0001f, 2, 2, 2.001f},  // |D| = 1e-7
                                         std::vector<float>{20, 20, 30, 20, 20, 30}}) {    // off the image
        Image img(10, 10);
        draw(img, xy, std::vector<float>(6, 0.5f), kRgbStrip);
        // The images start at 0, so all 100 pixels must still be black.
        EXPECT_EQ(img.pixels_of({0, 0, 0}).size(), 100u);
    }
}

TEST(RasterTriangles, CoordinatesOutsideTheTextureClampToItsBorder) {
    const Texture quad{2, 2, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}};
    Image low(6, 6), high(6, 6);
    // Every vertex has the same uv, so the per-vertex shift does not matter. Large negative u and
    // v clamp to texel (0, 0) and large positive ones to texel (1, 1), the last of the four.
    draw(low, {0, 0, 5, 0, 0, 5}, {-7, -0.5f, -7, -0.5f, -7, -0.5f}, quad);
    draw(high, {0, 0, 5, 0, 0, 5}, {9, 1.5f, 9, 1.5f, 9, 1.5f}, quad);
    EXPECT_EQ(low.at(1, 1), (Rgb{1, 1, 1}));
    EXPECT_EQ(high.at(1, 1), (Rgb{4, 4, 4}));
}

TEST(RasterTriangles, EmptyTextureOrBatchDrawsNothing) {
    Image img(4, 4, 9);
    // The texture sizes are 0 by 5 and 5 by 0 with no bytes, and the third call draws zero
    // triangles. The image was filled with 9, so all 16 pixels must keep it.
    draw(img, {0, 0, 3, 0, 0, 3}, std::vector<float>(6, 0.0f), Texture{0, 5, {}});
    draw(img, {0, 0, 3, 0, 0, 3}, std::vector<float>(6, 0.0f), Texture{5, 0, {}});
    draw(img, {}, {}, kRgbStrip);
    EXPECT_EQ(img.pixels_of({9, 9, 9}).size(), 16u);
}

TEST(RasterTriangles, NonFiniteCoordinatesStayInsideTheImage) {
    Image img(7, 5);
    const float inf = INFINITY, nan = NAN;
    draw(img,
         {-inf, -inf, inf, -inf, -inf, inf,  // infinite D: NaN weights, nothing covered
          0, 0, 1e30f, 0, 0, 1e30f,          // box saturated at the image
          nan, nan, nan, nan, nan, nan,      // NaN box scans one pixel, covers none
          3, 1, inf, 2, 1, 4,                //
          6, 0, 6, 4, 2, 4},                 // an ordinary triangle still draws
         std::vector<float>(30, 0.25f), kRgbStrip);
    EXPECT_TRUE(img.guard_intact());
    EXPECT_EQ(img.at(6, 4), kRed);  // trunc(0.25 * 2) = texel 0
}

TEST(RasterTriangles, ChecksInOrderBeforeWriting) {
    std::vector<std::uint8_t> image(12, 0);
    const auto xy = f32_bytes({0, 0, 1, 0, 0, 1}), uv = f32_bytes({0, 0, 0, 0, 0, 0});
    const auto seven = f32_bytes({0, 0, 1, 0, 0, 1, 5});
    const std::vector<std::uint8_t> odd(10, 0), tex(12, 7);
    auto message = [&](auto&& call) -> std::string {
        return qx::testing::invalid_argument_of([&] {
            call();
        });
    };
    // Each call fixes one more argument than the previous one, so the message shows which check
    // comes first. Here the image (11 < 12 bytes for 2 by 2), the texture (2 bytes) and xy (10
    // bytes) are all wrong, and the image is reported.
    EXPECT_EQ(message([&] { rasterize_textured_triangles(std::span(image).first(11), 2, 2, odd, uv, std::span(tex).first(2), 2, 2); }),
              "hdr_rgb_u8 too small: 11 < 12");
    EXPECT_EQ(message([&] { rasterize_textured_triangles(image, 2, 2, odd, uv, std::span(tex).first(11), 2, 2); }),
              "texture_rgb too small: 11 < 12");
    // xy is now correct, but uv has 10 bytes, which is not a whole number of f32. That case raises
    // InternalFailure instead of an InvalidArgument message.
    EXPECT_THROW(rasterize_textured_triangles(image, 2, 2, xy, odd, tex, 2, 2), InternalFailure);
    EXPECT_EQ(message([&] { rasterize_textured_triangles(image, 2, 2, seven, uv, tex, 2, 2); }),
              "tri_screen_xy length must be a multiple of 6 f32 (T*3*2)");
    EXPECT_EQ(message([&] { rasterize_textured_triangles(image, 2, 2, xy, seven, tex, 2, 2); }),
              "tri_uvs must have T*3*2 f32 (got 7, expected 6)");
    // None of the failed calls may have written to the image.
    EXPECT_EQ(image, std::vector<std::uint8_t>(12, 0));
}

// 400 random triangles, partly off the 233 by 197 image, with uv slightly outside [0, 1] and a
// random 13 by 11 texture. Overlaps make later triangles overwrite earlier ones, so equal bytes
// mean the pool keeps index order.
TEST(RasterTriangles, PooledDrawingEqualsIndexOrderAndIgnoresThreadCount) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> pos(-30.0f, 260.0f), tc(-0.2f, 1.2f);
    std::vector<float> xy, uv;
    for (int t = 0; t < 400; ++t)
        for (int k = 0; k < 3; ++k) xy.push_back(pos(rng)), xy.push_back(pos(rng)), uv.push_back(tc(rng)), uv.push_back(tc(rng));
    const Texture tex{13, 11, test::random_bytes(3 * 13 * 11, 4)};
    Image sequential(233, 197);
    draw(sequential, xy, uv, tex, par::Schedule::calling_thread);
    for (int threads : {1, 2}) {
        // Limits the TBB pool only for this loop iteration.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        Image pooled(233, 197);
        draw(pooled, xy, uv, tex);
        EXPECT_EQ(pooled.bytes, sequential.bytes) << threads << " threads";
    }
}

}  // namespace
}  // namespace qx::raster
