#include "fluid/neighbour_table.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/thread_scratch.hpp"
#include "fluid/checks.hpp"

namespace qx::fluid {
namespace {

// Cell hash. Distinct cells may share a key; the table is built by key equality and the
// distance test drops particles of a colliding cell.
inline int64_t cell_key(int64_t cx, int64_t cy) {
    return wrap_mul(cx, 73856093) ^ wrap_mul(cy, 19349663);
}

constexpr std::array<std::array<int64_t, 2>, 9> kOffsets{{
    {-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}};

// Number of sorted keys below k (kStrict) or not above k (!kStrict): the two ends of k's
// run. Branch-free halving: the comparison becomes a conditional move, which matters because
// the outcome of each probe is unpredictable.
template <bool kStrict>
inline std::size_t count_keys(const int64_t* keys, std::size_t n, int64_t k) {
    if (n == 0) return 0;
    const int64_t* base = keys;
    while (n > 1) {
        const std::size_t half = n / 2;
        const bool right = kStrict ? base[half] < k : base[half] <= k;
        base = right ? base + half : base;
        n -= half;
    }
    const bool last = kStrict ? *base < k : *base <= k;
    return static_cast<std::size_t>(base - keys) + (last ? 1 : 0);
}

// Number of sorted keys not above k, given lo = the number below k. Runs are short, so the
// second binary search gallops out from lo and then halves only the last bracket.
inline std::size_t run_end(const int64_t* keys, std::size_t n, std::size_t lo, int64_t k) {
    if (lo == n || keys[lo] != k) return lo;
    std::size_t last_in = lo;  // keys[last_in] == k
    std::size_t step = 1;
    while (lo + step < n && keys[lo + step] <= k) {
        last_in = lo + step;
        step *= 2;
    }
    const std::size_t bound = std::min(n, lo + step);
    return last_in + count_keys<false>(keys + last_in, bound - last_in, k);
}

}  // namespace

void NeighbourBuilder::find_runs(int64_t cx, int64_t cy, CellRuns& runs) const {
    const int64_t* keys = sorted_keys_.data();
    const std::size_t n = sorted_keys_.size();
    for (std::size_t o = 0; o < kOffsets.size(); ++o) {
        const int64_t k = cell_key(wrap_add(cx, kOffsets[o][0]), wrap_add(cy, kOffsets[o][1]));
        const std::size_t lo = count_keys<true>(keys, n, k);
        runs.lo[o] = static_cast<uint32_t>(lo);
        runs.hi[o] = static_cast<uint32_t>(run_end(keys, n, lo, k));
    }
}

void NeighbourBuilder::index_cells(bool parallel) {
    const std::size_t n = sorted_keys_.size();
    run_starts_.clear();
    particle_runs_.resize(n);
    for (std::size_t m = 0; m < n; ++m) {
        if (m == 0 || sorted_keys_[m] != sorted_keys_[m - 1]) run_starts_.push_back(m);
    }
    const std::size_t n_runs = run_starts_.size();
    run_starts_.push_back(n);
    cell_runs_.resize(n_runs);

    auto index_runs = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::size_t first = run_starts_[r], last = run_starts_[r + 1];
            const auto p0 = static_cast<std::size_t>(order_[first]);
            bool one_cell = true;
            for (std::size_t m = first + 1; m < last && one_cell; ++m) {
                const auto p = static_cast<std::size_t>(order_[m]);
                one_cell = cx_[p] == cx_[p0] && cy_[p] == cy_[p0];
            }
            if (one_cell) find_runs(cx_[p0], cy_[p0], cell_runs_[r]);
            const uint32_t slot = one_cell ? static_cast<uint32_t>(r) : kNoRuns;
            for (std::size_t m = first; m < last; ++m)
                particle_runs_[static_cast<std::size_t>(order_[m])] = slot;
        }
    };
    if (parallel) {
        par::for_chunks(n_runs, par::chunk_length(n_runs, 256), index_runs);
    } else {
        index_runs(0, n_runs);
    }
}

std::size_t NeighbourBuilder::CellRuns::candidates() const {
    std::size_t sum = 0;
    for (std::size_t o = 0; o < 9; ++o) sum += hi[o] - lo[o];
    return sum;
}

const NeighbourBuilder::CellRuns& NeighbourBuilder::runs_of(std::size_t i, CellRuns& own) const {
    const uint32_t slot = particle_runs_[i];
    if (slot != kNoRuns) return cell_runs_[slot];
    find_runs(cx_[i], cy_[i], own);
    return own;
}

template <bool kCountOnly>
std::size_t NeighbourBuilder::gather_range(std::size_t begin, std::size_t end, std::span<const float> pos,
                                           float h2, std::vector<int64_t>* out_i,
                                           std::vector<int64_t>* out_j) const {
    CellRuns own;
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const CellRuns& runs = runs_of(i, own);
        const float xi = pos[2 * i], yi = pos[2 * i + 1];
        const auto self = static_cast<int64_t>(i);
        for (std::size_t o = 0; o < kOffsets.size(); ++o) {
            for (std::size_t m = runs.lo[o]; m < runs.hi[o]; ++m) {
                const int64_t j = order_[m];
                if (j == self) continue;
                const float ddx = xi - sorted_x_[m];
                const float ddy = yi - sorted_y_[m];
                const float r2 = ddx * ddx + ddy * ddy;
                if (r2 < h2) {
                    if constexpr (!kCountOnly) {
                        out_i->push_back(self);
                        out_j->push_back(j);
                    }
                    ++count;
                }
            }
        }
    }
    return count;
}

namespace {

// Above this many candidate pairs the exact size is counted before anything is reserved.
constexpr std::size_t kCountFirstCandidates = std::size_t{1} << 24;

// A table is refused when its pair lists, together with the copy a caller makes of them,
// would take more than a quarter of the memory this process may use: beyond that a build
// would only end in the system's out-of-memory handling, minutes later.
std::size_t table_byte_limit() {
    std::size_t memory = SIZE_MAX;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) memory = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        memory = std::min<std::size_t>(memory, limit.rlim_cur);
    return memory / 4;
}

constexpr std::size_t kBytesPerPair = 4 * sizeof(int64_t);  // two lists, and the caller's copy

}  // namespace

void NeighbourBuilder::size_chunks(std::span<const float> pos, float h2, bool parallel) {
    auto each_chunk = [&](auto&& body) {
        if (parallel) {
            par::for_chunks(n_chunks_, 1, [&](std::size_t b, std::size_t e) {
                for (std::size_t c = b; c < e; ++c) body(c);
            });
        } else {
            for (std::size_t c = 0; c < n_chunks_; ++c) body(c);
        }
    };
    auto chunk_end = [&](std::size_t c) { return std::min(n_, (c + 1) * chunk_); };
    // A bound first: the particles of the nine runs around each particle.
    each_chunk([&](std::size_t c) {
        CellRuns own;
        std::size_t bound = 0;
        for (std::size_t i = c * chunk_; i < chunk_end(c); ++i) bound += runs_of(i, own).candidates();
        chunks_[c].reserve = bound;
    });
    std::size_t bound = 0;
    for (std::size_t c = 0; c < n_chunks_; ++c) bound += chunks_[c].reserve;
    if (bound > kCountFirstCandidates) {
        // Clustered input (all particles in a few cells, or h far above the spacing) has
        // a bound near N^2: count exactly before reserving anything.
        each_chunk([&](std::size_t c) {
            chunks_[c].reserve = gather_range<true>(c * chunk_, chunk_end(c), pos, h2, nullptr, nullptr);
        });
        std::size_t exact = 0;
        for (std::size_t c = 0; c < n_chunks_; ++c) exact += chunks_[c].reserve;
        if (exact > table_byte_limit() / kBytesPerPair) refuse_table(exact);
        bound = exact;
    }
    try {
        for (std::size_t c = 0; c < n_chunks_; ++c) {
            chunks_[c].i_idx.clear();
            chunks_[c].j_idx.clear();
            // An eighth more than needed: a table that grows a little from one call (or
            // substep) to the next still fits without fresh memory.
            const std::size_t need = chunks_[c].reserve;
            if (chunks_[c].i_idx.capacity() < need) {
                chunks_[c].i_idx.reserve(need + need / 8);
                chunks_[c].j_idx.reserve(need + need / 8);
            }
        }
    } catch (const std::bad_alloc&) {
        std::size_t exact = 0;
        for (std::size_t c = 0; c < n_chunks_; ++c)
            exact += gather_range<true>(c * chunk_, chunk_end(c), pos, h2, nullptr, nullptr);
        refuse_table(exact);
    }
}

std::size_t NeighbourBuilder::gather(std::span<const float> pos, std::size_t n, float h,
                                     qx::par::Schedule schedule) {
    n_ = n;
    pairs_ = 0;
    n_chunks_ = 0;
    if (n == 0) return 0;
    // Sorted positions are stored as 32-bit offsets in the per-cell lookups.
    if (n >= kNoRuns) throw std::length_error("neighbour table: too many particles");

    const float h2 = h * h;
    const float inv_h = 1.0f / h;

    cx_.resize(n);
    cy_.resize(n);
    keyed_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Product first, then floor: a coordinate on a cell boundary lands where the f32
        // rounding of x * inv_h puts it.
        cx_[k] = floor_to_i64(pos[2 * k] * inv_h);
        cy_[k] = floor_to_i64(pos[2 * k + 1] * inv_h);
        keyed_[k] = {cell_key(cx_[k], cy_[k]), static_cast<int64_t>(k)};
    }
    std::sort(keyed_.begin(), keyed_.end());

    sorted_keys_.resize(n);
    order_.resize(n);
    sorted_x_.resize(n);
    sorted_y_.resize(n);
    for (std::size_t m = 0; m < n; ++m) {
        const auto k = static_cast<std::size_t>(keyed_[m].index);
        sorted_keys_[m] = keyed_[m].key;
        order_[m] = keyed_[m].index;
        // Positions in sorted order keep the inner distance loop on contiguous memory.
        sorted_x_[m] = pos[2 * k];
        sorted_y_[m] = pos[2 * k + 1];
    }

    const bool parallel = qx::par::pooled(schedule, n, kNeighbourParallelMin);
    index_cells(parallel);

    // Chunks of particles, concatenated in chunk order; one chunk on the calling thread.
    chunk_ = parallel ? par::chunk_length(n, 256) : n;
    n_chunks_ = (n + chunk_ - 1) / chunk_;
    if (chunks_.size() < n_chunks_) chunks_.resize(n_chunks_);
    size_chunks(pos, h2, parallel);

    auto fill = [&](std::size_t begin, std::size_t end) {
        // Fill lists held on this worker's stack: neighbouring chunks' vector headers share
        // cache lines, and every append would otherwise bounce that line between cores.
        PairLists& kept = chunks_[begin / chunk_];
        std::vector<int64_t> i_list = std::move(kept.i_idx);
        std::vector<int64_t> j_list = std::move(kept.j_idx);
        gather_range<false>(begin, end, pos, h2, &i_list, &j_list);
        kept.i_idx = std::move(i_list);
        kept.j_idx = std::move(j_list);
    };
    if (parallel) {
        par::for_chunks(n, chunk_, fill);
    } else {
        fill(0, n);
    }
    for (std::size_t c = 0; c < n_chunks_; ++c) pairs_ += chunks_[c].i_idx.size();
    return pairs_;
}

void NeighbourBuilder::write(std::span<int64_t> i_out, std::span<int64_t> j_out) const {
    std::size_t at = 0;
    for (std::size_t c = 0; c < n_chunks_; ++c) {
        const PairLists& l = chunks_[c];
        std::copy(l.i_idx.begin(), l.i_idx.end(), i_out.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy(l.j_idx.begin(), l.j_idx.end(), j_out.begin() + static_cast<std::ptrdiff_t>(at));
        at += l.i_idx.size();
    }
}

void NeighbourBuilder::build(std::span<const float> pos, std::size_t n, float h, NeighbourTable& out,
                             qx::par::Schedule schedule) {
    const std::size_t pairs = gather(pos, n, h, schedule);
    out.i_idx.resize(pairs);
    out.j_idx.resize(pairs);
    write(out.i_idx, out.j_idx);
}

void refuse_table(std::size_t pairs) {
    throw OutOfMemory("neighbour table of " + std::to_string(pairs) + " pairs does not fit in memory");
}

const NeighbourBuilder& gather_neighbour_table(std::span<const float> pos, float h, std::size_t n,
                                               qx::par::Schedule schedule) {
    auto& builder = thread_scratch<NeighbourBuilder>();
    if (n != 0) require(pos.size() / 2 >= n, "pos buffer too small");
    builder.gather(pos, n, h, schedule);
    return builder;
}

NeighbourTable build_neighbour_table(std::span<const float> pos, float h, std::size_t n,
                                     qx::par::Schedule schedule) {
    NeighbourTable table;
    if (n == 0) return table;
    require(pos.size() / 2 >= n, "pos buffer too small");
    thread_scratch<NeighbourBuilder>().build(pos, n, h, table, schedule);
    return table;
}

}  // namespace qx::fluid
