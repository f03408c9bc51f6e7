#include "rigid/broad_phase.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "rigid/radix_sort.hpp"

namespace qx::rigid {
namespace {

// The overlap test of one axis, written as the comparison it is (a NaN fails it).
inline bool axis_overlap(float lo_a, float hi_a, float lo_b, float hi_b) { return lo_a <= hi_b && lo_b <= hi_a; }

inline float axis_of(const Float3& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

// An unsigned key whose order is the float order (-0 sorts just below +0, which only
// refines ties; NaN never gets here).
inline uint32_t order_key(float v) {
    const uint32_t u = std::bit_cast<uint32_t>(v);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The axis along which the finite coordinates spread widest: sweeping it leaves the fewest
// candidate pairs for the other two axes to reject.
int widest_axis(std::span<const Body> bodies) {
    double best = -1.0;
    int best_axis = 0;
    for (int axis = 0; axis < 3; ++axis) {
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (const Body& b : bodies) {
            const float v = axis_of(b.position, axis);
            if (!std::isfinite(v)) continue;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        const double spread = lo <= hi ? double(hi) - double(lo) : 0.0;
        if (spread > best) {
            best = spread;
            best_axis = axis;
        }
    }
    return best_axis;
}

}  // namespace

void BroadPhase::find_pairs(std::span<const Body> bodies, std::vector<IndexPair>& out) {
    out.clear();
    const std::size_t n = bodies.size();
    if (n < 2) return;
    const int axis = widest_axis(bodies);
    const int axis1 = axis == 0 ? 1 : 0;
    const int axis2 = axis == 2 ? 1 : 2;

    // Bodies with a NaN sweep coordinate overlap nothing and are left out. For every other
    // body lo <= hi (p - 0.5 <= p + 0.5 after rounding, infinities included), so among
    // bodies sorted by lo, b after a overlaps a on the sweep axis exactly when
    // lo_b <= hi_a, and the first b that fails ends a's candidates.
    keys_.clear();
    for (std::size_t k = 0; k < n; ++k) {
        const float v = axis_of(bodies[k].position, axis);
        if (v != v) continue;
        keys_.push_back(uint64_t(order_key(v - 0.5f)) << 32 | uint64_t(k));
    }
    radix_sort(keys_, key_scratch_, 32, 64);  // ties keep the ascending index order
    entries_.resize(keys_.size());
    for (std::size_t s = 0; s < keys_.size(); ++s) {
        const uint32_t k = uint32_t(keys_[s]);
        const Float3& p = bodies[k].position;
        const float v = axis_of(p, axis), v1 = axis_of(p, axis1), v2 = axis_of(p, axis2);
        entries_[s] = Entry{v - 0.5f, v + 0.5f, v1 - 0.5f, v1 + 0.5f, v2 - 0.5f, v2 + 0.5f, k};
    }

    // Candidate pairs along the sweep axis, kept when the other two axes overlap too, as
    // keys (smaller index, larger index) so that one sort puts them in storage order.
    const unsigned width = bit_width_below(n);
    keys_.clear();
    const std::size_t m = entries_.size();
    for (std::size_t a = 0; a < m; ++a) {
        const Entry& ea = entries_[a];
        for (std::size_t b = a + 1; b < m; ++b) {
            const Entry& eb = entries_[b];
            if (!(eb.lo <= ea.hi)) break;
            if (!axis_overlap(ea.lo1, ea.hi1, eb.lo1, eb.hi1) || !axis_overlap(ea.lo2, ea.hi2, eb.lo2, eb.hi2)) continue;
            const uint64_t i = ea.index < eb.index ? ea.index : eb.index;
            const uint64_t j = ea.index < eb.index ? eb.index : ea.index;
            keys_.push_back(i << width | j);
        }
    }
    radix_sort(keys_, key_scratch_, 0, 2 * width);
    out.resize(keys_.size());
    const uint64_t low_mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
    for (std::size_t s = 0; s < keys_.size(); ++s)
        out[s] = IndexPair{uint32_t(keys_[s] >> width), uint32_t(keys_[s] & low_mask)};
}

std::vector<IndexPair> all_pairs_overlaps(std::span<const Body> bodies) {
    std::vector<IndexPair> out;
    const std::size_t n = bodies.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const Float3& a = bodies[i].position;
        for (std::size_t j = i + 1; j < n; ++j) {
            const Float3& b = bodies[j].position;
            if ((a.x - 0.5f) <= (b.x + 0.5f) && (b.x - 0.5f) <= (a.x + 0.5f) && (a.y - 0.5f) <= (b.y + 0.5f) &&
                (b.y - 0.5f) <= (a.y + 0.5f) && (a.z - 0.5f) <= (b.z + 0.5f) && (b.z - 0.5f) <= (a.z + 0.5f))
                out.push_back(IndexPair{uint32_t(i), uint32_t(j)});
        }
    }
    return out;
}

}  // namespace qx::rigid
