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

void box_blur_rgb(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                  std::uint32_t radius) {
    require_image_bytes("buffer", buffer.size(), image_bytes(3, width, height));
    if (radius == 0 || width == 0 || height == 0) return;

    const std::size_t w = width, h = height, stride = 3 * w;
    // Every value is written by the row pass before the column pass reads it.
    const std::unique_ptr<float[]> sums(new float[stride * h]);
    std::uint8_t* const image = buffer.data();
    for (std::size_t y = 0; y < h; ++y)
        box_sums_along_row(image + y * stride, sums.get() + y * stride, w, radius);

    const float k = window_scale(radius);
    std::vector<float> column_sums(stride);
    box_sums_down_columns(sums.get(), stride, h, 0, stride, radius, column_sums.data(),
                          [&](std::size_t y, std::size_t col, float s) {
                              image[y * stride + col] = nearest_byte(s * k);
                          });
}

}  // namespace qx::raster
