#pragma once
// Overlapping pairs among unit cubes centred on body positions. Two bodies i and j overlap
// when on every axis (p_i - 0.5) <= (p_j + 0.5) and (p_j - 0.5) <= (p_i + 0.5), in f32
// (touching cubes overlap; a NaN coordinate never overlaps anything). The result lists the
// storage index pairs (i, j), i < j, ordered by i and then by j: exactly the pairs, in the
// order, that the plain double loop over i < j finds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "rigid/body.hpp"

namespace qx::rigid {

struct IndexPair {
    uint32_t i, j;
    bool operator==(const IndexPair&) const = default;
};

// Cubes are grouped into rows: cells 2 wide on the two axes across the sweep axis, the sweep
// axis being the one along which the positions spread widest. Within a row and between
// neighbouring rows, cubes sorted along the sweep axis are swept; the pairs found are then
// sorted into storage order. With radix sorts the cost grows like n plus the number of
// overlaps (candidates are cubes within a 4 x 4 x 4 neighbourhood). Cubes with a coordinate
// beyond 2^40 or infinite across the sweep axis are swept among themselves. Keeps its
// scratch buffers between calls.
class BroadPhase {
public:
    // Replaces `out` with the overlapping pairs of `bodies`. More than `max_pairs` pairs
    // throw OutOfMemory naming their number: beyond the first max_pairs they are only
    // counted, never stored. The sweeps ask for pending signals (check_interrupt) and read
    // only this object's scratch then, never `bodies`.
    void find_pairs(std::span<const Body> bodies, std::vector<IndexPair>& out,
                    std::size_t max_pairs = SIZE_MAX);

private:
    struct Entry {
        float lo, hi;              // the sweep axis
        float lo1, hi1, lo2, hi2;  // the other two axes
        uint32_t index;
    };
    struct Row {
        int64_t c1, c2;  // cells on the two row axes
        std::size_t begin, end;
    };
    static bool overlap(const Entry& a, const Entry& b);
    void emit(const Entry& a, const Entry& b);
    void sweep(std::size_t begin, std::size_t end);
    void sweep_rows(const Row& ra, const Row& rb);
    void pause_point(std::size_t candidates);

    unsigned width_ = 0;  // bits of a storage index in a pair key
    std::size_t found_ = 0, max_pairs_ = SIZE_MAX;
    std::size_t work_ = 0;  // candidates tested since the last interrupt check
    std::vector<uint64_t> keys_, outlier_keys_, row_keys_, pair_keys_, key_scratch_;
    std::vector<std::pair<int64_t, int64_t>> cells_;
    std::vector<uint32_t> order_;
    std::vector<Entry> sorted_, entries_;
    std::vector<Row> rows_;
};

// The double loop over every pair, in storage order; the reference the sweep must match.
std::vector<IndexPair> all_pairs_overlaps(std::span<const Body> bodies);

}  // namespace qx::rigid
