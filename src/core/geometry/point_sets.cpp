#include "geometry/point_sets.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"

namespace qx::geometry {
namespace {

[[noreturn]] void unordered() {
    throw InternalFailure("convex_hull: comparing coordinates met NaN; an ordering was expected but none was present");
}

enum class Order { less, equal, greater };

// Ordered comparison of two coordinates; NaN has no order and ends the hull.
Order compare(float a, float b) {
    if (a < b) return Order::less;
    if (a > b) return Order::greater;
    if (a == b) return Order::equal;
    unordered();
}

// Lowest y, then lowest x; the first of identical candidates. Both coordinates are
// compared for every point, so any NaN among them fails here.
std::size_t pivot_index(std::span<const Vec2> p) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        const Order y = compare(p[i].y, p[best].y);
        const Order x = compare(p[i].x, p[best].x);
        if (y == Order::less || (y == Order::equal && x == Order::less)) best = i;
    }
    return best;
}

// Increasing polar angle about the pivot; nearly collinear points nearest first.
struct AngularOrder {
    Vec2 pivot;
    bool operator()(const Vec2& a, const Vec2& b) const {
        const float ax = a.x - pivot.x, ay = a.y - pivot.y;
        const float bx = b.x - pivot.x, by = b.y - pivot.y;
        const float c = ax * by - bx * ay;
        if (std::isnan(c)) unordered();
        if (std::fabs(c) < 1e-9f) {
            const float da = ax * ax + ay * ay;
            const float db = bx * bx + by * by;
            return compare(da, db) == Order::less;
        }
        return c > 0.0f;
    }
};

// Stable bottom-up merge sort. Written out rather than taken from the standard library
// because the angular order is not a strict weak order for every input (its tolerance
// is not transitive), and the merge stays well defined under any comparator.
template <class Less>
void stable_merge_sort(std::vector<Vec2>& v, Less less) {
    const std::size_t n = v.size();
    if (n < 2) return;
    std::vector<Vec2> buf(n);
    std::vector<Vec2>* src = &v;
    std::vector<Vec2>* dst = &buf;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            // Branch-free selection: the outcome of an angular comparison is unpredictable.
            while (i < mid && j < hi) {
                const bool take_right = less((*src)[j], (*src)[i]);
                (*dst)[k++] = (*src)[take_right ? j : i];
                j += take_right;
                i += !take_right;
            }
            while (i < mid) (*dst)[k++] = (*src)[i++];
            while (j < hi) (*dst)[k++] = (*src)[j++];
        }
        std::swap(src, dst);
    }
    if (src != &v) v = std::move(*src);
}

}  // namespace

std::vector<Vec2> convex_hull(std::span<const Vec2> points) {
    std::vector<Vec2> p(points.begin(), points.end());
    if (p.size() <= 2) return p;
    std::swap(p[0], p[pivot_index(p)]);
    const Vec2 pivot = p[0];
    std::vector<Vec2> rest(p.begin() + 1, p.end());
    stable_merge_sort(rest, AngularOrder{pivot});

    std::vector<Vec2> hull;
    hull.reserve(p.size());
    hull.push_back(pivot);
    for (const Vec2& q : rest) {
        // Pop right turns and collinear points.
        while (hull.size() >= 2) {
            const Vec2& top = hull[hull.size() - 1];
            const Vec2& below = hull[hull.size() - 2];
            const float turn = (top.x - below.x) * (q.y - below.y) - (top.y - below.y) * (q.x - below.x);
            if (!(turn <= 0.0f)) break;
            hull.pop_back();
        }
        hull.push_back(q);
    }
    return hull;
}

Aabb bounding_box(std::span<const Vec2> points) {
    if (points.empty()) return {0.0f, 0.0f, 0.0f, 0.0f};
    Aabb b{3.4028235e38f, 3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    for (const Vec2& q : points) {
        b.min_x = std::fmin(b.min_x, q.x);
        b.min_y = std::fmin(b.min_y, q.y);
        b.max_x = std::fmax(b.max_x, q.x);
        b.max_y = std::fmax(b.max_y, q.y);
    }
    return b;
}

std::vector<Vec2> pixel_edge_points(std::span<const float> data, uint64_t pixel_count, uint64_t stride,
                                    uint64_t offset, float threshold, uint64_t width) {
    std::vector<Vec2> edges;
    const uint64_t c = pixel_count, s = stride, w = width;
    if (s == 0 || w == 0 || c == 0) return edges;
    const uint64_t len = data.size();
    auto active = [&](uint64_t p) {
        uint64_t index;
        float value = 0.0f;  // pixels whose record lies past the end of the data read as 0
        if (!__builtin_mul_overflow(s, p, &index) && !__builtin_add_overflow(index, offset, &index) && index < len)
            value = data[index];
        return threshold < value;
    };
    // Pixels whose record lies past the data read 0, so unless 0 is above the threshold
    // only those with a record can be active: the scan stops after the last of them.
    uint64_t scan_end = c;
    if (!(threshold < 0.0f)) scan_end = offset >= len ? 0 : std::min(c, (len - offset - 1) / s + 1);
    for (uint64_t p = 0; p < scan_end; ++p) {
        if (!active(p)) continue;
        const uint64_t x = p % w, y = p / w;
        const bool interior = x >= 1 && active(p - 1) &&          // left
                              x + 1 < w && p + 1 < c && active(p + 1) &&  // right, when it exists
                              y >= 1 && active(p - w) &&          // above
                              w < c - p && active(p + w);         // below (p + w < c), when it exists
        if (!interior) edges.push_back({static_cast<float>(x), static_cast<float>(y)});
    }
    return edges;
}

}  // namespace qx::geometry
