#pragma once
// In-place passes over a caller-owned RGB byte image (the layout of primitives.hpp).
#include <cstdint>
#include <span>

namespace qx::raster {

// Mean over the (2r + 1)^2 neighbourhood with edge clamping, from f32 sliding sums.
// Radius 0, and an image without pixels, leave the buffer unchanged.
void box_blur_rgb(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                  std::uint32_t radius);

// Optional half-resolution bloom, then Reinhard tone map and gamma, over every complete row
// the buffer holds. Real parameters are already f32.
void post_process_rgb(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                      std::uint32_t bloom_radius, float bloom_strength, float bloom_threshold,
                      float exposure, float gamma);

// dst = (a * overlay + (255 - a) * dst + 127) / 255 per channel, pixels with a = 0 untouched.
void alpha_composite_rgb(std::span<std::uint8_t> dst, std::span<const std::uint8_t> overlay_rgba,
                         std::uint32_t width, std::uint32_t height);

}  // namespace qx::raster
