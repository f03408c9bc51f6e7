/*
 * Final per-pixel stages of an interleaved RGB f32 image (three floats per pixel, rows of width
 * pixels): blending a colour image over it by per-pixel alpha, drawing droplet streaks and heads,
 * drawing anti-aliased segments, and tone mapping to bytes. Every entry point checks buffer
 * lengths with the buffers.hpp helpers before viewing the bytes as floats. The composite and
 * tone-map passes run in row bands through for_rows. The droplet and line passes walk shapes in
 * index order, clip each to a PixelBox and blend through over(), so later shapes land on top of
 * earlier ones.
 */
#include "shading/compositing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/numeric.hpp"
#include "shading/lane_select.hpp"
#include "shading/tone_curve.hpp"

namespace qx::shading {

namespace {

// Alpha-over blend of colour c with weight a onto p, the one blend every pass here uses.
inline float over(float c, float a, float p) { return (c * a) + ((1.0f - a) * p); }

// px points at one pixel's three consecutive floats; all three channels share the weight a.
inline void blend_pixel(float* px, const float* c, float a) {
    px[0] = over(c[0], a, px[0]);
    px[1] = over(c[1], a, px[1]);
    px[2] = over(c[2], a, px[2]);
}

inline std::int64_t ceil_to_i64(float v) { return saturating_cast<std::int64_t>(std::ceil(v)); }

// Capping at INT64_MAX keeps the cast from wrapping; an extent of 0 gives -1, so no box can be
// drawn.
inline std::int64_t last_index(std::uint64_t extent) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(extent, INT64_MAX)) - 1;
}

// The pixel block a shape may touch, cut to the image. A block reduced to one column or
// one row is not drawn at all (first must be strictly below last on both axes).
struct PixelBox {
    std::int64_t x0, x1, y0, y1;

    // With w = 4, lo_x = -3.2 and hi_x = 5.1 give x0 = max(-4, 0) = 0 and x1 = min(6, 3) = 3; the
    // drawing loops then include both x0 and x1.
    PixelBox(float lo_x, float hi_x, float lo_y, float hi_y, std::uint64_t w, std::uint64_t h)
        : x0(std::max<std::int64_t>(floor_to_i64(lo_x), 0)),
          x1(std::min(ceil_to_i64(hi_x), last_index(w))),
          y0(std::max<std::int64_t>(floor_to_i64(lo_y), 0)),
          y1(std::min(ceil_to_i64(hi_y), last_index(h))) {}

    bool drawn() const { return x0 < x1 && y0 < y1; }
};

// Exposure and Reinhard; the curve gives the byte.
inline float reinhard(float v, float exposure) {
    // v is scaled by about 1/255 before exposure; v = 255 with exposure 1 gives x of about 1 and y
    // of about 0.5.
    float x = exposure * (0.003921569f * v);
    // Positive infinity becomes 1 (y = 0.5); NaN and negative infinity become 0.
    if (!std::isfinite(x)) x = x > 0.0f ? 1.0f : 0.0f;
    float y = x / (x + 1.0f);
    // The clamp also covers negative x: x = -0.5 gives y = -1, clamped to 0, and x = -2 gives y =
    // 2, clamped to 1.
    if (y < 0.0f) y = 0.0f;
    if (y > 1.0f) y = 1.0f;
    return y;
}

}  // namespace

void alpha_composite_hdr(CallerBytesMut hdr_b, CallerBytes col_b, CallerBytes alpha_b,
                         std::uint64_t width, std::uint64_t height) {
    // Twelve bytes per pixel: three f32 channels.
    const ByteCount image = bytes_needed(12, width, height);
    require_bytes(hdr_b.size(), image, "hdr buffer too small");
    require_bytes(col_b.size(), image, "hdr buffer too small");
    require_bytes(alpha_b.size(), bytes_needed(4, width, height), "grid buffer too small");
    const std::span<const float> col = col_b.as<float>();
    const std::span<const float> alpha = alpha_b.as<float>();
    const std::span<float> hdr = hdr_b.as<float>();
    // With width 0 every required size is 0 and the checks above pass, so this check is what stops
    // the divisions by w below.
    require_width(width);

    const std::size_t w = width;
    // The number of whole rows present in all three spans, so no row reads or writes past any of
    // them.
    const std::size_t rows =
        std::min({hdr.size() / (3 * w), col.size() / (3 * w), alpha.size() / w});
    // The image is a bytearray and the colour and alpha bytes objects for any Python
    // caller, so they never share memory; then each row blends in blocks of four pixels
    // (twelve interleaved values), which vectorise. The blocks give the pixel-by-pixel
    // bits, NaN payloads included (the compositing tests hold them to it).
    const std::span<std::uint8_t> out_bytes = hdr_b.bytes();
    // True when either range is empty or the two byte ranges do not overlap.
    auto apart = [&](std::span<const std::uint8_t> in) {
        return in.empty() || out_bytes.empty() || in.data() >= out_bytes.data() + out_bytes.size() ||
               out_bytes.data() >= in.data() + in.size();
    };
    // The four-pixel blocks run only when neither input overlaps the output bytes; otherwise every
    // pixel takes the scalar loop below.
    const bool blocks = apart(col_b.bytes()) && apart(alpha_b.bytes());
    for_rows(rows, w, [&](std::size_t y) {
        float* dst = hdr.data() + 3 * y * w;
        const float* src = col.data() + 3 * y * w;
        const float* a_row = alpha.data() + y * w;
        std::size_t x = 0;
        if (blocks) {
            for (; x + 4 <= w; x += 4) {
                float a12[12];
                // k / 3 repeats each pixel's alpha over its three channels: k = 0..11 reads pixels
                // 0,0,0,1,1,1,2,2,2,3,3,3.
                for (int k = 0; k < 12; ++k) a12[k] = a_row[x + k / 3];
                float* out = dst + 3 * x;
                const float* in = src + 3 * x;
                // Same expression and grouping as the scalar loop, so both paths give the same
                // bits.
                for (int k = 0; k < 12; ++k) out[k] = ((1.0f - a12[k]) * out[k]) + (a12[k] * in[k]);
            }
        }
        // Finishes the last w % 4 pixels, or the whole row when blocks is false; w = 10 leaves
        // pixels 8 and 9 here.
        for (; x < w; ++x) {
            const float a = a_row[x];
            for (int c = 0; c < 3; ++c) {
                dst[3 * x + c] = ((1.0f - a) * dst[3 * x + c]) + (a * src[3 * x + c]);
            }
        }
    });
}

void post_process_hdr(CallerBytes hdr_b, std::span<std::uint8_t> out, std::uint64_t width,
                      std::uint64_t height, float exposure, float gamma) {
    require_bytes(hdr_b.size(), bytes_needed(12, width, height), "hdr buffer too small");
    require_bytes(out.size(), bytes_needed(3, width, height), "out_u8 too small");
    const std::span<const float> hdr = hdr_b.as<float>();
    require_width(width);

    // The floor keeps 1 / gamma finite for zero or negative gamma, and fmax ignores a NaN gamma,
    // which likewise gives 1e-9; gamma 2.2 gives g of about 0.4545.
    const float g = 1.0f / std::fmax(gamma, 1e-9f);
    const std::size_t w = width;
    const std::size_t rows = std::min(hdr.size() / (3 * w), out.size() / (3 * w));
    // The lookup is captured by value in the row lambda below, so every band reads its own copy.
    const ToneCurve::Lookup curve = kept_tone_curve(g, 3 * w * rows).lookup();
    for_rows(rows, w, [&, curve, exposure, w](std::size_t y) {
        // Everything the loop reads lives in locals: the bytes it stores could otherwise
        // alias them, and the compiler would load them again after each pixel.
        const float* __restrict src = hdr.data() + 3 * y * w;
        std::uint8_t* __restrict dst = out.data() + 3 * y * w;
        const std::size_t n = 3 * w;
        // Flat regions repeat the same value along a row; reusing the byte of an identical
        // input is exact and skips the curve there.
        std::uint32_t last0 = std::bit_cast<std::uint32_t>(src[0]);
        std::uint32_t last1 = std::bit_cast<std::uint32_t>(src[1]);
        std::uint32_t last2 = std::bit_cast<std::uint32_t>(src[2]);
        std::uint8_t byte0 = curve(reinhard(src[0], exposure));
        std::uint8_t byte1 = curve(reinhard(src[1], exposure));
        std::uint8_t byte2 = curve(reinhard(src[2], exposure));
        // Most pixels repeat all three values, so one test per pixel decides first.
        for (std::size_t i = 0; i < n; i += 3) {
            // Comparing bit patterns rather than floats lets a repeated NaN be reused, and treats
            // 0.0 and -0.0 as different inputs, each mapped through the curve.
            const std::uint32_t b0 = std::bit_cast<std::uint32_t>(src[i]);
            const std::uint32_t b1 = std::bit_cast<std::uint32_t>(src[i + 1]);
            const std::uint32_t b2 = std::bit_cast<std::uint32_t>(src[i + 2]);
            if (((b0 ^ last0) | (b1 ^ last1) | (b2 ^ last2)) != 0) {
                // The comma operator updates the remembered bits and byte together, only for
                // channels that changed.
                if (b0 != last0) last0 = b0, byte0 = curve(reinhard(src[i], exposure));
                if (b1 != last1) last1 = b1, byte1 = curve(reinhard(src[i + 1], exposure));
                if (b2 != last2) last2 = b2, byte2 = curve(reinhard(src[i + 2], exposure));
            }
            dst[i] = byte0;
            dst[i + 1] = byte1;
            dst[i + 2] = byte2;
        }
    });
}

void draw_droplet_tails(CallerBytesMut hdr_b, const DropletArrays& arrays, float tail_alpha,
                        std::uint64_t width, std::uint64_t height, float head_radius) {
    // Only the image is checked against width and height; the droplet arrays are checked against
    // each other by their element counts.
    require_bytes(hdr_b.size(), bytes_needed(12, width, height), "hdr buffer too small");
    const std::span<const float> xy0 = arrays.tail_xy0.as<float>();
    const std::span<const float> xy1 = arrays.tail_xy1.as<float>();
    const std::span<const float> head = arrays.head_xy.as<float>();
    const std::span<const float> head_col = arrays.head_colors.as<float>();
    const std::span<const float> halo_col = arrays.halo_colors.as<float>();
    const std::span<const float> alpha = arrays.alpha.as<float>();
    // N comes from alpha; every other array must hold exactly 2N or 3N floats, or nothing is
    // drawn.
    const std::size_t n = alpha.size();
    if (head.size() != 2 * n || xy0.size() != 2 * n || xy1.size() != 2 * n) {
        throw InvalidArgument("tail/head xy arrays must be (N, 2) f32");
    }
    if (head_col.size() != 3 * n || halo_col.size() != 3 * n) {
        throw InvalidArgument("head/halo color arrays must be (N, 3) f32");
    }
    const std::span<float> hdr = hdr_b.as<float>();

    const std::size_t w = width;
    // The head radius is at least half a pixel.
    const float radius = std::fmax(head_radius, 0.5f);
    for (std::size_t i = 0; i < n; ++i) {
        const float a = alpha[i];
        // A NaN alpha passes this test, but every weight is then NaN, fails weight > 0, and
        // nothing is blended.
        if (a <= 0.0f) continue;

        const float p0x = xy0[2 * i], p0y = xy0[2 * i + 1];
        const float p1x = xy1[2 * i], p1y = xy1[2 * i + 1];
        const float dx = p1x - p0x;
        const float dy = p1y - p0y;
        const float len2 = dx * dx + dy * dy;
        // Streaks shorter than half a pixel are skipped; the head is still drawn.
        if (std::sqrt(len2) > 0.5f) {
            // The 1.2 pixel margin is where w_d reaches 0: 1 - 1.2 * 0.8333333 is about 0.
            const PixelBox box(std::fmin(p0x, p1x) - 1.2f, std::fmax(p0x, p1x) + 1.2f,
                               std::fmin(p0y, p1y) - 1.2f, std::fmax(p0y, p1y) + 1.2f, width,
                               height);
            if (box.drawn()) {
                const float* color = &halo_col[3 * i];
                const float denom = len2 + 1e-9f;
                const float streak_alpha = tail_alpha * a;
                for (std::int64_t y = box.y0; y <= box.y1; ++y) {
                    const float yf = static_cast<float>(y);
                    for (std::int64_t x = box.x0; x <= box.x1; ++x) {
                        const float xf = static_cast<float>(x);
                        // t is the pixel's projection onto p0->p1, clamped to the segment; with p0
                        // = (0, 0), p1 = (10, 0) and pixel (5, 0), t = 0.5, dist = 0, w_d = 1, w_t
                        // = 0.5, so weight = 0.5 * streak_alpha.
                        float t = (dy * (yf - p0y) + dx * (xf - p0x)) / denom;
                        if (t < 0.0f) t = 0.0f;
                        if (t > 1.0f) t = 1.0f;
                        const float ex = xf - (p0x + dx * t);
                        const float ey = yf - (p0y + dy * t);
                        const float dist = std::sqrt(ex * ex + ey * ey);
                        const float w_d = clamp_f(dist * (-0.8333333f) + 1.0f, 0.0f, 1.0f);
                        const float w_t = clamp_f(1.0f - t, 0.0f, 1.0f);
                        const float weight = streak_alpha * (w_t * w_d);
                        if (weight > 0.0f) {
                            blend_pixel(&hdr[3 * (static_cast<std::size_t>(y) * w +
                                                  static_cast<std::size_t>(x))],
                                        color, weight);
                        }
                    }
                }
            }
        }

        // The head blends after this droplet's streak, so it lies on top where they overlap.
        const float hx = head[2 * i], hy = head[2 * i + 1];
        const PixelBox box(hx - radius, radius + hx, hy - radius, radius + hy, width, height);
        if (!box.drawn()) continue;
        const float* color = &head_col[3 * i];
        const float inner = radius - 1.0f;
        for (std::int64_t y = box.y0; y <= box.y1; ++y) {
            const float ey = static_cast<float>(y) - hy;
            for (std::int64_t x = box.x0; x <= box.x1; ++x) {
                const float ex = static_cast<float>(x) - hx;
                const float dist = std::sqrt(ey * ey + ex * ex);
                // Cover is 1 up to inner and falls to 0 at inner + 1.4; radius 3 gives 1 at
                // distance 2, about 0.5 at 2.7 and 0 at 3.4.
                const float cover = clamp_f((dist - inner) * (-0.71428573f) + 1.0f, 0.0f, 1.0f);
                const float weight = a * cover;
                if (weight > 0.0f) {
                    blend_pixel(&hdr[3 * (static_cast<std::size_t>(y) * w +
                                          static_cast<std::size_t>(x))],
                                color, weight);
                }
            }
        }
    }
}

void rasterize_lines_hdr(CallerBytesMut hdr_b, const LineSegments& seg, const float color[3],
                         std::uint64_t width, std::uint64_t height, float thickness) {
    require_bytes(hdr_b.size(), bytes_needed(12, width, height), "hdr buffer too small");
    const std::span<const float> xa = seg.xa.as<float>();
    const std::span<const float> ya = seg.ya.as<float>();
    const std::span<const float> xb = seg.xb.as<float>();
    const std::span<const float> yb = seg.yb.as<float>();
    // The lengths are compared in bytes, all against xa, before any segment is drawn.
    if (seg.ya.size() != seg.xa.size() || seg.xb.size() != seg.xa.size() ||
        seg.yb.size() != seg.xa.size()) {
        throw InvalidArgument("coordinate arrays must have equal length");
    }
    const std::span<float> hdr = hdr_b.as<float>();

    const std::size_t w = width;
    // Cover is 1 within r - 1 of the segment and falls to 0 at r + 0.5 (a 1.5 pixel ramp);
    // thickness 2 gives 0.5 at distance 1.75.
    const float r = std::fmax(thickness, 0.5f);
    const float inner = r - 1.0f;
    for (std::size_t i = 0; i < xa.size(); ++i) {
        const float ax = xa[i], ay = ya[i], bx = xb[i], by = yb[i];
        const float dx = bx - ax;
        const float dy = by - ay;
        // The small constant keeps the division defined for a zero-length segment; then dx = dy =
        // 0 and t = 0, so it draws a disc around a.
        const float len2 = (dx * dx + dy * dy) + 1e-9f;
        // The box is padded by r on each side.
        const PixelBox box(std::fmin(ax, bx) - r, r + std::fmax(ax, bx), std::fmin(ay, by) - r,
                           r + std::fmax(ay, by), width, height);
        if (!box.drawn()) continue;
        for (std::int64_t y = box.y0; y <= box.y1; ++y) {
            const float yf = static_cast<float>(y);
            for (std::int64_t x = box.x0; x <= box.x1; ++x) {
                const float xf = static_cast<float>(x);
                float t = (dy * (yf - ay) + dx * (xf - ax)) / len2;
                if (t < 0.0f) t = 0.0f;
                if (t > 1.0f) t = 1.0f;
                const float ex = xf - (ax + dx * t);
                const float ey = yf - (ay + dy * t);
                const float dist = std::sqrt(ex * ex + ey * ey);
                const float cover = clamp_f((dist - inner) * (-0.6666667f) + 1.0f, 0.0f, 1.0f);
                // Only pixels with some coverage are blended, so the rest of the box keeps its
                // values.
                if (cover > 0.0f) {
                    blend_pixel(&hdr[3 * (static_cast<std::size_t>(y) * w +
                                          static_cast<std::size_t>(x))],
                                color, cover);
                }
            }
        }
    }
}

}  // namespace qx::shading
