#include "fluid/fluid_step.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/interrupt.hpp"
#include "common/numeric.hpp"
#include "common/thread_scratch.hpp"
#include "fluid/checks.hpp"
#include "common/vector_lanes.hpp"
#include "fluid/lanes.hpp"
#include "fluid/lockstep.hpp"
#include "fluid/neighbour_table.hpp"

namespace qx::fluid {

void clamp_to_box(std::span<float> pos, const Box& box) {
    const std::size_t n = pos.size() / 2;
    for (std::size_t k = 0; k < n; ++k) clamp_particle(&pos[2 * k], box);
}

namespace {

bool sizes_match(const FluidState& s, std::size_t n) {
    auto pairs_of = [n](std::size_t len) { return len % 2 == 0 && len / 2 == n; };
    return s.inv_mass.size() == n && s.mass.size() == n && pairs_of(s.pos.size()) &&
           pairs_of(s.prev_pos.size()) && pairs_of(s.vel.size()) &&
           s.temperature.size() == n && s.material_id.size() == n;
}

// XSPH: each particle's velocity estimate is pulled towards its neighbours', with sums
// taken from the estimate before any update; only particle i of a pair accumulates. Each
// particle's sums run over its own pairs in table order, so the walk (cell by cell, and
// split over the pool) leaves the bytes those of one pass in table order.
//
// Where the processor has vector lanes, the density iterations' lane layout of the table
// serves here too: eight particles a group, one pair each per round. Otherwise the terms of
// a block of pairs are formed first, then each particle's sums add them in table order.

// Pairs per block: their terms are summed from the first level of cache right after they
// are made.
constexpr std::size_t kXsphBlockPairs = 512;

// The terms of pair k, into tx[k - base], ty[k - base]. A pair at h or beyond adds -0.0,
// which leaves a sum as it is.
inline void xsph_terms_scalar(std::size_t k0, std::size_t k1, const GroupedPairs& table, const float* pos,
                              const float* vel, const float* mass, const KernelConstants& kc, std::size_t base,
                              float* tx, float* ty) {
    const float h2 = kc.h2;
    for (std::size_t k = k0; k < k1; ++k) {
        const std::size_t i = table.owner(k), j = table.partner(k);
        const float dx = pos[2 * i] - pos[2 * j];
        const float dy = pos[2 * i + 1] - pos[2 * j + 1];
        const float r2 = dx * dx + dy * dy;
        const float t = h2 - r2;
        const float w = ((kc.poly6_coef * t) * t) * t;
        const float c = w * (kc.inv_rho0 * mass[j]);
        const bool inside = r2 < h2;
        tx[k - base] = inside ? c * (vel[2 * j] - vel[2 * i]) : -0.0f;
        ty[k - base] = inside ? c * (vel[2 * j + 1] - vel[2 * i + 1]) : -0.0f;
    }
}

#if defined(QX_FLUID_LANES)
// The terms of eight pairs (i, j), lane for lane those of xsph_terms_scalar; a lane outside
// `counts` (all ones where every lane counts) gives -0.0 too.
__attribute__((target("avx2"))) inline void xsph_pair_terms(__m256 xi, __m256 yi, __m256 vxi, __m256 vyi, __m256 xj,
                                                            __m256 yj, __m256 vxj, __m256 vyj, __m256 mj,
                                                            __m256 counts, const KernelConstants& kc, __m256& tx,
                                                            __m256& ty) {
    const __m256 h2 = _mm256_set1_ps(kc.h2), poly6 = _mm256_set1_ps(kc.poly6_coef);
    const __m256 inv_rho0 = _mm256_set1_ps(kc.inv_rho0), outside = _mm256_set1_ps(-0.0f);
    const __m256 dx = _mm256_sub_ps(xi, xj), dy = _mm256_sub_ps(yi, yj);
    const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
    const __m256 t = _mm256_sub_ps(h2, r2);
    const __m256 w = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(poly6, t), t), t);
    const __m256 c = _mm256_mul_ps(w, _mm256_mul_ps(inv_rho0, mj));
    // false for NaN, as r2 < h2
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(r2, h2, _CMP_LT_OQ), counts);
    tx = _mm256_blendv_ps(outside, _mm256_mul_ps(c, _mm256_sub_ps(vxj, vxi)), inside);
    ty = _mm256_blendv_ps(outside, _mm256_mul_ps(c, _mm256_sub_ps(vyj, vyi)), inside);
}

__attribute__((target("avx2"))) void xsph_terms_avx2(std::size_t k0, std::size_t k1, const GroupedPairs& table,
                                                     const float* pos, const float* vel, const float* mass,
                                                     const KernelConstants& kc, std::size_t base, float* tx,
                                                     float* ty) {
    const __m256 every = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    std::size_t k = k0;
    for (; k + 8 <= k1; k += 8) {
        std::size_t ii[8], jj[8];
        for (int l = 0; l < 8; ++l) {
            ii[l] = table.owner(k + l);
            jj[l] = table.partner(k + l);
        }
        __m256 xi, yi, xj, yj, vxi, vyi, vxj, vyj, term_x, term_y;
        gather_xy(pos, ii, xi, yi);
        gather_xy(pos, jj, xj, yj);
        gather_xy(vel, ii, vxi, vyi);
        gather_xy(vel, jj, vxj, vyj);
        xsph_pair_terms(xi, yi, vxi, vyi, xj, yj, vxj, vyj, gather8(mass, jj), every, kc, term_x, term_y);
        _mm256_storeu_ps(tx + (k - base), term_x);
        _mm256_storeu_ps(ty + (k - base), term_y);
    }
    xsph_terms_scalar(k, k1, table, pos, vel, mass, kc, base, tx, ty);
}

// The sums of groups [g0, g1) of the table's lane layout (see lane_groups.hpp): each round
// takes one pair of each of a group's eight particles; a lane out of pairs adds -0.0.
__attribute__((target("avx2"))) void xsph_lanes_avx2(std::size_t g0, std::size_t g1, const LaneGroups& lanes,
                                                     const float* pos, const float* vel, const float* mass,
                                                     const KernelConstants& kc, float* acc) {
    for (std::size_t g = g0; g < g1; ++g) {
        const uint32_t* own = lanes.particles(g);
        const int32_t* length = lanes.lengths(g);
        const __m256i len = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(length));
        __m256 xi, yi, vxi, vyi;
        gather_xy(pos, own, xi, yi);
        gather_xy(vel, own, vxi, vyi);
        __m256 ax = _mm256_setzero_ps(), ay = _mm256_setzero_ps();
        const std::size_t first = lanes.first_slot(g), rounds = lanes.rounds(g);
        for (std::size_t t = 0; t < rounds; ++t) {
            const uint32_t* partner = lanes.partners() + first + LaneGroups::kLanes * t;
            __m256 xj, yj, vxj, vyj, term_x, term_y;
            gather_xy(pos, partner, xj, yj);
            gather_xy(vel, partner, vxj, vyj);
            const __m256 live = _mm256_castsi256_ps(_mm256_cmpgt_epi32(len, _mm256_set1_epi32(static_cast<int>(t))));
            xsph_pair_terms(xi, yi, vxi, vyi, xj, yj, vxj, vyj, gather8(mass, partner), live, kc, term_x, term_y);
            ax = _mm256_add_ps(term_x, ax);
            ay = _mm256_add_ps(term_y, ay);
        }
        alignas(32) float sum_x[8], sum_y[8];
        _mm256_store_ps(sum_x, ax);
        _mm256_store_ps(sum_y, ay);
        for (std::size_t l = 0; l < LaneGroups::kLanes && length[l] >= 0; ++l) {
            acc[2 * std::size_t{own[l]}] = sum_x[l];
            acc[2 * std::size_t{own[l]} + 1] = sum_y[l];
        }
    }
}
#endif

inline void xsph_terms(std::size_t k0, std::size_t k1, const GroupedPairs& table, const float* pos, const float* vel,
                       const float* mass, const KernelConstants& kc, std::size_t base, float* tx, float* ty) {
#if defined(QX_FLUID_LANES)
    if (avx2_lanes()) {
        xsph_terms_avx2(k0, k1, table, pos, vel, mass, kc, base, tx, ty);
        return;
    }
#endif
    xsph_terms_scalar(k0, k1, table, pos, vel, mass, kc, base, tx, ty);
}

void xsph(std::span<float> vel, std::span<const float> pos, std::span<const float> mass,
          const GroupedPairs& table, const LaneGroups* lanes, const KernelConstants& kc, float visc,
          qx::par::Schedule schedule, std::vector<float>& acc) {
    acc.resize(vel.size());  // the walk writes every particle's entry
    const bool parallel = qx::par::pooled(schedule, table.size(), kPairTermsParallelMin);
#if defined(QX_FLUID_LANES)
    if (lanes && avx2_lanes()) {
        lane_pass_counts().xsph.fetch_add(1, std::memory_order_relaxed);
        auto groups = [&](std::size_t g0, std::size_t g1) {
            xsph_lanes_avx2(g0, g1, *lanes, pos.data(), vel.data(), mass.data(), kc, acc.data());
        };
        par::for_chunks_if(parallel, lanes->groups(), par::chunk_length(lanes->groups(), 32), groups);
        for (std::size_t k = 0; k < vel.size(); ++k) vel[k] = vel[k] + visc * acc[k];
        return;
    }
#endif
    const std::size_t* starts = table.starts.data();
    auto walk_range = [&](std::size_t begin, std::size_t end) {
        // A block's terms, and one pair more that adds -0.0 (see below).
        alignas(32) float tx[kXsphBlockPairs + 1], ty[kXsphBlockPairs + 1];
        for (std::size_t b = begin; b < end;) {
            const std::size_t k0 = starts[b];
            if (starts[b + 1] - k0 > kXsphBlockPairs) {
                // A particle with more pairs than a block: its terms in pieces, summed on.
                const std::size_t i = table.particle(b);
                float ax = 0.0f, ay = 0.0f;
                for (std::size_t k = k0; k < starts[b + 1]; k += kXsphBlockPairs) {
                    const std::size_t k1 = std::min(k + kXsphBlockPairs, starts[b + 1]);
                    xsph_terms(k, k1, table, pos.data(), vel.data(), mass.data(), kc, k, tx, ty);
                    for (std::size_t q = 0; q < k1 - k; ++q) {
                        ax = tx[q] + ax;
                        ay = ty[q] + ay;
                    }
                }
                acc[2 * i] = ax;
                acc[2 * i + 1] = ay;
                ++b;
                continue;
            }
            std::size_t e = b + 1;
            while (e < end && starts[e + 1] - k0 <= kXsphBlockPairs) ++e;
            const std::size_t k1 = starts[e];
            xsph_terms(k0, k1, table, pos.data(), vel.data(), mass.data(), kc, k0, tx, ty);
            const std::size_t neutral = k1 - k0;
            tx[neutral] = ty[neutral] = -0.0f;
            // Four particles in lockstep (see lockstep.hpp); one out of pairs adds the
            // neutral -0.0, one past the block's last pair.
            std::size_t m = b;
            for (; m + 4 <= e; m += 4) {
                const Lockstep walk(table, m, k1);
                float ax[4] = {0.0f, 0.0f, 0.0f, 0.0f}, ay[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                for (std::size_t t = 0; t < walk.rounds; ++t) {
                    for (int l = 0; l < 4; ++l) {
                        const std::size_t q = walk.pair(l, t) - k0;
                        ax[l] = tx[q] + ax[l];
                        ay[l] = ty[q] + ay[l];
                    }
                }
                for (int l = 0; l < 4; ++l) {
                    const std::size_t i = table.particle(m + l);
                    acc[2 * i] = ax[l];
                    acc[2 * i + 1] = ay[l];
                }
            }
            for (; m < e; ++m) {
                const std::size_t i = table.particle(m);
                float ax = 0.0f, ay = 0.0f;
                for (std::size_t q = starts[m] - k0; q < starts[m + 1] - k0; ++q) {
                    ax = tx[q] + ax;
                    ay = ty[q] + ay;
                }
                acc[2 * i] = ax;
                acc[2 * i + 1] = ay;
            }
            b = e;
        }
    };
    const std::size_t walk = table.particles();
    par::for_chunks_if(parallel, walk, par::chunk_length(walk, 256), walk_range);
    for (std::size_t k = 0; k < vel.size(); ++k) vel[k] = vel[k] + visc * acc[k];
}

// Everything a step allocates, kept by each calling thread between calls.
struct StepScratch {
    NeighbourBuilder builder;
    NeighbourTable table;
    DensitySolver solver;
    ThermalStepper stepper;
    std::vector<float> xsph_acc;
};

}  // namespace

uint32_t pbf_step_full(const FluidState& state, const MaterialTables& tables,
                       const StepParams& params, qx::par::Schedule schedule) {
    const std::size_t n = params.n_particles;
    if (n == 0) return 0;
    require(sizes_match(state, n), "pbf_step_full: array size mismatch");
    if (params.substeps == 0) return 0;

    const float sub_dt = params.sub_dt;
    const float g_x = sub_dt * params.gravity_x;
    const float g_y = sub_dt * params.gravity_y;
    const float inv_dt = 1.0f / sub_dt;
    const DensityParams density{params.h,           params.rho0,   params.relax,
                                params.eps,         params.density_floor,
                                params.cohesion_on, params.k_corr, params.n_corr,
                                params.dq_w};
    const KernelConstants kc = KernelConstants::make(params.h, params.rho0, params.eps);
    const FrictionParams friction{params.contact_radius, params.eps, params.tan_eps,
                                  params.dt_scale, params.normal_proxy_floor_factor};
    const FrictionInputs friction_in{state.prev_pos, state.inv_mass, state.material_id,
                                     tables.is_granular, tables.mu};
    const ThermalParams thermal{sub_dt, params.diffusion_rate, params.ambient_rate};
    const bool xsph_active = params.xsph_on && params.visc > 0.0f;

    std::span<float> pos = state.pos, prev = state.prev_pos, vel = state.vel;
    // check_interrupt lets the host run its signal handlers, and one may step another fluid
    // on this thread: the lease gives that inner call scratch of its own.
    ScratchLease<StepScratch> lease;
    StepScratch& scratch = lease.get();
    NeighbourBuilder& builder = scratch.builder;
    NeighbourTable& table = scratch.table;
    DensitySolver& solver = scratch.solver;
    ThermalStepper& stepper = scratch.stepper;
    std::vector<float>& xsph_acc = scratch.xsph_acc;
    uint32_t changes = 0;

    for (uint64_t sub = 0; sub < params.substeps; ++sub) {
        check_interrupt();
        // The caller may hand the same buffer twice; copying onto itself is then a no-op.
        if (prev.data() != pos.data()) std::copy(pos.begin(), pos.end(), prev.begin());
        for (std::size_t k = 0; k < n; ++k) {
            vel[2 * k] = vel[2 * k] + g_x;
            vel[2 * k + 1] = vel[2 * k + 1] + g_y;
            pos[2 * k] = pos[2 * k] + sub_dt * vel[2 * k];
            pos[2 * k + 1] = pos[2 * k + 1] + sub_dt * vel[2 * k + 1];
        }
        clamp_to_box(pos, params.box);

        builder.gather(pos, n, params.h, schedule);
        const GroupedPairs pairs = builder.pairs();
        if (pairs.size() != 0) {
            for (uint64_t it = 0; it < params.iters; ++it) {
                check_interrupt();
                // Each particle is clamped right after its move: the clamp of one particle
                // reads nothing but its own position.
                solver.iterate(pos, state.mass, pairs, density, kc, schedule, &params.box);
            }
            // Friction and heat walk the table in its listed order, pair after pair.
            if (params.granular_enabled || params.thermal_enabled) {
                table.i_idx.resize(pairs.size());
                table.j_idx.resize(pairs.size());
                builder.write(table.i_idx, table.j_idx, schedule);
            }
            if (params.granular_enabled) friction_pairs(pos, friction_in, table.i_idx, table.j_idx, friction);
            clamp_to_box(pos, params.box);
            if (params.thermal_enabled) {
                changes += stepper.step(state.temperature, state.material_id, state.mass, table.i_idx,
                                        table.j_idx, tables.thermal, thermal);
            }
        }

        // Velocity from the displacement of this substep, written straight into vel: the
        // XSPH sums are complete before any velocity changes.
        for (std::size_t k = 0; k < 2 * n; ++k) vel[k] = inv_dt * (pos[k] - prev[k]);
        if (xsph_active && pairs.size() != 0) {
            xsph(vel, pos, state.mass, pairs, solver.lanes_of(pairs), kc, params.visc, schedule, xsph_acc);
        }
        for (std::size_t k = 0; k < n; ++k) {
            const float vx = vel[2 * k], vy = vel[2 * k + 1];
            const float s = std::sqrt(vx * vx + vy * vy);
            float f = 1.0f;
            if (s > params.eps) f = nan_min(params.max_velocity / nan_max(s, params.eps), 1.0f);
            vel[2 * k] = vx * f;
            vel[2 * k + 1] = vy * f;
        }
    }
    return changes;
}

}  // namespace qx::fluid
