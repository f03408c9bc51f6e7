#include "fluid/density.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/thread_scratch.hpp"
#include "common/vector_lanes.hpp"
#include "fluid/checks.hpp"
#include "fluid/lanes.hpp"

namespace qx::fluid {

namespace {
constexpr float kPi = 3.1415927f;

// The f64 counterpart of nan_max, for the multiplier's denominator.
inline double nan_max_f64(double a, double b) { return ((a >= b) | (b != b)) ? a : b; }

// The poly6 density weight w and the spiky gradient factor g of one pair at squared
// distance r2. Both iteration paths use this one definition, so their bytes cannot drift.
struct PairKernel {
    float w;
    float g;
};
inline PairKernel pair_kernel(float r2, const KernelConstants& kc, float eps) {
    PairKernel pk{0.0f, 0.0f};
    if (0.0f <= r2 && r2 < kc.h2) {
        const float t = kc.h2 - r2;
        pk.w = ((kc.poly6_coef * t) * t) * t;
    }
    if (r2 > 0.0f) {
        const float r = std::sqrt(r2);
        if (r < kc.h) pk.g = ((kc.h - r) * ((kc.h - r) * kc.spiky_coef)) / nan_max(r, eps);
    }
    return pk;
}
}

KernelConstants KernelConstants::make(float h, float rho0, float eps) {
    KernelConstants kc;
    kc.h = h;
    kc.inv_rho0 = 1.0f / nan_max(rho0, eps);
    kc.h2 = h * h;
    const float h4 = kc.h2 * kc.h2;
    const float h8 = h4 * h4;
    kc.poly6_coef = 4.0f / (h8 * kPi);
    kc.spiky_coef = -30.0f / ((h * h4) * kPi);
    kc.self_w = (kc.h2 * h4) * kc.poly6_coef;
    return kc;
}

std::size_t pair_chunk_length(std::size_t pairs) {
    const std::size_t c = par::chunk_length(pairs, 512);
    return (c + 3) / 4 * 4;
}

namespace {

// The check of one range of pairs: every index below n, whether i never steps down, and
// the starts as if it did not (see check_and_group).
struct PairCheck {
    const int64_t* iv;
    const int64_t* jv;
    std::size_t n;
    std::size_t* starts;
    uint64_t next;  // the first particle whose start the range has not written
    bool ordered = true;

    // Pair p, whose i steps up from the pair before (or may).
    void step(std::size_t p) {
        const auto i = static_cast<uint64_t>(iv[p]);
        ordered &= i + 1 >= next;  // i is at least every i before it in the range
        if (i >= next) {
            for (uint64_t k = next; k <= i; ++k) std::atomic_ref<std::size_t>(starts[k]).store(p, std::memory_order_relaxed);
            next = i + 1;
        }
    }
    void scalar(std::size_t p) {
        require_particle_index(iv[p], n);
        require_particle_index(jv[p], n);
        step(p);
    }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QX_CHECK_AVX2 1
    // Pairs from p (p - 1 already checked) four at a time; returns where it stopped. Both
    // indices are compared as unsigned with n - 1 (n > 0), and only the pairs where i
    // changes take the scalar step, which also sees every step down: about one pair in
    // ten in a table of a few neighbours per particle.
    __attribute__((target("avx2,bmi"))) std::size_t lanes_avx2(std::size_t p, std::size_t end) {
        const __m256i sign = _mm256_set1_epi64x(INT64_MIN);
        const __m256i largest = _mm256_set1_epi64x(static_cast<int64_t>((n - 1) ^ (uint64_t{1} << 63)));
        for (; p + 4 <= end; p += 4) {
            const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(iv + p));
            const __m256i j = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(jv + p));
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(iv + p - 1));
            const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi64(_mm256_xor_si256(i, sign), largest),
                                                _mm256_cmpgt_epi64(_mm256_xor_si256(j, sign), largest));
            if (!_mm256_testz_si256(out, out)) {
                for (std::size_t q = p; q < p + 4; ++q) scalar(q);  // raises
            }
            auto changes = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(i, before)))) ^ 0xFu;
            while (changes != 0) {
                step(p + static_cast<std::size_t>(__builtin_ctz(changes)));
                changes &= changes - 1;
            }
        }
        return p;
    }
#endif
};

}  // namespace

bool DensitySolver::check_and_group(std::span<const int64_t> i_idx, std::span<const int64_t> j_idx, std::size_t n,
                                    qx::par::Schedule schedule) {
    grouped_table_ = nullptr;
    starts_.resize(n + 1);
    const std::size_t pairs = i_idx.size();
    const int64_t* iv = i_idx.data();
    const int64_t* jv = j_idx.data();
    std::size_t* starts = starts_.data();
    // One pass checks every index, whether the i list never steps down, and records the
    // starts as if it did not: where i steps up to pair p, the particles it passes over
    // start at p. Those starts are used only once the whole list is known to be grouped,
    // and then each was written by exactly one pair. Until then two ranges may write the
    // same entry, hence relaxed atomic stores (plain stores on the processors we run on).
    // Each range's next particle only grows, so a range writes at most n entries whatever
    // the list holds, and only below n: i is checked before it is used.
    std::atomic<bool> grouped = true;
    auto check_range = [&](std::size_t begin, std::size_t end) {
        // The pair before a range's first is checked by the range before; here it only
        // says where this range's starts begin (an index of -1 wraps to particle 0, one
        // out of range writes nothing, and either fails in the range that holds it).
        PairCheck check{iv, jv, n, starts, begin == 0 ? 0 : static_cast<uint64_t>(iv[begin - 1]) + 1};
        std::size_t p = begin;
        if (p < end) check.scalar(p++);
#if defined(QX_CHECK_AVX2)
        if (avx2_lanes() && n != 0) p = check.lanes_avx2(p, end);
#endif
        for (; p < end; ++p) check.scalar(p);
        if (!check.ordered) grouped.store(false, std::memory_order_relaxed);
    };
    par::for_chunks_if(qx::par::pooled(schedule, pairs, kPairTermsParallelMin), pairs, par::chunk_length(pairs, 4096),
                       check_range);
    if (!grouped.load(std::memory_order_relaxed)) return false;
    const std::size_t after = pairs == 0 ? 0 : static_cast<std::size_t>(iv[pairs - 1]) + 1;
    for (std::size_t k = after; k <= n; ++k) starts[k] = pairs;
    grouped_table_ = iv;
    grouped_pairs_ = pairs;
    return true;
}

namespace {

// Pair terms are computed for a flat range of pairs, whatever particles they belong to.
// Each pair's terms are kept as one quadruple (w * m_j, gx, gy, gx * gx + gy * gy), the
// four values its particle's sums take from it, in the order of Sums; w is kept on its own
// for the tensile correction.
constexpr std::size_t kQuad = 4;

template <class Table>
inline void pair_terms(std::size_t k0, std::size_t k1, const Table& table, const float* p, const float* mass,
                       const KernelConstants& kc, float eps, float* w, float* quad) {
    for (std::size_t k = k0; k < k1; ++k) {
        const std::size_t i = table.owner(k), j = table.partner(k);
        const float dx = p[2 * i] - p[2 * j];
        const float dy = p[2 * i + 1] - p[2 * j + 1];
        const auto [wk, g] = pair_kernel(dx * dx + dy * dy, kc, eps);
        const float gx = (dx * g) * kc.inv_rho0, gy = (dy * g) * kc.inv_rho0;
        if (w) w[k] = wk;
        float* q = quad + kQuad * k;
        q[0] = wk * mass[j];
        q[1] = gx;
        q[2] = gy;
        q[3] = gx * gx + gy * gy;
    }
}

inline void add_terms(std::size_t k0, std::size_t k1, const float* quad, DensitySolver::Sums& s) {
    for (std::size_t k = k0; k < k1; ++k) {
        const float* q = quad + kQuad * k;
        s.rho += static_cast<double>(q[0]);
        s.sx += static_cast<double>(q[1]);
        s.sy += static_cast<double>(q[2]);
        s.q += static_cast<double>(q[3]);
    }
}

// One particle's multiplier from its sums.
inline float multiplier(const DensitySolver::Sums& s, const DensityParams& params, const KernelConstants& kc) {
    const float c = nan_max(static_cast<float>(s.rho) * kc.inv_rho0 - 1.0f, params.density_floor);
    const double denom = (s.q + (s.sx * s.sx + s.sy * s.sy)) + static_cast<double>(params.relax);
    return static_cast<float>(-static_cast<double>(c) / nan_max_f64(denom, static_cast<double>(params.eps)));
}

// A pair's factor s with the tensile correction: lambda_i + lambda_j less k (w / dq)^n.
inline float corrected_factor(float lambda_sum, float w, float dq, const DensityParams& params) {
    const float ratio = nan_max(w / dq, 0.0f);
    return lambda_sum - params.k_corr * powf(ratio, params.n_corr);
}

#if defined(QX_FLUID_LANES)
#define QX_DENSITY_LANES 1
static_assert(LaneGroups::kLanes == 8, "a group's lanes are one f32 vector");

// Lanes 0-3 and 4-7 of an f32 vector, widened to f64.
__attribute__((target("avx2"))) inline __m256d lo(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
__attribute__((target("avx2"))) inline __m256d hi(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }

// Rounds whose terms are made before they are summed.
constexpr std::size_t kRunRounds = 16;

// The per-slot arrays of the lane passes.
struct SlotTerms {
    float* gx;
    float* gy;
    float* w;  // only with the tensile correction
};

// Pass one over groups [g0, g1) of the lane layout: each slot's pair terms, each lane's
// sums over them in table order, and each particle's multiplier. Lane arithmetic is IEEE
// single precision, operation for operation, and the branches of pair_kernel become masks
// that leave the same +0 where the scalar code leaves a term at 0, so every lane holds the
// value of the scalar pass; a lane out of pairs adds -0.0, which leaves every sum (signed
// zeros and NaNs included) as it is. The sums of lanes 0-3 and 4-7 ride in two f64
// vectors each; every vector addition is the scalar additions of its lanes.
__attribute__((target("avx2"))) void lane_sums_avx2(std::size_t g0, std::size_t g1, const LaneGroups& lanes,
                                                    const float* p, const float* mass, const KernelConstants& kc,
                                                    const DensityParams& params, SlotTerms out, float* lambda) {
    const __m256 zero = _mm256_setzero_ps(), neutral = _mm256_set1_ps(-0.0f);
    const __m256 h = _mm256_set1_ps(kc.h), h2 = _mm256_set1_ps(kc.h2), poly6 = _mm256_set1_ps(kc.poly6_coef);
    const __m256 spiky = _mm256_set1_ps(kc.spiky_coef), inv_rho0 = _mm256_set1_ps(kc.inv_rho0);
    const __m256 veps = _mm256_set1_ps(params.eps);
    const __m256 eps_is_nan = _mm256_cmp_ps(veps, veps, _CMP_UNORD_Q);
    for (std::size_t g = g0; g < g1; ++g) {
        const uint32_t* own = lanes.particles(g);
        const int32_t* length = lanes.lengths(g);
        const __m256i len = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(length));
        __m256 xi, yi;
        gather_xy(p, own, xi, yi);
        const __m256 self = _mm256_mul_ps(_mm256_set1_ps(kc.self_w), gather8(mass, own));
        __m256d rho0 = lo(self), rho1 = hi(self);
        __m256d sx0 = _mm256_setzero_pd(), sx1 = sx0, sy0 = sx0, sy1 = sx0, q0 = sx0, q1 = sx0;
        const std::size_t first = lanes.first_slot(g), rounds = lanes.rounds(g);
        // The terms of a run of rounds are made first, then summed: apart, neither loop
        // needs more vector registers than there are.
        alignas(32) float wm_run[kRunRounds][8], q_run[kRunRounds][8];
        for (std::size_t t0 = 0; t0 < rounds; t0 += kRunRounds) {
            const std::size_t t1 = std::min(rounds, t0 + kRunRounds);
            for (std::size_t t = t0; t < t1; ++t) {
                const std::size_t slot = first + LaneGroups::kLanes * t;
                const uint32_t* partner = lanes.partners() + slot;
                __m256 xj, yj;
                gather_xy(p, partner, xj, yj);
                const __m256 mj = gather8(mass, partner);
                const __m256 dx = _mm256_sub_ps(xi, xj);
                const __m256 dy = _mm256_sub_ps(yi, yj);
                const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
                // w = ((poly6 * t) * t) * t where 0 <= r2 < h2 (false for NaN), else 0.
                const __m256 tw = _mm256_sub_ps(h2, r2);
                const __m256 wv = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(poly6, tw), tw), tw);
                const __m256 in_w = _mm256_and_ps(_mm256_cmp_ps(r2, zero, _CMP_GE_OQ), _mm256_cmp_ps(r2, h2, _CMP_LT_OQ));
                // g = ((h - r) * ((h - r) * spiky)) / nan_max(r, eps) where r2 > 0 and r < h, else 0.
                const __m256 r = _mm256_sqrt_ps(r2);
                const __m256 hr = _mm256_sub_ps(h, r);
                const __m256 keep_r = _mm256_or_ps(_mm256_cmp_ps(r, veps, _CMP_GE_OQ), eps_is_nan);
                const __m256 den = _mm256_blendv_ps(veps, r, keep_r);
                const __m256 gv = _mm256_div_ps(_mm256_mul_ps(hr, _mm256_mul_ps(hr, spiky)), den);
                const __m256 in_g = _mm256_and_ps(_mm256_cmp_ps(r2, zero, _CMP_GT_OQ), _mm256_cmp_ps(r, h, _CMP_LT_OQ));
                const __m256 g_ = _mm256_and_ps(in_g, gv);
                const __m256 wk = _mm256_and_ps(in_w, wv);
                const __m256 live = _mm256_castsi256_ps(_mm256_cmpgt_epi32(len, _mm256_set1_epi32(static_cast<int>(t))));
                const __m256 gx = _mm256_blendv_ps(neutral, _mm256_mul_ps(_mm256_mul_ps(dx, g_), inv_rho0), live);
                const __m256 gy = _mm256_blendv_ps(neutral, _mm256_mul_ps(_mm256_mul_ps(dy, g_), inv_rho0), live);
                const __m256 wm = _mm256_blendv_ps(neutral, _mm256_mul_ps(wk, mj), live);
                const __m256 q = _mm256_blendv_ps(neutral, _mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy)), live);
                _mm256_storeu_ps(out.gx + slot, gx);
                _mm256_storeu_ps(out.gy + slot, gy);
                if (out.w) _mm256_storeu_ps(out.w + slot, wk);
                _mm256_store_ps(wm_run[t - t0], wm);
                _mm256_store_ps(q_run[t - t0], q);
            }
            for (std::size_t t = t0; t < t1; ++t) {
                const std::size_t slot = first + LaneGroups::kLanes * t;
                const __m256 wm = _mm256_load_ps(wm_run[t - t0]), q = _mm256_load_ps(q_run[t - t0]);
                const __m256 gx = _mm256_loadu_ps(out.gx + slot), gy = _mm256_loadu_ps(out.gy + slot);
                rho0 = _mm256_add_pd(rho0, lo(wm));
                rho1 = _mm256_add_pd(rho1, hi(wm));
                sx0 = _mm256_add_pd(sx0, lo(gx));
                sx1 = _mm256_add_pd(sx1, hi(gx));
                sy0 = _mm256_add_pd(sy0, lo(gy));
                sy1 = _mm256_add_pd(sy1, hi(gy));
                q0 = _mm256_add_pd(q0, lo(q));
                q1 = _mm256_add_pd(q1, hi(q));
            }
        }
        alignas(32) double sums[4][8];
        _mm256_store_pd(sums[0], rho0);
        _mm256_store_pd(sums[0] + 4, rho1);
        _mm256_store_pd(sums[1], sx0);
        _mm256_store_pd(sums[1] + 4, sx1);
        _mm256_store_pd(sums[2], sy0);
        _mm256_store_pd(sums[2] + 4, sy1);
        _mm256_store_pd(sums[3], q0);
        _mm256_store_pd(sums[3] + 4, q1);
        for (std::size_t l = 0; l < LaneGroups::kLanes && length[l] >= 0; ++l) {
            lambda[own[l]] = multiplier({sums[0][l], sums[1][l], sums[2][l], sums[3][l]}, params, kc);
        }
    }
}

// Pass two over groups [g0, g1): each slot's factor s, each lane's displacement sums
// (gx * s, s * gy) in f64 and table order, and each particle's move. A lane out of pairs
// has gradient (-0, -0) and takes s = 1, whose products are -0.0. The tensile correction
// calls powf, and a call in the loop would keep the sums in memory (a call may overwrite
// every vector register): without it, the loop has none.
template <bool Cohesion>
__attribute__((target("avx2"))) void lane_moves_avx2(std::size_t g0, std::size_t g1, const LaneGroups& lanes,
                                                     SlotTerms terms, const float* lambda,
                                                     const DensityParams& params, float dq, float* pos,
                                                     const Box* box) {
    const __m256 one = _mm256_set1_ps(1.0f);
    for (std::size_t g = g0; g < g1; ++g) {
        const uint32_t* own = lanes.particles(g);
        const int32_t* length = lanes.lengths(g);
        const __m256i len = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(length));
        const __m256 lambda_i = gather8(lambda, own);
        __m256d dx0 = _mm256_setzero_pd(), dx1 = dx0, dy0 = dx0, dy1 = dx0;
        const std::size_t first = lanes.first_slot(g), rounds = lanes.rounds(g);
        for (std::size_t t = 0; t < rounds; ++t) {
            const std::size_t slot = first + LaneGroups::kLanes * t;
            const __m256i round = _mm256_set1_epi32(static_cast<int>(t));
            __m256 s = _mm256_add_ps(lambda_i, gather8(lambda, lanes.partners() + slot));
            if constexpr (Cohesion) {
                alignas(32) float factor[8];
                _mm256_store_ps(factor, s);
                for (std::size_t l = 0; l < LaneGroups::kLanes; ++l) {
                    if (static_cast<std::size_t>(std::max(length[l], 0)) > t) {
                        factor[l] = corrected_factor(factor[l], terms.w[slot + l], dq, params);
                    }
                }
                s = _mm256_load_ps(factor);
            }
            s = _mm256_blendv_ps(one, s, _mm256_castsi256_ps(_mm256_cmpgt_epi32(len, round)));
            const __m256 gx = _mm256_loadu_ps(terms.gx + slot), gy = _mm256_loadu_ps(terms.gy + slot);
            // The products of the scalar form, (gx * s, s * gy).
            dx0 = _mm256_add_pd(dx0, _mm256_mul_pd(lo(gx), lo(s)));
            dx1 = _mm256_add_pd(dx1, _mm256_mul_pd(hi(gx), hi(s)));
            dy0 = _mm256_add_pd(dy0, _mm256_mul_pd(lo(s), lo(gy)));
            dy1 = _mm256_add_pd(dy1, _mm256_mul_pd(hi(s), hi(gy)));
        }
        alignas(32) double sum_x[8], sum_y[8];
        _mm256_store_pd(sum_x, dx0);
        _mm256_store_pd(sum_x + 4, dx1);
        _mm256_store_pd(sum_y, dy0);
        _mm256_store_pd(sum_y + 4, dy1);
        for (std::size_t l = 0; l < LaneGroups::kLanes && length[l] >= 0; ++l) {
            float* xy = pos + 2 * std::size_t{own[l]};
            xy[0] = xy[0] + static_cast<float>(sum_x[l]);
            xy[1] = xy[1] + static_cast<float>(sum_y[l]);
            // The clamp of one particle reads nothing but its own position.
            if (box) clamp_particle(xy, *box);
        }
    }
}
#endif

// A table listed by index and grouped by i, as a walk in index order.
struct IndexGroupedTable {
    std::span<const std::size_t> starts;  // n + 1 entries
    std::span<const int64_t> i_idx, j_idx;

    std::size_t particles() const { return starts.size() - 1; }
    std::size_t size() const { return j_idx.size(); }
    std::size_t particle(std::size_t m) const { return m; }
    std::size_t first_pair(std::size_t m) const { return starts[m]; }
    std::size_t pair_count(std::size_t m) const { return starts[m + 1] - starts[m]; }
    std::size_t owner(std::size_t k) const { return static_cast<std::size_t>(i_idx[k]); }
    std::size_t partner(std::size_t k) const { return static_cast<std::size_t>(j_idx[k]); }
    void prefetch(std::size_t k) const { __builtin_prefetch(j_idx.data() + k); }
};

// A builder's table walked in index order: walk_position[i] is particle i's position in
// the table's own walk.
struct BuilderTableByIndex {
    const GroupedPairs& table;
    const uint32_t* walk_position;

    std::size_t size() const { return table.size(); }
    std::size_t particles() const { return table.particles(); }
    std::size_t particle(std::size_t m) const { return m; }
    std::size_t first_pair(std::size_t m) const { return table.starts[walk_position[m]]; }
    std::size_t pair_count(std::size_t m) const {
        return table.starts[walk_position[m] + 1] - table.starts[walk_position[m]];
    }
    std::size_t partner(std::size_t k) const { return table.partner(k); }
    void prefetch(std::size_t k) const { __builtin_prefetch(table.partners.data() + k); }
};
}  // namespace

// The grouped form: chunks of whole particles, each particle's pairs in table order. The
// arithmetic of every term, sum and update is that of the sequential passes below, and the
// walk order does not matter: a particle's sums and move depend only on its own pairs.
template <class Table>
void DensitySolver::iterate_grouped(std::span<float> pos, std::span<const float> mass, const Table& table,
                                    const DensityParams& params, const KernelConstants& kc, bool parallel,
                                    const Box* box) {
    auto run = [&](std::size_t count, std::size_t min_chunk, auto&& body) {
        par::for_chunks_if(parallel, count, par::chunk_length(count, min_chunk), body);
    };
    const float dq = nan_max(params.dq_w, params.eps);
#if defined(QX_DENSITY_LANES)
    if (lanes_ready_ && avx2_lanes()) {
        lane_pass_counts().density.fetch_add(1, std::memory_order_relaxed);
        const std::size_t slots = lanes_.slots();
        const SlotTerms terms{gx_slot_.reserve(slots), gy_slot_.reserve(slots),
                              params.cohesion_on ? w_slot_.reserve(slots) : nullptr};
        // Every multiplier is made before any move reads it.
        run(lanes_.groups(), 32, [&](std::size_t g0, std::size_t g1) {
            lane_sums_avx2(g0, g1, lanes_, pos.data(), mass.data(), kc, params, terms, lambda_.data());
        });
        run(lanes_.groups(), 32, [&](std::size_t g0, std::size_t g1) {
            if (params.cohesion_on) {
                lane_moves_avx2<true>(g0, g1, lanes_, terms, lambda_.data(), params, dq, pos.data(), box);
            } else {
                lane_moves_avx2<false>(g0, g1, lanes_, terms, lambda_.data(), params, dq, pos.data(), box);
            }
        });
        return;
    }
#endif
    size_pair_terms(table.size());
    const std::size_t walk = table.particles();
    const float* p = pos.data();
    const std::size_t* starts = table.starts.data();

    // 1 to 3. Pair terms over the chunk's pairs, then each particle's sums over its own, and
    // its multiplier, which needs nothing but its sums. The walk visits every particle
    // once, so every multiplier is made before any move reads it. The weights are kept only
    // for the tensile correction, which reads them in the moves.
    float* w = params.cohesion_on ? w_.data() : nullptr;
    float* quad = quad_.data();
    run(walk, 256, [&](std::size_t begin, std::size_t end) {
        pair_terms(starts[begin], starts[end], table, p, mass.data(), kc, params.eps, w, quad);
        for (std::size_t m = begin; m < end; ++m) {
            const std::size_t i = table.particle(m);
            Sums s{static_cast<double>(kc.self_w * mass[i]), 0.0, 0.0, 0.0};
            add_terms(starts[m], starts[m + 1], quad, s);
            lambda_[i] = multiplier(s, params, kc);
        }
    });

    // 4 and 5. Each particle's displacement over its own pairs and its move: the terms were
    // all taken from the positions before any of them changed.
    run(walk, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t m = begin; m < end; ++m) {
            const std::size_t i = table.particle(m);
            double dx_sum = 0.0, dy_sum = 0.0;
            for (std::size_t k = starts[m]; k < starts[m + 1]; ++k) {
                float s = lambda_[i] + lambda_[table.partner(k)];
                if (params.cohesion_on) s = corrected_factor(s, w_[k], dq, params);
                dx_sum += static_cast<double>(quad[kQuad * k + 1]) * static_cast<double>(s);
                dy_sum += static_cast<double>(s) * static_cast<double>(quad[kQuad * k + 2]);
            }
            pos[2 * i] = pos[2 * i] + static_cast<float>(dx_sum);
            pos[2 * i + 1] = pos[2 * i + 1] + static_cast<float>(dy_sum);
            // The clamp of one particle reads nothing but its own position.
            if (box) clamp_particle(&pos[2 * i], *box);
        }
    });
}

void DensitySolver::size_pair_terms(std::size_t pairs) {
    quad_.resize(kQuad * pairs);
    w_.resize(pairs);
}

void DensitySolver::lay_out(const GroupedPairs& table, bool parallel) {
#if defined(QX_DENSITY_LANES)
    if (avx2_lanes()) {
        if (lanes_ready_ && lanes_generation_ == table.generation) return;
        const std::size_t n = table.particles();
        uint32_t* walk_position = walk_position_.reserve(n);
        for (std::size_t m = 0; m < n; ++m) walk_position[table.particle(m)] = static_cast<uint32_t>(m);
        lanes_ready_ = lanes_.build(BuilderTableByIndex{table, walk_position}, parallel);
        lanes_generation_ = table.generation;
        return;
    }
#endif
    lanes_ready_ = false;
}

LanePassCounts& lane_pass_counts() {
    static LanePassCounts counts;
    return counts;
}

const LaneGroups* DensitySolver::lanes_of(const GroupedPairs& table) const {
    return lanes_ready_ && lanes_generation_ == table.generation && avx2_lanes() ? &lanes_ : nullptr;
}

void DensitySolver::iterate(std::span<float> pos, std::span<const float> mass, const GroupedPairs& table,
                            const DensityParams& params, const KernelConstants& kc, qx::par::Schedule schedule,
                            const Box* box) {
    lambda_.resize(mass.size());
    const bool parallel = qx::par::pooled(schedule, table.size(), kPairTermsParallelMin);
    lay_out(table, parallel);
    iterate_grouped(pos, mass, table, params, kc, parallel, box);
}

void DensitySolver::iterate(std::span<float> pos, std::span<const float> mass,
                            std::span<const int64_t> i_idx, std::span<const int64_t> j_idx,
                            const DensityParams& params, const KernelConstants& kc, qx::par::Schedule schedule) {
    const std::size_t n = mass.size();
    const std::size_t pairs = i_idx.size();
    lambda_.resize(n);
    if (grouped_table_ == i_idx.data() && grouped_pairs_ == pairs && starts_.size() == n + 1 &&
        qx::par::pooled(schedule, pairs, kPairTermsParallelMin)) {
        const IndexGroupedTable table{starts_, i_idx, j_idx};
        // A caller's lists may change between calls, so they are laid out afresh each time.
        lanes_ready_ = avx2_lanes() && lanes_.build(table, true);
        lanes_generation_ = 0;
        iterate_grouped(pos, mass, table, params, kc, true);
        return;
    }
    w_.resize(pairs);
    sums_.resize(n);
    gx_.resize(pairs);
    gy_.resize(pairs);

    // 1. Pair terms from the positions at the start of the iteration.
    const float eps = params.eps;
    const float inv_rho0 = kc.inv_rho0;
    const float* p = pos.data();
    auto pair_terms = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const auto i = static_cast<std::size_t>(i_idx[k]);
            const auto j = static_cast<std::size_t>(j_idx[k]);
            const float dx = p[2 * i] - p[2 * j];
            const float dy = p[2 * i + 1] - p[2 * j + 1];
            const float r2 = dx * dx + dy * dy;
            const auto [w, g] = pair_kernel(r2, kc, eps);
            w_[k] = w;
            gx_[k] = (dx * g) * inv_rho0;
            gy_[k] = (dy * g) * inv_rho0;
        }
    };
    par::for_chunks_if(qx::par::pooled(schedule, pairs, kPairTermsParallelMin), pairs, pair_chunk_length(pairs),
                       pair_terms);

    // 2. Density and gradient sums in table order; only particle i of a pair receives
    // terms, the symmetric table supplies the other direction.
    for (std::size_t k = 0; k < n; ++k) {
        sums_[k] = {static_cast<double>(kc.self_w * mass[k]), 0.0, 0.0, 0.0};
    }
    for (std::size_t k = 0; k < pairs; ++k) {
        const auto i = static_cast<std::size_t>(i_idx[k]);
        const auto j = static_cast<std::size_t>(j_idx[k]);
        const float gx = gx_[k], gy = gy_[k];
        Sums& s = sums_[i];
        s.rho += static_cast<double>(w_[k] * mass[j]);
        s.sx += static_cast<double>(gx);
        s.sy += static_cast<double>(gy);
        s.q += static_cast<double>(gx * gx + gy * gy);
    }

    // 3. Multipliers.
    const double relax = static_cast<double>(params.relax);
    const double eps_d = static_cast<double>(eps);
    for (std::size_t k = 0; k < n; ++k) {
        const Sums& s = sums_[k];
        const float c =
            nan_max(static_cast<float>(s.rho) * inv_rho0 - 1.0f, params.density_floor);
        const double denom = (s.q + (s.sx * s.sx + s.sy * s.sy)) + relax;
        lambda_[k] = static_cast<float>(-static_cast<double>(c) / nan_max_f64(denom, eps_d));
    }

    // 4. Displacement sums in table order.
    disp_.assign(2 * n, 0.0);
    if (params.cohesion_on) {
        const float dq = nan_max(params.dq_w, eps);
        for (std::size_t k = 0; k < pairs; ++k) {
            const auto i = static_cast<std::size_t>(i_idx[k]);
            const auto j = static_cast<std::size_t>(j_idx[k]);
            float s = lambda_[i] + lambda_[j];
            const float ratio = nan_max(w_[k] / dq, 0.0f);
            s = s - params.k_corr * powf(ratio, params.n_corr);
            disp_[2 * i] += static_cast<double>(gx_[k]) * static_cast<double>(s);
            disp_[2 * i + 1] += static_cast<double>(s) * static_cast<double>(gy_[k]);
        }
    } else {
        for (std::size_t k = 0; k < pairs; ++k) {
            const auto i = static_cast<std::size_t>(i_idx[k]);
            const auto j = static_cast<std::size_t>(j_idx[k]);
            const float s = lambda_[i] + lambda_[j];
            disp_[2 * i] += static_cast<double>(gx_[k]) * static_cast<double>(s);
            disp_[2 * i + 1] += static_cast<double>(s) * static_cast<double>(gy_[k]);
        }
    }

    // 5. Position update.
    for (std::size_t k = 0; k < 2 * n; ++k) pos[k] = pos[k] + static_cast<float>(disp_[k]);
}

void pbf_iter(std::span<float> pos, std::span<const float> mass, std::span<const int64_t> i_idx,
              std::span<const int64_t> j_idx, const DensityParams& params, qx::par::Schedule schedule) {
    const std::size_t n = mass.size();
    require_pair_lengths(i_idx.size(), j_idx.size());
    require(pos.size() / 2 >= n, "pos buffer too small");
    DensitySolver& solver = thread_scratch<DensitySolver>();
    solver.check_and_group(i_idx, j_idx, n, schedule);
    solver.iterate(pos.first(2 * n), mass, i_idx, j_idx, params,
                   KernelConstants::make(params.h, params.rho0, params.eps), schedule);
}

void pbf_iter(std::span<float> pos, std::span<const float> mass, const GroupedPairs& table,
              const DensityParams& params, qx::par::Schedule schedule) {
    const std::size_t n = mass.size();
    require(table.particles() == n && pos.size() / 2 >= n, "pbf_iter: the table is not one of these particles");
    if (table.size() == 0) return;
    thread_scratch<DensitySolver>().iterate(pos.first(2 * n), mass, table, params,
                                            KernelConstants::make(params.h, params.rho0, params.eps), schedule);
}

}  // namespace qx::fluid
