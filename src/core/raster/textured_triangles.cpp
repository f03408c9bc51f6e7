// Textured triangles: barycentric coverage over the clipped bounding box, nearest texel.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/caller_bytes.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "raster/image_size.hpp"
#include "raster/primitives.hpp"
#include "raster/rounding.hpp"
#include "raster/row_bands.hpp"

namespace qx::raster {
namespace {

// Everything one call reads, gathered once and passed to each draw; sizes are widened to 64 bits
// so products such as y * width + x and ty * tex_width + tx are formed without 32-bit overflow.
struct TriangleBatch {
    std::span<std::uint8_t> image;
    std::int64_t width, height;
    std::span<const float> xy, uv;
    std::span<const std::uint8_t> texture;
    std::int64_t tex_width, tex_height;
};

// Scan box and plane equations of one triangle. w1 and w0 are the weights of vertices 1 and
// 0 as planes in the pixel's integer coordinates.
struct Triangle {
    // False when the clipped box is empty or the triangle's doubled area is below 1e-6 in
    // magnitude; the remaining fields are then left zero.
    bool drawn;
    std::int64_t x_start, x_end, y_start, y_end;  // half-open box
    float a1, b1, c1, a0, b0, c0;
};

// Nothing is stored: this is recomputed once for the row span and again for each band that draws
// the triangle. Example: x in {1.7, 4.2, 3.0} on a 4-wide image gives x_start 1 and x_end min(5,
// 4) = 4.
Triangle prepare_triangle(const TriangleBatch& b, std::size_t t) {
    const float* p = b.xy.data() + 6 * t;
    const float x0 = p[0], y0 = p[1], x1 = p[2], y1 = p[3], x2 = p[4], y2 = p[5];
    Triangle tri{};
    float min_x = nan_min(nan_min(x0, x1), x2), max_x = nan_max(nan_max(x0, x1), x2);
    float min_y = nan_min(nan_min(y0, y1), y2), max_y = nan_max(nan_max(y0, y1), y2);
    if (min_x < 0.0f) min_x = 0.0f;
    if (min_y < 0.0f) min_y = 0.0f;
    tri.x_start = trunc_i32(min_x);
    tri.y_start = trunc_i32(min_y);
    // In 64 bits: a saturated trunc(max) + 1 must not wrap.
    tri.x_end = std::min<std::int64_t>(std::int64_t(trunc_i32(max_x)) + 1, b.width);
    tri.y_end = std::min<std::int64_t>(std::int64_t(trunc_i32(max_y)) + 1, b.height);
    const float d = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
    tri.drawn = tri.x_end > tri.x_start && tri.y_end > tri.y_start && !(std::fabs(d) < 1e-6f);
    if (!tri.drawn) return tri;
    // Dividing by the signed d makes each weight 1 at its own vertex and 0 at the other two for
    // either winding, so inside pixels test nonnegative whichever way the vertices turn.
    const float inv = 1.0f / d;
    tri.a1 = (y2 - y0) * inv;
    tri.b1 = (x0 - x2) * inv;
    tri.c1 = (x2 * (y0 - y2) - (x0 - x2) * y2) * inv;
    tri.a0 = (y1 - y2) * inv;
    tri.b0 = (x2 - x1) * inv;
    tri.c0 = (x1 * (y2 - y1) - (x2 - x1) * y1) * inv;
    return tri;
}

RowSpan triangle_rows(const Triangle& tri) {
    if (!tri.drawn) return {};
    return {tri.y_start, tri.y_end - 1};
}

// Nearest texel index along one axis: trunc(c * (size - 1)) clamped into [0, size - 1].
inline std::int64_t texel(float c, float scale, std::int64_t last) {
    // With tex_width 4 (scale 3): c = 0.5 gives trunc(1.5) = 1, c = 1 gives 3, c = -0.2 gives
    // trunc(-0.6) = 0, and anything past last clamps to it.
    const std::int64_t i = trunc_i32(c * scale);
    return i < 0 ? 0 : (i > last ? last : i);
}

void draw_triangle(const TriangleBatch& b, std::size_t t, std::int64_t row_lo, std::int64_t row_hi) {
    const Triangle tri = prepare_triangle(b, t);
    if (!tri.drawn) return;
    const float* q = b.uv.data() + 6 * t;
    const float u0 = q[0], v0 = q[1], u1 = q[2], v1 = q[3], u2 = q[4], v2 = q[5];
    const std::int64_t last_x = b.tex_width - 1, last_y = b.tex_height - 1;
    const auto scale_x = static_cast<float>(last_x);
    const auto scale_y = static_cast<float>(last_y);
    const auto fx = static_cast<float>(tri.x_start);
    const std::uint8_t* const texture = b.texture.data();
    // Only the rows shared by the band and the box; the sequential path's whole-height call
    // reduces to the box.
    for (std::int64_t y = std::max(row_lo, tri.y_start); y <= std::min(row_hi, tri.y_end - 1); ++y) {
        const auto fy = static_cast<float>(y);
        // Weights start each row from the plane equations and then advance by their x slope.
        float w1 = tri.c1 + (tri.a1 * fx + tri.b1 * fy);
        float w0 = tri.c0 + (tri.a0 * fx + tri.b0 * fy);
        std::uint8_t* dst = b.image.data() + 3 * static_cast<std::size_t>(y * b.width + tri.x_start);
        for (std::int64_t x = tri.x_start; x < tri.x_end; ++x, dst += 3) {
            const float w2 = (1.0f - w0) - w1;
            // Edges and vertices count as inside, so a pixel on an edge shared by two triangles
            // ends with the later triangle's texel in index order.
            if (w1 >= 0.0f && w0 >= 0.0f && w2 >= 0.0f) {
                // Each vertex's coordinate goes with the weight of the vertex before it.
                const float u = u2 * w1 + (u1 * w0 + u0 * w2);
                const float v = v2 * w1 + (v1 * w0 + v0 * w2);
                const std::int64_t tx = texel(u, scale_x, last_x);
                const std::int64_t ty = texel(v, scale_y, last_y);
                // tx and ty are clamped to the last column and row, so the texel lies within
                // tex_width x tex_height.
                const std::uint8_t* src = texture + 3 * static_cast<std::size_t>(ty * b.tex_width + tx);
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
            // The weights are affine in x, so adding the x slope per pixel matches re-evaluating
            // the plane up to float rounding.
            w1 += tri.a1;
            w0 += tri.a0;
        }
    }
}

}  // namespace

void rasterize_textured_triangles(std::span<std::uint8_t> image, std::uint32_t width,
                                  std::uint32_t height, CallerBytes tri_screen_xy,
                                  CallerBytes tri_uvs,
                                  std::span<const std::uint8_t> texture_rgb,
                                  std::uint32_t tex_width, std::uint32_t tex_height,
                                  par::Schedule schedule) {
    // Both sizes are checked before the coordinate bytes are read as f32, keeping the order of
    // failures.
    require_image_bytes("hdr_rgb_u8", image.size(), image_bytes(3, width, height));
    require_image_bytes("texture_rgb", texture_rgb.size(), image_bytes(3, tex_width, tex_height));
    const std::span<const float> xy = tri_screen_xy.as<float>();
    const std::span<const float> uv = tri_uvs.as<float>();
    if (xy.size() % 6 != 0)
        throw InvalidArgument("tri_screen_xy length must be a multiple of 6 f32 (T*3*2)");
    const std::size_t count = xy.size() / 6;
    if (uv.size() != 6 * count)
        throw InvalidArgument("tri_uvs must have T*3*2 f32 (got " + std::to_string(uv.size()) +
                              ", expected " + std::to_string(6 * count) + ")");
    // An empty texture, no triangles or an empty image draw nothing, but only after every argument
    // check has run.
    if (tex_width == 0 || tex_height == 0 || count == 0) return;
    if (width == 0 || height == 0) return;

    const TriangleBatch b{image, width, height, xy, uv, texture_rgb, tex_width, tex_height};
    // When par::pooled declines, triangles are drawn one after another over all rows; otherwise
    // each band draws the triangles that reach it, in the same per-pixel order.
    if (!par::pooled(schedule, count, 1)) {
        for (std::size_t t = 0; t < count; ++t) draw_triangle(b, t, 0, b.height - 1);
        return;
    }
    std::vector<RowSpan> spans(count);
    compute_row_spans(std::span(spans), [&](std::size_t t) { return triangle_rows(prepare_triangle(b, t)); });
    draw_in_row_bands(std::span<const RowSpan>(spans), height,
                      [&](std::size_t t, std::int64_t lo, std::int64_t hi) { draw_triangle(b, t, lo, hi); });
}

}  // namespace qx::raster
