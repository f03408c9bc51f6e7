// Bloom and tone map of an RGB byte image.
//
// The bloom works at half resolution: a bright pass averages 2x2 blocks and keeps the part
// of each block's colour above the luminance threshold, then the box sums blur it (rows,
// then columns, scaled by the window area). The tone map adds the blurred bloom back to the
// full-resolution pixels, applies Reinhard and gamma and writes bytes. Each stage is one
// parallel loop whose work items own whole rows (or, for the column pass, whole columns).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/thread_scratch.hpp"
#include "raster/box_sums.hpp"
#include "raster/image_passes.hpp"
#include "raster/image_size.hpp"
#include "raster/rounding.hpp"

namespace qx::raster {
namespace {

constexpr float kByteScale = 1.0f / 255.0f;

// Reinhard v / (v + 1), clamp, gamma, back to a byte; NaN ends as 0.
inline std::uint8_t tone_map(float v, float inv_gamma) {
    v = v / (v + 1.0f);
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    float q = powf(v, inv_gamma) * 255.0f;
    if (q < 0.0f) q = 0.0f;
    if (q > 255.0f) q = 255.0f;
    return nearest_byte(q);
}

// Runs body(begin, end) over [0, n) in chunks on the pool; every stage below owns its
// chunk's rows or columns outright.
template <class Body>
void for_row_chunks(std::size_t n, const Body& body) {
    par::for_chunks(n, par::chunk_length(n, 1), body);
}

// Half-resolution bright pass: the 2x2 block average a of each pixel pair of rows and
// columns, times max(luminance(a) - threshold, 0).
void bright_pass(const std::uint8_t* image, std::size_t width, std::size_t height, float threshold,
                 float* bright, std::size_t hw, std::size_t hh) {
    const std::size_t stride = 3 * width;
    for_row_chunks(hh, [&](std::size_t j_begin, std::size_t j_end) {
        for (std::size_t j = j_begin; j < j_end; ++j) {
            const std::uint8_t* top = image + 2 * j * stride;
            const std::uint8_t* bottom = image + std::min(2 * j + 1, height - 1) * stride;
            float* out = bright + 3 * hw * j;
            for (std::size_t i = 0; i < hw; ++i) {
                const std::size_t left = 3 * (2 * i), right = 3 * std::min(2 * i + 1, width - 1);
                float a[3];
                for (int c = 0; c < 3; ++c) {
                    const int sum = top[left + c] + top[right + c] + bottom[left + c] + bottom[right + c];
                    a[c] = static_cast<float>(sum) * (kByteScale * 0.25f);
                }
                const float lum = (a[0] * 0.299f + a[1] * 0.587f) + a[2] * 0.114f;
                const float excess = std::fmax(lum - threshold, 0.0f);
                for (int c = 0; c < 3; ++c) out[3 * i + c] = a[c] * excess;
            }
        }
    });
}

// The half-resolution planes, kept by each calling thread between calls.
// One row of the tone map's inputs (the upsampled bloom, the values before the curve) and a
// half-resolution bloom row, for the thread that tone-maps the row.
struct ToneRowScratch {
    std::vector<float> rows;
};

struct BloomScratch {
    std::vector<float> bright, row_sums;
};

}  // namespace

void post_process_rgb(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                      std::uint32_t bloom_radius, float bloom_strength, float bloom_threshold,
                      float exposure, float gamma) {
    require_image_bytes("buffer", buffer.size(), image_bytes(3, width, height));
    if (width == 0) throw InternalFailure("post_process_rgb: image width is 0");
    const bool bloom = bloom_radius != 0 && bloom_strength > 0.0f;
    const std::size_t w = width, h = height, hw = w / 2, hh = h / 2;
    if (bloom && (hw == 0 || hh == 0))
        throw InternalFailure("post_process_rgb: bloom needs an image of at least 2x2 pixels");

    const float inv_gamma = 1.0f / std::fmax(gamma, 1e-9f);
    const std::size_t stride = 3 * w;
    const std::size_t rows = buffer.size() / stride;  // every complete row, even past height
    std::uint8_t* const image = buffer.data();

    // Without bloom a byte maps through a fixed function of its value. With bloom the same
    // holds wherever the bloom term is zero: c * byte + (+-0) is c * byte itself.
    std::uint8_t table[256];
    for (int b = 0; b < 256; ++b) table[b] = tone_map((kByteScale * static_cast<float>(b)) * exposure, inv_gamma);
    if (!bloom) {
        for_row_chunks(rows, [&](std::size_t begin, std::size_t end) {
            for (std::uint8_t* p = image + begin * stride; p != image + end * stride; ++p) *p = table[*p];
        });
        return;
    }

    // Two half-resolution buffers: bright pass -> row sums -> (reusing the first) blurred.
    const std::size_t bloom_stride = 3 * hw;
    BloomScratch& scratch = thread_scratch<BloomScratch>();
    scratch.bright.resize(bloom_stride * hh);
    scratch.row_sums.resize(bloom_stride * hh);
    float* const bright = scratch.bright.data();
    float* const row_sums = scratch.row_sums.data();
    bright_pass(image, w, h, bloom_threshold, bright, hw, hh);
    for_row_chunks(hh, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j)
            box_sums_along_row(bright + j * bloom_stride, row_sums + j * bloom_stride,
                               hw, bloom_radius);
    });
    float* const blurred = bright;
    const float k = window_scale(bloom_radius);
    par::for_chunks(bloom_stride, par::chunk_length(bloom_stride, 64),
                    [&](std::size_t col_begin, std::size_t col_end) {
                        std::vector<float> sums(col_end - col_begin);
                        box_sums_down_columns([&](std::size_t y) { return row_sums + y * bloom_stride; },
                                              hh, col_begin, col_end, bloom_radius, sums.data(),
                                              [&](std::size_t y, const float* __restrict s) {
                                                  float* __restrict out = blurred + y * bloom_stride + col_begin;
                                                  for (std::size_t c = 0; c < col_end - col_begin; ++c)
                                                      out[c] = s[c] * k;
                                              });
                    });

    // Neighbouring pixels share their bloom value (it is upsampled from half resolution) and
    // often their byte, so each channel remembers its last input and result and repeats the
    // result for an identical input; powf runs only for the others. The inputs of a row are
    // made first in plain loops (they vectorise), and everything the byte loop reads lives
    // in locals: a byte store may alias anything, and the compiler would otherwise load the
    // captured values again after every store.
    const std::uint8_t zero_out = tone_map(0.0f, inv_gamma);
    for_row_chunks(rows, [&](std::size_t begin, std::size_t end) {
        const float strength = bloom_strength, expo = exposure, g = inv_gamma;
        const std::size_t n = stride, half = hw, last_row = hh - 1, glow_stride = bloom_stride;
        const float* const glow_plane = blurred;
        std::uint8_t tbl[256];
        std::copy(table, table + 256, tbl);
        // Kept per thread between calls (the pool's threads and the caller's), like the bloom
        // planes: a vector made per call would be allocated and faulted in afresh every time.
        std::vector<float>& scratch = thread_scratch<ToneRowScratch>().rows;
        scratch.resize(2 * n + 3 * half);
        float* __restrict glow_row = scratch.data();
        float* __restrict v_row = glow_row + n;
        float* __restrict half_row = v_row + n;
        std::uint32_t last0 = 0, last1 = 0, last2 = 0;  // the bits of +0
        std::uint8_t out0 = zero_out, out1 = zero_out, out2 = zero_out;
        for (std::size_t y = begin; y < end; ++y) {
            const float* __restrict glow = glow_plane + std::min(y / 2, last_row) * glow_stride;
            std::uint8_t* __restrict p = image + y * n;
            for (std::size_t i = 0; i < 3 * half; ++i) half_row[i] = glow[i] * strength;
            // Pixels 2j and 2j + 1 share half-resolution pixel j; an odd last column takes the
            // last one.
            for (std::size_t j = 0; j < half; ++j) {
                const float r = half_row[3 * j], gr = half_row[3 * j + 1], b = half_row[3 * j + 2];
                float* pair = glow_row + 6 * j;
                pair[0] = r, pair[1] = gr, pair[2] = b, pair[3] = r, pair[4] = gr, pair[5] = b;
            }
            for (std::size_t x = 2 * half; 3 * x < n; ++x) {
                const float* last_glow = half_row + 3 * (half - 1);
                glow_row[3 * x] = last_glow[0];
                glow_row[3 * x + 1] = last_glow[1];
                glow_row[3 * x + 2] = last_glow[2];
            }
            for (std::size_t i = 0; i < n; ++i)
                v_row[i] = (kByteScale * static_cast<float>(p[i]) + glow_row[i]) * expo;
            // One channel's byte: c * byte + (+-0) is c * byte, the table's value.
            auto byte_of = [&](std::size_t i, std::uint32_t last_in, std::uint8_t last_out, std::uint32_t& bits) {
                bits = std::bit_cast<std::uint32_t>(v_row[i]);
                return bits == last_in ? last_out : tone_map(v_row[i], g);
            };
            for (std::size_t i = 0; i < n; i += 3) {
                std::uint32_t bits;
                if (glow_row[i] == 0.0f) {
                    p[i] = tbl[p[i]];
                } else {
                    out0 = byte_of(i, last0, out0, bits);
                    last0 = bits;
                    p[i] = out0;
                }
                if (glow_row[i + 1] == 0.0f) {
                    p[i + 1] = tbl[p[i + 1]];
                } else {
                    out1 = byte_of(i + 1, last1, out1, bits);
                    last1 = bits;
                    p[i + 1] = out1;
                }
                if (glow_row[i + 2] == 0.0f) {
                    p[i + 2] = tbl[p[i + 2]];
                } else {
                    out2 = byte_of(i + 2, last2, out2, bits);
                    last2 = bits;
                    p[i + 2] = out2;
                }
            }
        }
    });
}

}  // namespace qx::raster
