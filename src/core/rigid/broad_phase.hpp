#pragma once
// Overlapping pairs among unit cubes centred on body positions. Two bodies i and j overlap
// when on every axis (p_i - 0.5) <= (p_j + 0.5) and (p_j - 0.5) <= (p_i + 0.5), in f32
// (touching cubes overlap; a NaN coordinate never overlaps anything). The result lists the
// storage index pairs (i, j), i < j, ordered by i and then by j: exactly the pairs, in the
// order, that the plain double loop over i < j finds.
#include <cstdint>
#include <span>
#include <vector>

#include "rigid/body.hpp"

namespace qx::rigid {

struct IndexPair {
    uint32_t i, j;
    bool operator==(const IndexPair&) const = default;
};

// Sort and sweep along the axis on which the positions are spread widest, then the found
// pairs put in order: the cost grows like n log n plus the number of pairs that overlap on
// the sweep axis. Keeps its scratch buffers between calls.
class BroadPhase {
public:
    // Replaces `out` with the overlapping pairs of `bodies`.
    void find_pairs(std::span<const Body> bodies, std::vector<IndexPair>& out);

private:
    struct Entry {
        float lo, hi;              // the sweep axis
        float lo1, hi1, lo2, hi2;  // the other two axes
        uint32_t index;
    };
    std::vector<uint64_t> keys_, key_scratch_;
    std::vector<Entry> entries_;
};

// The double loop over every pair, in storage order; the reference the sweep must match.
std::vector<IndexPair> all_pairs_overlaps(std::span<const Body> bodies);

}  // namespace qx::rigid
