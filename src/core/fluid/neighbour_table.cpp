#include "fluid/neighbour_table.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/numeric.hpp"
#include "common/parallel.hpp"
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

constexpr std::size_t kReservePerParticle = 32;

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

void NeighbourBuilder::gather(std::size_t begin, std::size_t end, std::span<const float> pos,
                              float h2, std::vector<int64_t>& out_i,
                              std::vector<int64_t>& out_j) const {
    CellRuns own;
    for (std::size_t i = begin; i < end; ++i) {
        const uint32_t slot = particle_runs_[i];
        const CellRuns* runs = &own;
        if (slot != kNoRuns) {
            runs = &cell_runs_[slot];
        } else {
            find_runs(cx_[i], cy_[i], own);
        }
        const float xi = pos[2 * i], yi = pos[2 * i + 1];
        const auto self = static_cast<int64_t>(i);
        for (std::size_t o = 0; o < kOffsets.size(); ++o) {
            for (std::size_t m = runs->lo[o]; m < runs->hi[o]; ++m) {
                const int64_t j = order_[m];
                if (j == self) continue;
                const float ddx = xi - sorted_x_[m];
                const float ddy = yi - sorted_y_[m];
                const float r2 = ddx * ddx + ddy * ddy;
                if (r2 < h2) {
                    out_i.push_back(self);
                    out_j.push_back(j);
                }
            }
        }
    }
}

void NeighbourBuilder::build(std::span<const float> pos, std::size_t n, float h,
                             NeighbourTable& out, qx::par::Schedule schedule) {
    out.i_idx.clear();
    out.j_idx.clear();
    if (n == 0) return;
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

    if (!parallel) {
        out.i_idx.reserve(kReservePerParticle * n);
        out.j_idx.reserve(kReservePerParticle * n);
        gather(0, n, pos, h2, out.i_idx, out.j_idx);
        return;
    }

    const std::size_t chunk = par::chunk_length(n, 256);
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    if (chunks_.size() < n_chunks) chunks_.resize(n_chunks);
    par::for_chunks(n, chunk, [&](std::size_t begin, std::size_t end) {
        // Fill lists held on this worker's stack: neighbouring chunks' vector headers share
        // cache lines, and every append would otherwise bounce that line between cores.
        PairLists& kept = chunks_[begin / chunk];
        std::vector<int64_t> i_list = std::move(kept.i_idx);
        std::vector<int64_t> j_list = std::move(kept.j_idx);
        i_list.clear();
        j_list.clear();
        i_list.reserve(kReservePerParticle * (end - begin));
        j_list.reserve(kReservePerParticle * (end - begin));
        gather(begin, end, pos, h2, i_list, j_list);
        kept.i_idx = std::move(i_list);
        kept.j_idx = std::move(j_list);
    });
    std::size_t total = 0;
    for (std::size_t c = 0; c < n_chunks; ++c) total += chunks_[c].i_idx.size();
    out.i_idx.reserve(total);
    out.j_idx.reserve(total);
    for (std::size_t c = 0; c < n_chunks; ++c) {
        out.i_idx.insert(out.i_idx.end(), chunks_[c].i_idx.begin(), chunks_[c].i_idx.end());
        out.j_idx.insert(out.j_idx.end(), chunks_[c].j_idx.begin(), chunks_[c].j_idx.end());
    }
}

NeighbourTable build_neighbour_table(std::span<const float> pos, float h, std::size_t n,
                                     qx::par::Schedule schedule) {
    NeighbourTable table;
    if (n == 0) return table;
    require(pos.size() / 2 >= n, "pos buffer too small");
    NeighbourBuilder builder;
    builder.build(pos, n, h, table, schedule);
    return table;
}

}  // namespace qx::fluid
