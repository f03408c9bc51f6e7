// Separable box blur of an RGB byte image: f32 window sums along each row, then down the
// columns of those sums, rounded straight back into the bytes.
#include <cmath>
#include <memory>
#include <vector>

#include "common/thread_scratch.hpp"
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

// Radii up to this one have their bytes tabulated by window sum (at most about a million
// entries), on images with several values per entry.
constexpr std::uint32_t kTabulatedRadius = 31;

// The byte of every window sum for one radius. It depends on the radius alone, so each calling
// thread keeps the last one it made: a blur called frame after frame with the same radius
// builds (and faults in) its table once.
struct SumTable {
    std::uint32_t radius = 0;  // no table yet
    std::vector<std::uint8_t> byte_of;
};

const std::uint8_t* bytes_by_window_sum(std::uint32_t radius, float k, std::size_t most) {
    SumTable& t = thread_scratch<SumTable>();
    if (t.radius != radius) {
        std::vector<float> sums(most + 1);
        for (std::size_t i = 0; i <= most; ++i) sums[i] = static_cast<float>(i);
        t.byte_of.resize(most + 1);
        scaled_to_bytes(sums.data(), k, t.byte_of.data(), most + 1);
        t.radius = radius;
    }
    return t.byte_of.data();
}

void look_up_bytes(const float* __restrict sums, const std::uint8_t* __restrict table, std::uint8_t* __restrict out,
                   std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = table[static_cast<std::int32_t>(sums[i])];
}

}  // namespace

void box_blur_rgb(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                  std::uint32_t radius) {
    require_image_bytes("buffer", buffer.size(), image_bytes(3, width, height));
    if (radius == 0 || width == 0 || height == 0) return;

    const std::size_t w = width, h = height, stride = 3 * w;
    std::uint8_t* const image = buffer.data();
    // Row sums are made just before the column pass first needs them and kept while it may
    // still need them: rows y - r .. y + r + 1, so a ring of 2r + 2 rows (the whole image
    // when that is larger). A row is summed before any output row at or past it is written,
    // so reading the bytes in place is safe.
    const std::size_t ring_rows = std::min<std::size_t>(h, 2 * std::size_t(radius) + 2);
    const std::unique_ptr<float[]> ring(new float[stride * ring_rows]);
    std::vector<float> bytes_as_floats(stride);
    std::size_t summed = 0;  // rows 0 .. summed - 1 have been summed
    auto row_at = [&](std::size_t y) -> const float* {
        for (; summed <= y; ++summed) {
            const std::uint8_t* src = image + summed * stride;
            for (std::size_t i = 0; i < stride; ++i) bytes_as_floats[i] = static_cast<float>(src[i]);
            box_sums_along_row(bytes_as_floats.data(), ring.get() + (summed % ring_rows) * stride, w, radius);
        }
        return ring.get() + (y % ring_rows) * stride;
    };

    const float k = window_scale(radius);
    std::vector<float> column_sums(stride);
    // For small radii every window sum is an exact integer from 0 to 255 (2r + 1)^2 (bytes
    // times small integer weights, all below 2^24), so the byte of each possible sum can be
    // tabulated once by the same rounding; a lookup per value is cheaper than the rounding.
    const std::size_t most = 255 * (2 * std::size_t(radius) + 1) * (2 * std::size_t(radius) + 1);
    if (radius <= kTabulatedRadius && stride * h >= 4 * (most + 1)) {
        const std::uint8_t* const table = bytes_by_window_sum(radius, k, most);
        box_sums_down_columns(row_at, h, 0, stride, radius, column_sums.data(),
                              [&](std::size_t y, const float* s) { look_up_bytes(s, table, image + y * stride, stride); });
        return;
    }
    box_sums_down_columns(row_at, h, 0, stride, radius, column_sums.data(),
                          [&](std::size_t y, const float* s) { scaled_to_bytes(s, k, image + y * stride, stride); });
}

}  // namespace qx::raster
