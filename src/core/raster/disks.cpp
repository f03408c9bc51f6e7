// Filled disks of one radius.
//
// The disk is the set of offsets (dx, dy), |dx|, |dy| <= r, whose squared length, converted
// to f32, is at most f32(r * r) + 0.5. For a fixed dy the converted length grows with |dx|,
// so each row of the disk is one run of pixels, -w(dy) .. w(dy); the disk is kept as those
// half-widths, one per row, rather than as a list of (2r + 1)^2 candidate offsets. A disk
// has one colour, so drawing its pixels run by run writes the same bytes as any other order.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/caller_bytes.hpp"
#include "common/errors.hpp"
#include "raster/image_size.hpp"
#include "raster/primitives.hpp"
#include "raster/rounding.hpp"

namespace qx::raster {
namespace {

// Half-widths up to this |dy| are tabulated once per call; rows further out (only disks
// whose radius exceeds it reach them) are solved when drawn.
constexpr std::int64_t kTabulatedRows = 1 << 16;

class DiskRows {
public:
    explicit DiskRows(std::int64_t r)
        : r_(r), bound_(static_cast<float>(u128(r) * u128(r)) + 0.5f) {
        const std::int64_t rows = std::min(r, kTabulatedRows);
        widths_.resize(static_cast<std::size_t>(rows) + 1);
        for (std::int64_t dy = 0; dy <= rows; ++dy) widths_[static_cast<std::size_t>(dy)] = solve(dy);
    }

    // Largest w with (w, dy) in the disk; |dy| <= r.
    std::int64_t half_width(std::int64_t dy) const {
        const std::int64_t a = dy < 0 ? -dy : dy;
        return a < static_cast<std::int64_t>(widths_.size()) ? widths_[static_cast<std::size_t>(a)]
                                                             : solve(a);
    }

private:
    // The squared lengths are exact in 128 bits; radii whose squares overflow 32 bits thus
    // keep the same rule instead of wrapping.
    bool inside(std::int64_t dx, std::int64_t dy) const {
        const u128 sq = u128(dx) * u128(dx) + u128(dy) * u128(dy);
        return static_cast<float>(sq) <= bound_;
    }

    // (0, dy) is always inside for |dy| <= r, and membership only shrinks as dx grows.
    std::int64_t solve(std::int64_t dy) const {
        std::int64_t lo = 0, hi = r_;
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo + 1) / 2;
            if (inside(mid, dy)) lo = mid;
            else hi = mid - 1;
        }
        return lo;
    }

    std::int64_t r_;
    float bound_;
    std::vector<std::int64_t> widths_;
};

}  // namespace

void rasterize_circles(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                       CallerBytes cx, CallerBytes cy,
                       std::span<const std::uint8_t> colors_rgb, std::uint32_t radius) {
    require_image_bytes("buffer", buffer.size(), image_bytes(3, width, height));
    const std::span<const float> xs = cx.as<float>();
    const std::span<const float> ys = cy.as<float>();
    if (cx.size() != cy.size()) throw InvalidArgument("cx/cy must have equal length");
    const std::size_t n = xs.size();
    if (colors_rgb.size() != 3 * n) throw InvalidArgument("colors_rgb must be 3*N bytes");
    if (width == 0 || height == 0 || n == 0) return;

    const std::int64_t r = std::max<std::int64_t>(radius, 1);
    const DiskRows disk(r);
    const std::int64_t w = width, h = height;
    std::uint8_t* const image = buffer.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t px = nearest_i32(xs[i]), py = nearest_i32(ys[i]);
        const std::uint8_t c0 = colors_rgb[3 * i], c1 = colors_rgb[3 * i + 1], c2 = colors_rgb[3 * i + 2];
        const std::int64_t dy_lo = std::max(-r, -py), dy_hi = std::min(r, h - 1 - py);
        for (std::int64_t dy = dy_lo; dy <= dy_hi; ++dy) {
            const std::int64_t half = disk.half_width(dy);
            const std::int64_t x_lo = std::max<std::int64_t>(px - half, 0);
            const std::int64_t x_hi = std::min(px + half, w - 1);
            if (x_lo > x_hi) continue;
            std::uint8_t* p = image + 3 * static_cast<std::size_t>((py + dy) * w + x_lo);
            for (std::int64_t x = x_lo; x <= x_hi; ++x, p += 3) {
                p[0] = c0;
                p[1] = c1;
                p[2] = c2;
            }
        }
    }
}

}  // namespace qx::raster
