#pragma once
// Neighbour table of the particle fluid: every ordered pair (i, j), i != j, closer than the
// kernel radius h, found through a spatial hash of square cells of side h. The pair order
// is fixed (i ascending, then the nine cell offsets in a fixed order, then sorted position
// within a cell's key run) because every later pass accumulates floating-point sums in
// table order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/key_sort.hpp"
#include "common/parallel.hpp"

namespace qx::fluid {

struct NeighbourTable {
    std::vector<int64_t> i_idx;
    std::vector<int64_t> j_idx;

    std::size_t size() const { return i_idx.size(); }
};

// Gather runs on the pool from this many particles up.
inline constexpr std::size_t kNeighbourParallelMin = 4096;

// A table grouped by particle, as the builder holds it: the partners of particle i are
// partners[starts[i]] .. partners[starts[i + 1] - 1], in table order. The fused step works
// on this form (a quarter of the bytes of the two i64 lists) since its table never leaves
// the core.
struct GroupedPairs {
    std::span<const std::size_t> starts;  // n + 1 entries
    std::span<const uint32_t> partners;

    std::size_t particles() const { return starts.empty() ? 0 : starts.size() - 1; }
    std::size_t size() const { return partners.size(); }
};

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
    // The table last gathered.
    GroupedPairs pairs() const { return {starts_, std::span<const uint32_t>(partners_.get(), pairs_)}; }
    // Both spans hold exactly size() entries.
    void write(std::span<int64_t> i_out, std::span<int64_t> j_out,
               qx::par::Schedule schedule = qx::par::Schedule::pool) const;

    // gather() followed by write() into out's lists.
    void build(std::span<const float> pos, std::size_t n, float h, NeighbourTable& out,
               qx::par::Schedule schedule = qx::par::Schedule::pool);

private:
    // Sorted-order ranges [lo, hi) of the nine key runs around one cell.
    struct CellRuns {
        uint32_t lo[9];
        uint32_t hi[9];
        // Particles in the nine runs: a bound on the pairs of one particle of the cell.
        std::size_t total;
    };
    static constexpr uint32_t kNoRuns = UINT32_MAX;

    void find_runs(int64_t cx, int64_t cy, CellRuns& runs) const;
    void index_cells(bool parallel);
    void index_directory();
    const CellRuns& runs_of(std::size_t i, CellRuns& own) const;
    // Appends the partners of particles [begin, end) at out (nullptr: only counts them) and
    // records each particle's count; returns the chunk's total. out must have room for the
    // chunk's candidates, or for its exact count plus one.
    template <bool kWrite>
    std::size_t gather_range(std::size_t begin, std::size_t end, std::span<const float> pos, float h2,
                             uint32_t* out);
    void size_chunks(std::span<const float> pos, float h2, bool parallel);

    KeySorter sorter_;
    std::vector<int64_t> cx_, cy_, keys_;
    std::vector<float> sorted_x_, sorted_y_;
    // One entry per key run of the sorted keys: its key and first sorted position (plus the
    // end of the last run).
    std::vector<int64_t> run_keys_;
    std::vector<uint32_t> run_starts_;
    // Bucket b of the directory holds the distinct keys whose offset from the smallest,
    // shifted right by directory_shift_, is b: those from run directory_[b] up to
    // directory_[b + 1].
    std::vector<uint32_t> directory_;
    uint64_t directory_base_ = 0, directory_span_ = 0;
    unsigned directory_shift_ = 0;
    // The nine lookups depend only on the cell, so they are done once per occupied cell:
    // cell_runs_ holds them per key run whose particles all share one cell, and
    // particle_runs_ points each particle at its entry (kNoRuns for a run shared by
    // colliding cells, whose particles look their runs up one by one).
    std::vector<CellRuns> cell_runs_;
    std::vector<uint32_t> particle_runs_;
    // Chunks fill their own regions of partners_ (chunk_room_ entries from chunk_base_),
    // which are then closed up in chunk order. The buffer is left uninitialised: growing it
    // costs no pass over memory that is about to be written anyway.
    std::vector<std::size_t> chunk_base_, chunk_room_, chunk_pairs_;
    std::unique_ptr<uint32_t[]> partners_;
    std::size_t partners_capacity_ = 0;
    // First pair of each particle, n + 1 entries; during a gather, entry i + 1 holds
    // particle i's pair count until the counts are summed up.
    std::vector<std::size_t> starts_;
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
