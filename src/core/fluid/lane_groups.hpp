#pragma once
// A grouped neighbour table laid out for eight particles at a time. The density passes sum
// each particle's pair terms in table order, a chain of dependent additions over a few
// pairs; eight particles advancing together, one pair each per round, give eight chains
// that overlap. Laid out so, round t of a group reads the eight partners of its lanes from
// eight consecutive slots, and its terms go to eight consecutive slots: one vector load or
// store instead of eight, and the lane's own position is loaded once for all its rounds.
//
// Groups are formed within blocks of consecutive walk positions, particles sorted by pair
// count (most first), so the eight lanes of a group have about as many pairs each and few
// rounds are spent on lanes that have run out. Walked in index order, each block writes the
// per-particle results of a range of indices of its own, so threads working on different
// blocks share a cache line only where two blocks meet. A lane out of pairs reads its own particle
// as partner (a valid index) and its terms are masked to neutral values. The grouping
// changes which particles share a vector, never the order of any particle's own terms.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>

#include "common/parallel.hpp"
#include "common/raw_buffer.hpp"

namespace qx::fluid {

class LaneGroups {
public:
    static constexpr std::size_t kLanes = 8;

    // Lays out a table with size(), particles(), particle(m), first_pair(m), pair_count(m)
    // (the pairs of walk position m are first_pair(m) onwards), partner(k) and
    // prefetch(k), a hint that pair k is read soon. Returns false, leaving no layout, when
    // the table does not fit it: particle indices must fit 32 bits, a particle's pair
    // count 31, and the slots may be at most twice the pairs (a group as long as its
    // longest lane could otherwise make them eight times as many, when pair counts are
    // wildly uneven).
    template <class Table>
    bool build(const Table& table, bool parallel);

    std::size_t groups() const { return groups_; }
    // The particles of group g's lanes; a lane past the last particle of its block repeats
    // lane 0's particle and has length -1.
    const uint32_t* particles(std::size_t g) const { return particle_.data() + kLanes * g; }
    // Each lane's pair count (-1 for a lane with no particle), as 32-bit lanes.
    const int32_t* lengths(std::size_t g) const { return length_.data() + kLanes * g; }
    std::size_t first_slot(std::size_t g) const { return base_.data()[g]; }
    std::size_t rounds(std::size_t g) const { return (base_.data()[g + 1] - base_.data()[g]) / kLanes; }
    // Slot first_slot(g) + kLanes * t + l holds the partner of pair t of lane l.
    const uint32_t* partners() const { return partner_.data(); }
    std::size_t slots() const { return groups_ == 0 ? 0 : base_.data()[groups_]; }

private:
    // Walk positions per block: groups never span two blocks, so each block's groups are
    // found on their own.
    static constexpr std::size_t kBlock = 256;
    // Pair counts below this are sorted by a counting pass; the few particles with more
    // are ordered among themselves by a comparison sort.
    static constexpr std::size_t kCountedLengths = 64;
    static constexpr std::size_t kPrefetchAhead = 4;

    RawBuffer<uint32_t> particle_;
    RawBuffer<int32_t> length_;
    RawBuffer<std::size_t> first_pair_;  // per lane
    RawBuffer<std::size_t> base_;        // groups + 1
    RawBuffer<uint32_t> partner_;
    std::size_t groups_ = 0;
};

template <class Table>
bool LaneGroups::build(const Table& table, bool parallel) {
    groups_ = 0;
    const std::size_t n = table.particles();
    if (n > std::numeric_limits<uint32_t>::max()) return false;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    const std::size_t groups = n / kBlock * (kBlock / kLanes) + (n % kBlock + kLanes - 1) / kLanes;
    uint32_t* particle = particle_.reserve(kLanes * groups);
    int32_t* length = length_.reserve(kLanes * groups);
    std::size_t* first_pair = first_pair_.reserve(kLanes * groups);
    std::size_t* base = base_.reserve(groups + 1);
    auto run = [&](std::size_t count, std::size_t min_chunk, auto&& body) {
        par::for_chunks_if(parallel, count, par::chunk_length(count, min_chunk), body);
    };

    // 1. Each block's particles sorted by pair count, most first, into groups; each group's
    // slot count goes to base[g + 1] for now.
    std::atomic<bool> fits = true;
    run(blocks, 1, [&](std::size_t b0, std::size_t b1) {
        uint32_t sorted[kBlock];
        uint32_t bucket_start[kCountedLengths + 1];
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t m0 = b * kBlock, size = std::min(kBlock, n - m0);
            auto length_of = [&](std::size_t m) { return table.pair_count(m); };
            // Counting sort on min(count, kCountedLengths), descending, stable.
            std::fill(std::begin(bucket_start), std::end(bucket_start), 0u);
            for (std::size_t q = 0; q < size; ++q) {
                ++bucket_start[kCountedLengths - std::min(length_of(m0 + q), kCountedLengths)];
            }
            uint32_t at = 0;
            for (uint32_t& s : bucket_start) {
                const uint32_t c = s;
                s = at;
                at += c;
            }
            for (std::size_t q = 0; q < size; ++q) {
                sorted[bucket_start[kCountedLengths - std::min(length_of(m0 + q), kCountedLengths)]++] =
                    static_cast<uint32_t>(q);
            }
            // The longest come first, in the bucket of kCountedLengths or more.
            const std::size_t long_ones = bucket_start[0];
            std::sort(sorted, sorted + long_ones,
                      [&](uint32_t a, uint32_t c) { return length_of(m0 + a) > length_of(m0 + c); });
            if (long_ones != 0 && length_of(m0 + sorted[0]) > static_cast<std::size_t>(INT32_MAX)) {
                fits.store(false, std::memory_order_relaxed);
                continue;
            }
            const std::size_t g0 = b * (kBlock / kLanes);
            for (std::size_t q = 0; q < size; q += kLanes) {
                const std::size_t g = g0 + q / kLanes;
                const std::size_t used = std::min(kLanes, size - q);
                std::size_t rounds = 0;
                for (std::size_t l = 0; l < kLanes; ++l) {
                    const std::size_t m = m0 + sorted[q + (l < used ? l : 0)];
                    const std::size_t len = l < used ? length_of(m) : 0;
                    particle[kLanes * g + l] = static_cast<uint32_t>(table.particle(m));
                    length[kLanes * g + l] = l < used ? static_cast<int32_t>(len) : -1;
                    first_pair[kLanes * g + l] = table.first_pair(m);
                    rounds = std::max(rounds, len);
                }
                base[g + 1] = kLanes * rounds;
            }
        }
    });
    if (!fits.load(std::memory_order_relaxed)) return false;

    // 2. Slot offsets, then every slot's partner.
    base[0] = 0;
    for (std::size_t g = 0; g < groups; ++g) base[g + 1] += base[g];
    if (base[groups] / 2 > table.size()) return false;
    uint32_t* partner = partner_.reserve(base[groups]);
    run(groups, 32, [&](std::size_t g0, std::size_t g1) {
        for (std::size_t g = g0; g < g1; ++g) {
            // The runs of a group's lanes lie anywhere in the table: those of a group a few
            // ahead are asked for now, so that their misses overlap.
            if (g + kPrefetchAhead < g1) {
                for (std::size_t l = 0; l < kLanes; ++l) table.prefetch(first_pair[kLanes * (g + kPrefetchAhead) + l]);
            }
            uint32_t* slot = partner + base[g];
            const std::size_t rounds = (base[g + 1] - base[g]) / kLanes;
            for (std::size_t l = 0; l < kLanes; ++l) {
                const std::size_t at = first_pair[kLanes * g + l];
                const std::size_t len = static_cast<std::size_t>(std::max(length[kLanes * g + l], 0));
                const uint32_t own = particle[kLanes * g + l];
                for (std::size_t t = 0; t < len; ++t) slot[kLanes * t + l] = static_cast<uint32_t>(table.partner(at + t));
                for (std::size_t t = len; t < rounds; ++t) slot[kLanes * t + l] = own;
            }
        }
    });
    groups_ = groups;
    return true;
}

}  // namespace qx::fluid
