#include "shading/surface.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "shading/lane_select.hpp"
#include "shading/last_value.hpp"
#include "shading/screen_gradient.hpp"

namespace qx::shading {

namespace {

std::size_t complete_rows(std::size_t values, std::size_t row_values) {
    return values / row_values;
}

bool overlap(CallerBytesMut a_bytes, CallerBytesMut b_bytes) {
    const std::span<std::uint8_t> a = a_bytes.bytes(), b = b_bytes.bytes();
    if (a.empty() || b.empty()) return false;
    return a.data() < b.data() + b.size() && b.data() < a.data() + a.size();
}

// Two buffers of a pass may be one and the same caller object. With equal starts and equal
// row lengths each worker still writes only its own rows; any other overlap would let two
// workers touch the same bytes, so such a pass runs on the calling thread instead.
bool rows_may_collide(std::initializer_list<std::pair<CallerBytesMut, std::size_t>> bufs) {
    for (auto a = bufs.begin(); a != bufs.end(); ++a) {
        for (auto b = a + 1; b != bufs.end(); ++b) {
            if (!overlap(a->first, b->first)) continue;
            if (a->first.bytes().data() == b->first.bytes().data() && a->second == b->second) continue;
            return true;
        }
    }
    return false;
}

bool all_disjoint(std::initializer_list<CallerBytesMut> bufs) {
    for (auto a = bufs.begin(); a != bufs.end(); ++a) {
        for (auto b = a + 1; b != bufs.end(); ++b) {
            if (overlap(*a, *b)) return false;
        }
    }
    return true;
}

// Coverage of one row of screen density: the smoothstep of (d - lo) / band.
void coverage_row(const float* __restrict d, std::size_t w, float lo, float band,
                  float* __restrict alpha) {
    for (std::size_t x = 0; x < w; ++x) {
        const float t = clamp_lanes((d[x] - lo) / band, 0.0f, 1.0f);
        alpha[x] = (t * t) * (3.0f - (t + t));
    }
}

// Pass 2 over one row of separate buffers. `d` points at the row of the screen density;
// the rows above and below are read only for an inner row.
void shade_row_pass2(const float* d, const float* rim_row, std::size_t w, bool inner_row,
                     const BaseShadeParams& p, const float diff[3], float* __restrict gx_row,
                     float* __restrict gy_row, float* __restrict nx_row, float* __restrict ny_row,
                     float* __restrict shade, float* __restrict c_row) {
    gx_row[0] = 0.0f;
    for (std::size_t x = 1; x + 1 < w; ++x) gx_row[x] = (d[x + 1] - d[x - 1]) * 0.5f;
    if (w > 1) gx_row[w - 1] = 0.0f;
    if (inner_row) {
        for (std::size_t x = 0; x < w; ++x) gy_row[x] = (d[x + w] - d[x - w]) * 0.5f;
    } else {
        for (std::size_t x = 0; x < w; ++x) gy_row[x] = 0.0f;
    }
    // The normal is taken for every pixel: on flat ground the length is +0, not above
    // 1e-9, and the select keeps the zero normal the formula gives there.
    const bool lambert = p.lambert_strength > 0.0f;
    const float ldx = p.ldx, ldy = p.ldy, strength = p.lambert_strength;
    for (std::size_t x = 0; x < w; ++x) {
        const float gx = gx_row[x];
        const float gy = gy_row[x];
        const float gl = std::sqrt(gx * gx + gy * gy);
        const bool has_normal = gl > 1e-9f;
        const float nxx = select_f(has_normal, (-gx) / gl, 0.0f);
        const float nyy = select_f(has_normal, (-gy) / gl, 0.0f);
        nx_row[x] = nxx;
        ny_row[x] = nyy;
        const float dot = nxx * ldx + nyy * ldy;
        float l = select_f(dot > 0.0f, 0.0f, -dot);
        l = select_f(l > 1.0f, 1.0f, l);
        shade[x] = select_f(lambert, strength * l + 1.0f, 1.0f);
    }
    // Colour in blocks of four pixels (twelve interleaved values) so that the block
    // vectorises, then the remaining pixels; a row with a NaN shade goes pixel by pixel
    // (see any_nan).
    std::size_t x = 0;
    if (!any_nan(shade, w)) {
        float diff12[12], core12[12];
        for (int k = 0; k < 12; ++k) diff12[k] = diff[k % 3], core12[k] = p.core[k % 3];
        for (; x + 4 <= w; x += 4) {
            float rim12[12], shade12[12];
            for (int k = 0; k < 12; ++k) {
                rim12[k] = rim_row[x + k / 3] * 0.4f;
                shade12[k] = shade[x + k / 3];
            }
            float* out = c_row + 3 * x;
            for (int k = 0; k < 12; ++k) out[k] = (rim12[k] * diff12[k]) + shade12[k] * core12[k];
        }
    }
    for (; x < w; ++x) {
        const float rim_w = rim_row[x] * 0.4f;
        for (int ch = 0; ch < 3; ++ch) c_row[3 * x + ch] = (rim_w * diff[ch]) + shade[x] * p.core[ch];
    }
}

template <class RowBody>
void run_rows(bool parallel, std::size_t rows, std::size_t row_pixels, const RowBody& body) {
    if (parallel) {
        for_rows(rows, row_pixels, body);
    } else {
        for (std::size_t y = 0; y < rows; ++y) body(y);
    }
}

}  // namespace

void speed_screen(CallerBytes sp_grid_b, CallerBytes density_b, CallerBytesMut out_b,
                  const GridGeometry& g, const ScreenMapping& s) {
    require_bytes(out_b.size(), bytes_needed(4, s.width, s.height), "grid buffer too small");
    const ByteCount grid_bytes = bytes_needed(4, g.nx, g.ny);
    require_bytes_plain(sp_grid_b.size(), grid_bytes, "grid too small");
    require_bytes_plain(density_b.size(), grid_bytes, "grid too small");
    const std::span<const float> sp = sp_grid_b.as<float>();
    const std::span<const float> den = density_b.as<float>();
    const std::span<float> out = out_b.as<float>();
    require_width(s.width);

    const std::size_t w = s.width;
    const std::size_t rows = complete_rows(out.size(), w);
    if (rows == 0) return;
    require_sampleable(g);

    const std::vector<AxisSample> cols = column_samples(g, s);
    const ColumnLanes lanes(cols);
    const AxisSampler row_at = row_sampler(g, s);
    const std::size_t nx = g.nx;
    // Every pixel blends four corner ratios, and neighbouring pixels share corners: for a
    // grid no larger than a few screens, each ratio is divided once up front instead of
    // four times per pixel (the same quotient either way).
    const std::size_t cells = static_cast<std::size_t>(g.nx * g.ny);
    std::vector<float> ratio;
    if (cells / 4 <= rows * w) {
        ratio.resize(cells);
        for (std::size_t i = 0; i < cells; ++i) ratio[i] = sp[i] / (den[i] + 1e-3f);
    }
    for_rows(rows, w, [&](std::size_t y) {
        const AxisSample r = row_at.at(y);
        const std::size_t top = r.lo * nx;
        const std::size_t bottom = top + nx;
        float* dst = out.data() + y * w;
        if (!ratio.empty() && lanes.usable()) {
            bilinear_row(ratio.data() + top, ratio.data() + bottom, lanes, r.t, w, dst);
            return;
        }
        if (!ratio.empty()) {
            const float* q_top = ratio.data() + top;
            const float* q_bottom = ratio.data() + bottom;
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t c = cols[x].lo;
                dst[x] = bilinear(q_top[c], q_top[c + 1], q_bottom[c], q_bottom[c + 1], cols[x].t, r.t);
            }
            return;
        }
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t c = cols[x].lo;
            const float v00 = sp[top + c] / (den[top + c] + 1e-3f);
            const float v01 = sp[top + c + 1] / (den[top + c + 1] + 1e-3f);
            const float v10 = sp[bottom + c] / (den[bottom + c] + 1e-3f);
            const float v11 = sp[bottom + c + 1] / (den[bottom + c + 1] + 1e-3f);
            dst[x] = bilinear(v00, v01, v10, v11, cols[x].t, r.t);
        }
    });
}

void surface_base_shade(CallerBytes density_b, const GridGeometry& g, const ScreenMapping& s,
                        const BaseShadeParams& p, const BaseShadeOutputs& o) {
    const ByteCount plane = bytes_needed(4, s.width, s.height);
    require_bytes(o.col.size(), bytes_needed(12, s.width, s.height), "hdr buffer too small");
    for (CallerBytesMut b : {o.d_screen, o.alpha, o.gx, o.gy, o.nxv, o.nyv, o.rim}) {
        require_bytes(b.size(), plane, "grid buffer too small");
    }
    require_bytes_plain(density_b.size(), bytes_needed(4, g.nx, g.ny), "density too small");
    const std::span<const float> den = density_b.as<float>();
    const std::span<float> d_screen = o.d_screen.as<float>();
    const std::span<float> alpha = o.alpha.as<float>();
    const std::span<float> rim = o.rim.as<float>();
    require_width(s.width);

    const float iso = p.iso;
    const float lo = std::fmax(1.0f - p.softness * 0.5f, 0.05f) * iso;
    const float band = std::fmax((p.softness * 0.5f + 1.0f) * iso - lo, 1e-9f);
    const float rim_s2 = std::fmax((iso * 0.25f) * (iso * 0.25f), 1e-9f);

    // Pass 1: sample, coverage, rim. Every complete row the three planes share is computed.
    const std::size_t w = s.width;
    const std::size_t rows1 = std::min({complete_rows(d_screen.size(), w),
                                        complete_rows(alpha.size(), w),
                                        complete_rows(rim.size(), w)});
    if (rows1 > 0) {
        require_sampleable(g);
        const std::vector<AxisSample> cols = column_samples(g, s);
        const AxisSampler row_at = row_sampler(g, s);
        const std::size_t nx = g.nx;
        const bool parallel = !rows_may_collide({{o.d_screen, w}, {o.alpha, w}, {o.rim, w}});
        // Separate planes: the row is sampled first, then coverage for the whole row
        // (vectorised), then the rim, whose exponential stays one call per new value.
        const ColumnLanes lanes(cols);
        const bool staged = all_disjoint({o.d_screen, o.alpha, o.rim}) && lanes.usable();
        run_rows(parallel, rows1, w, [&](std::size_t y) {
            const AxisSample r = row_at.at(y);
            const float* top = den.data() + r.lo * nx;
            const float* bottom = top + nx;
            float* d_row = d_screen.data() + y * w;
            float* a_row = alpha.data() + y * w;
            float* rim_row = rim.data() + y * w;
            if (staged) {
                bilinear_row(top, bottom, lanes, r.t, w, d_row);
                coverage_row(d_row, w, lo, band, a_row);
                LastExpf rim_of;
                for (std::size_t x = 0; x < w; ++x) {
                    const float d = d_row[x];
                    rim_row[x] = rim_of(-((d - iso) * (d - iso)) / rim_s2);
                }
                return;
            }
            // Coverage and rim depend on d alone, and d repeats along a row wherever the
            // grid is flat (empty tank, packed interior): an identical d reuses both.
            std::uint32_t last_bits = 0;
            float last_alpha = 0.0f;
            float last_rim = 0.0f;
            bool have_last = false;
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t c = cols[x].lo;
                const float d = bilinear(top[c], top[c + 1], bottom[c], bottom[c + 1],
                                         cols[x].t, r.t);
                d_row[x] = d;
                const std::uint32_t bits = std::bit_cast<std::uint32_t>(d);
                if (!have_last || bits != last_bits) {
                    float t = (d - lo) / band;
                    if (t < 0.0f) t = 0.0f;
                    if (t > 1.0f) t = 1.0f;
                    last_alpha = (t * t) * (3.0f - (t + t));
                    last_rim = expf(-((d - iso) * (d - iso)) / rim_s2);
                    last_bits = bits;
                    have_last = true;
                }
                a_row[x] = last_alpha;
                rim_row[x] = last_rim;
            }
        });
    }

    const std::span<float> gx_out = o.gx.as<float>();
    const std::span<float> gy_out = o.gy.as<float>();
    const std::span<float> nxv = o.nxv.as<float>();
    const std::span<float> nyv = o.nyv.as<float>();
    const std::span<float> col = o.col.as<float>();

    // Pass 2 reads pass-1 results of the neighbouring rows, so it starts only now.
    const std::size_t h = s.height;
    const float diff[3] = {p.halo[0] - p.core[0], p.halo[1] - p.core[1], p.halo[2] - p.core[2]};
    const bool lambert = p.lambert_strength > 0.0f;
    const bool parallel = !rows_may_collide({{o.d_screen, w},
                                             {o.rim, w},
                                             {o.gx, w},
                                             {o.gy, w},
                                             {o.nxv, w},
                                             {o.nyv, w},
                                             {o.col, 3 * w}}) &&
                          !overlap(o.d_screen, o.gx) && !overlap(o.d_screen, o.gy) &&
                          !overlap(o.d_screen, o.nxv) && !overlap(o.d_screen, o.nyv);
    // With every buffer separate, a row is done in stages that each run over the whole
    // row: differences, normals and shade (vectorised), then colour. Each pixel still gets
    // exactly the values of the formula. Buffers that share memory keep the pixel-by-pixel
    // order below, because there a write can change what a later pixel reads.
    if (all_disjoint({o.d_screen, o.rim, o.gx, o.gy, o.nxv, o.nyv, o.col})) {
        for_row_bands(h, w, [&](std::size_t begin, std::size_t end) {
            std::vector<float> shade_row(w);
            for (std::size_t y = begin; y < end; ++y) {
                shade_row_pass2(d_screen.data() + y * w, rim.data() + y * w, w, is_inner_row(y, h), p,
                                diff, gx_out.data() + y * w, gy_out.data() + y * w, nxv.data() + y * w,
                                nyv.data() + y * w, shade_row.data(), col.data() + 3 * y * w);
            }
        });
        return;
    }
    run_rows(parallel, h, w, [&](std::size_t y) {
        const float* d = d_screen.data() + y * w;
        const float* rim_row = rim.data() + y * w;
        const RowGradient grad(d, w, is_inner_row(y, h));
        float* gx_row = gx_out.data() + y * w;
        float* gy_row = gy_out.data() + y * w;
        float* nx_row = nxv.data() + y * w;
        float* ny_row = nyv.data() + y * w;
        float* c_row = col.data() + 3 * y * w;
        for (std::size_t x = 0; x < w; ++x) {
            const auto [gx, gy] = grad.at(x);
            gx_row[x] = gx;
            gy_row[x] = gy;
            float nxx = 0.0f;
            float nyy = 0.0f;
            // Flat screen density (outside the fluid, most of the image): both differences
            // are zero, the length +0, the normal zero; no square root or division needed.
            if (gx != 0.0f || gy != 0.0f) {
                const float gl = std::sqrt(gx * gx + gy * gy);
                if (gl > 1e-9f) {
                    nxx = (-gx) / gl;
                    nyy = (-gy) / gl;
                }
            }
            nx_row[x] = nxx;
            ny_row[x] = nyy;
            float shade = 1.0f;
            if (lambert) {
                const float dot = nxx * p.ldx + nyy * p.ldy;
                float l = dot > 0.0f ? 0.0f : -dot;
                if (l > 1.0f) l = 1.0f;
                shade = p.lambert_strength * l + 1.0f;
            }
            const float rim_w = rim_row[x] * 0.4f;
            for (int ch = 0; ch < 3; ++ch) {
                c_row[3 * x + ch] = (rim_w * diff[ch]) + shade * p.core[ch];
            }
        }
    });
}

}  // namespace qx::shading
