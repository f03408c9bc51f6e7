/*
 * Tests rasterize_lines, which draws segments given as f32 byte arrays into an RGB buffer, and
 * walk_segment, which visits the points of an integer line walk that fall inside a box. Reference
 * helpers rebuild each drawing from a plain Bresenham walk, with perpendicular offsets for
 * thickness, written pixel by pixel in index order. Whole buffers are compared across thicknesses,
 * degenerate and extreme endpoints, clipping at the image edges, argument checks and the pooled
 * schedule.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "common/errors.hpp"
#include "raster/bresenham.hpp"
#include "raster/primitives.hpp"
#include "raster_test_util.hpp"
#include "testing.hpp"

namespace qx::raster {
namespace {

using test::f32_bytes;
using test::Image;
using test::Rgb;

// Parallel arrays with one entry per segment, plus three colour bytes per segment in colors.
struct Segments {
    std::vector<float> xa, ya, xb, yb;
    std::vector<std::uint8_t> colors;
    void add(float x0, float y0, float x1, float y1, Rgb c) {
        xa.push_back(x0), ya.push_back(y0), xb.push_back(x1), yb.push_back(y1);
        colors.insert(colors.end(), c.begin(), c.end());
    }
    // Uses the pool schedule unless another one is passed.
    void draw(Image& img, std::uint32_t thickness, par::Schedule s = par::Schedule::pool) const {
        rasterize_lines(img.buffer(), img.width, img.height, f32_bytes(xa), f32_bytes(ya),
                        f32_bytes(xb), f32_bytes(yb), colors, thickness, s);
    }
};

Segments random_segments(std::size_t n, float lo, float hi, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coord(lo, hi);
    Segments s;
    // The blue byte i % 251 + 1 is never 0, so no segment colour equals the black background.
    for (std::size_t i = 0; i < n; ++i)
        s.add(coord(rng), coord(rng), coord(rng), coord(rng),
              {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(i % 251 + 1)});
    return s;
}

// The walk as a plain loop from the first endpoint to the second.
std::vector<std::pair<std::int64_t, std::int64_t>> full_walk(IntSegment s) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    std::int64_t x = s.x0, y = s.y0;
    // Differences are taken in 64 bits, so endpoints far apart cannot overflow.
    const std::int64_t ddx = std::abs(std::int64_t(s.x1) - s.x0), ddy = std::abs(std::int64_t(s.y1) - s.y0);
    const std::int64_t sx = s.x0 < s.x1 ? 1 : -1, sy = s.y0 < s.y1 ? 1 : -1;
    // For example, (0, 0) to (2, 1) gives ddx 2, ddy 1 and err 1. The first step moves both x and
    // y to (1, 1) with err 2, and the second moves only x, ending on (2, 1).
    std::int64_t err = ddx - ddy;
    for (;;) {
        out.emplace_back(x, y);
        if (x == s.x1 && y == s.y1) break;
        // A step can move x, y or both, so the walk is eight-connected and emits both endpoints.
        const std::int64_t e2 = 2 * err;
        if (e2 >= -ddy) err -= ddy, x += sx;
        if (e2 <= ddx) err += ddx, y += sy;
    }
    return out;
}

// Thick and thin lines drawn pixel by pixel from the full walk, clipping each write.
void reference_lines(Image& img, const Segments& s, std::uint32_t thickness) {
    // At most eight offsets are drawn, at factors k - half along the unit normal; thickness 12
    // gives half 6 and factors -6 to 1.
    const std::int64_t t = std::max<std::uint32_t>(thickness, 1), half = t / 2, n = std::min<std::int64_t>(t, 8);
    for (std::size_t i = 0; i < s.xa.size(); ++i) {
        // Thickness 0 and 1 draw only the walk itself.
        std::vector<std::pair<std::int64_t, std::int64_t>> offsets{{0, 0}};
        if (thickness >= 2) {
            offsets.clear();
            const float dx = s.xb[i] - s.xa[i], dy = s.yb[i] - s.ya[i];
            const float len = std::sqrt(dx * dx + dy * dy);
            // The normal is (-dy, dx) / len. For a segment shorter than 1e-6 it is zero, so every
            // offset collapses to (0, 0).
            const float nx = len > 1e-6f ? -dy * (1.0f / len) : 0.0f;
            const float ny = len > 1e-6f ? dx * (1.0f / len) : 0.0f;
            for (std::int64_t k = 0; k < n; ++k)
                offsets.emplace_back(std::lround(nx * float(k - half)), std::lround(ny * float(k - half)));
        }
        // Endpoints are rounded with lround before the walk.
        const IntSegment ends{int(std::lround(s.xa[i])), int(std::lround(s.ya[i])),
                              int(std::lround(s.xb[i])), int(std::lround(s.yb[i]))};
        // Each offset pixel is clipped on its own, and later segments overwrite earlier ones.
        for (auto [x, y] : full_walk(ends))
            for (auto [ox, oy] : offsets)
                if (x + ox >= 0 && x + ox < img.width && y + oy >= 0 && y + oy < img.height)
                    img.set(x + ox, y + oy, {s.colors[3 * i], s.colors[3 * i + 1], s.colors[3 * i + 2]});
    }
}

TEST(RasterLines, ClippedWalkVisitsExactlyTheFullWalkInsideTheBox) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coord(-300, 300), edge(-120, 120);
    for (int trial = 0; trial < 4000; ++trial) {
        const IntSegment s{coord(rng), coord(rng), coord(rng), coord(rng)};
        // The box width x_hi - x_lo ranges from -60 to 180, so some boxes are empty.
        std::int64_t x_lo = edge(rng), x_hi = x_lo + edge(rng) + 60;
        std::int64_t y_lo = edge(rng), y_hi = y_lo + edge(rng) + 60;
        std::vector<std::pair<std::int64_t, std::int64_t>> expected, got;
        for (auto p : full_walk(s))
            if (p.first >= x_lo && p.first <= x_hi && p.second >= y_lo && p.second <= y_hi) expected.push_back(p);
        // The bounds are inclusive, and walk_segment must yield the same points in the same order
        // as the filtered full walk.
        walk_segment(s, {x_lo, x_hi, y_lo, y_hi}, [&](std::int64_t x, std::int64_t y) { got.emplace_back(x, y); });
        ASSERT_EQ(got, expected) << s.x0 << "," << s.y0 << " -> " << s.x1 << "," << s.y1;
    }
}

TEST(RasterLines, MatchesPixelByPixelDrawingForEveryThickness) {
    const Segments s = random_segments(150, -15.0f, 75.0f, 11);  // above the pool threshold
    // Thickness 0 and 1 must match the single-pixel reference, and 12 exercises the cap of eight
    // offsets.
    for (std::uint32_t thickness : {0u, 1u, 2u, 3u, 5u, 8u, 12u}) {
        Image got(61, 47), expected(61, 47);
        s.draw(got, thickness);
        reference_lines(expected, s, thickness);
        EXPECT_EQ(got.bytes, expected.bytes) << "thickness " << thickness;
    }
}

// A horizontal segment has the normal (0, 1), so the band's rows are the offset factors
// k - half, k < min(T, 8): not centred once T exceeds 8.
TEST(RasterLines, ThicknessOffsetsAlongTheNormal) {
    struct Case {
        std::uint32_t thickness;
        std::set<int> rows;
    };
    // For this segment ny is 1, so thickness 2 gives factors -1 and 0 (rows 9 and 10), and 3 gives
    // -1 to 1.
    for (const Case& c : {Case{0, {10}}, Case{1, {10}}, Case{2, {9, 10}}, Case{3, {9, 10, 11}},
                          Case{12, {4, 5, 6, 7, 8, 9, 10, 11}}}) {
        Image img(20, 20);
        Segments s;
        s.add(2.0f, 10.0f, 8.0f, 10.0f, {1, 2, 3});
        s.draw(img, c.thickness);
        std::set<int> rows;
        for (auto [x, y] : img.pixels_of({1, 2, 3})) {
            EXPECT_TRUE(x >= 2 && x <= 8);
            rows.insert(y);
        }
        EXPECT_EQ(rows, c.rows) << "thickness " << c.thickness;
        // Each band row holds the seven columns 2 to 8.
        EXPECT_EQ(img.pixels_of({1, 2, 3}).size(), 7 * c.rows.size());
    }
}

TEST(RasterLines, CoincidentRoundedEndpoints) {
    Image img(10, 10);
    Segments s;
    s.add(5.2f, 5.4f, 5.4f, 5.2f, {9, 9, 9});  // one position; the normal is still defined
    s.draw(img, 1);
    // Both endpoints round to (5, 5), so the walk has a single position.
    EXPECT_EQ(img.pixels_of({9, 9, 9}), (std::vector<std::pair<int, int>>{{5, 5}}));

    Image thick(10, 10);
    s.draw(thick, 3);  // normal (0.707, 0.707): offsets -1, 0, +1 along the diagonal
    EXPECT_EQ(thick.pixels_of({9, 9, 9}), (std::vector<std::pair<int, int>>{{4, 4}, {5, 5}, {6, 6}}));

    Image same(10, 10);
    Segments point;
    point.add(5.0f, 5.0f, 5.0f, 5.0f, {9, 9, 9});  // no normal: every offset is (0, 0)
    point.draw(same, 12);
    EXPECT_EQ(same.pixels_of({9, 9, 9}), (std::vector<std::pair<int, int>>{{5, 5}}));
}

TEST(RasterLines, ClipsWithoutWrappingOrWritingPastTheImage) {
    Image img(8, 6);
    Segments s;
    s.add(-5.0f, 2.0f, 20.0f, 2.0f, {7, 7, 7});
    // The vertical segment has normal (-1, 0), so its band covers columns 2 to 4; being drawn
    // second, it overwrites row 2 there.
    s.add(3.0f, -4.0f, 3.0f, 30.0f, {8, 8, 8});
    s.add(7.0f, 5.0f, 40.0f, 5.0f, {6, 6, 6});  // starts in the last pixel of the last row
    s.draw(img, 3);  // bands of three rows (horizontal) or columns (vertical)
    auto band = [](int x) { return x >= 2 && x <= 4; };
    for (int x = 0; x < 8; ++x) {
        // Only column 7 of the third segment lies inside the image. Its band rows are 4, 5 and 6,
        // and row 6 is clipped.
        EXPECT_EQ(img.at(x, 2), (band(x) ? Rgb{8, 8, 8} : Rgb{7, 7, 7}));
        for (int y : {4, 5})  // (8, 4) would wrap to (0, 5)
            EXPECT_EQ(img.at(x, y), (band(x) ? Rgb{8, 8, 8} : x == 7 ? Rgb{6, 6, 6} : Rgb{0, 0, 0}));
    }
    EXPECT_TRUE(img.guard_intact());
}

TEST(RasterLines, ExtremeCoordinatesStayInsideTheImage) {
    Image img(16, 12);
    Segments s;
    s.add(-2e9f, -2e9f, 2e9f, 2e9f, {1, 1, 1});  // the diagonal through the image
    s.add(-1e30f, 3.0f, INFINITY, 3.0f, {2, 2, 2});  // saturates to a full row
    s.add(NAN, NAN, NAN, NAN, {3, 3, 3});           // NaN rounds to 0
    s.add(INFINITY, -INFINITY, -INFINITY, INFINITY, {4, 4, 4});
    s.draw(img, 1);
    // The second segment is drawn after the diagonal, so it owns all of row 3, including (3, 3).
    for (int x = 0; x < 16; ++x) EXPECT_EQ(img.at(x, 3), (Rgb{2, 2, 2}));
    // The NaN segment is the single pixel (0, 0), drawn after the diagonal passed there.
    EXPECT_EQ(img.at(0, 0), (Rgb{3, 3, 3}));
    EXPECT_EQ(img.at(5, 5), (Rgb{1, 1, 1}));
    EXPECT_EQ(img.at(11, 11), (Rgb{1, 1, 1}));
    // The walk is exactly diagonal, so (6, 5) beside it stays black.
    EXPECT_EQ(img.at(6, 5), (Rgb{0, 0, 0}));
    EXPECT_TRUE(img.guard_intact());

    Image thick(16, 12);
    s.draw(thick, 0xFFFFFFFFu);  // offsets near two billion pixels: all outside
    EXPECT_TRUE(thick.guard_intact());
}

TEST(RasterLines, EmptyBatchDrawsNothing) {
    Image img(4, 4, 17);
    rasterize_lines(img.buffer(), 4, 4, {}, {}, {}, {}, {}, 1);
    EXPECT_EQ(img.pixels_of({17, 17, 17}).size(), 16u);
}

TEST(RasterLines, ChecksInOrderBeforeWriting) {
    // four holds one float in four bytes; two and three hold two and three floats.
    const auto four = f32_bytes({1.0f}), two = f32_bytes({1.0f, 2.0f}), three = f32_bytes({1.0f, 2.0f, 3.0f});
    const std::vector<std::uint8_t> odd(5, 0), rgb(3, 200);
    std::vector<std::uint8_t> buffer(3 * 4 * 4, 0);
    auto call = [&](std::size_t len, std::span<const std::uint8_t> xa, std::span<const std::uint8_t> ya,
                    std::span<const std::uint8_t> colors) {
        rasterize_lines(std::span(buffer).first(len), 4, 4, xa, ya, four, four, colors, 1);
    };
    // The short buffer is reported although xa is 5 bytes, so the size check comes first.
    EXPECT_EQ(qx::testing::invalid_argument_of([&] { call(47, odd, four, rgb); }), "buffer too small: 47 < 48");
    // 5 bytes is not a whole number of floats, and that case throws InternalFailure rather than an
    // invalid-argument message.
    EXPECT_THROW(call(48, odd, four, rgb), InternalFailure);
    EXPECT_EQ(qx::testing::invalid_argument_of([&] { call(48, two, three, rgb); }),
              "coordinate arrays must have equal length");
    EXPECT_EQ(qx::testing::invalid_argument_of([&] { call(48, four, four, std::span(rgb).first(2)); }),
              "colors_rgb must be 3*N bytes (got 2, expected 3)");
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(48, 0));
    // Sizes whose byte count overflows 64 bits are reported exactly, not wrapped.
    EXPECT_EQ(qx::testing::invalid_argument_of([&] {
        // The needed size is 3 * (2^32 - 1)^2 = 55340232195358851075 bytes, above 2^64.
        rasterize_lines(buffer, 0xFFFFFFFFu, 0xFFFFFFFFu, four, four, four, four, rgb, 1);
    }),
              "buffer too small: 48 < 55340232195358851075");
}

TEST(RasterLines, PooledDrawingEqualsIndexOrderAndIgnoresThreadCount) {
    // 5000 segments overlap heavily in the 301 x 203 image, so the result depends on writes
    // landing in index order.
    const Segments s = random_segments(5000, -40.0f, 340.0f, 3);
    for (std::uint32_t thickness : {1u, 3u}) {
        Image sequential(301, 203);
        s.draw(sequential, thickness, par::Schedule::calling_thread);
        for (int threads : {1, 2}) {
            // The limit holds only for one loop pass, while limit is in scope.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            Image pooled(301, 203);
            s.draw(pooled, thickness);
            EXPECT_EQ(pooled.bytes, sequential.bytes) << threads << " threads, thickness " << thickness;
        }
    }
}

}  // namespace
}  // namespace qx::raster
