#include "raster/box_sums.hpp"

#include <algorithm>
#include <cmath>

namespace qx::raster {

// Repeated rounded addition of a positive v settles into a fixed pattern within each binade
// of s: all values there are multiples of the binade's spacing u, so every step rounds s + v
// to s plus the same multiple of u. The one exception is a tie (v an odd multiple of u / 2),
// where round-to-even decides; after one step inside the binade s / u is even, and from an
// even s / u the increment is constant again. So two single steps fix the increment, and
// the steps that stay below the binade's top are taken at once, in exact integer arithmetic
// on multiples of a unit q small enough to represent s, v and the top.
float add_repeatedly(float s, float v, std::uint64_t count) {
    while (count > 0) {
        const float next = s + v;
        --count;
        if (next == s || !std::isfinite(next)) return next;  // fixed point from here on
        s = next;
        if (!(s > 0.0f && v > 0.0f) || count < 3) continue;

        int e = -126;  // below the smallest normal the spacing is 2^-149 up to 2^-126
        if (s >= 0x1p-126f) std::frexp(s, &e);
        const double top = std::ldexp(1.0, e);
        // Two single steps inside the binade: after the first, the increment is settled.
        const float s2 = s + v;
        const float s3 = s2 + v;
        if (!(static_cast<double>(s3) < top) || s2 == s || s3 == s2) continue;  // redo singly
        count -= 2;
        // v >= u / 2 here (the sum moved), so v is a multiple of q as well.
        const int q = std::max(e - 48, -149);
        auto units = [q](double x) { return static_cast<std::int64_t>(std::ldexp(x, -q)); };
        const std::int64_t s2_u = units(s2), s3_u = units(s3), v_u = units(v), top_u = units(top);
        const std::int64_t step = s3_u - s2_u;
        const std::int64_t room = top_u - v_u - s3_u;  // a further step needs s + v < top
        s = s3;
        if (room <= 0) continue;
        const std::uint64_t bulk = std::min<std::uint64_t>(
            static_cast<std::uint64_t>((room + step - 1) / step), count);
        s = static_cast<float>(
            std::ldexp(static_cast<double>(s3_u + static_cast<std::int64_t>(bulk) * step), q));
        count -= bulk;
    }
    return s;
}

}  // namespace qx::raster
