// Particle fluid solver: cost per neighbour pair of each stage and of the fused step, on a
// dam-break block at rest (spacing just under h/2, so each particle has 12 neighbours).
// Sizes 1e4, 5e4 and 2e5 particles show how the cost grows; the second argument selects
// the pool (0) or the calling thread only (1) where a stage has a parallel loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fluid/density.hpp"
#include "fluid/fluid_step.hpp"
#include "fluid/friction.hpp"
#include "fluid/neighbour_table.hpp"
#include "fluid/thermal.hpp"

namespace {

using namespace qx::fluid;

// Smoothing radius shared by the particle spacing, the neighbour search, the kernel constants and
// the friction contact radius (0.6 * kH), so changing it rescales every stage together.
constexpr float kH = 1.0f;

// Positions, previous positions and velocities are flat x,y pairs, so each holds two floats per
// particle; the two-entry tables below are indexed by the 0 or 1 stored in material.
struct DamBreak {
    std::vector<float> pos, prev, vel, temperature, mass, inv_mass;
    std::vector<uint8_t> material;
    std::vector<uint8_t> is_granular = {1, 1};
    std::vector<float> mu = {0.5f, 0.3f};
    std::vector<float> cond = {0.6f, 1.2f};
    std::vector<float> ambient = {20.0f, 20.0f};
    // Particle temperatures are k % 97, so from 0 to 96; that range straddles both 90 and 10, the
    // only finite entries here.
    std::vector<float> melt_t = {90.0f, 1000.0f};
    std::vector<float> freeze_t = {-1000.0f, 10.0f};
    std::vector<int32_t> melt_to = {1, -1};
    std::vector<int32_t> freeze_to = {-1, 0};
    NeighbourTable table;
    // The constructor sets it to the y of the last row, the largest y in the block; for example,
    // 10000 particles give 70 columns, 143 rows and 1 + 0.4995 * 142 ≈ 71.93.
    float floor_y = 0.0f;  // the block rests on it

    explicit DamBreak(int64_t n) {
        // A block twice as tall as wide, resting on the floor at the left wall.
        const auto nx = static_cast<int64_t>(std::sqrt(static_cast<double>(n) / 2.0));
        // Ceiling division makes nx * ny >= n, so the last row may be partial; for example, 10000
        // / 2 gives nx = 70 and ny = 143.
        const int64_t ny = (n + nx - 1) / nx;
        // 0.4995 keeps two steps along an axis at 0.999 < kH. The offsets (±1,0), (±2,0), (0,±1),
        // (0,±2) and (±1,±1) then fall within kH, which makes 12 neighbours, while (1,2) at about
        // 1.117 falls outside.
        const float spacing = 0.5f * kH * 0.999f;
        for (int64_t k = 0; k < n; ++k) {
            pos.push_back(1.0f + spacing * static_cast<float>(k % nx));
            pos.push_back(1.0f + spacing * static_cast<float>(k / nx));
            material.push_back(static_cast<uint8_t>(k % 2));
            temperature.push_back(static_cast<float>(k % 97));
            mass.push_back(1.0f);
            inv_mass.push_back(1.0f);
        }
        floor_y = 1.0f + spacing * static_cast<float>(ny - 1);
        // prev equal to pos starts every particle with no displacement since the substep start.
        prev = pos;
        vel.assign(pos.size(), 0.0f);
        // Built once from the starting positions; the density, friction and thermal benchmarks
        // reuse this table on every iteration.
        table = build_neighbour_table(pos, kH, mass.size());
    }
    ThermalTables thermal() const { return {cond, ambient, melt_t, freeze_t, melt_to, freeze_to}; }
};

// The rate counter multiplies pairs by the iteration count and divides by elapsed time, and
// kInvert turns that into seconds per pair; 120000 pairs at 1 ms per iteration gives about 8.3 ns.
void set_pair_counters(benchmark::State& state, double pairs, double n) {
    using C = benchmark::Counter;
    state.counters["pairs"] = pairs;
    state.counters["pairs_per_particle"] = pairs / n;
    state.counters["s_per_pair"] = C(pairs, C::kIsIterationInvariantRate | C::kInvert);
}

// The second benchmark argument picks the schedule; any nonzero value means the calling thread.
qx::par::Schedule schedule_of(const benchmark::State& state) {
    return state.range(1) == 0 ? qx::par::Schedule::pool : qx::par::Schedule::calling_thread;
}

void BM_FluidNeighbourBuild(benchmark::State& state) {
    DamBreak w(state.range(0));
    NeighbourBuilder builder;
    // Kept outside the loop, so after it ends t holds the last build, whose size feeds the
    // counters.
    NeighbourTable t;
    for (auto _ : state) {
        builder.build(w.pos, w.mass.size(), kH, t, schedule_of(state));
        benchmark::DoNotOptimize(t.i_idx.data());
    }
    set_pair_counters(state, static_cast<double>(t.size()), static_cast<double>(w.mass.size()));
}

void BM_FluidDensityIteration(benchmark::State& state) {
    DamBreak w(state.range(0));
    DensityParams p{kH, 4.0f, 100.0f, 1e-6f, 0.0f, true, 1e-4f, 4.0f, 0.3f};
    // Computed once outside the timed loop from h, rho0 and eps.
    const KernelConstants kc = KernelConstants::make(p.h, p.rho0, p.eps);
    DensitySolver solver;
    for (auto _ : state) {
        solver.iterate(w.pos, w.mass, w.table.i_idx, w.table.j_idx, p, kc, schedule_of(state));
    }
    set_pair_counters(state, static_cast<double>(w.table.size()),
                      static_cast<double>(w.mass.size()));
}

void BM_FluidFriction(benchmark::State& state) {
    DamBreak w(state.range(0));
    // Every pair slides a little since the substep start.
    for (size_t k = 0; k < w.prev.size(); k += 2) w.prev[k] -= 0.01f * static_cast<float>(k % 3);
    const FrictionParams p{0.6f * kH, 1e-6f, 1e-5f, 1.0f, 0.1f};
    const FrictionInputs in{w.prev, w.inv_mass, w.material, w.is_granular, w.mu};
    for (auto _ : state) {
        friction_pairs(w.pos, in, w.table.i_idx, w.table.j_idx, p);
        benchmark::ClobberMemory();
    }
    set_pair_counters(state, static_cast<double>(w.table.size()),
                      static_cast<double>(w.mass.size()));
}

void BM_FluidThermal(benchmark::State& state) {
    DamBreak w(state.range(0));
    const ThermalParams p{1.0f / 120.0f, 5.0f, 0.1f};
    ThermalStepper stepper;
    const ThermalTables tables = w.thermal();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            stepper.step(w.temperature, w.material, w.mass, w.table.i_idx, w.table.j_idx, tables, p));
    }
    set_pair_counters(state, static_cast<double>(w.table.size()),
                      static_cast<double>(w.mass.size()));
}

// One frame: 2 substeps x 4 density iterations with friction, heat and XSPH on. Counters
// are per frame: per particle and per pair of the initial table.
void BM_FluidStepFull(benchmark::State& state) {
    // Kept const so the loop can restore w from it; the pair counters also use its table.
    const DamBreak start(state.range(0));
    DamBreak w = start;
    StepParams p;
    p.n_particles = w.mass.size();
    p.substeps = 2;
    p.iters = 4;
    p.sub_dt = 1.0f / 120.0f;
    p.gravity_y = 9.81f;
    p.eps = 1e-6f;
    p.max_velocity = 20.0f;
    p.box = {w.floor_y, 0.5f, 1.0e4f, 0.0f};
    p.h = kH;
    p.rho0 = 4.0f;
    p.relax = 100.0f;
    p.k_corr = 1e-4f;
    p.n_corr = 4.0f;
    p.dq_w = 0.3f;
    p.cohesion_on = true;
    p.visc = 0.02f;
    p.xsph_on = true;
    p.granular_enabled = true;
    p.contact_radius = 0.6f * kH;
    p.tan_eps = 1e-5f;
    p.dt_scale = 1.0f;
    p.normal_proxy_floor_factor = 0.1f;
    p.thermal_enabled = true;
    p.diffusion_rate = 5.0f;
    p.ambient_rate = 0.1f;
    const MaterialTables tables{w.is_granular, w.mu, w.thermal()};
    int frames = 0;
    for (auto _ : state) {
        // Every 50th iteration restores the starting block with timing paused, so the copy is
        // excluded from the frame cost.
        if (++frames == 50) {  // keep the block near its starting shape
            state.PauseTiming();
            w = start;
            frames = 0;
            state.ResumeTiming();
        }
        // Rebuilt each iteration because the reset reassigns w.
        const FluidState s{w.pos, w.prev, w.vel, w.temperature, w.material, w.mass, w.inv_mass};
        benchmark::DoNotOptimize(pbf_step_full(s, tables, p, schedule_of(state)));
    }
    using C = benchmark::Counter;
    const auto n = static_cast<double>(w.mass.size());
    state.counters["s_per_particle"] = C(n, C::kIsIterationInvariantRate | C::kInvert);
    // Pairs come from the initial table, so per-pair figures do not track any neighbour changes
    // while the block moves.
    set_pair_counters(state, static_cast<double>(start.table.size()), n);
}

// Runs 10000, 50000 and 200000 particles on the pool; with_serial adds a calling-thread run for
// each size.
void sizes(benchmark::internal::Benchmark* b, bool with_serial) {
    for (int64_t n : {10'000, 50'000, 200'000}) {
        b->Args({n, 0});
        if (with_serial) b->Args({n, 1});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FluidNeighbourBuild)->Apply([](auto* b) { sizes(b, true); });
BENCHMARK(BM_FluidDensityIteration)->Apply([](auto* b) { sizes(b, true); });
BENCHMARK(BM_FluidFriction)->Apply([](auto* b) { sizes(b, false); });
BENCHMARK(BM_FluidThermal)->Apply([](auto* b) { sizes(b, false); });
BENCHMARK(BM_FluidStepFull)->Apply([](auto* b) { sizes(b, true); });

}  // namespace
