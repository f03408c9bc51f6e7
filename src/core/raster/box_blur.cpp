// Separable box blur of an RGB byte image: f32 window sums along rows into a temporary
// image, then down its columns, rounded straight back into the bytes (the column pass reads
// only the temporary image, so writing in place is safe).
#include <cmath>
#include <memory>
#include <vector>

#include "raster/box_sums.hpp"
#include "raster/image_passes.hpp"
#include "raster/image_size.hpp"
#include "raster/rounding.hpp"

namespace qx::raster {
namespace {

// out[i] = nearest_byte(sums[i] * k) for a row. Written out rather than calling
// nearest_byte so that GCC, told that floating-point exceptions are not observed (which
// changes no result), turns the clamps into selects and vectorises the row; clang does so
// by default.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-trapping-math")))
#endif
void scaled_to_bytes(const float* __restrict sums, float k, std::uint8_t* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        float v = sums[i] * k;
        v = v > 0.0f ? v : 0.0f;  // NaN -> 0
        v = v < 255.0f ? v : 255.0f;
        const auto t = static_cast<std::int32_t>(v);
        out[i] = static_cast<std::uint8_t>(t + (v - static_cast<float>(t) >= 0.5f ? 1 : 0));
    }
}

}  // namespace

void box_blur_rgb(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                  std::uint32_t radius) {
    require_image_bytes("buffer", buffer.size(), image_bytes(3, width, height));
    if (radius == 0 || width == 0 || height == 0) return;

    const std::size_t w = width, h = height, stride = 3 * w;
    // Every value is written by the row pass before the column pass reads it.
    const std::unique_ptr<float[]> sums(new float[stride * h]);
    std::uint8_t* const image = buffer.data();
    std::vector<float> row(stride);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* src = image + y * stride;
        for (std::size_t i = 0; i < stride; ++i) row[i] = static_cast<float>(src[i]);
        box_sums_along_row(row.data(), sums.get() + y * stride, w, radius);
    }

    const float k = window_scale(radius);
    std::vector<float> column_sums(stride);
    box_sums_down_columns(sums.get(), stride, h, 0, stride, radius, column_sums.data(),
                          [&](std::size_t y, const float* s) { scaled_to_bytes(s, k, image + y * stride, stride); });
}

}  // namespace qx::raster
