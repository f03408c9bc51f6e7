#include "rigid/broad_phase.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "rigid/radix_sort.hpp"

namespace qx::rigid {
namespace {

// Cubes whose coordinates on the two row axes lie within this bound go into rows of a
// grid; the rest (infinities, huge values) are swept on their own. At this magnitude the
// f32 spacing is far above 1, so p - 0.5 and p + 0.5 both round to p, and a cube beyond
// the bound can never overlap one within it.
constexpr float kRowBound = 1099511627776.0f;  // 2^40

// Candidates tested between two interrupt checks: cubes stacked at one point make every
// pair a candidate, hundreds of millions of them.
constexpr std::size_t kCandidatesPerCheck = std::size_t(1) << 20;

inline float axis_of(const Float3& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

// An unsigned key whose order is the float order (-0 sorts just below +0, which only
// refines ties; NaN never gets here).
inline uint32_t order_key(float v) {
    const uint32_t u = std::bit_cast<uint32_t>(v);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

inline bool within_row_bound(float v) { return std::fabs(v) <= kRowBound; }

// The row cell of a lower bound: rows are 2 wide. A rounded cube is at most 2 wide
// (p -+ 0.5 round by at most half a spacing, and the spacing is at most 1 wherever rounding
// widens the cube at all), so cubes that overlap lie in the same or adjacent cells.
inline int64_t cell_of(float lo) { return int64_t(std::floor(double(lo) / 2.0)); }

// The axis along which the finite coordinates spread widest: sweeping along it leaves the
// fewest candidates per row.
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

bool BroadPhase::overlap(const Entry& a, const Entry& b) {
    return a.lo <= b.hi && b.lo <= a.hi && a.lo1 <= b.hi1 && b.lo1 <= a.hi1 && a.lo2 <= b.hi2 && b.lo2 <= a.hi2;
}

void BroadPhase::emit(const Entry& a, const Entry& b) {
    if (++found_ > max_pairs_) return;  // counted only: the call will refuse the result
    const uint64_t i = std::min(a.index, b.index), j = std::max(a.index, b.index);
    pair_keys_.push_back(i << width_ | j);
}

// Sorted by lo, b after a overlaps a along the sweep axis exactly when lo_b <= hi_a: lo <= hi
// holds for every cube (p - 0.5 <= p + 0.5 after rounding, infinities included), so
// lo_a <= lo_b <= hi_b. The first b that fails ends a's candidates.
void BroadPhase::sweep(std::size_t begin, std::size_t end) {
    for (std::size_t a = begin; a < end; ++a) {
        const Entry& ea = entries_[a];
        std::size_t b = a + 1;
        for (; b < end && entries_[b].lo <= ea.hi; ++b)
            if (overlap(ea, entries_[b])) emit(ea, entries_[b]);
        pause_point(b - a);
    }
}

// Cubes of row `ra` against cubes of another row `rb`, both sorted by lo. A cube b that
// overlaps a has lo_b >= lo_a - 2 (b is at most 2 wide), so a pointer into rb only moves
// forward; from there the candidates run while lo_b <= hi_a.
void BroadPhase::sweep_rows(const Row& ra, const Row& rb) {
    std::size_t start = rb.begin;
    for (std::size_t a = ra.begin; a < ra.end; ++a) {
        const Entry& ea = entries_[a];
        const double low = double(ea.lo) - 2.0;
        while (start < rb.end && double(entries_[start].lo) < low) ++start;
        std::size_t b = start;
        for (; b < rb.end && entries_[b].lo <= ea.hi; ++b)
            if (overlap(ea, entries_[b])) emit(ea, entries_[b]);
        pause_point(b - start + 1);
    }
}

void BroadPhase::pause_point(std::size_t candidates) {
    work_ += candidates;
    if (work_ < kCandidatesPerCheck) return;
    work_ = 0;
    check_interrupt();
}

void BroadPhase::find_pairs(std::span<const Body> bodies, std::vector<IndexPair>& out, std::size_t max_pairs) {
    out.clear();
    found_ = 0;
    max_pairs_ = max_pairs;
    work_ = 0;
    const std::size_t n = bodies.size();
    if (n < 2) return;
    const int axis = widest_axis(bodies);
    const int axis1 = axis == 0 ? 1 : 0;
    const int axis2 = axis == 2 ? 1 : 2;
    width_ = bit_width_below(n);
    pair_keys_.clear();

    // A NaN coordinate fails every comparison, so such cubes are left out. The others go
    // to the grid rows or, beyond the row bound, to the outliers; sorted by lo either way.
    keys_.clear();
    outlier_keys_.clear();
    for (std::size_t k = 0; k < n; ++k) {
        const Float3& p = bodies[k].position;
        const float v = axis_of(p, axis), v1 = axis_of(p, axis1), v2 = axis_of(p, axis2);
        if (v != v || v1 != v1 || v2 != v2) continue;
        const uint64_t key = uint64_t(order_key(v - 0.5f)) << 32 | uint64_t(k);
        if (within_row_bound(v1) && within_row_bound(v2)) keys_.push_back(key);
        else outlier_keys_.push_back(key);
    }
    radix_sort(keys_, key_scratch_, 32, 64);  // ties keep the ascending index order
    radix_sort(outlier_keys_, key_scratch_, 32, 64);
    auto entry_of = [&](uint64_t key) {
        const uint32_t k = uint32_t(key);
        const Float3& p = bodies[k].position;
        const float v = axis_of(p, axis), v1 = axis_of(p, axis1), v2 = axis_of(p, axis2);
        return Entry{v - 0.5f, v + 0.5f, v1 - 0.5f, v1 + 0.5f, v2 - 0.5f, v2 + 0.5f, k};
    };

    // Outliers only meet outliers: a plain sweep.
    entries_.clear();
    for (uint64_t key : outlier_keys_) entries_.push_back(entry_of(key));
    sweep(0, entries_.size());

    // Grid cubes grouped by row (cell of lo1, cell of lo2), each row sorted by lo: a stable
    // sort by row of the lo order. Both sorts carry positions, so the bodies are gathered
    // once in lo order and the entries once more in row order.
    const std::size_t m = keys_.size();
    if (m > 1) {
        sorted_.resize(m);
        for (std::size_t s = 0; s < m; ++s) sorted_[s] = entry_of(keys_[s]);
        cells_.resize(m);
        int64_t min1 = std::numeric_limits<int64_t>::max(), min2 = min1, max1 = std::numeric_limits<int64_t>::min(),
                max2 = max1;
        for (std::size_t s = 0; s < m; ++s) {
            const int64_t c1 = cell_of(sorted_[s].lo1), c2 = cell_of(sorted_[s].lo2);
            cells_[s] = {c1, c2};
            min1 = std::min(min1, c1), max1 = std::max(max1, c1);
            min2 = std::min(min2, c2), max2 = std::max(max2, c2);
        }
        const unsigned b1 = bit_width_below(std::size_t(max1 - min1) + 1);
        const unsigned b2 = bit_width_below(std::size_t(max2 - min2) + 1);
        order_.resize(m);
        if (b1 + b2 <= 32) {
            row_keys_.resize(m);
            for (std::size_t s = 0; s < m; ++s)
                row_keys_[s] = (uint64_t(cells_[s].second - min2) << b1 | uint64_t(cells_[s].first - min1)) << 32 | s;
            radix_sort(row_keys_, key_scratch_, 32, 32 + b1 + b2);
            for (std::size_t s = 0; s < m; ++s) order_[s] = uint32_t(row_keys_[s]);
        } else {  // cells spread over more than 2^32 rows: rare enough for a comparison sort
            for (std::size_t s = 0; s < m; ++s) order_[s] = uint32_t(s);
            std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
                return std::pair(cells_[a].second, cells_[a].first) < std::pair(cells_[b].second, cells_[b].first);
            });
        }
        entries_.resize(m);
        rows_.clear();
        for (std::size_t s = 0; s < m; ++s) {
            const auto cell = cells_[order_[s]];
            if (rows_.empty() || rows_.back().c1 != cell.first || rows_.back().c2 != cell.second)
                rows_.push_back(Row{cell.first, cell.second, s, s});
            entries_[s] = sorted_[order_[s]];
            rows_.back().end = s + 1;
        }
        // Each row meets itself and the four neighbours that come after it in row order;
        // the other four neighbours meet it from their side.
        auto find_row = [&](int64_t c1, int64_t c2) -> const Row* {
            const auto it = std::lower_bound(rows_.begin(), rows_.end(), std::pair(c2, c1), [](const Row& r, auto key) {
                return std::pair(r.c2, r.c1) < key;
            });
            return it != rows_.end() && it->c1 == c1 && it->c2 == c2 ? &*it : nullptr;
        };
        constexpr int64_t kForward[4][2] = {{1, 0}, {-1, 1}, {0, 1}, {1, 1}};
        for (const Row& r : rows_) {
            sweep(r.begin, r.end);
            for (const auto& d : kForward)
                if (const Row* other = find_row(r.c1 + d[0], r.c2 + d[1])) sweep_rows(r, *other);
        }
    }

    if (found_ > max_pairs_)
        throw OutOfMemory("overlap list of " + std::to_string(found_) + " pairs does not fit in memory");
    radix_sort(pair_keys_, key_scratch_, 0, 2 * width_);
    out.resize(pair_keys_.size());
    const uint64_t low_mask = (uint64_t(1) << width_) - 1;
    for (std::size_t s = 0; s < pair_keys_.size(); ++s)
        out[s] = IndexPair{uint32_t(pair_keys_[s] >> width_), uint32_t(pair_keys_[s] & low_mask)};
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
