#include "shading/lighting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/interrupt.hpp"
#include "common/numeric.hpp"
#include "shading/lane_select.hpp"
#include "shading/last_value.hpp"
#include "shading/screen_gradient.hpp"

namespace qx::shading {

namespace {

// The size checks every lighting pass starts with.
void check_image(std::size_t hdr_bytes, std::size_t plane_bytes, std::uint64_t w,
                 std::uint64_t h) {
    require_bytes(hdr_bytes, bytes_needed(12, w, h), "hdr buffer too small");
    require_bytes(plane_bytes, bytes_needed(4, w, h), "grid buffer too small");
}

// The plane is read row by row alongside the image; an image with more complete rows than
// the plane fails once the rows the plane covers are done.
void require_plane_rows(std::size_t image_rows, std::size_t plane_rows) {
    if (image_rows > plane_rows) {
        throw InternalFailure("screen plane has " + std::to_string(plane_rows) +
                              " rows but the hdr buffer has " + std::to_string(image_rows));
    }
}

// Whether a read plane and the written image share no byte. They never do for a Python
// caller (a bytes object and a bytearray); the staged row loops rely on it, while shared
// memory keeps the pixel-by-pixel order.
bool disjoint(CallerBytes plane, CallerBytesMut image) {
    const std::span<const std::uint8_t> a = plane.bytes();
    const std::span<std::uint8_t> b = image.bytes();
    return a.empty() || b.empty() || a.data() >= b.data() + b.size() || b.data() >= a.data() + a.size();
}

// Truncation toward zero to an index; negative values and NaN become 0.
inline std::size_t to_index(float v) { return saturating_cast<std::uint64_t>(v); }

// The specular lobe sd^8 of a pixel whose density differences are gx and gy.
inline float lobe_of(float gx, float gy, float ldx, float ldy) {
    const float g = std::sqrt(gx * gx + gy * gy);
    const bool has_normal = g > 1e-9f;
    const float nx = select_f(has_normal, (-gx) / g, 0.0f);
    const float ny = select_f(has_normal, (-gy) / g, 0.0f);
    const float dot = nx * ldx + ny * ldy;
    // sd = 0 if dot > 0, else min(-dot, 1). Only its square is used, and dot squares
    // to the same bits as -dot; a NaN dot keeps its own sign through the square, as
    // the pixel-by-pixel form compiles it.
    float sd = select_f(dot > 0.0f, 0.0f, dot);
    sd = select_f(-dot > 1.0f, 1.0f, sd);
    float p = sd * sd;
    p = p * p;
    return p * p;
}

// The specular lobe sd^8 of one row of the screen density, sd being how squarely the
// surface normal faces against the light. `d` points at the row; the rows above and below
// are read only for an inner row. Every pixel takes the normal: on flat ground the length
// is +0, not above 1e-9, and the select keeps the zero normal there.
void specular_lobe_row(const float* d, std::size_t w, bool inner_row, float ldx, float ldy,
                       float* __restrict sd8) {
    sd8[0] = 0.0f;  // the differences along the row first, 0 in the first and last column
    for (std::size_t x = 1; x + 1 < w; ++x) sd8[x] = (d[x + 1] - d[x - 1]) * 0.5f;
    if (w > 1) sd8[w - 1] = 0.0f;
    for (std::size_t x = 0; x < w; ++x) {
        const float gy = inner_row ? (d[x + w] - d[x - w]) * 0.5f : 0.0f;
        sd8[x] = lobe_of(sd8[x], gy, ldx, ldy);
    }
}

// hdr_c += tint_c * q for one row, in blocks of four pixels (twelve interleaved values)
// so that the block vectorises, then the remaining pixels; a row with a NaN highlight goes
// pixel by pixel (see any_nan).
void add_tinted_row(float* __restrict px, const float* __restrict q, std::size_t w,
                    const float tint[3]) {
    std::size_t x = 0;
    if (!any_nan(q, w)) {
        float tint12[12];
        for (int k = 0; k < 12; ++k) tint12[k] = tint[k % 3];
        for (; x + 4 <= w; x += 4) {
            float q12[12];
            for (int k = 0; k < 12; ++k) q12[k] = q[x + k / 3];
            float* out = px + 3 * x;
            for (int k = 0; k < 12; ++k) out[k] = out[k] + tint12[k] * q12[k];
        }
    }
    for (; x < w; ++x) {
        for (int c = 0; c < 3; ++c) px[3 * x + c] = px[3 * x + c] + tint[c] * q[x];
    }
}

}  // namespace

void godrays(CallerBytesMut hdr_b, CallerBytes density_b, std::uint64_t width, std::uint64_t height,
             const GodrayParams& p) {
    check_image(hdr_b.size(), density_b.size(), width, height);
    if (p.strength <= 0.0f) return;
    const std::span<const float> den = density_b.as<float>();
    const std::span<float> hdr = hdr_b.as<float>();
    require_width(width);

    const std::size_t w = width;
    const std::uint32_t n = std::max<std::uint32_t>(p.steps, 1);
    const float sdx = -(p.light_dx * p.step_px);
    const float sdy = -(p.light_dy * p.step_px);
    const float iso = p.iso;
    const float iso_inv = 1.0f / std::fmax(iso, 1e-9f);
    const float scale = p.strength / static_cast<float>(n);
    const float xmax = static_cast<float>(width) - 1.0001f;
    const float ymax = static_cast<float>(height) - 1.0001f;

    // The march offsets and 1/k depend only on the step, not on the pixel: tabulate them
    // once (for any sane step count; beyond the table they are computed in place).
    struct Step {
        float dx, dy, inv_k;
    };
    constexpr std::uint32_t kTabulated = 1u << 16;
    const std::uint32_t tabulated = std::min(n, kTabulated);
    std::vector<Step> steps(tabulated);
    for (std::uint32_t k = 1; k <= tabulated; ++k) {
        const float kf = static_cast<float>(k);
        steps[k - 1] = {sdx * kf, sdy * kf, 1.0f / kf};
    }
    auto step_at = [&](std::uint64_t k) -> Step {
        if (k <= tabulated) return steps[k - 1];
        const float kf = static_cast<float>(k);
        return {sdx * kf, sdy * kf, 1.0f / kf};
    };

    const std::size_t image_rows = hdr.size() / (3 * w);
    const std::size_t rows = std::min(image_rows, den.size() / w);
    // Along one row every step samples one source row, so the march runs step-major over a
    // row of accumulators; each pixel still sums its steps in order k = 1 .. n.
    // Each step is split into plain loops (positions to columns, the gather, the
    // accumulation) so that all but the gather vectorise.
    std::vector<float> xs(rows > 0 ? w : 0);
    for (std::size_t x = 0; x < xs.size(); ++x) xs[x] = static_cast<float>(x);
    // Columns fit 32 bits for any image row that fits memory; the 64-bit path only keeps
    // the conversion defined beyond that.
    const bool narrow_columns = w <= static_cast<std::size_t>(INT32_MAX);
    // A source row with no value above iso adds exactly +0 to every accumulator (which
    // starts at +0 and never turns -0), so a step that samples such a row (the empty space
    // the light crosses before the fluid) is skipped. lit[r] says whether row r has a value
    // above iso, in the march's own comparison; rows past the table are simply marched.
    const std::size_t lit_rows =
        rows > 0 ? std::min<std::size_t>(den.size() / w, std::max<std::size_t>(height, 1)) : 0;
    std::vector<std::uint8_t> lit(lit_rows);
    for_rows(lit_rows, w, [&, w](std::size_t r) {
        const float* row = den.data() + r * w;
        bool any = false;
        for (std::size_t x = 0; x < w; ++x) any |= (row[x] - iso) > 0.0f;
        lit[r] = any;
    });
    // A step's columns do not depend on the row. For the usual short march over a screen
    // row they are computed once per call, with the stretch [begin, end) where column x is
    // x + offset (everywhere the offset stays on screen), which the march copies instead of
    // gathering. Steps past the table, or a NaN offset, take the per-row path below.
    struct Shift {
        std::size_t begin = 0, end = 0;
        std::int64_t offset = 0;
    };
    std::vector<Shift> shifted;
    std::vector<std::int32_t> step_columns;
    if (rows > 0 && narrow_columns && std::uint64_t(n) * w <= (std::uint64_t{1} << 22)) {
        shifted.resize(n);
        step_columns.resize(std::size_t(n) * w);
        for (std::uint32_t k = 1; k <= n; ++k) {
            const float dx = step_at(k).dx;
            if (std::isnan(dx)) {
                shifted.resize(k - 1);
                break;
            }
            std::int32_t* cols = step_columns.data() + std::size_t(k - 1) * w;
            for (std::size_t x = 0; x < w; ++x) cols[x] = static_cast<std::int32_t>(clamp_f(dx + xs[x], 0.0f, xmax));
            // The stretch grows from the middle of the row for as long as the columns stay
            // x + offset.
            const std::size_t mid = w / 2;
            const auto off = static_cast<std::int64_t>(cols[mid]) - static_cast<std::int64_t>(mid);
            auto shifted_at = [&](std::size_t x) { return std::int64_t(cols[x]) == std::int64_t(x) + off; };
            std::size_t b = mid, e = mid + 1;
            while (b > 0 && shifted_at(b - 1)) --b;
            while (e < w && shifted_at(e)) ++e;
            const Shift sh{b, e, off};
            shifted[k - 1] = sh;
        }
    }
    // Adds steps [k_begin, k_end) of row y to its accumulators.
    auto march = [&, w](std::size_t y, std::uint64_t k_begin, std::uint64_t k_end, float* accum, float* sampled,
                        std::int32_t* column) {
        const float yf = static_cast<float>(y);
        for (std::uint64_t k = k_begin; k < k_end; ++k) {
            const Step st = step_at(k);
            const std::size_t src_row = to_index(clamp_f(st.dy + yf, 0.0f, ymax));
            if (src_row < lit_rows && !lit[src_row]) continue;
            const float* src = den.data() + src_row * w;
            const float dx = st.dx;
            // A finite offset keeps the clamped position in [min(0, xmax), W), where a
            // plain truncating conversion is exact and defined; a NaN offset lands on
            // column 0.
            if (std::isnan(dx)) {
                std::fill(sampled, sampled + w, src[0]);
            } else if (k <= shifted.size()) {
                // Columns of this step, found once per call: a plain shifted copy where
                // they run contiguously, a gather at the clamped ends.
                const Shift& sh = shifted[k - 1];
                const std::int32_t* cols = step_columns.data() + (k - 1) * w;
                for (std::size_t x = 0; x < sh.begin; ++x) sampled[x] = src[cols[x]];
                if (sh.end > sh.begin) {
                    const float* from = src + (static_cast<std::int64_t>(sh.begin) + sh.offset);
                    std::memcpy(sampled + sh.begin, from, (sh.end - sh.begin) * sizeof(float));
                }
                for (std::size_t x = sh.end; x < w; ++x) sampled[x] = src[cols[x]];
            } else if (narrow_columns) {
                for (std::size_t x = 0; x < w; ++x) {
                    column[x] = static_cast<std::int32_t>(clamp_f(dx + xs[x], 0.0f, xmax));
                }
                for (std::size_t x = 0; x < w; ++x) sampled[x] = src[column[x]];
            } else {
                for (std::size_t x = 0; x < w; ++x) {
                    sampled[x] = src[static_cast<std::int64_t>(clamp_f(dx + xs[x], 0.0f, xmax))];
                }
            }
            const float inv_k = st.inv_k;
            for (std::size_t x = 0; x < w; ++x) {
                const float excess = sampled[x] - iso;
                // max(excess, 0) ignoring NaN; a -0 instead of +0 cannot change the sum.
                const float above = excess > 0.0f ? excess : 0.0f;
                accum[x] = accum[x] + inv_k * (iso_inv * above);
            }
        }
    };
    // The light a pixel gains, added to its three channels. With separate buffers the
    // gains of the whole row come first (in place of the sums) and are added in blocks of
    // four pixels, so that both parts vectorise; a row with a NaN gain goes pixel by pixel
    // (see any_nan).
    const bool staged_finish = disjoint(density_b, hdr_b);
    auto finish = [&, w](std::size_t y, float* accum) {
        const float* d_row = den.data() + y * w;
        float* px_out = hdr.data() + 3 * y * w;
        if (staged_finish) {
            for (std::size_t x = 0; x < w; ++x) {
                const float nearby = clamp_lanes((d_row[x] * iso_inv) * 0.7f, 0.0f, 1.0f);
                accum[x] = ((accum[x] * scale) * nearby) * 60.0f;
            }
            std::size_t x = 0;
            if (!any_nan(accum, w)) {
                for (; x + 4 <= w; x += 4) {
                    float add12[12];
                    for (int k = 0; k < 12; ++k) add12[k] = accum[x + k / 3];
                    float* out = px_out + 3 * x;
                    for (int k = 0; k < 12; ++k) out[k] = clamp_lanes(add12[k] + out[k], 0.0f, 4095.0f);
                }
            }
            for (; x < w; ++x) {
                for (int c = 0; c < 3; ++c) px_out[3 * x + c] = clamp_f(accum[x] + px_out[3 * x + c], 0.0f, 4095.0f);
            }
            return;
        }
        for (std::size_t x = 0; x < w; ++x) {
            const float nearby = clamp_f((d_row[x] * iso_inv) * 0.7f, 0.0f, 1.0f);
            const float add = ((accum[x] * scale) * nearby) * 60.0f;
            for (int c = 0; c < 3; ++c) {
                px_out[3 * x + c] = clamp_f(add + px_out[3 * x + c], 0.0f, 4095.0f);
            }
        }
    };
    // The step count is the caller's. A march of up to kSinglePassSamples samples (the
    // demo's is about 2^23) runs in one pass; a longer one runs in rounds of whole steps of
    // about kRoundSamples samples over every row, with a check for an interrupt before each
    // round, so Ctrl-C is answered within a few milliseconds of work. Each pixel still sums
    // its steps in order, so the rounds change no bit; the image is written only after the
    // last round.
    constexpr std::uint64_t kSinglePassSamples = std::uint64_t{1} << 26;
    constexpr std::uint64_t kRoundSamples = std::uint64_t{1} << 21;
    const std::uint64_t row_samples = std::max<std::uint64_t>(std::uint64_t(rows) * w, 1);
    const bool single_pass = std::uint64_t(n) <= kSinglePassSamples / row_samples;
    const std::uint64_t round_steps = std::max<std::uint64_t>(kRoundSamples / row_samples, 1);
    if (single_pass) {
        for_row_bands(rows, w, [&, w](std::size_t begin, std::size_t end) {
            std::vector<float> accum(w);
            std::vector<float> sampled(w);
            std::vector<std::int32_t> column(narrow_columns ? w : 0);
            for (std::size_t y = begin; y < end; ++y) {
                std::fill(accum.begin(), accum.end(), 0.0f);
                march(y, 1, std::uint64_t(n) + 1, accum.data(), sampled.data(), column.data());
                finish(y, accum.data());
            }
        });
    } else {
        std::vector<float> accum(rows * w, 0.0f);
        for (std::uint64_t k = 1; k <= n; k += round_steps) {
            check_interrupt();
            const std::uint64_t k_end = std::min<std::uint64_t>(std::uint64_t(n) + 1, k + round_steps);
            for_row_bands(rows, w, [&, w](std::size_t begin, std::size_t end) {
                std::vector<float> sampled(w);
                std::vector<std::int32_t> column(narrow_columns ? w : 0);
                for (std::size_t y = begin; y < end; ++y)
                    march(y, k, k_end, accum.data() + y * w, sampled.data(), column.data());
            });
        }
        for_rows(rows, w, [&, w](std::size_t y) { finish(y, accum.data() + y * w); });
    }
    require_plane_rows(image_rows, rows);
}

void specular_pass(CallerBytesMut hdr_b, CallerBytes density_b, std::uint64_t width,
                   std::uint64_t height, const SpecularParams& p) {
    check_image(hdr_b.size(), density_b.size(), width, height);
    if (p.strength <= 0.0f) return;
    const std::span<const float> den = density_b.as<float>();
    const std::span<float> hdr = hdr_b.as<float>();
    require_width(width);

    const std::size_t w = width;
    const std::size_t h = height;
    const float iso = p.iso;
    const float s2 = std::fmax((iso * 0.25f) * (iso * 0.25f), 1e-9f);
    const float amp = p.strength * 2.5f;
    const bool finite_s2 = std::isfinite(s2);
    const std::size_t image_rows = hdr.size() / (3 * w);
    const std::size_t rows = std::min(image_rows, den.size() / w);
    // A pixel's highlight is +0 wherever the surface does not face the light (and on flat
    // ground): there sd8 is +0, and rim * sd8 is +0 for any rim the exponential can give
    // (0 .. 1), so the exponential is only evaluated where it matters, or where it is NaN.
    // With a finite s2 the argument is NaN exactly when d - iso is, so its division waits
    // until needed.
    auto highlight = [&](float d, float sd8, LastExpf& exp_f) {
        const float diff = d - iso;
        float rim = 0.0f;
        if (sd8 != 0.0f || !finite_s2 || std::isnan(diff)) {
            const float arg = -(diff * diff) / s2;
            if (sd8 != 0.0f || std::isnan(arg)) rim = exp_f(arg);
        }
        return amp * (rim * sd8);
    };
    // The plane and the image are different objects for any Python caller. Then a row is
    // done in stages over the whole row (the lobe, vectorised; the highlight; the update,
    // vectorised), with the same values per pixel as pixel by pixel.
    if (disjoint(density_b, hdr_b)) {
        for_row_bands(rows, w, [&](std::size_t begin, std::size_t end) {
            std::vector<float> lobe(w);
            // Where the density is +0 on a row and on the rows above and below (the empty
            // tank above the water), every difference is +0: each pixel has the lobe of
            // gx = gy = +0 and density +0, so one highlight serves the row.
            LastExpf flat_exp;
            const float flat_q = highlight(0.0f, lobe_of(0.0f, 0.0f, p.light_dx, p.light_dy), flat_exp);
            for (std::size_t y = begin; y < end; ++y) {
                const float* d_row = den.data() + y * w;
                const bool inner = is_inner_row(y, h);
                if (all_positive_zero(d_row, w) &&
                    (!inner || (all_positive_zero(d_row - w, w) && all_positive_zero(d_row + w, w)))) {
                    std::fill(lobe.begin(), lobe.end(), flat_q);
                } else {
                    specular_lobe_row(d_row, w, inner, p.light_dx, p.light_dy, lobe.data());
                    LastExpf exp_f;
                    for (std::size_t x = 0; x < w; ++x) lobe[x] = highlight(d_row[x], lobe[x], exp_f);
                }
                add_tinted_row(hdr.data() + 3 * y * w, lobe.data(), w, p.tint);
            }
        });
        require_plane_rows(image_rows, rows);
        return;
    }
    for_rows(rows, w, [&](std::size_t y) {
        const float* d_row = den.data() + y * w;
        const RowGradient grad(d_row, w, is_inner_row(y, h));
        float* px_out = hdr.data() + 3 * y * w;
        LastExpf exp_f;
        for (std::size_t x = 0; x < w; ++x) {
            const auto [gx, gy] = grad.at(x);
            float nx = 0.0f;
            float ny = 0.0f;
            // On flat ground (most of the screen) both differences are zero, the length is
            // +0 and the normal stays zero: the square root and divisions are skipped.
            if (gx != 0.0f || gy != 0.0f) {
                const float g = std::sqrt(gx * gx + gy * gy);
                if (g > 1e-9f) {
                    nx = (-gx) / g;
                    ny = (-gy) / g;
                }
            }
            const float dot = nx * p.light_dx + ny * p.light_dy;
            float sd = dot > 0.0f ? 0.0f : -dot;
            if (sd > 1.0f) sd = 1.0f;
            float sd8 = sd * sd;
            sd8 = sd8 * sd8;
            sd8 = sd8 * sd8;
            const float q = highlight(d_row[x], sd8, exp_f);
            for (int c = 0; c < 3; ++c) px_out[3 * x + c] = px_out[3 * x + c] + p.tint[c] * q;
        }
    });
    require_plane_rows(image_rows, rows);
}

void refraction_warp(CallerBytes hdr_in_b, CallerBytesMut hdr_out_b, CallerBytes density_b,
                     std::uint64_t width, std::uint64_t height, const RefractionParams& p) {
    require_bytes(hdr_in_b.size(), bytes_needed(12, width, height), "hdr buffer too small");
    check_image(hdr_out_b.size(), density_b.size(), width, height);
    const std::span<const float> src = hdr_in_b.as<float>();
    const std::span<const float> den = density_b.as<float>();
    const std::span<float> dst = hdr_out_b.as<float>();
    require_width(width);

    const std::size_t w = width;
    const std::size_t h = height;
    const float k = p.strength * (1.0f / std::fmax(p.d_max, 1e-9f));
    const float xmax = static_cast<float>(width - 1);
    const float ymax = height > 0 ? static_cast<float>(height - 1) : -1.0f;
    const std::size_t image_rows = dst.size() / (3 * w);
    const std::size_t rows = std::min(image_rows, den.size() / w);
    // With a screen height of 0 every lookup lands on the source's first row, which the
    // size check did not guarantee.
    if (h == 0 && rows > 0 && src.size() < 3 * w) {
        throw InternalFailure("source image has no row to sample from");
    }
    // With a finite k a flat pixel (both differences zero) is displaced by a signed zero,
    // which leaves an exactly representable column x and the row's own clamped row: it reads
    // the pixel straight below it, without the conversions.
    const bool flat_copies = std::isfinite(k) && w <= (std::size_t{1} << 24);
    // With separate buffers and a screen whose indices are exact floats, the source column
    // and row of a whole row are computed first (vectorised: the same clamps and truncating
    // conversions, with NaN sent to 0 as the scalar conversion does), then copied.
    constexpr std::size_t kExact = std::size_t{1} << 24;
    if (disjoint(hdr_in_b, hdr_out_b) && disjoint(density_b, hdr_out_b) && h > 0 && w <= kExact &&
        rows <= kExact) {
        std::vector<float> xs(w);
        for (std::size_t x = 0; x < w; ++x) xs[x] = static_cast<float>(x);
        for_row_bands(rows, w, [&](std::size_t begin, std::size_t end) {
            std::vector<float> gx(w), gy(w);
            std::vector<std::int32_t> xi(w), yi(w);
            for (std::size_t y = begin; y < end; ++y) {
                const float* d = den.data() + y * w;
                float* px_out = dst.data() + 3 * y * w;
                const bool inner = is_inner_row(y, h);
                // A row of flat pixels (its density and its neighbours' all +0, as above the
                // water) is its own source row, copied whole.
                if (flat_copies && y < h && all_positive_zero(d, w) &&
                    (!inner || (all_positive_zero(d - w, w) && all_positive_zero(d + w, w)))) {
                    const float* from = src.data() + 3 * y * w;
                    std::copy(from, from + 3 * w, px_out);
                    continue;
                }
                gx[0] = 0.0f;
                for (std::size_t x = 1; x + 1 < w; ++x) gx[x] = (d[x + 1] - d[x - 1]) * 0.5f;
                if (w > 1) gx[w - 1] = 0.0f;
                if (inner) {
                    for (std::size_t x = 0; x < w; ++x) gy[x] = (d[x + w] - d[x - w]) * 0.5f;
                } else {
                    std::fill(gy.begin(), gy.end(), 0.0f);
                }
                const float yf = static_cast<float>(y);
                for (std::size_t x = 0; x < w; ++x) {
                    const float dx = clamp_lanes(gx[x] * k, -3.0f, 3.0f);
                    const float dy = clamp_lanes(gy[x] * k, -3.0f, 3.0f);
                    const float sx = clamp_lanes(dx + xs[x], 0.0f, xmax);
                    const float sy = clamp_lanes(dy + yf, 0.0f, ymax);
                    xi[x] = static_cast<std::int32_t>(select_f(sx == sx, sx, 0.0f));
                    yi[x] = static_cast<std::int32_t>(select_f(sy == sy, sy, 0.0f));
                }
                for (std::size_t x = 0; x < w; ++x) {
                    const float* from = src.data() + 3 * (static_cast<std::size_t>(yi[x]) * w +
                                                          static_cast<std::size_t>(xi[x]));
                    px_out[3 * x] = from[0];
                    px_out[3 * x + 1] = from[1];
                    px_out[3 * x + 2] = from[2];
                }
            }
        });
        require_plane_rows(image_rows, rows);
        return;
    }
    for_rows(rows, w, [&](std::size_t y) {
        const float yf = static_cast<float>(y);
        const RowGradient grad(den.data() + y * w, w, is_inner_row(y, h));
        float* px_out = dst.data() + 3 * y * w;
        const float* flat_row = src.data() + 3 * (to_index(clamp_f(yf, 0.0f, ymax)) * w);
        for (std::size_t x = 0; x < w; ++x) {
            const auto [gx, gy] = grad.at(x);
            if (flat_copies && gx == 0.0f && gy == 0.0f) {
                const float* from = flat_row + 3 * x;
                px_out[3 * x] = from[0];
                px_out[3 * x + 1] = from[1];
                px_out[3 * x + 2] = from[2];
                continue;
            }
            const float dx = clamp_f(gx * k, -3.0f, 3.0f);
            const float dy = clamp_f(gy * k, -3.0f, 3.0f);
            const std::size_t xi = to_index(clamp_f(dx + static_cast<float>(x), 0.0f, xmax));
            const std::size_t yi = to_index(clamp_f(dy + yf, 0.0f, ymax));
            const float* from = src.data() + 3 * (yi * w + xi);
            px_out[3 * x] = from[0];
            px_out[3 * x + 1] = from[1];
            px_out[3 * x + 2] = from[2];
        }
    });
    require_plane_rows(image_rows, rows);
}

void turbulence_foam(CallerBytesMut hdr_b, CallerBytes speed_b, std::uint64_t width,
                     std::uint64_t height, const FoamParams& p) {
    check_image(hdr_b.size(), speed_b.size(), width, height);
    if (p.turbulence_strength <= 0.0f) return;
    const std::span<const float> speed = speed_b.as<float>();
    const std::span<float> hdr = hdr_b.as<float>();
    require_width(width);

    const std::size_t w = width;
    const float inv_v = 1.0f / std::fmax(p.turbulence_speed, 1e-9f);
    const float strength = p.turbulence_strength;
    // Unlike the other passes, foam simply stops at the shorter of the two buffers.
    const std::size_t rows = std::min(hdr.size() / (3 * w), speed.size() / w);
    // With separate buffers a row is done in two vectorised stages: the foam weights of
    // the whole row, then the blend in blocks of four pixels; a row with a NaN weight
    // blends pixel by pixel (see any_nan).
    if (disjoint(speed_b, hdr_b)) {
        for_row_bands(rows, w, [&](std::size_t begin, std::size_t end) {
            std::vector<float> weight(w);
            for (std::size_t y = begin; y < end; ++y) {
                const float* s_row = speed.data() + y * w;
                float* px_out = hdr.data() + 3 * y * w;
                for (std::size_t x = 0; x < w; ++x) {
                    const float u = clamp_lanes(s_row[x] * inv_v, 0.0f, 1.0f);
                    weight[x] = strength * ((u * u) * (3.0f - (u + u)));
                }
                std::size_t x = 0;
                if (!any_nan(weight.data(), w)) {
                    for (; x + 4 <= w; x += 4) {
                        float wt12[12];
                        for (int k = 0; k < 12; ++k) wt12[k] = weight[x + k / 3];
                        float* out = px_out + 3 * x;
                        for (int k = 0; k < 12; ++k) out[k] = (1.0f - wt12[k]) * out[k] + wt12[k] * 800.0f;
                    }
                }
                for (; x < w; ++x) {
                    const float wt = weight[x];
                    for (int c = 0; c < 3; ++c) px_out[3 * x + c] = (1.0f - wt) * px_out[3 * x + c] + wt * 800.0f;
                }
            }
        });
        return;
    }
    for_rows(rows, w, [&](std::size_t y) {
        const float* s_row = speed.data() + y * w;
        float* px_out = hdr.data() + 3 * y * w;
        for (std::size_t x = 0; x < w; ++x) {
            const float u = clamp_f(s_row[x] * inv_v, 0.0f, 1.0f);
            const float smooth = (u * u) * (3.0f - (u + u));
            const float wt = strength * smooth;
            for (int c = 0; c < 3; ++c) {
                px_out[3 * x + c] = (1.0f - wt) * px_out[3 * x + c] + wt * 800.0f;
            }
        }
    });
}

}  // namespace qx::shading
