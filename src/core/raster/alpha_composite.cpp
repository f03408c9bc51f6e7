// Integer alpha blend of an RGBA overlay onto an RGB image.
#include <algorithm>
#include <cstdint>

#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "raster/image_passes.hpp"
#include "raster/image_size.hpp"

namespace qx::raster {

void alpha_composite_rgb(std::span<std::uint8_t> dst, std::span<const std::uint8_t> overlay_rgba,
                         std::uint32_t width, std::uint32_t height) {
    if (u128(dst.size()) < image_bytes(3, width, height)) throw InvalidArgument("dst too small");
    if (u128(overlay_rgba.size()) < image_bytes(4, width, height))
        throw InvalidArgument("overlay too small");
    if (width == 0) throw InternalFailure("alpha_composite_rgb: image width is 0");

    const std::size_t w = width;
    // Row y of the image pairs with row y of the overlay, as far as both hold complete rows.
    const std::size_t rows = std::min(dst.size() / (3 * w), overlay_rgba.size() / (4 * w));
    std::uint8_t* const image = dst.data();
    const std::uint8_t* const overlay = overlay_rgba.data();
    par::for_each_index(rows, [&](std::size_t y) {
        std::uint8_t* d = image + 3 * w * y;
        const std::uint8_t* s = overlay + 4 * w * y;
        for (std::size_t x = 0; x < w; ++x, d += 3, s += 4) {
            // No branch for a = 0: (255 * dst + 127) / 255 is dst, so such pixels keep their
            // bytes and the loop stays branch-free.
            const std::uint32_t a = s[3];
            for (int c = 0; c < 3; ++c)
                d[c] = static_cast<std::uint8_t>((a * s[c] + (255 - a) * d[c] + 127) / 255);
        }
    });
}

}  // namespace qx::raster
