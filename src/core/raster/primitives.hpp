#pragma once
// Primitive rasterisers over a caller-owned RGB byte image (pixel (x, y) at byte
// 3 * (y * width + x), channels R, G, B). Every primitive overwrites whole pixels, clips
// pixel by pixel against the image and never touches bytes past 3 * width * height.
//
// Coordinate arrays arrive as the caller's bytes and are read as f32 here, after the image
// size check, so that the failures come in their documented order. Under
// par::Schedule::calling_thread everything is drawn in index order on the caller.
#include <cstdint>
#include <span>

#include "common/caller_bytes.hpp"
#include "common/parallel.hpp"

namespace qx::raster {

// Segment i runs from (xa[i], ya[i]) to (xb[i], yb[i]) with colour colors_rgb[3i .. 3i+2].
// Thickness 0 and 1 draw one-pixel lines; larger values draw a band of up to 8 offsets of
// the walk along the segment's normal.
void rasterize_lines(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                     CallerBytes xa, CallerBytes ya, CallerBytes xb, CallerBytes yb,
                     std::span<const std::uint8_t> colors_rgb, std::uint32_t thickness,
                     par::Schedule schedule = par::Schedule::pool);

// Filled disks of one radius (0 draws like 1) centred on the rounded (cx[i], cy[i]).
void rasterize_circles(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                       CallerBytes cx, CallerBytes cy,
                       std::span<const std::uint8_t> colors_rgb, std::uint32_t radius);

// Triangles (T, 3, 2) of screen positions and texture coordinates, filled with the nearest
// texel of an RGB texture (tex_height rows of tex_width texels).
void rasterize_textured_triangles(std::span<std::uint8_t> image, std::uint32_t width,
                                  std::uint32_t height, CallerBytes tri_screen_xy,
                                  CallerBytes tri_uvs,
                                  std::span<const std::uint8_t> texture_rgb,
                                  std::uint32_t tex_width, std::uint32_t tex_height,
                                  par::Schedule schedule = par::Schedule::pool);

}  // namespace qx::raster
