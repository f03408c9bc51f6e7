#pragma once
// Primitive rasterisers over a caller-owned RGB byte image (pixel (x, y) at byte
// 3 * (y * width + x), channels R, G, B). Every primitive overwrites whole pixels, clips
// pixel by pixel against the image and never touches bytes past 3 * width * height.
//
// Coordinate arrays arrive as raw bytes and are read as f32 here, after the image size
// check, so that the failures come in their documented order.
#include <cstdint>
#include <span>

namespace qx::raster {

// Where the drawing runs. `pool` is the normal behaviour (the worker pool above each
// kernel's threshold); `calling_thread` draws everything in index order on the caller,
// the reference the pooled path must reproduce byte for byte.
enum class Schedule { pool, calling_thread };

// Segment i runs from (xa[i], ya[i]) to (xb[i], yb[i]) with colour colors_rgb[3i .. 3i+2].
// Thickness 0 and 1 draw one-pixel lines; larger values draw a band of up to 8 offsets of
// the walk along the segment's normal.
void rasterize_lines(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                     std::span<const std::uint8_t> xa, std::span<const std::uint8_t> ya,
                     std::span<const std::uint8_t> xb, std::span<const std::uint8_t> yb,
                     std::span<const std::uint8_t> colors_rgb, std::uint32_t thickness,
                     Schedule schedule = Schedule::pool);

// Filled disks of one radius (0 draws like 1) centred on the rounded (cx[i], cy[i]).
void rasterize_circles(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> cx, std::span<const std::uint8_t> cy,
                       std::span<const std::uint8_t> colors_rgb, std::uint32_t radius);

// Triangles (T, 3, 2) of screen positions and texture coordinates, filled with the nearest
// texel of an RGB texture (tex_height rows of tex_width texels).
void rasterize_textured_triangles(std::span<std::uint8_t> image, std::uint32_t width,
                                  std::uint32_t height, std::span<const std::uint8_t> tri_screen_xy,
                                  std::span<const std::uint8_t> tri_uvs,
                                  std::span<const std::uint8_t> texture_rgb,
                                  std::uint32_t tex_width, std::uint32_t tex_height,
                                  Schedule schedule = Schedule::pool);

}  // namespace qx::raster
