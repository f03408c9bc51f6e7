#include "fluid/fluid_step.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/interrupt.hpp"
#include "common/numeric.hpp"
#include "common/thread_scratch.hpp"
#include "fluid/checks.hpp"
#include "fluid/neighbour_table.hpp"

namespace qx::fluid {

void clamp_to_box(std::span<float> pos, const Box& box) {
    const std::size_t n = pos.size() / 2;
    for (std::size_t k = 0; k < n; ++k) {
        float x = pos[2 * k], y = pos[2 * k + 1];
        if (y > box.floor_y) y = box.floor_y;
        if (box.ceiling_y > y) y = box.ceiling_y;
        if (box.wall_x_min > x) x = box.wall_x_min;
        if (x > box.wall_x_max) x = box.wall_x_max;
        pos[2 * k] = x;
        pos[2 * k + 1] = y;
    }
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
void xsph(std::span<float> vel, std::span<const float> pos, std::span<const float> mass,
          const GroupedPairs& table, const KernelConstants& kc, float visc, qx::par::Schedule schedule,
          std::vector<float>& acc) {
    acc.assign(vel.size(), 0.0f);
    const float h2 = kc.h2;
    auto particle = [&](std::size_t m) {
        const std::size_t i = table.particle(m);
        float ax = 0.0f, ay = 0.0f;
        for (std::size_t k = table.starts[m]; k < table.starts[m + 1]; ++k) {
            const std::size_t j = table.partner(k);
            const float dx = pos[2 * i] - pos[2 * j];
            const float dy = pos[2 * i + 1] - pos[2 * j + 1];
            const float r2 = dx * dx + dy * dy;
            const float t = h2 - r2;
            const float w = ((kc.poly6_coef * t) * t) * t;
            const float c = w * (kc.inv_rho0 * mass[j]);
            // A pair at h or beyond adds -0.0, which leaves the sum as it is: a select
            // instead of a branch that a particle's neighbours take in no learnable pattern.
            const bool inside = r2 < h2;
            ax = (inside ? c * (vel[2 * j] - vel[2 * i]) : -0.0f) + ax;
            ay = (inside ? c * (vel[2 * j + 1] - vel[2 * i + 1]) : -0.0f) + ay;
        }
        acc[2 * i] = ax;
        acc[2 * i + 1] = ay;
    };
    const std::size_t walk = table.particles();
    if (qx::par::pooled(schedule, table.size(), kPairTermsParallelMin)) {
        par::for_chunks(walk, par::chunk_length(walk, 256), [&](std::size_t begin, std::size_t end) {
            for (std::size_t m = begin; m < end; ++m) particle(m);
        });
    } else {
        for (std::size_t m = 0; m < walk; ++m) particle(m);
    }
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
                solver.iterate(pos, state.mass, pairs, density, kc, schedule);
                clamp_to_box(pos, params.box);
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
        if (xsph_active && pairs.size() != 0) xsph(vel, pos, state.mass, pairs, kc, params.visc, schedule, xsph_acc);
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
