// Line segments: rounded endpoints, the integer walk, and an optional band of offsets
// along the segment's normal for thick lines.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/caller_bytes.hpp"
#include "common/errors.hpp"
#include "raster/bresenham.hpp"
#include "raster/image_size.hpp"
#include "raster/primitives.hpp"
#include "raster/rounding.hpp"
#include "raster/row_bands.hpp"

namespace qx::raster {
namespace {

// A batch this small is drawn on the calling thread.
constexpr std::size_t kMaxSequentialSegments = 64;
constexpr int kMaxOffsets = 8;

struct LineBatch {
    std::span<std::uint8_t> image;
    std::int64_t width, height;
    std::span<const float> xa, ya, xb, yb;
    std::span<const std::uint8_t> colors;
    std::uint32_t thickness;
};

// Everything the walk of one segment needs; cheap enough to rebuild in each band.
struct Segment {
    IntSegment ends;
    int offsets;  // 1 for thin lines: the walk position itself
    std::int32_t ox[kMaxOffsets], oy[kMaxOffsets];
    std::int64_t ox_min, ox_max, oy_min, oy_max;
};

Segment prepare_segment(const LineBatch& b, std::size_t i) {
    Segment s;
    s.ends = {nearest_i32(b.xa[i]), nearest_i32(b.ya[i]), nearest_i32(b.xb[i]), nearest_i32(b.yb[i])};
    if (b.thickness < 2) {
        s.offsets = 1;
        s.ox[0] = s.oy[0] = 0;
    } else {
        // Offsets along the normal of the unrounded segment.
        const float dx = b.xb[i] - b.xa[i];
        const float dy = b.yb[i] - b.ya[i];
        const float len = std::sqrt(dx * dx + dy * dy);
        float nx = 0.0f, ny = 0.0f;
        if (len > 1e-6f) {
            const float inv = 1.0f / len;
            nx = -dy * inv;
            ny = dx * inv;
        }
        const std::int64_t half = b.thickness / 2;
        s.offsets = static_cast<int>(std::min<std::uint32_t>(b.thickness, kMaxOffsets));
        for (int k = 0; k < s.offsets; ++k) {
            const auto factor = static_cast<float>(k - half);
            s.ox[k] = nearest_i32(nx * factor);
            s.oy[k] = nearest_i32(ny * factor);
        }
    }
    s.ox_min = *std::min_element(s.ox, s.ox + s.offsets);
    s.ox_max = *std::max_element(s.ox, s.ox + s.offsets);
    s.oy_min = *std::min_element(s.oy, s.oy + s.offsets);
    s.oy_max = *std::max_element(s.oy, s.oy + s.offsets);
    return s;
}

// The image rows the segment can write (the column extent empties it when it misses the
// image sideways).
RowSpan segment_rows(const LineBatch& b, const Segment& s) {
    const auto [x0, y0, x1, y1] = s.ends;
    const std::int64_t x_lo = std::min(x0, x1) + s.ox_min, x_hi = std::max(x0, x1) + s.ox_max;
    if (x_hi < 0 || x_lo >= b.width) return {};
    return {std::max<std::int64_t>(std::min(y0, y1) + s.oy_min, 0),
            std::min<std::int64_t>(std::max(y0, y1) + s.oy_max, b.height - 1)};
}

// Draws segment i into rows row_lo..row_hi only.
void draw_segment(const LineBatch& b, std::size_t i, std::int64_t row_lo, std::int64_t row_hi) {
    const Segment s = prepare_segment(b, i);
    const std::uint8_t r = b.colors[3 * i], g = b.colors[3 * i + 1], bl = b.colors[3 * i + 2];
    std::uint8_t* const image = b.image.data();
    const std::int64_t w = b.width;
    auto put = [&](std::int64_t x, std::int64_t y) {
        std::uint8_t* p = image + 3 * static_cast<std::size_t>(y * w + x);
        p[0] = r;
        p[1] = g;
        p[2] = bl;
    };
    // Walk positions whose offsets can reach a pixel of the clip rectangle.
    const PositionBox box{-s.ox_max, w - 1 - s.ox_min, row_lo - s.oy_max, row_hi - s.oy_min};
    if (s.offsets == 1 && s.ox[0] == 0 && s.oy[0] == 0) {
        walk_segment(s.ends, box, put);  // the box is the clip rectangle itself
        return;
    }
    walk_segment(s.ends, box, [&](std::int64_t x, std::int64_t y) {
        for (int k = 0; k < s.offsets; ++k) {
            const std::int64_t px = x + s.ox[k], py = y + s.oy[k];
            if (px >= 0 && px < w && py >= row_lo && py <= row_hi) put(px, py);
        }
    });
}

}  // namespace

void rasterize_lines(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                     CallerBytes xa, CallerBytes ya, CallerBytes xb, CallerBytes yb,
                     std::span<const std::uint8_t> colors_rgb, std::uint32_t thickness,
                     par::Schedule schedule) {
    require_image_bytes("buffer", buffer.size(), image_bytes(3, width, height));
    const LineBatch b{buffer, width, height, xa.as<float>(), ya.as<float>(), xb.as<float>(),
                      yb.as<float>(), colors_rgb, thickness};
    if (ya.size() != xa.size() || xb.size() != xa.size() || yb.size() != xa.size())
        throw InvalidArgument("coordinate arrays must have equal length");
    const std::size_t n = b.xa.size();
    if (colors_rgb.size() != 3 * n)
        throw InvalidArgument("colors_rgb must be 3*N bytes (got " +
                              std::to_string(colors_rgb.size()) + ", expected " +
                              std::to_string(3 * n) + ")");
    if (width == 0 || height == 0 || n == 0) return;

    if (!par::pooled(schedule, n, kMaxSequentialSegments + 1)) {
        for (std::size_t i = 0; i < n; ++i) draw_segment(b, i, 0, b.height - 1);
        return;
    }
    std::vector<RowSpan> spans(n);
    compute_row_spans(std::span(spans), [&](std::size_t i) { return segment_rows(b, prepare_segment(b, i)); });
    draw_in_row_bands(std::span<const RowSpan>(spans), height,
                      [&](std::size_t i, std::int64_t lo, std::int64_t hi) { draw_segment(b, i, lo, hi); });
}

}  // namespace qx::raster
