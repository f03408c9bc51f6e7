#include "fluid/neighbour_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <sys/resource.h>
#include <unistd.h>

#include "common/errors.hpp"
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
    if (parallel) {
        par::for_chunks(n_runs, par::chunk_length(n_runs, 256), index_runs);
    } else {
        index_runs(0, n_runs);
    }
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

// Eight candidates at a time: the same distance arithmetic per lane, then the kept partners
// packed and stored with one write that may run up to seven entries past them (still
// inside the room for all candidates).
template <bool kWrite>
__attribute__((target("avx2,popcnt"))) std::size_t keep_partners_avx2(const uint32_t* cj, const float* cx,
                                                                      const float* cy, std::size_t candidates,
                                                                      float xi, float yi, uint32_t self, float h2,
                                                                      uint32_t* out) {
    const __m256 vxi = _mm256_set1_ps(xi), vyi = _mm256_set1_ps(yi), vh2 = _mm256_set1_ps(h2);
    const __m256i vself = _mm256_set1_epi32(static_cast<int>(self));
    std::size_t count = 0, t = 0;
    for (; t + 8 <= candidates; t += 8) {
        const __m256 ddx = _mm256_sub_ps(vxi, _mm256_loadu_ps(cx + t));
        const __m256 ddy = _mm256_sub_ps(vyi, _mm256_loadu_ps(cy + t));
        const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(ddx, ddx), _mm256_mul_ps(ddy, ddy));
        const __m256i j = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cj + t));
        const __m256 is_self = _mm256_castsi256_ps(_mm256_cmpeq_epi32(j, vself));
        const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_andnot_ps(is_self, _mm256_cmp_ps(r2, vh2, _CMP_LT_OQ))));
        if constexpr (kWrite) {
            const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.lanes[mask]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), _mm256_permutevar8x32_epi32(j, lanes));
        }
        count += static_cast<std::size_t>(__builtin_popcount(mask));
    }
    return keep_partners<kWrite>(cj, cx, cy, t, candidates, xi, yi, self, h2, count, out);
}

#endif

}  // namespace

template <bool kWrite>
std::size_t NeighbourBuilder::gather_range(std::size_t begin, std::size_t end, float h2, Candidates& cand,
                                           uint32_t* out) {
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
        std::size_t count;
#if defined(QX_KEEP_PARTNERS_AVX2)
        if (avx2_lanes()) {
            count = keep_partners_avx2<kWrite>(cand.index.data(), cand.x.data(), cand.y.data(), cand.index.size(),
                                               sorted_x_[m], sorted_y_[m], order[m], h2, at);
        } else
#endif
        {
            count = keep_partners<kWrite>(cand.index.data(), cand.x.data(), cand.y.data(), 0, cand.index.size(),
                                          sorted_x_[m], sorted_y_[m], order[m], h2, 0, at);
        }
        starts_[m + 1] = count;
        total += count;
    }
    return total;
}

namespace {

// Room a chunk sized by its exact count needs beyond it: the partners of up to eight
// candidates are stored at once, kept or not.
constexpr std::size_t kSpare = 8;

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
        for (std::size_t m = c * chunk_; m < chunk_end(c); ++m) bound += runs_at(m, own).total;
        chunk_room_[c] = bound;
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
    if (partners_capacity_ < room) {
        partners_.reset();
        partners_capacity_ = 0;
        // An eighth more than needed: a table that grows a little from one call (or
        // substep) to the next still fits without fresh memory.
        const std::size_t capacity = room + room / 8;
        try {
            partners_.reset(new uint32_t[capacity]);
        } catch (const std::bad_alloc&) {
            refuse_table(exact_count());
        }
        partners_capacity_ = capacity;
    }
}

std::size_t NeighbourBuilder::gather(std::span<const float> pos, std::size_t n, float h,
                                     qx::par::Schedule schedule) {
    n_ = 0;
    pairs_ = 0;
    n_chunks_ = 0;
    starts_.assign(1, 0);
    if (n == 0) {
        sorter_.sort({});
        return 0;
    }
    if (n >= kMaxParticles) throw std::length_error("neighbour table: too many particles");
    n_ = n;

    const float h2 = h * h;
    const float inv_h = 1.0f / h;

    inv_h_ = inv_h;
    keys_.resize(n);
    for (std::size_t k = 0; k < n; ++k) keys_[k] = cell_key(cell_of(pos[2 * k], pos[2 * k + 1], inv_h));
    sorter_.sort(keys_);

    const std::span<const uint32_t> order = sorter_.order();
    sorted_x_.resize(n);
    sorted_y_.resize(n);
    for (std::size_t m = 0; m < n; ++m) {
        // Positions in sorted order keep the inner distance loop on contiguous memory.
        sorted_x_[m] = pos[2 * std::size_t{order[m]}];
        sorted_y_[m] = pos[2 * std::size_t{order[m]} + 1];
    }

    const bool parallel = qx::par::pooled(schedule, n, kNeighbourParallelMin);
    index_cells(parallel);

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
        chunk_pairs_[c] = gather_range<true>(begin, end, h2, chunk_candidates_[c], partners_.get() + chunk_base_[c]);
    };
    if (parallel) {
        par::for_chunks(n, chunk_, fill);
    } else {
        fill(0, n);
    }
    // Close the chunks up in order (each moves towards the front, never past its own data)
    // and turn the counts into starts.
    for (std::size_t c = 0; c < n_chunks_; ++c) {
        std::copy_n(partners_.get() + chunk_base_[c], chunk_pairs_[c], partners_.get() + pairs_);
        pairs_ += chunk_pairs_[c];
    }
    for (std::size_t m = 0; m < n; ++m) starts_[m + 1] += starts_[m];
    // Each pair's own particle, for passes that take pairs in flat runs across particles.
    owners_.resize(pairs_);
    auto own = [&](std::size_t begin, std::size_t end) {
        for (std::size_t m = begin; m < end; ++m) std::fill(owners_.begin() + static_cast<std::ptrdiff_t>(starts_[m]),
                                                            owners_.begin() + static_cast<std::ptrdiff_t>(starts_[m + 1]), order[m]);
    };
    if (parallel) {
        par::for_chunks(n, chunk_, own);
    } else {
        own(0, n);
    }
    return pairs_;
}

void NeighbourBuilder::write(std::span<int64_t> i_out, std::span<int64_t> j_out, qx::par::Schedule schedule) const {
    // The walk lists particles by cell, the table by index: each particle's run of pairs
    // moves to its place in index order, and the output is written front to back.
    const std::span<const uint32_t> order = sorter_.order();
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
                j_out[at] = partners_[k];
            }
        }
    };
    if (qx::par::pooled(schedule, pairs_, kWriteParallelMin)) {
        par::for_chunks(n_, par::chunk_length(n_, 256), write_range);
    } else {
        write_range(0, n_);
    }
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

NeighbourTable build_neighbour_table(std::span<const float> pos, float h, std::size_t n,
                                     qx::par::Schedule schedule) {
    NeighbourTable table;
    if (n == 0) return table;
    require(pos.size() / 2 >= n, "pos buffer too small");
    thread_scratch<NeighbourBuilder>().build(pos, n, h, table, schedule);
    return table;
}

}  // namespace qx::fluid
