#pragma once
// Neighbour table of the particle fluid: every ordered pair (i, j), i != j, closer than the
// kernel radius h, found through a spatial hash of square cells of side h. The pair order
// is fixed (i ascending, then the nine cell offsets in a fixed order, then sorted position
// within a cell's key run) because every later pass accumulates floating-point sums in
// table order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/key_sort.hpp"
#include "common/raw_buffer.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"

namespace qx::fluid {

struct NeighbourTable {
    std::vector<int64_t> i_idx;
    std::vector<int64_t> j_idx;

    std::size_t size() const { return i_idx.size(); }
};

// Gather runs on the pool from this many particles up.
inline constexpr std::size_t kNeighbourParallelMin = 4096;

// A table as the builder holds it, grouped by particle and walked in the sorted order of
// the cell keys: the particle at walk position m is order[m], and its partners are
// partners[starts[m]] .. partners[starts[m + 1] - 1], in table order. Particles of one
// cell are neighbours in the walk, so a pass over it touches nearby memory; a pass whose
// per-particle sums follow each particle's pairs in table order gives the same bytes in
// any walk. The fused step works on this form (a quarter of the bytes of the two i64
// lists) since its table never leaves the core.
struct GroupedPairs {
    std::span<const uint32_t> order;      // n entries
    std::span<const std::size_t> starts;  // n + 1 entries
    std::span<const uint32_t> owners;     // per pair: its particle, order[m] for pairs of m
    std::span<const uint32_t> partners;
    // Unique to one gather of one builder: what is derived from a table stays valid while
    // its generation is the same.
    uint64_t generation = 0;

    std::size_t particles() const { return order.size(); }
    std::size_t size() const { return partners.size(); }
    std::size_t particle(std::size_t m) const { return order[m]; }
    std::size_t owner(std::size_t k) const { return owners[k]; }
    std::size_t partner(std::size_t k) const { return partners[k]; }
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
    // Unique to the last gather: see GroupedPairs::generation.
    uint64_t generation() const { return generation_; }
    // The table last gathered.
    GroupedPairs pairs() const {
        return {walk_order().first(n_), std::span<const std::size_t>(starts_).first(n_ + 1),
                std::span<const uint32_t>(owners_.data(), pairs_), std::span<const uint32_t>(partners_.data(), pairs_),
                generation_};
    }
    // The table in its listed order (by particle index). Both spans hold exactly size()
    // entries.
    void write(std::span<int64_t> i_out, std::span<int64_t> j_out,
               qx::par::Schedule schedule = qx::par::Schedule::pool) const;

    // gather() followed by write() into out's lists.
    void build(std::span<const float> pos, std::size_t n, float h, NeighbourTable& out,
               qx::par::Schedule schedule = qx::par::Schedule::pool);

    // A cell's coordinates: the floors of x * inv_h and y * inv_h, products taken in f32
    // first, so a coordinate on a cell boundary lands where the rounding puts it.
    struct Cell {
        int64_t x, y;
        bool operator==(const Cell&) const = default;
    };
    static Cell cell_of(float x, float y, float inv_h) {
        return {floor_to_i64(x * inv_h), floor_to_i64(y * inv_h)};
    }

    // The candidates of one cell listed back to back in table order (every particle of the
    // cell walks the same list), when they are not read in place.
    struct Candidates {
        std::vector<uint32_t> index;
        std::vector<float> x, y;
    };

private:
    // Cells are found in one of two ways. When the particles' cells fit a small box, the
    // walk is a counting sort of the box's cells in column order (cell x, then y): the
    // three cells (x + dx, y - 1 .. y + 1) of each column offset are then one contiguous
    // range of the walk, in table order, read in place with no lookup. That range is the
    // particles of the three cells' key runs as long as no other occupied cell shares one
    // of their keys; the few cells next to a cell whose key is shared so (around the
    // origin, for one: cells (x, y) and (-x, -y) share a key when x and y are odd) gather
    // their candidates key run by key run instead. Otherwise (spread or non-finite input)
    // the walk is the sort of the cell keys, and each cell's nine key runs are looked up.
    struct CellBox {
        int64_t x0, x1, y0, y1;  // inclusive
        bool contains(const CellBox& b) const { return x0 <= b.x0 && b.x1 <= x1 && y0 <= b.y0 && b.y1 <= y1; }
        bool contains(const Cell& c) const { return x0 <= c.x && c.x <= x1 && y0 <= c.y && c.y <= y1; }
    };
    // The grid is used for boxes of up to this many cells (border included) per particle,
    // plus a few for small scenes: beyond that its pass over the cells would cost more
    // than the lookups it saves.
    static constexpr std::size_t kGridCellsPerParticle = 4;
    static constexpr std::size_t kGridCellsMin = 4096;
    // Particles whose cells may gather by key run, beyond an eighth of all, before the
    // whole table is left to the key path.
    static constexpr std::size_t kSharedKeyParticlesMin = 64;
    // Entries readable past the last of the walk-order arrays.
    static constexpr std::size_t kLanePad = 8;
    // A cell that shares its key with other cells of the checked box, and its group (the
    // cells of one key).
    struct SharedKeyCell {
        Cell cell;
        uint32_t group;
    };
    // Each particle's cell, and bounds_.
    void find_cells(std::span<const float> pos, bool parallel);
    bool index_grid(std::span<const float> pos);
    void find_shared_keys(const CellBox& box);
    std::size_t mark_shared_cells();
    std::size_t grid_cell_id(const Cell& c) const {
        return static_cast<std::size_t>(c.x - grid_box_.x0) * grid_rows_ + static_cast<std::size_t>(c.y - grid_box_.y0);
    }
    template <class Sink>
    void shared_key_candidates(std::size_t g, Sink&& sink) const;
    void index_keys(std::span<const float> pos, bool parallel);
    std::span<const uint32_t> walk_order() const { return grid_ ? std::span<const uint32_t>(grid_order_) : sorter_.order(); }

    // Sorted-order ranges [lo, hi) of the nine key runs around one cell.
    struct CellRuns {
        uint32_t lo[9];
        uint32_t hi[9];
        // Particles in the nine runs: a bound on the pairs of one particle of the cell.
        std::size_t total;
    };
    // Particle indices and sorted positions are 32-bit: the builder takes fewer particles.
    static constexpr uint32_t kMaxParticles = UINT32_MAX;

    void find_runs(int64_t cx, int64_t cy, CellRuns& runs) const;
    void index_cells(bool parallel);
    void index_directory();
    const CellRuns& runs_at(std::size_t m, CellRuns& own) const;
    // Particles among the candidates of walk position m: a bound on its pairs.
    std::size_t candidate_bound(std::size_t m, CellRuns& own) const;
    void collect(const CellRuns& runs, Candidates& out) const;
    // Appends the partners of the particles at walk positions [begin, end) at out (nullptr:
    // only counts them) and records each one's count; returns the chunk's total. out must
    // have room for the chunk's candidates, or for its exact count plus one.
    template <bool kWrite>
    std::size_t gather_range(std::size_t begin, std::size_t end, float h2, Candidates& scratch,
                             uint32_t* out);
    void size_chunks(float h2, bool parallel);

    // Both ways: each particle's cell, the smallest and largest cell coordinates, and the
    // positions in walk order, padded so that eight lanes may read past the last.
    std::vector<int64_t> cell_x_, cell_y_;
    CellBox bounds_{};
    std::vector<CellBox> cell_parts_;  // the bounds of each chunk of particles, on the pool
    std::vector<float> sorted_x_, sorted_y_;
    bool grid_ = false;

    // The grid: the walk, each walk position's cell, and where each cell's particles start
    // (cell g from grid_start_[g], cells numbered column by column, grid_rows_ per column,
    // over grid_box_: the cells of the particles with an empty border all round, so that
    // no neighbour falls outside).
    std::vector<uint32_t> grid_order_, grid_cell_, grid_start_;
    std::vector<uint32_t> grid_particle_cell_;  // the cell of each particle, by index
    CellBox grid_box_{};
    std::size_t grid_rows_ = 0;
    // Cells that gather by key run (those next to a cell whose key another occupied cell
    // shares), by grid cell.
    std::vector<uint8_t> by_key_run_;
    // The box last checked for shared keys, its cells that share one (sorted by cell),
    // and the groups of those cells (group k is shared_groups_[group_start_[k]] up to
    // group_start_[k + 1]). Checking sorts the box's keys, so a scene that stays inside a
    // box checked before is not checked again.
    std::optional<CellBox> checked_box_;
    std::vector<SharedKeyCell> shared_cells_;
    std::vector<Cell> shared_groups_;
    std::vector<uint32_t> group_start_;

    // The key sort.
    KeySorter sorter_;
    // The cell of the particle at sorted position m, from its position kept in sorted order
    // (the same float, so the same cell): reading it there keeps to contiguous memory.
    Cell cell_at(std::size_t m) const { return cell_of(sorted_x_[m], sorted_y_[m], inv_h_); }

    std::vector<int64_t> keys_;
    float inv_h_ = 0.0f;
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
    // run_one_cell_ says which runs those are (a run shared by colliding cells has its particles look
    // their runs up one by one).
    std::vector<CellRuns> cell_runs_;
    std::vector<uint8_t> run_one_cell_;
    std::vector<uint32_t> run_at_;  // the key run of each walk position
    // Chunks of the walk fill their own regions of gathered_ (chunk_room_ entries from
    // chunk_base_), which then move to their places in partners_ (from chunk_offset_),
    // each pair's particle beside it in owners_.
    std::vector<std::size_t> chunk_base_, chunk_room_, chunk_pairs_, chunk_offset_;
    std::vector<Candidates> chunk_candidates_;
    RawBuffer<uint32_t> gathered_, partners_, owners_;
    // First pair of each walk position, n + 1 entries; during a gather, entry m + 1 holds
    // position m's pair count until the counts are summed up.
    std::vector<std::size_t> starts_;
    // write()'s scratch: each particle's walk position, and where its pairs start in the
    // listed order.
    mutable std::vector<uint32_t> walk_position_;
    mutable std::vector<std::size_t> listed_starts_;
    std::size_t n_ = 0, chunk_ = 0, n_chunks_ = 0, pairs_ = 0;
    uint64_t generation_ = 0;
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
// The calling thread's builder of gather_neighbour_table, as its last gather left it.
const NeighbourBuilder& standalone_builder();

// Raises OutOfMemory naming the pair count of a table that cannot be held.
[[noreturn]] void refuse_table(std::size_t pairs);

}  // namespace qx::fluid
