// Software raster glue. The image and texture sizes are checked by the core before the
// coordinate arrays are read as f32, so those arrays reach it as raw bytes.
#include "frame/arrays.hpp"
#include "frame/function.hpp"
#include "raster/image_passes.hpp"
#include "raster/primitives.hpp"
#include "registry.hpp"

namespace qx::bindings {
namespace {

using py::ByteArray;
using py::Bytes;

// Each wrapper forwards to the raster core, with the bytearray as the output written in place. For
// example, width 4 and height 2 need at least 24 bytes, and pixel (1, 1) starts at offset 3 * (1 *
// 4 + 1) = 15.
void rasterize_lines(ByteArray buffer, uint32_t width, uint32_t height, Bytes xa, Bytes ya, Bytes xb, Bytes yb,
                     Bytes colors_rgb, uint32_t thickness) {
    // The coordinate arrays go in as raw byte views because the core checks the image size before
    // it reads them as f32. For N = 3 segments, each of xa, ya, xb and yb is 12 bytes and
    // colors_rgb is 9.
    raster::rasterize_lines(buffer.as<uint8_t>(), width, height, xa.view(), ya.view(),
                            xb.view(), yb.view(), colors_rgb.as<uint8_t>(), thickness);
}

// Works like rasterize_lines, but each disk has only a centre, so two coordinate arrays are
// enough.
void rasterize_circles(ByteArray buffer, uint32_t width, uint32_t height, Bytes cx, Bytes cy, Bytes colors_rgb,
                       uint32_t radius) {
    // Every disk shares the one radius. With radius 1, the covered offsets are the centre and its
    // four direct neighbours, since a diagonal gives 1 + 1 = 2 > 1.
    raster::rasterize_circles(buffer.as<uint8_t>(), width, height, cx.view(), cy.view(),
                              colors_rgb.as<uint8_t>(), radius);
}

// The blur happens in place: the same bytearray is both read and written, with no extra
// Python-visible buffer.
void box_blur_rgb(ByteArray buffer, uint32_t width, uint32_t height, uint32_t radius) {
    // Radius 2 averages a 5 x 5 window, so each output channel is the rounded mean of 25 samples,
    // with edge pixels repeated past the border.
    raster::box_blur_rgb(buffer.as<uint8_t>(), width, height, radius);
}

// The five float parameters pass straight through unchecked. The core decides how zero values
// behave, for example that bloom is skipped when bloom_radius or bloom_strength is 0.
void post_process_rgb(ByteArray buffer, uint32_t width, uint32_t height, uint32_t bloom_radius,
                      float bloom_strength, float bloom_threshold, float exposure, float gamma) {
    // Worked tonemap: with exposure 1, a pixel whose rgb plus bloom is 1.0 maps to 1 / (1 + 1) =
    // 0.5. That value is then raised to 1 / gamma before scaling by 255.
    raster::post_process_rgb(buffer.as<uint8_t>(), width, height, bloom_radius, bloom_strength, bloom_threshold,
                             exposure, gamma);
}

// The overlay is read-only bytes with four bytes per pixel, while dst has three.
void alpha_composite_rgb(ByteArray dst, Bytes overlay_rgba, uint32_t width, uint32_t height) {
    // Example: a dst channel of 0 under an overlay channel of 255 with alpha 128 gives 255 * 128 /
    // 255 = 128.
    raster::alpha_composite_rgb(dst.as<uint8_t>(), overlay_rgba.as<uint8_t>(), width, height);
}

// T triangles need 6 * T floats in each of tri_screen_xy and tri_uvs. For T = 2 that is 48 bytes
// each.
void rasterize_textured_triangles(ByteArray hdr_rgb_u8, uint32_t width, uint32_t height, Bytes tri_screen_xy,
                                  Bytes tri_uvs, Bytes texture_rgb, uint32_t tex_width, uint32_t tex_height) {
    // Texel choice example: u = 0.5 on a texture 5 wide picks column floor(0.5 * 4) = 2.
    raster::rasterize_textured_triangles(hdr_rgb_u8.as<uint8_t>(), width, height, tri_screen_xy.view(),
                                         tri_uvs.view(), texture_rgb.as<uint8_t>(), tex_width, tex_height);
}

}  // namespace

// The six functions are added in this order, which module.cpp makes their order in the module's
// __all__.
void register_raster(py::ModuleBuilder& m) {
    using py::function;
    // The first string is the signature shown to Python, including the defaults thickness=1 and
    // radius=1. The second string is the docstring.
    m.add(function<&rasterize_lines>(
        "rasterize_lines(buffer, width, height, xa, ya, xb, yb, colors_rgb, thickness=1)",
        "Rasterise `N` line segments into an RGB byte buffer.\n"
        "\n"
        "`buffer` is a bytearray of at least 3 * width * height bytes: pixel (x, y) is the three bytes R, G, B "
        "at offset 3 * (y * width + x), rows 3 * width bytes apart. `xa`, `ya`, `xb`, `yb` are bytes objects of "
        "N little-endian f32 each (4 * N bytes, 4-byte aligned); segment i runs from (xa[i], ya[i]) to "
        "(xb[i], yb[i]) in pixels. `colors_rgb` holds 3 * N bytes, the colour of segment i at 3i, 3i + 1, 3i + 2.\n"
        "\n"
        "Endpoints are rounded to the nearest pixel and joined by an integer line walk that plots both ends. "
        "A thickness of 2 or more draws up to 8 copies of the walk shifted along the segment's normal; 0 and 1 "
        "draw one-pixel lines. Pixels outside the image are skipped, and where segments overlap the later one "
        "wins."));
    // The radius test is inclusive, so disks reach exactly radius pixels along each axis.
    m.add(function<&rasterize_circles>(
        "rasterize_circles(buffer, width, height, cx, cy, colors_rgb, radius=1)",
        "Rasterise `N` filled disks into an RGB byte buffer.\n"
        "\n"
        "`buffer` is a bytearray of at least 3 * width * height bytes: pixel (x, y) is the three bytes R, G, B "
        "at offset 3 * (y * width + x). `cx` and `cy` are bytes objects of N little-endian f32 each (4 * N "
        "bytes, 4-byte aligned) holding the disk centres in pixels; `colors_rgb` holds 3 * N bytes, the colour "
        "of disk i at 3i, 3i + 1, 3i + 2.\n"
        "\n"
        "Every disk has the given radius (0 draws like 1) and covers the pixels whose offset (dx, dy) from the "
        "rounded centre has dx * dx + dy * dy <= radius * radius. Disks are drawn in index order; pixels "
        "outside the image are skipped."));
    // The f32 sums stay exact only up to radius 127, as the docstring notes.
    m.add(function<&box_blur_rgb>(
        "box_blur_rgb(buffer, width, height, radius)",
        "Separable box blur (in-place) over an RGB byte buffer.\n"
        "\n"
        "Each channel of each pixel becomes the mean over the (2 * radius + 1)^2 neighbourhood, with pixels "
        "beyond the edge padded by the nearest edge pixel, rounded to the nearest u8. Input and output are u8; "
        "the sliding window sums are f32, exact integers up to radius 127. Radius 0 leaves the buffer "
        "unchanged."));
    // The signature string is split over two literals that the compiler joins.
    m.add(function<&post_process_rgb>(
        "post_process_rgb(buffer, width, height, bloom_radius, bloom_strength, bloom_threshold, exposure, "
        "gamma)",
        "Fused bloom + Reinhard tonemap + gamma in one pass over the u8 buffer.\n"
        "\n"
        "Bloom (when bloom_radius > 0 and bloom_strength > 0), at half resolution: the 2x2 block average rgb, "
        "its luminance lum = 0.299 r + 0.587 g + 0.114 b, bright = max(lum - bloom_threshold, 0) * rgb, then a "
        "box blur of the bright image with bloom_radius. Per pixel: final = exposure * (rgb + blurred * "
        "bloom_strength), then final / (1 + final), clamped to [0, 1], raised to 1 / gamma and converted to u8 "
        "via x255. All work happens in place, over every complete row the buffer holds."));
    // The width and height here size both buffers: 3 bytes per dst pixel and 4 per overlay pixel.
    m.add(function<&alpha_composite_rgb>(
        "alpha_composite_rgb(dst, overlay_rgba, width, height)",
        "Alpha-composite an RGBA overlay onto an RGB destination, in place.\n"
        "\n"
        "dst[i].rgb = dst[i].rgb * (1 - a) + src[i].rgb * a, where a = overlay\n"
        "alpha / 255. The alpha channel is consumed from the overlay buffer."));
    // Drawing runs on the worker pool, so any pixel covered by several triangles has no guaranteed
    // final colour.
    m.add(function<&rasterize_textured_triangles>(
        "rasterize_textured_triangles(hdr_rgb_u8, width, height, tri_screen_xy, tri_uvs, texture_rgb, "
        "tex_width, tex_height)",
        "Rasterise `T` textured triangles into a `(H, W, 3)` u8 RGB buffer.\n"
        "\n"
        "`hdr_rgb_u8` is a bytearray of at least 3 * width * height bytes, pixel (x, y) at offset "
        "3 * (y * width + x). `tri_screen_xy` and `tri_uvs` are bytes objects of 6 * T little-endian f32 "
        "(shape (T, 3, 2), 4-byte aligned): the screen position and the texture coordinate (u, v) of each "
        "vertex. `texture_rgb` holds tex_height rows of tex_width RGB texels.\n"
        "\n"
        "Each triangle scans its bounding box clipped to the image; a pixel, taken at its integer coordinate, "
        "is covered when all three barycentric weights are non-negative. It copies the nearest texel, "
        "(floor(u * (tex_w - 1)), floor(v * (tex_h - 1))) clamped into the texture. Triangles whose doubled "
        "area is below 1e-6 are skipped; both windings are drawn. Triangles are drawn on the worker pool; the "
        "image does not depend on the thread count, and where triangles overlap callers should not rely on a "
        "fixed winner."));
}

}  // namespace qx::bindings
