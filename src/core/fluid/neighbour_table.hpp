#pragma once
// Neighbour table of the particle fluid: every ordered pair (i, j), i != j, closer than the
// kernel radius h, found through a spatial hash of square cells of side h. The pair order
// is fixed (i ascending, then the nine cell offsets in a fixed order, then sorted position
// within a cell's key run) because every later pass accumulates floating-point sums in
// table order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/parallel.hpp"

namespace qx::fluid {

struct NeighbourTable {
    std::vector<int64_t> i_idx;
    std::vector<int64_t> j_idx;

    std::size_t size() const { return i_idx.size(); }
};

// Gather runs on the pool from this many particles up.
inline constexpr std::size_t kNeighbourParallelMin = 4096;

// Builds tables into reused scratch; the fused step keeps one across its substeps and the
// standalone kernel one per thread, so a rebuild allocates nothing once the buffers have
// grown.
class NeighbourBuilder {
public:
    // Finds every pair of the first n particles and returns their number P; write() then
    // copies them out in table order. pos holds at least 2n values (checked by the caller).
    // The size of the table is known before it is filled: a table that cannot be held
    // raises OutOfMemory naming its pair count, without first growing towards it.
    std::size_t gather(std::span<const float> pos, std::size_t n, float h,
                       qx::par::Schedule schedule = qx::par::Schedule::pool);
    std::size_t size() const { return pairs_; }
    // Both spans hold exactly size() entries.
    void write(std::span<int64_t> i_out, std::span<int64_t> j_out) const;

    // gather() followed by write() into out's lists.
    void build(std::span<const float> pos, std::size_t n, float h, NeighbourTable& out,
               qx::par::Schedule schedule = qx::par::Schedule::pool);

private:
    struct KeyedIndex {
        int64_t key;
        int64_t index;
        // Ties on the key fall back to the index: a plain sort by (key, index) is the
        // stable sort by key.
        bool operator<(const KeyedIndex& o) const {
            return key < o.key || (key == o.key && index < o.index);
        }
    };
    struct PairLists {
        std::vector<int64_t> i_idx;
        std::vector<int64_t> j_idx;
        std::size_t reserve = 0;  // entries this chunk can need at most
    };
    // Sorted-order ranges [lo, hi) of the nine key runs around one cell.
    struct CellRuns {
        uint32_t lo[9];
        uint32_t hi[9];
        // Particles in the nine runs: a bound on the pairs of one particle of the cell.
        std::size_t candidates() const;
    };
    static constexpr uint32_t kNoRuns = UINT32_MAX;

    void find_runs(int64_t cx, int64_t cy, CellRuns& runs) const;
    void index_cells(bool parallel);
    const CellRuns& runs_of(std::size_t i, CellRuns& own) const;
    template <bool kCountOnly>
    std::size_t gather_range(std::size_t begin, std::size_t end, std::span<const float> pos, float h2,
                             std::vector<int64_t>* out_i, std::vector<int64_t>* out_j) const;
    void size_chunks(std::span<const float> pos, float h2, bool parallel);

    std::vector<int64_t> cx_, cy_;
    std::vector<KeyedIndex> keyed_;
    std::vector<int64_t> sorted_keys_, order_;
    std::vector<float> sorted_x_, sorted_y_;
    // The nine lookups depend only on the cell, so they are done once per occupied cell:
    // cell_runs_ holds them per key run whose particles all share one cell, and
    // particle_runs_ points each particle at its entry (kNoRuns for a run shared by
    // colliding cells, whose particles look their runs up one by one).
    std::vector<CellRuns> cell_runs_;
    std::vector<uint32_t> particle_runs_;
    std::vector<std::size_t> run_starts_;
    std::vector<PairLists> chunks_;
    std::size_t n_ = 0, chunk_ = 0, n_chunks_ = 0, pairs_ = 0;
};

// The standalone kernel: n = 0 gives an empty table at once; otherwise pos must hold at
// least 2n values ("pos buffer too small"); values beyond 2n are ignored.
NeighbourTable build_neighbour_table(std::span<const float> pos, float h, std::size_t n,
                                     qx::par::Schedule schedule = qx::par::Schedule::pool);

// The standalone kernel as the bindings run it: the same checks, then the table gathered
// into the calling thread's builder, kept between calls; the caller copies it out with
// write(). n = 0 leaves an empty table without looking at pos.
const NeighbourBuilder& gather_neighbour_table(std::span<const float> pos, float h, std::size_t n,
                                               qx::par::Schedule schedule = qx::par::Schedule::pool);

// Raises OutOfMemory naming the pair count of a table that cannot be held.
[[noreturn]] void refuse_table(std::size_t pairs);

}  // namespace qx::fluid
