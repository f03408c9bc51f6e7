#include "fluid/neighbour_table.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <bit>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/thread_scratch.hpp"
#include "common/vector_lanes.hpp"
#include "fluid/checks.hpp"

namespace qx::fluid {
namespace {

// Cell hash. Distinct cells may share a key; the table is built by key equality and the
// distance test drops particles of a colliding cell.
inline int64_t cell_key(int64_t cx, int64_t cy) {
    return wrap_mul(cx, 73856093) ^ wrap_mul(cy, 19349663);
}

inline int64_t cell_key(NeighbourBuilder::Cell c) { return cell_key(c.x, c.y); }

constexpr uint64_t kSignBit = uint64_t{1} << 63;  // flipping it maps signed order onto unsigned

constexpr std::array<std::array<int64_t, 2>, 9> kOffsets{{
    {-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}};

}  // namespace

// A key's run is found in two steps: the directory narrows the distinct keys down to those
// sharing the key's leading bits (about one, as cell hashes spread evenly over their range),
// then a binary search over that bucket finds the key or shows it absent. Each step is a
// lookup in the sorted keys, so the result is that of a search over all of them.
void NeighbourBuilder::find_runs(int64_t cx, int64_t cy, CellRuns& runs) const {
    const int64_t* keys = run_keys_.data();
    std::size_t total = 0;
    for (std::size_t o = 0; o < kOffsets.size(); ++o) {
        const int64_t want = cell_key(wrap_add(cx, kOffsets[o][0]), wrap_add(cy, kOffsets[o][1]));
        const uint64_t offset = (static_cast<uint64_t>(want) ^ kSignBit) - directory_base_;
        runs.lo[o] = runs.hi[o] = 0;  // a key no particle has is an empty run
        if (run_keys_.empty() || offset > directory_span_) continue;
        const std::size_t bucket = static_cast<std::size_t>(offset >> directory_shift_);
        const int64_t* base = keys + directory_[bucket];
        std::size_t len = directory_[bucket + 1] - directory_[bucket];
        if (len == 0) continue;
        while (len > 1) {
            const std::size_t half = len / 2;
            base = base[half - 1] < want ? base + half : base;
            len -= half;
        }
        if (*base != want) continue;
        const auto r = static_cast<std::size_t>(base - keys);
        runs.lo[o] = run_starts_[r];
        runs.hi[o] = run_starts_[r + 1];
        total += runs.hi[o] - runs.lo[o];
    }
    runs.total = total;
}

void NeighbourBuilder::index_directory() {
    directory_.clear();
    if (run_keys_.empty()) return;
    directory_base_ = static_cast<uint64_t>(run_keys_.front()) ^ kSignBit;
    directory_span_ = (static_cast<uint64_t>(run_keys_.back()) ^ kSignBit) - directory_base_;
    // About one bucket per distinct key.
    const auto bucket_bits = static_cast<unsigned>(std::bit_width(run_keys_.size()));
    const auto span_bits = static_cast<unsigned>(std::bit_width(directory_span_));
    directory_shift_ = span_bits > bucket_bits ? span_bits - bucket_bits : 0;
    const std::size_t buckets = static_cast<std::size_t>(directory_span_ >> directory_shift_) + 1;
    directory_.reserve(buckets + 1);
    for (std::size_t r = 0; r < run_keys_.size(); ++r) {
        const uint64_t offset = (static_cast<uint64_t>(run_keys_[r]) ^ kSignBit) - directory_base_;
        const auto bucket = static_cast<std::size_t>(offset >> directory_shift_);
        while (directory_.size() <= bucket) directory_.push_back(static_cast<uint32_t>(r));
    }
    while (directory_.size() <= buckets) directory_.push_back(static_cast<uint32_t>(run_keys_.size()));
}

void NeighbourBuilder::index_cells(bool parallel) {
    const std::span<const int64_t> sorted_keys = sorter_.sorted_keys();
    const std::span<const uint32_t> order = sorter_.order();
    const std::size_t n = sorted_keys.size();
    run_keys_.clear();
    run_starts_.clear();
    run_at_.resize(n);
    for (std::size_t m = 0; m < n; ++m) {
        if (m == 0 || sorted_keys[m] != sorted_keys[m - 1]) {
            run_keys_.push_back(sorted_keys[m]);
            run_starts_.push_back(static_cast<uint32_t>(m));
        }
        run_at_[m] = static_cast<uint32_t>(run_keys_.size() - 1);
    }
    const std::size_t n_runs = run_keys_.size();
    run_starts_.push_back(static_cast<uint32_t>(n));
    index_directory();
    cell_runs_.resize(n_runs);
    run_one_cell_.resize(n_runs);

    auto index_runs = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::size_t first = run_starts_[r], last = run_starts_[r + 1];
            const Cell c0 = cell_at(first);
            bool one_cell = true;
            for (std::size_t m = first + 1; m < last && one_cell; ++m) one_cell = cell_at(m) == c0;
            if (one_cell) find_runs(c0.x, c0.y, cell_runs_[r]);
            run_one_cell_[r] = one_cell;
        }
    };
    par::for_chunks_if(parallel, n_runs, par::chunk_length(n_runs, 256), index_runs);
}

const NeighbourBuilder::CellRuns& NeighbourBuilder::runs_at(std::size_t m, CellRuns& own) const {
    const uint32_t r = run_at_[m];
    if (run_one_cell_[r]) return cell_runs_[r];
    const Cell c = cell_at(m);
    find_runs(c.x, c.y, own);
    return own;
}

void NeighbourBuilder::collect(const CellRuns& runs, Candidates& out) const {
    const uint32_t* order = sorter_.order().data();
    out.index.resize(runs.total);
    out.x.resize(runs.total);
    out.y.resize(runs.total);
    std::size_t at = 0;
    for (std::size_t o = 0; o < kOffsets.size(); ++o) {
        // Runs hold a few particles each: a plain loop beats three library copies.
        for (std::size_t m = runs.lo[o]; m < runs.hi[o]; ++m, ++at) {
            out.index[at] = order[m];
            out.x[at] = sorted_x_[m];
            out.y[at] = sorted_y_[m];
        }
    }
}

namespace {

// The partners among one particle's candidates: those closer than h other than itself, in
// candidate order. Every candidate is stored and only kept ones advance the count: about two
// in three candidates are dropped, in no pattern a branch could learn. out (when kWrite) has
// room for all candidates.
template <bool kWrite>
inline std::size_t keep_partners(const uint32_t* cj, const float* cx, const float* cy, std::size_t from,
                                 std::size_t candidates, float xi, float yi, uint32_t self, float h2,
                                 std::size_t count, uint32_t* out) {
    for (std::size_t t = from; t < candidates; ++t) {
        const float ddx = xi - cx[t];
        const float ddy = yi - cy[t];
        const float r2 = ddx * ddx + ddy * ddy;
        if constexpr (kWrite) out[count] = cj[t];
        count += static_cast<std::size_t>((r2 < h2) & (cj[t] != self));
    }
    return count;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QX_KEEP_PARTNERS_AVX2 1
// For each 8-bit keep mask, the lanes to keep, front to back: a shuffle by this row packs
// the kept partners of eight candidates together.
struct PackTable {
    alignas(32) uint32_t lanes[256][8];
    constexpr PackTable() : lanes{} {
        for (unsigned mask = 0; mask < 256; ++mask) {
            unsigned at = 0;
            for (unsigned lane = 0; lane < 8; ++lane)
                if (mask & (1u << lane)) lanes[mask][at++] = lane;
        }
    }
};
constexpr PackTable kPack;

// The kept lanes among eight candidates from t: closer than h and not the particle itself
// (the same distance arithmetic per lane as the scalar form). When kWrite, their partners
// are packed and stored at out with one write that may run up to seven entries past them.
template <bool kWrite>
__attribute__((target("avx2,popcnt"))) inline unsigned keep_eight_avx2(const uint32_t* cj, const float* cx,
                                                                       const float* cy, std::size_t t, __m256 vxi,
                                                                       __m256 vyi, __m256i vself, __m256 vh2,
                                                                       unsigned lanes, uint32_t* out) {
    const __m256 ddx = _mm256_sub_ps(vxi, _mm256_loadu_ps(cx + t));
    const __m256 ddy = _mm256_sub_ps(vyi, _mm256_loadu_ps(cy + t));
    const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(ddx, ddx), _mm256_mul_ps(ddy, ddy));
    const __m256i j = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cj + t));
    const __m256 is_self = _mm256_castsi256_ps(_mm256_cmpeq_epi32(j, vself));
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_andnot_ps(is_self, _mm256_cmp_ps(r2, vh2, _CMP_LT_OQ)))) & lanes;
    if constexpr (kWrite) {
        const __m256i pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.lanes[mask]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(j, pick));
    }
    return mask;
}

// Eight candidates at a time, the last few in scalar code: out has room for all
// candidates, which the packed writes never pass.
template <bool kWrite>
__attribute__((target("avx2,popcnt"))) std::size_t keep_partners_avx2(const uint32_t* cj, const float* cx,
                                                                      const float* cy, std::size_t candidates,
                                                                      float xi, float yi, uint32_t self, float h2,
                                                                      uint32_t* out) {
    const __m256 vxi = _mm256_set1_ps(xi), vyi = _mm256_set1_ps(yi), vh2 = _mm256_set1_ps(h2);
    const __m256i vself = _mm256_set1_epi32(static_cast<int>(self));
    std::size_t count = 0, t = 0;
    for (; t + 8 <= candidates; t += 8) {
        const unsigned mask = keep_eight_avx2<kWrite>(cj, cx, cy, t, vxi, vyi, vself, vh2, 0xFFu, out + count);
        count += static_cast<std::size_t>(__builtin_popcount(mask));
    }
    return keep_partners<kWrite>(cj, cx, cy, t, candidates, xi, yi, self, h2, count, out);
}

// Candidates [lo, hi) read in place, eight lanes at a time to the end: the arrays hold
// seven readable entries past hi, and lanes past it are never kept. out has room for
// count + (hi - lo) + 7 entries.
template <bool kWrite>
__attribute__((target("avx2,popcnt"))) std::size_t keep_range_avx2(const uint32_t* cj, const float* cx,
                                                                   const float* cy, std::size_t lo, std::size_t hi,
                                                                   float xi, float yi, uint32_t self, float h2,
                                                                   std::size_t count, uint32_t* out) {
    const __m256 vxi = _mm256_set1_ps(xi), vyi = _mm256_set1_ps(yi), vh2 = _mm256_set1_ps(h2);
    const __m256i vself = _mm256_set1_epi32(static_cast<int>(self));
    for (std::size_t t = lo; t < hi; t += 8) {
        const unsigned lanes = hi - t >= 8 ? 0xFFu : (1u << (hi - t)) - 1u;
        const unsigned mask = keep_eight_avx2<kWrite>(cj, cx, cy, t, vxi, vyi, vself, vh2, lanes, out + count);
        count += static_cast<std::size_t>(__builtin_popcount(mask));
    }
    return count;
}

#endif

// The partners among a particle's listed candidates; out has room for all of them.
template <bool kWrite>
std::size_t keep_candidates(const NeighbourBuilder::Candidates& cand, float xi, float yi, uint32_t self, float h2,
                            uint32_t* out) {
#if defined(QX_KEEP_PARTNERS_AVX2)
    if (avx2_lanes())
        return keep_partners_avx2<kWrite>(cand.index.data(), cand.x.data(), cand.y.data(), cand.index.size(), xi, yi,
                                          self, h2, out);
#endif
    return keep_partners<kWrite>(cand.index.data(), cand.x.data(), cand.y.data(), 0, cand.index.size(), xi, yi, self,
                                 h2, 0, out);
}

}  // namespace

namespace {

// Room for the candidates of one cell gathered key run by key run.
struct CountSink {
    std::size_t total = 0;
    void add(uint32_t, float, float) { ++total; }
    void order_last(std::size_t) {}
};

}  // namespace

// The candidates of grid cell g taken as the key path takes them: for each offset, every
// particle whose cell has the key of the offset cell, in index order. Those are the
// particles of the offset cell and of the occupied cells sharing its key.
template <class Sink>
void NeighbourBuilder::shared_key_candidates(std::size_t g, Sink&& sink) const {
    const Cell c{grid_box_.x0 + static_cast<int64_t>(g / grid_rows_), grid_box_.y0 + static_cast<int64_t>(g % grid_rows_)};
    auto add_cell = [&](const Cell& d) {
        if (!grid_box_.contains(d)) return;  // outside the box: no particle there
        const std::size_t id = grid_cell_id(d);
        for (uint32_t m = grid_start_[id]; m < grid_start_[id + 1]; ++m) sink.add(grid_order_[m], sorted_x_[m], sorted_y_[m]);
    };
    for (const auto& o : kOffsets) {
        const Cell d{c.x + o[0], c.y + o[1]};
        const auto shared = std::lower_bound(shared_cells_.begin(), shared_cells_.end(), d, [](const SharedKeyCell& s, const Cell& x) {
            return s.cell.x != x.x ? s.cell.x < x.x : s.cell.y < x.y;
        });
        if (shared == shared_cells_.end() || !(shared->cell == d)) {
            add_cell(d);
            continue;
        }
        std::size_t added = 0;
        const uint32_t k = shared->group;
        for (uint32_t e = group_start_[k]; e < group_start_[k + 1]; ++e) {
            const std::size_t before = sink.total;
            add_cell(shared_groups_[e]);
            added += sink.total - before;
        }
        sink.order_last(added);
    }
}

namespace {

// The candidates of one cell gathered key run by key run, back to back.
struct ListSink {
    NeighbourBuilder::Candidates& out;
    std::size_t total = 0;
    void add(uint32_t index, float x, float y) {
        out.index.push_back(index);
        out.x.push_back(x);
        out.y.push_back(y);
        ++total;
    }
    // One key run gathered from several cells: into index order, as the stable key sort
    // leaves it. Usually a few particles, for an insertion sort; a long run is sorted
    // through a permutation, so that no input makes this quadratic.
    void order_last(std::size_t count) {
        const std::size_t first = total - count;
        if (count <= kInsertionSortMax) {
            for (std::size_t a = first + 1; a < total; ++a) {
                for (std::size_t b = a; b > first && out.index[b - 1] > out.index[b]; --b) {
                    std::swap(out.index[b - 1], out.index[b]);
                    std::swap(out.x[b - 1], out.x[b]);
                    std::swap(out.y[b - 1], out.y[b]);
                }
            }
            return;
        }
        std::vector<std::size_t> by_index(count);
        for (std::size_t q = 0; q < count; ++q) by_index[q] = first + q;
        std::sort(by_index.begin(), by_index.end(), [&](std::size_t a, std::size_t b) { return out.index[a] < out.index[b]; });
        const std::vector<uint32_t> index(out.index.begin() + static_cast<std::ptrdiff_t>(first), out.index.end());
        const std::vector<float> x(out.x.begin() + static_cast<std::ptrdiff_t>(first), out.x.end());
        const std::vector<float> y(out.y.begin() + static_cast<std::ptrdiff_t>(first), out.y.end());
        for (std::size_t q = 0; q < count; ++q) {
            out.index[first + q] = index[by_index[q] - first];
            out.x[first + q] = x[by_index[q] - first];
            out.y[first + q] = y[by_index[q] - first];
        }
    }
    static constexpr std::size_t kInsertionSortMax = 32;
};

}  // namespace

template <bool kWrite>
std::size_t NeighbourBuilder::gather_range(std::size_t begin, std::size_t end, float h2, Candidates& cand,
                                           uint32_t* out) {
    if (grid_) {
        // The three cells of each column offset are one range of the walk, in table order.
        const uint32_t* order = grid_order_.data();
        const uint32_t* start = grid_start_.data();
        const float* sx = sorted_x_.data();
        const float* sy = sorted_y_.data();
        const std::size_t rows = grid_rows_;
        std::size_t total = 0;
        std::size_t listed_cell = SIZE_MAX;  // the cell whose candidates cand holds
        for (std::size_t m = begin; m < end; ++m) {
            const std::size_t g = grid_cell_[m];
            uint32_t* at = kWrite ? out + total : nullptr;
            if (by_key_run_[g]) {
                if (g != listed_cell) {
                    cand.index.clear();
                    cand.x.clear();
                    cand.y.clear();
                    shared_key_candidates(g, ListSink{cand});
                    listed_cell = g;
                }
                const std::size_t count = keep_candidates<kWrite>(cand, sx[m], sy[m], order[m], h2, at);
                starts_[m + 1] = count;
                total += count;
                continue;
            }
            std::size_t count = 0;
            for (const std::size_t column : {g - rows, g, g + rows}) {
                const std::size_t lo = start[column - 1], hi = start[column + 2];
#if defined(QX_KEEP_PARTNERS_AVX2)
                if (avx2_lanes()) {
                    count = keep_range_avx2<kWrite>(order, sx, sy, lo, hi, sx[m], sy[m], order[m], h2, count, at);
                    continue;
                }
#endif
                count = keep_partners<kWrite>(order, sx, sy, lo, hi, sx[m], sy[m], order[m], h2, count, at);
            }
            starts_[m + 1] = count;
            total += count;
        }
        return total;
    }
    const uint32_t* order = sorter_.order().data();
    CellRuns own;
    std::size_t total = 0;
    std::size_t listed_run = SIZE_MAX;  // the one-cell run whose candidates cand holds
    for (std::size_t m = begin; m < end; ++m) {
        const uint32_t r = run_at_[m];
        if (!run_one_cell_[r]) {
            collect(runs_at(m, own), cand);
            listed_run = SIZE_MAX;
        } else if (r != listed_run) {
            collect(cell_runs_[r], cand);
            listed_run = r;
        }
        uint32_t* at = kWrite ? out + total : nullptr;
        const std::size_t count = keep_candidates<kWrite>(cand, sorted_x_[m], sorted_y_[m], order[m], h2, at);
        starts_[m + 1] = count;
        total += count;
    }
    return total;
}

namespace {

// Room a chunk needs beyond its candidates or its exact count: the partners of up to eight
// candidates are stored at once, kept or not.
constexpr std::size_t kSpare = 8;

// Above this many candidate pairs the exact size is counted before anything is reserved.
constexpr std::size_t kCountFirstCandidates = std::size_t{1} << 24;

// A table is refused when its pair lists, together with the copy a caller makes of them,
// would take more than a quarter of the memory this process may use: beyond that a build
// would only end in the system's out-of-memory handling, minutes later.
std::size_t table_byte_limit() { return result_byte_budget(); }

constexpr std::size_t kBytesPerPair = 4 * sizeof(int64_t);  // two lists, and the caller's copy

// The table is written out on the pool from this many pairs up.
constexpr std::size_t kWriteParallelMin = std::size_t{1} << 16;

}  // namespace

void NeighbourBuilder::size_chunks(float h2, bool parallel) {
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
        for (std::size_t m = c * chunk_; m < chunk_end(c); ++m) bound += candidate_bound(m, own);
        chunk_room_[c] = bound + kSpare;
    });
    std::size_t room = 0;
    for (std::size_t c = 0; c < n_chunks_; ++c) room += chunk_room_[c];
    auto exact_count = [&] {
        each_chunk([&](std::size_t c) {
            chunk_room_[c] = gather_range<false>(c * chunk_, chunk_end(c), h2, chunk_candidates_[c], nullptr) + kSpare;
        });
        std::size_t exact = 0;
        for (std::size_t c = 0; c < n_chunks_; ++c) exact += chunk_room_[c] - kSpare;
        return exact;
    };
    if (room > kCountFirstCandidates) {
        // Clustered input (all particles in a few cells, or h far above the spacing) has
        // a bound near N^2: count exactly before reserving anything.
        const std::size_t exact = exact_count();
        if (exact > table_byte_limit() / kBytesPerPair) refuse_table(exact);
        room = exact + kSpare * n_chunks_;
    }
    std::size_t at = 0;
    for (std::size_t c = 0; c < n_chunks_; ++c) {
        chunk_base_[c] = at;
        at += chunk_room_[c];
    }
    try {
        gathered_.reserve(room);
    } catch (const std::bad_alloc&) {
        refuse_table(exact_count());
    }
}

std::size_t NeighbourBuilder::candidate_bound(std::size_t m, CellRuns& own) const {
    if (!grid_) return runs_at(m, own).total;
    const std::size_t g = grid_cell_[m], rows = grid_rows_;
    if (by_key_run_[g]) {
        CountSink count;
        shared_key_candidates(g, count);
        return count.total;
    }
    std::size_t bound = 0;
    for (const std::size_t column : {g - rows, g, g + rows}) bound += grid_start_[column + 2] - grid_start_[column - 1];
    return bound;
}

void NeighbourBuilder::find_shared_keys(const CellBox& box) {
    // The sort's buffers are several times the grid's size and needed only here, on the
    // rare calls that check a box, so they are not kept.
    const auto rows = static_cast<std::size_t>(box.y1 - box.y0) + 1;
    std::vector<int64_t> box_keys;
    box_keys.reserve(static_cast<std::size_t>(box.x1 - box.x0 + 1) * rows);
    for (int64_t x = box.x0; x <= box.x1; ++x)
        for (int64_t y = box.y0; y <= box.y1; ++y) box_keys.push_back(cell_key(x, y));
    KeySorter sorter;
    sorter.sort(box_keys);
    const std::span<const int64_t> keys = sorter.sorted_keys();
    const std::span<const uint32_t> item = sorter.order();
    shared_cells_.clear();
    shared_groups_.clear();
    group_start_.assign(1, 0);
    for (std::size_t a = 0; a < keys.size();) {
        std::size_t b = a + 1;
        while (b < keys.size() && keys[b] == keys[a]) ++b;
        if (b - a > 1) {
            const auto group = static_cast<uint32_t>(group_start_.size() - 1);
            for (std::size_t e = a; e < b; ++e) {
                const Cell c{box.x0 + static_cast<int64_t>(item[e] / rows), box.y0 + static_cast<int64_t>(item[e] % rows)};
                shared_groups_.push_back(c);
                shared_cells_.push_back({c, group});
            }
            group_start_.push_back(static_cast<uint32_t>(shared_groups_.size()));
        }
        a = b;
    }
    std::sort(shared_cells_.begin(), shared_cells_.end(), [](const SharedKeyCell& p, const SharedKeyCell& q) {
        return p.cell.x != q.cell.x ? p.cell.x < q.cell.x : p.cell.y < q.cell.y;
    });
    checked_box_ = box;
}

// Marks the cells that gather by key run: those next to a cell d whose key another
// occupied cell shares (a lookup of d's key would meet that cell's particles too). Returns
// the particles of the marked cells.
std::size_t NeighbourBuilder::mark_shared_cells() {
    by_key_run_.assign(grid_start_.size() - 1, 0);
    auto particles = [&](const Cell& c) -> std::size_t {
        if (!grid_box_.contains(c)) return 0;
        const std::size_t id = grid_cell_id(c);
        return grid_start_[id + 1] - grid_start_[id];
    };
    std::size_t marked = 0;
    for (std::size_t k = 0; k + 1 < group_start_.size(); ++k) {
        std::size_t occupied = 0;
        for (uint32_t e = group_start_[k]; e < group_start_[k + 1]; ++e) occupied += particles(shared_groups_[e]);
        for (uint32_t e = group_start_[k]; e < group_start_[k + 1]; ++e) {
            const Cell d = shared_groups_[e];
            if (occupied == particles(d)) continue;  // no other cell of the key has particles
            for (const auto& o : kOffsets) {
                const Cell c{d.x - o[0], d.y - o[1]};
                if (!grid_box_.contains(c)) continue;
                uint8_t& mark = by_key_run_[grid_cell_id(c)];
                if (!mark) marked += particles(c);
                mark = 1;
            }
        }
    }
    return marked;
}

bool NeighbourBuilder::index_grid(std::span<const float> pos) {
    const CellBox b = bounds_;
    // A small box only, and away from the ends of the coordinate range (whose neighbours
    // wrap around, and which non-finite positions reach).
    constexpr int64_t kFar = int64_t{1} << 60;
    if (b.x0 < -kFar || b.y0 < -kFar || b.x1 > kFar || b.y1 > kFar) return false;
    const std::size_t limit = kGridCellsPerParticle * n_ + kGridCellsMin;
    const auto cols = static_cast<std::size_t>(b.x1 - b.x0) + 3, rows = static_cast<std::size_t>(b.y1 - b.y0) + 3;
    if (cols > limit || rows > limit || cols * rows > limit || cols * rows >= UINT32_MAX) return false;
    const CellBox box{b.x0 - 1, b.x1 + 1, b.y0 - 1, b.y1 + 1};
    if (!checked_box_ || !checked_box_->contains(box)) {
        // A box with a margin, so a scene that drifts or spreads a little is not checked
        // again on its next call (small, and far from the ends of the range: no overflow).
        const int64_t mx = (box.x1 - box.x0) / 4 + 2, my = (box.y1 - box.y0) / 4 + 2;
        find_shared_keys({box.x0 - mx, box.x1 + mx, box.y0 - my, box.y1 + my});
    }

    // Counting sort of the cells, column by column; each cell's particles keep their index
    // order, as within a key run.
    const std::size_t cells = cols * rows;
    grid_box_ = box;
    grid_rows_ = rows;
    grid_start_.assign(cells + 2, 0);
    grid_particle_cell_.resize(n_);
    for (std::size_t k = 0; k < n_; ++k) {
        const auto g = static_cast<uint32_t>(grid_cell_id({cell_x_[k], cell_y_[k]}));
        grid_particle_cell_[k] = g;
        ++grid_start_[g + 2];
    }
    for (std::size_t g = 1; g < cells + 2; ++g) grid_start_[g] += grid_start_[g - 1];
    // Entry g + 1 is now cell g's first place; taking places from it leaves entry g at
    // cell g's first place.
    grid_order_.resize(n_ + kLanePad);
    std::fill(grid_order_.begin() + static_cast<std::ptrdiff_t>(n_), grid_order_.end(), 0u);
    grid_cell_.resize(n_);
    for (std::size_t k = 0; k < n_; ++k) {
        const uint32_t g = grid_particle_cell_[k];
        const uint32_t m = grid_start_[g + 1]++;
        grid_order_[m] = static_cast<uint32_t>(k);
        grid_cell_[m] = g;
        sorted_x_[m] = pos[2 * k];
        sorted_y_[m] = pos[2 * k + 1];
    }
    // Many cells sharing keys with occupied cells (a scene spread symmetrically about the
    // origin, say) are left to the key path, which looks every run up anyway.
    return mark_shared_cells() <= n_ / 8 + kSharedKeyParticlesMin;
}

void NeighbourBuilder::index_keys(std::span<const float> pos, bool parallel) {
    keys_.resize(n_);
    for (std::size_t k = 0; k < n_; ++k) keys_[k] = cell_key(cell_x_[k], cell_y_[k]);
    sorter_.sort(keys_);
    const std::span<const uint32_t> order = sorter_.order();
    for (std::size_t m = 0; m < n_; ++m) {
        sorted_x_[m] = pos[2 * std::size_t{order[m]}];
        sorted_y_[m] = pos[2 * std::size_t{order[m]} + 1];
    }
    index_cells(parallel);
}

namespace {

struct CellBounds {
    int64_t x0 = INT64_MAX, x1 = INT64_MIN, y0 = INT64_MAX, y1 = INT64_MIN;

    void add(int64_t x, int64_t y) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
};

[[gnu::always_inline]] inline CellBounds cells_of(const float* pos, std::size_t begin, std::size_t end, float inv_h,
                                                  int64_t* cx, int64_t* cy) {
    CellBounds bounds;
    for (std::size_t k = begin; k < end; ++k) {
        const NeighbourBuilder::Cell c = NeighbourBuilder::cell_of(pos[2 * k], pos[2 * k + 1], inv_h);
        cx[k] = c.x;
        cy[k] = c.y;
        bounds.add(c.x, c.y);
    }
    return bounds;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loop where the processor rounds in one instruction (floor is a library call
// on the baseline instruction set); the floors are exact either way.
__attribute__((target("avx2"))) CellBounds cells_of_avx2(const float* pos, std::size_t begin, std::size_t end,
                                                         float inv_h, int64_t* cx, int64_t* cy) {
    return cells_of(pos, begin, end, inv_h, cx, cy);
}
#endif

}  // namespace

void NeighbourBuilder::find_cells(std::span<const float> pos, bool parallel) {
    auto cells = [&](std::size_t begin, std::size_t end) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        if (avx2_lanes()) return cells_of_avx2(pos.data(), begin, end, inv_h_, cell_x_.data(), cell_y_.data());
#endif
        return cells_of(pos.data(), begin, end, inv_h_, cell_x_.data(), cell_y_.data());
    };
    CellBounds bounds;
    if (parallel) {
        const std::size_t chunk = par::chunk_length(n_, 2048);
        cell_parts_.resize((n_ + chunk - 1) / chunk);
        par::for_chunks(n_, chunk, [&](std::size_t begin, std::size_t end) {
            const CellBounds part = cells(begin, end);
            cell_parts_[begin / chunk] = {part.x0, part.x1, part.y0, part.y1};
        });
        for (const CellBox& part : cell_parts_) {
            bounds.add(part.x0, part.y0);
            bounds.add(part.x1, part.y1);
        }
    } else {
        bounds = cells(0, n_);
    }
    bounds_ = {bounds.x0, bounds.x1, bounds.y0, bounds.y1};
}

std::size_t NeighbourBuilder::gather(std::span<const float> pos, std::size_t n, float h,
                                     qx::par::Schedule schedule) {
    n_ = 0;
    pairs_ = 0;
    // Counted over every builder, so no two gathers share a generation.
    static std::atomic<uint64_t> gathers{0};
    generation_ = gathers.fetch_add(1, std::memory_order_relaxed) + 1;
    n_chunks_ = 0;
    starts_.assign(1, 0);
    if (n == 0) {
        grid_ = false;
        sorter_.sort({});
        return 0;
    }
    if (n >= kMaxParticles) throw std::length_error("neighbour table: too many particles");
    n_ = n;

    const float h2 = h * h;
    inv_h_ = 1.0f / h;
    cell_x_.resize(n);
    cell_y_.resize(n);
    const bool parallel = qx::par::pooled(schedule, n, kNeighbourParallelMin);
    find_cells(pos, parallel);
    // Positions in walk order keep the inner distance loop on contiguous memory.
    sorted_x_.resize(n + kLanePad);
    sorted_y_.resize(n + kLanePad);
    std::fill(sorted_x_.begin() + static_cast<std::ptrdiff_t>(n), sorted_x_.end(), 0.0f);
    std::fill(sorted_y_.begin() + static_cast<std::ptrdiff_t>(n), sorted_y_.end(), 0.0f);

    grid_ = index_grid(pos);
    if (!grid_) index_keys(pos, parallel);

    // Chunks of the walk, concatenated in chunk order; one chunk on the calling thread.
    chunk_ = parallel ? par::chunk_length(n, 256) : n;
    n_chunks_ = (n + chunk_ - 1) / chunk_;
    chunk_base_.resize(n_chunks_);
    chunk_room_.resize(n_chunks_);
    chunk_pairs_.resize(n_chunks_);
    if (chunk_candidates_.size() < n_chunks_) chunk_candidates_.resize(n_chunks_);
    starts_.resize(n + 1);
    size_chunks(h2, parallel);

    auto fill = [&](std::size_t begin, std::size_t end) {
        const std::size_t c = begin / chunk_;
        chunk_pairs_[c] = gather_range<true>(begin, end, h2, chunk_candidates_[c], gathered_.data() + chunk_base_[c]);
    };
    par::for_chunks_if(parallel, n, chunk_, fill);
    // Each chunk's pairs move to their place in the table, and each pair's own particle is
    // recorded beside them (for passes that take pairs in flat runs across particles),
    // chunk by chunk on the pool.
    chunk_offset_.resize(n_chunks_);
    for (std::size_t c = 0; c < n_chunks_; ++c) {
        chunk_offset_[c] = pairs_;
        pairs_ += chunk_pairs_[c];
    }
    for (std::size_t m = 0; m < n; ++m) starts_[m + 1] += starts_[m];
    uint32_t* const partners = partners_.reserve(pairs_);
    uint32_t* const owners = owners_.reserve(pairs_);
    const uint32_t* order = walk_order().data();
    auto place = [&](std::size_t begin, std::size_t end) {
        const std::size_t c = begin / chunk_;
        std::copy_n(gathered_.data() + chunk_base_[c], chunk_pairs_[c], partners + chunk_offset_[c]);
        for (std::size_t m = begin; m < end; ++m)
            std::fill(owners + starts_[m], owners + starts_[m + 1], order[m]);
    };
    par::for_chunks_if(parallel, n, chunk_, place);
    return pairs_;
}

void NeighbourBuilder::write(std::span<int64_t> i_out, std::span<int64_t> j_out, qx::par::Schedule schedule) const {
    // The walk lists particles by cell, the table by index: each particle's run of pairs
    // moves to its place in index order, and the output is written front to back.
    const std::span<const uint32_t> order = walk_order();
    walk_position_.resize(n_);
    listed_starts_.resize(n_ + 1);
    listed_starts_[0] = 0;
    for (std::size_t m = 0; m < n_; ++m) {
        walk_position_[order[m]] = static_cast<uint32_t>(m);
        listed_starts_[std::size_t{order[m]} + 1] = starts_[m + 1] - starts_[m];
    }
    for (std::size_t i = 0; i < n_; ++i) listed_starts_[i + 1] += listed_starts_[i];
    auto write_range = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t m = walk_position_[i];
            std::size_t at = listed_starts_[i];
            for (std::size_t k = starts_[m]; k < starts_[m + 1]; ++k, ++at) {
                i_out[at] = static_cast<int64_t>(i);
                j_out[at] = partners_.data()[k];
            }
        }
    };
    par::for_chunks_if(qx::par::pooled(schedule, pairs_, kWriteParallelMin), n_, par::chunk_length(n_, 256),
                       write_range);
}

void NeighbourBuilder::build(std::span<const float> pos, std::size_t n, float h, NeighbourTable& out,
                             qx::par::Schedule schedule) {
    const std::size_t pairs = gather(pos, n, h, schedule);
    out.i_idx.resize(pairs);
    out.j_idx.resize(pairs);
    write(out.i_idx, out.j_idx, schedule);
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

const NeighbourBuilder& standalone_builder() { return thread_scratch<NeighbourBuilder>(); }

NeighbourTable build_neighbour_table(std::span<const float> pos, float h, std::size_t n,
                                     qx::par::Schedule schedule) {
    NeighbourTable table;
    if (n == 0) return table;
    require(pos.size() / 2 >= n, "pos buffer too small");
    thread_scratch<NeighbourBuilder>().build(pos, n, h, table, schedule);
    return table;
}

}  // namespace qx::fluid
