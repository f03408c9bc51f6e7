#pragma once
// The last stages of the fluid image: compositing the shaded fluid over the background,
// droplet streaks, anti-aliased outline segments, and tone mapping to 8-bit RGB.
#include <cstdint>

#include "shading/buffers.hpp"

namespace qx::shading {

// hdr = (1 - a) * hdr + a * col per channel, alpha used as given. Rows in parallel.
void alpha_composite_hdr(CallerBytesMut hdr, CallerBytes col, CallerBytes alpha, std::uint64_t width,
                         std::uint64_t height);

// Exposure, Reinhard x / (x + 1) and gamma into bytes (3 per pixel). Rows in parallel.
void post_process_hdr(CallerBytes hdr, std::span<std::uint8_t> out, std::uint64_t width,
                      std::uint64_t height, float exposure, float gamma);

struct DropletArrays {
    CallerBytes tail_xy0;     // (N, 2): streak start, fully opaque
    CallerBytes tail_xy1;     // (N, 2): streak end, transparent
    CallerBytes head_xy;      // (N, 2): head centres
    CallerBytes head_colors;  // (N, 3)
    CallerBytes halo_colors;  // (N, 3): streak colours
    CallerBytes alpha;        // (N,): per-droplet opacity, defines N
};

// Each droplet with alpha > 0: a streak fading from tail_xy0 to tail_xy1, then a round
// head. Sequential: overlapping droplets blend in index order.
void draw_droplet_tails(CallerBytesMut hdr, const DropletArrays& droplets, float tail_alpha,
                        std::uint64_t width, std::uint64_t height, float head_radius);

struct LineSegments {
    CallerBytes xa, ya, xb, yb;  // (N,) each
};

// Anti-aliased segments of radius `thickness` in one colour. Sequential: later segments
// blend over earlier ones.
void rasterize_lines_hdr(CallerBytesMut hdr, const LineSegments& segments, const float color[3],
                         std::uint64_t width, std::uint64_t height, float thickness);

}  // namespace qx::shading
