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
#include "fluid/lockstep.hpp"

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
    if (qx::par::pooled(schedule, pairs, kPairTermsParallelMin)) {
        par::for_chunks(pairs, par::chunk_length(pairs, 4096), check_range);
    } else {
        check_range(0, pairs);
    }
    if (!grouped.load(std::memory_order_relaxed)) return false;
    const std::size_t after = pairs == 0 ? 0 : static_cast<std::size_t>(iv[pairs - 1]) + 1;
    for (std::size_t k = after; k <= n; ++k) starts[k] = pairs;
    grouped_table_ = iv;
    grouped_pairs_ = pairs;
    return true;
}

namespace {

// Pair terms are computed for a flat range of pairs, whatever particles they belong to, so
// that short runs of pairs fill whole vector lanes. Each pair's terms are kept as one
// quadruple (w * m_j, gx, gy, gx * gx + gy * gy), the four values its particle's sums take
// from it, in the order of Sums; w is kept on its own for the tensile correction.
constexpr std::size_t kQuad = 4;

template <class Table>
inline void pair_terms_scalar(std::size_t k0, std::size_t k1, const Table& table, const float* p, const float* mass,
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QX_PAIR_TERMS_AVX2 1
static_assert(sizeof(DensitySolver::Sums) == 4 * sizeof(double), "the sums are read as one f64 vector");

// Eight pairs at a time, for processors that have the lanes (chosen once, at load). Lane
// arithmetic is IEEE single precision, operation for operation, and the branches of
// pair_kernel become masks that leave the same +0 where the scalar code leaves a term at 0,
// so every lane holds the value the scalar path would.
template <class Table>
__attribute__((target("avx2"))) void pair_terms_avx2(std::size_t k0, std::size_t k1, const Table& table,
                                                     const float* p, const float* mass, const KernelConstants& kc,
                                                     float eps, float* w, float* quad) {
    std::size_t k = k0;
    const __m256 zero = _mm256_setzero_ps();
    const __m256 h = _mm256_set1_ps(kc.h), h2 = _mm256_set1_ps(kc.h2), poly6 = _mm256_set1_ps(kc.poly6_coef);
    const __m256 spiky = _mm256_set1_ps(kc.spiky_coef), inv_rho0 = _mm256_set1_ps(kc.inv_rho0);
    const __m256 veps = _mm256_set1_ps(eps);
    const __m256 eps_is_nan = _mm256_cmp_ps(veps, veps, _CMP_UNORD_Q);
    for (; k + 8 <= k1; k += 8) {
        std::size_t ii[8], jj[8];
        for (int l = 0; l < 8; ++l) {
            ii[l] = table.owner(k + l);
            jj[l] = table.partner(k + l);
        }
        __m256 xi, yi, xj, yj;
        gather_xy(p, ii, xi, yi);
        gather_xy(p, jj, xj, yj);
        const __m256 mj = _mm256_setr_ps(mass[jj[0]], mass[jj[1]], mass[jj[2]], mass[jj[3]], mass[jj[4]], mass[jj[5]],
                                         mass[jj[6]], mass[jj[7]]);
        const __m256 dx = _mm256_sub_ps(xi, xj);
        const __m256 dy = _mm256_sub_ps(yi, yj);
        const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
        // w = ((poly6 * t) * t) * t where 0 <= r2 < h2 (false for NaN), else 0.
        const __m256 t = _mm256_sub_ps(h2, r2);
        const __m256 wv = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(poly6, t), t), t);
        const __m256 in_w = _mm256_and_ps(_mm256_cmp_ps(r2, zero, _CMP_GE_OQ), _mm256_cmp_ps(r2, h2, _CMP_LT_OQ));
        // g = ((h - r) * ((h - r) * spiky)) / nan_max(r, eps) where r2 > 0 and r < h, else 0.
        const __m256 r = _mm256_sqrt_ps(r2);
        const __m256 hr = _mm256_sub_ps(h, r);
        const __m256 keep_r = _mm256_or_ps(_mm256_cmp_ps(r, veps, _CMP_GE_OQ), eps_is_nan);
        const __m256 den = _mm256_blendv_ps(veps, r, keep_r);
        const __m256 gv = _mm256_div_ps(_mm256_mul_ps(hr, _mm256_mul_ps(hr, spiky)), den);
        const __m256 in_g = _mm256_and_ps(_mm256_cmp_ps(r2, zero, _CMP_GT_OQ), _mm256_cmp_ps(r, h, _CMP_LT_OQ));
        const __m256 g = _mm256_and_ps(in_g, gv);
        const __m256 wk = _mm256_and_ps(in_w, wv);
        const __m256 gx = _mm256_mul_ps(_mm256_mul_ps(dx, g), inv_rho0);
        const __m256 gy = _mm256_mul_ps(_mm256_mul_ps(dy, g), inv_rho0);
        const __m256 wm = _mm256_mul_ps(wk, mj);
        const __m256 q = _mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy));
        if (w) _mm256_storeu_ps(w + k, wk);
        // Transpose to one quadruple per pair: pairs 0-3 in the low halves of u0..u3,
        // pairs 4-7 in their high halves.
        const __m256 t0 = _mm256_unpacklo_ps(wm, gx), t1 = _mm256_unpackhi_ps(wm, gx);
        const __m256 t2 = _mm256_unpacklo_ps(gy, q), t3 = _mm256_unpackhi_ps(gy, q);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        float* out = quad + kQuad * k;
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(u0, u1, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
        _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
    }
    pair_terms_scalar(k, k1, table, p, mass, kc, eps, w, quad);
}

// Adds the quadruples of pairs [k0, k1) to one particle's sums, in table order: the four
// sums ride in the four lanes of one f64 vector, and each vector addition is the four
// scalar additions.
__attribute__((target("avx2"))) inline void add_terms_avx2(std::size_t k0, std::size_t k1, const float* quad,
                                                           DensitySolver::Sums& sums) {
    __m256d acc = _mm256_loadu_pd(&sums.rho);
    for (std::size_t k = k0; k < k1; ++k) acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm_loadu_ps(quad + kQuad * k)));
    _mm256_storeu_pd(&sums.rho, acc);
}

#endif

template <class Table>
inline void pair_terms(std::size_t k0, std::size_t k1, const Table& table, const float* p, const float* mass,
                       const KernelConstants& kc, float eps, float* w, float* quad) {
#if defined(QX_PAIR_TERMS_AVX2)
    if (avx2_lanes()) {
        pair_terms_avx2(k0, k1, table, p, mass, kc, eps, w, quad);
        return;
    }
#endif
    pair_terms_scalar(k0, k1, table, p, mass, kc, eps, w, quad);
}

inline void add_terms(std::size_t k0, std::size_t k1, const float* quad, DensitySolver::Sums& s) {
#if defined(QX_PAIR_TERMS_AVX2)
    if (avx2_lanes()) {
        add_terms_avx2(k0, k1, quad, s);
        return;
    }
#endif
    for (std::size_t k = k0; k < k1; ++k) {
        const float* q = quad + kQuad * k;
        s.rho += static_cast<double>(q[0]);
        s.sx += static_cast<double>(q[1]);
        s.sy += static_cast<double>(q[2]);
        s.q += static_cast<double>(q[3]);
    }
}

// The lockstep sums (see lockstep.hpp) read, for a particle out of pairs, the neutral pair
// one past the table's last, whose quadruple is all -0.0: it leaves every value (signed
// zeros and NaNs included) as it is.
#if defined(QX_PAIR_TERMS_AVX2)
// Sums of the particles at walk positions [begin, end) from their pairs' quadruples.
template <class Table>
__attribute__((target("avx2"))) void sums_lockstep_avx2(std::size_t begin, std::size_t end, const Table& table,
                                                        const float* mass, float self_w, const float* quad,
                                                        std::size_t neutral, DensitySolver::Sums* sums) {
    std::size_t m = begin;
    for (; m + 4 <= end; m += 4) {
        const Lockstep walk(table, m, neutral);
        __m256d acc[4];
        for (int l = 0; l < 4; ++l)
            acc[l] = _mm256_setr_pd(static_cast<double>(self_w * mass[table.particle(m + l)]), 0.0, 0.0, 0.0);
        for (std::size_t t = 0; t < walk.rounds; ++t) {
            for (int l = 0; l < 4; ++l)
                acc[l] = _mm256_add_pd(acc[l], _mm256_cvtps_pd(_mm_loadu_ps(quad + kQuad * walk.pair(l, t))));
        }
        for (int l = 0; l < 4; ++l) _mm256_storeu_pd(&sums[table.particle(m + l)].rho, acc[l]);
    }
    for (; m < end; ++m) {
        const std::size_t i = table.particle(m);
        DensitySolver::Sums s{static_cast<double>(self_w * mass[i]), 0.0, 0.0, 0.0};
        add_terms(table.starts[m], table.starts[m + 1], quad, s);
        sums[i] = s;
    }
}

// Displacements of the particles at walk positions [begin, end), each pair adding
// (gx * s, s * gy) in f64, then each particle's move. A particle out of pairs reads the
// neutral pair, with gradient (-0, -0) and s = 1, whose products are -0.0. Without the
// tensile correction s is lambda_i + lambda_j, formed here (lambda is then given); with it,
// s_pair holds each pair's s.
template <class Table>
__attribute__((target("avx2"))) void moves_lockstep_avx2(std::size_t begin, std::size_t end, const Table& table,
                                                         const float* quad, const float* s_pair, const float* lambda,
                                                         std::size_t neutral, float* pos) {
    std::size_t m = begin;
    for (; m + 4 <= end; m += 4) {
        const Lockstep walk(table, m, neutral);
        float lambda_i[4];
        for (int l = 0; l < 4; ++l) lambda_i[l] = lambda ? lambda[table.particle(m + l)] : 0.0f;
        // The four particles' sums ride in the lanes of two f64 vectors, one for x and one
        // for y: each lane's additions are its particle's, in table order.
        __m256d dx = _mm256_setzero_pd(), dy = _mm256_setzero_pd();
        for (std::size_t t = 0; t < walk.rounds; ++t) {
            std::size_t k[4];
            float s[4];
            for (int l = 0; l < 4; ++l) {
                k[l] = walk.pair(l, t);
                s[l] = s_pair[k[l]];  // 1 for the neutral pair
                if (lambda) {
                    // The neutral pair has no partner: it reads pair 0's and keeps s = 1.
                    const bool live = k[l] != neutral;
                    const float formed = lambda_i[l] + lambda[table.partner(live ? k[l] : 0)];
                    s[l] = live ? formed : s[l];
                }
            }
            // (gx, gy) of each pair as one 64-bit load, split into the gx and gy of the four.
            auto g = [&](int l) {
                return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(quad + kQuad * k[l] + 1)));
            };
            const __m128 g01 = _mm_movelh_ps(g(0), g(1)), g23 = _mm_movelh_ps(g(2), g(3));
            const __m256d gx = _mm256_cvtps_pd(_mm_shuffle_ps(g01, g23, 0x88));
            const __m256d gy = _mm256_cvtps_pd(_mm_shuffle_ps(g01, g23, 0xDD));
            const __m256d sd = _mm256_cvtps_pd(_mm_setr_ps(s[0], s[1], s[2], s[3]));
            // The products of the scalar form, (gx * s, s * gy), whose factors commute exactly.
            dx = _mm256_add_pd(dx, _mm256_mul_pd(gx, sd));
            dy = _mm256_add_pd(dy, _mm256_mul_pd(sd, gy));
        }
        alignas(32) double sum_x[4], sum_y[4];
        _mm256_store_pd(sum_x, dx);
        _mm256_store_pd(sum_y, dy);
        for (int l = 0; l < 4; ++l) {
            const std::size_t i = table.particle(m + l);
            pos[2 * i] = pos[2 * i] + static_cast<float>(sum_x[l]);
            pos[2 * i + 1] = pos[2 * i + 1] + static_cast<float>(sum_y[l]);
        }
    }
    for (; m < end; ++m) {
        const std::size_t i = table.particle(m);
        double dx_sum = 0.0, dy_sum = 0.0;
        for (std::size_t k = table.starts[m]; k < table.starts[m + 1]; ++k) {
            const float s = lambda ? lambda[i] + lambda[table.partner(k)] : s_pair[k];
            dx_sum += static_cast<double>(quad[kQuad * k + 1]) * static_cast<double>(s);
            dy_sum += static_cast<double>(s) * static_cast<double>(quad[kQuad * k + 2]);
        }
        pos[2 * i] = pos[2 * i] + static_cast<float>(dx_sum);
        pos[2 * i + 1] = pos[2 * i + 1] + static_cast<float>(dy_sum);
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
    std::size_t owner(std::size_t k) const { return static_cast<std::size_t>(i_idx[k]); }
    std::size_t partner(std::size_t k) const { return static_cast<std::size_t>(j_idx[k]); }
};
}  // namespace

// The grouped form: chunks of whole particles, each particle's pairs in table order. The
// arithmetic of every term, sum and update is that of the sequential passes below, and the
// walk order does not matter: a particle's sums and move depend only on its own pairs.
template <class Table>
void DensitySolver::iterate_grouped(std::span<float> pos, std::span<const float> mass, const Table& table,
                                    const DensityParams& params, const KernelConstants& kc, bool parallel,
                                    const Box* box) {
    const std::size_t walk = table.particles();
    const float eps = params.eps;
    const float inv_rho0 = kc.inv_rho0;
    const float* p = pos.data();
    const std::size_t* starts = table.starts.data();
    auto run = [&](std::size_t count, auto&& body) {
        if (parallel) {
            par::for_chunks(count, par::chunk_length(count, 256), body);
        } else {
            body(std::size_t{0}, count);
        }
    };

    // 1 to 3. Pair terms over the chunk's pairs, then each particle's sums over its own, and
    // its multiplier, which needs nothing but its sums. The walk visits every particle
    // once, so every multiplier is made before any move reads it. The weights are kept only
    // for the tensile correction, which reads them in the moves.
    float* w = params.cohesion_on ? w_.data() : nullptr;
    float* quad = quad_.data();
    const double relax = static_cast<double>(params.relax);
    const double eps_d = static_cast<double>(eps);
    run(walk, [&](std::size_t begin, std::size_t end) {
        pair_terms(starts[begin], starts[end], table, p, mass.data(), kc, eps, w, quad);
        bool summed = false;
#if defined(QX_PAIR_TERMS_AVX2)
        if (avx2_lanes()) {
            sums_lockstep_avx2(begin, end, table, mass.data(), kc.self_w, quad, table.size(), sums_.data());
            summed = true;
        }
#endif
        for (std::size_t m = begin; m < end && !summed; ++m) {
            const std::size_t i = table.particle(m);
            Sums s{static_cast<double>(kc.self_w * mass[i]), 0.0, 0.0, 0.0};
            add_terms(starts[m], starts[m + 1], quad, s);
            sums_[i] = s;
        }
        for (std::size_t m = begin; m < end; ++m) {
            const std::size_t i = table.particle(m);
            const Sums& s = sums_[i];
            const float c = nan_max(static_cast<float>(s.rho) * inv_rho0 - 1.0f, params.density_floor);
            const double denom = (s.q + (s.sx * s.sx + s.sy * s.sy)) + relax;
            lambda_[i] = static_cast<float>(-static_cast<double>(c) / nan_max_f64(denom, eps_d));
        }
    });

    // 4 and 5. Each pair's factor s, then each particle's displacement over its own pairs
    // and its move: the terms were all taken from the positions before any of them changed.
    const bool cohesion = params.cohesion_on;
    const float dq = nan_max(params.dq_w, eps);
    float* s_pair = s_pair_.data();
    run(walk, [&](std::size_t begin, std::size_t end) {
        bool moved = false;
#if defined(QX_PAIR_TERMS_AVX2)
        if (avx2_lanes() && !cohesion) {
            moves_lockstep_avx2(begin, end, table, quad, s_pair, lambda_.data(), table.size(), pos.data());
            moved = true;
        }
#endif
        for (std::size_t k = starts[begin]; k < starts[end] && !moved; ++k) {
            float s = lambda_[table.owner(k)] + lambda_[table.partner(k)];
            if (cohesion) {
                const float ratio = nan_max(w_[k] / dq, 0.0f);
                s = s - params.k_corr * powf(ratio, params.n_corr);
            }
            s_pair[k] = s;
        }
#if defined(QX_PAIR_TERMS_AVX2)
        if (avx2_lanes() && !moved) {
            moves_lockstep_avx2(begin, end, table, quad, s_pair, nullptr, table.size(), pos.data());
            moved = true;
        }
#endif
        for (std::size_t m = begin; m < end && !moved; ++m) {
            const std::size_t i = table.particle(m);
            double dx_sum = 0.0, dy_sum = 0.0;
            for (std::size_t k = starts[m]; k < starts[m + 1]; ++k) {
                dx_sum += static_cast<double>(quad[kQuad * k + 1]) * static_cast<double>(s_pair[k]);
                dy_sum += static_cast<double>(s_pair[k]) * static_cast<double>(quad[kQuad * k + 2]);
            }
            pos[2 * i] = pos[2 * i] + static_cast<float>(dx_sum);
            pos[2 * i + 1] = pos[2 * i + 1] + static_cast<float>(dy_sum);
        }
        // The clamp of one particle reads nothing but its own position, so it follows the
        // chunk's moves at once, while they are still in cache.
        if (box) {
            for (std::size_t m = begin; m < end; ++m) clamp_particle(&pos[2 * table.particle(m)], *box);
        }
    });
}

void DensitySolver::size_pair_terms(std::size_t pairs) {
    // One neutral pair past the last: quadruple all -0.0, s = 1 (see the lockstep sums).
    quad_.resize(kQuad * (pairs + 1));
    std::fill(quad_.end() - kQuad, quad_.end(), -0.0f);
    s_pair_.resize(pairs + 1);
    s_pair_[pairs] = 1.0f;
}

void DensitySolver::iterate(std::span<float> pos, std::span<const float> mass, const GroupedPairs& table,
                            const DensityParams& params, const KernelConstants& kc, qx::par::Schedule schedule,
                            const Box* box) {
    const std::size_t pairs = table.size();
    w_.resize(pairs);
    size_pair_terms(pairs);
    sums_.resize(mass.size());
    lambda_.resize(mass.size());
    iterate_grouped(pos, mass, table, params, kc, qx::par::pooled(schedule, pairs, kPairTermsParallelMin), box);
}

void DensitySolver::iterate(std::span<float> pos, std::span<const float> mass,
                            std::span<const int64_t> i_idx, std::span<const int64_t> j_idx,
                            const DensityParams& params, const KernelConstants& kc, qx::par::Schedule schedule) {
    const std::size_t n = mass.size();
    const std::size_t pairs = i_idx.size();
    w_.resize(pairs);
    sums_.resize(n);
    lambda_.resize(n);
    if (grouped_table_ == i_idx.data() && grouped_pairs_ == pairs && starts_.size() == n + 1 &&
        qx::par::pooled(schedule, pairs, kPairTermsParallelMin)) {
        size_pair_terms(pairs);
        iterate_grouped(pos, mass, IndexGroupedTable{starts_, i_idx, j_idx}, params, kc, true);
        return;
    }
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
    if (qx::par::pooled(schedule, pairs, kPairTermsParallelMin)) {
        par::for_chunks(pairs, pair_chunk_length(pairs), pair_terms);
    } else {
        pair_terms(0, pairs);
    }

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

}  // namespace qx::fluid
