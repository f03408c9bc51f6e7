#include "fluid/fluid_step.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "fluid/neighbour_table.hpp"
#include "fluid_fixtures.hpp"
#include "testing.hpp"

namespace qx::fluid {
namespace {

// A settling block of mixed materials in a box: 0 water (conducting, freezes below 5),
// 1 sand (granular), 2 ice (granular, melts above 5 into water).
struct World {
    std::vector<float> pos, prev, vel, temperature, mass, inv_mass;
    std::vector<uint8_t> material;
    std::vector<uint8_t> is_granular = {0, 1, 1};
    std::vector<float> mu = {0.0f, 0.6f, 0.3f};
    std::vector<float> cond = {0.6f, 0.3f, 2.0f};
    std::vector<float> ambient = {20.0f, 20.0f, 20.0f};
    std::vector<float> melt_t = {1000.0f, 1000.0f, 5.0f};
    std::vector<float> freeze_t = {5.0f, -1000.0f, -1000.0f};
    std::vector<int32_t> melt_to = {-1, -1, 0};
    std::vector<int32_t> freeze_to = {2, -1, -1};
    StepParams params;

    explicit World(int nx = 24, int ny = 12) {
        pos = testing::block(nx, ny, 0.5f, 1.0f, 1.0f, 0.1f);
        const size_t n = pos.size() / 2;
        prev.assign(2 * n, 0.0f);
        vel.assign(2 * n, 0.0f);
        for (size_t k = 0; k < n; ++k) {
            vel[2 * k] = 0.3f * static_cast<float>(static_cast<int>(k % 5) - 2);
            material.push_back(static_cast<uint8_t>(k % 3));
            temperature.push_back(static_cast<float>(k % 11));
            mass.push_back(1.0f + 0.25f * static_cast<float>(k % 3));
            inv_mass.push_back(1.0f / mass.back());
        }
        params.n_particles = n;
        params.substeps = 3;
        params.iters = 4;
        params.sub_dt = 1.0f / 120.0f;
        params.gravity_y = 9.81f;
        params.eps = 1e-6f;
        params.max_velocity = 8.0f;
        // Floor just below the block, side walls leaving room to spread.
        params.box = {1.0f + 0.5f * static_cast<float>(ny), 0.5f,
                      3.0f + 0.5f * static_cast<float>(nx), 0.0f};
        params.h = 1.0f;
        params.rho0 = 5.0f;
        params.relax = 0.5f;
        params.k_corr = 0.001f;
        params.n_corr = 4.0f;
        params.dq_w = 0.2f;
        params.cohesion_on = true;
        params.density_floor = 0.0f;
        params.visc = 0.05f;
        params.xsph_on = true;
        params.granular_enabled = true;
        params.contact_radius = 0.6f;
        params.tan_eps = 1e-5f;
        params.dt_scale = 1.0f;
        params.normal_proxy_floor_factor = 0.1f;
        params.thermal_enabled = true;
        params.diffusion_rate = 20.0f;
        params.ambient_rate = 0.5f;
    }

    FluidState state() { return {pos, prev, vel, temperature, material, mass, inv_mass}; }
    MaterialTables tables() const {
        return {is_granular, mu, {cond, ambient, melt_t, freeze_t, melt_to, freeze_to}};
    }
    uint32_t step(qx::par::Schedule schedule = qx::par::Schedule::pool) { return pbf_step_full(state(), tables(), params, schedule); }

    // The same frame driven stage by stage through the standalone kernels, the way a
    // Python driver would, with prediction, velocity, XSPH and the speed limit spelled out.
    uint32_t step_by_kernels() {
        const size_t n = params.n_particles;
        const StepParams& p = params;
        const DensityParams dp{p.h, p.rho0, p.relax, p.eps, p.density_floor,
                               p.cohesion_on, p.k_corr, p.n_corr, p.dq_w};
        const FrictionParams fp{p.contact_radius, p.eps, p.tan_eps, p.dt_scale,
                                p.normal_proxy_floor_factor};
        const ThermalParams tp{p.sub_dt, p.diffusion_rate, p.ambient_rate};
        const float h2 = p.h * p.h, h4 = h2 * h2;
        const float poly6 = 4.0f / ((h4 * h4) * 3.1415927f);
        const float inv_rho0 = 1.0f / nan_max(p.rho0, p.eps);
        uint32_t changes = 0;
        for (uint64_t s = 0; s < p.substeps; ++s) {
            prev = pos;
            for (size_t k = 0; k < 2 * n; k += 2) {
                vel[k] = vel[k] + p.sub_dt * p.gravity_x;
                vel[k + 1] = vel[k + 1] + p.sub_dt * p.gravity_y;
                pos[k] = pos[k] + p.sub_dt * vel[k];
                pos[k + 1] = pos[k + 1] + p.sub_dt * vel[k + 1];
            }
            clamp_to_box(pos, p.box);
            const NeighbourTable t = build_neighbour_table(pos, p.h, n);
            if (t.size() > 0) {
                for (uint64_t it = 0; it < p.iters; ++it) {
                    pbf_iter(pos, mass, t.i_idx, t.j_idx, dp);
                    clamp_to_box(pos, p.box);
                }
                if (p.granular_enabled) {
                    friction_pass(pos, {prev, inv_mass, material, is_granular, mu}, t.i_idx,
                                  t.j_idx, fp);
                }
                clamp_to_box(pos, p.box);
                if (p.thermal_enabled) {
                    changes += thermal_step(temperature, material, mass, t.i_idx, t.j_idx,
                                            tables().thermal, tp);
                }
            }
            std::vector<float> vt(2 * n), acc(2 * n, 0.0f);
            for (size_t k = 0; k < 2 * n; ++k) vt[k] = (1.0f / p.sub_dt) * (pos[k] - prev[k]);
            if (p.xsph_on && p.visc > 0.0f) {
                for (size_t q = 0; q < t.size(); ++q) {
                    const auto i = static_cast<size_t>(t.i_idx[q]);
                    const auto j = static_cast<size_t>(t.j_idx[q]);
                    const float dx = pos[2 * i] - pos[2 * j], dy = pos[2 * i + 1] - pos[2 * j + 1];
                    const float r2 = dx * dx + dy * dy;
                    if (r2 >= h2) continue;
                    const float tt = h2 - r2;
                    const float c = (((poly6 * tt) * tt) * tt) * (inv_rho0 * mass[j]);
                    for (size_t d = 0; d < 2; ++d)
                        acc[2 * i + d] = (c * (vt[2 * j + d] - vt[2 * i + d])) + acc[2 * i + d];
                }
                for (size_t k = 0; k < 2 * n; ++k) vt[k] = vt[k] + p.visc * acc[k];
            }
            for (size_t k = 0; k < 2 * n; k += 2) {
                const float sp = std::sqrt(vt[k] * vt[k] + vt[k + 1] * vt[k + 1]);
                const float f = sp > p.eps ? nan_min(p.max_velocity / nan_max(sp, p.eps), 1.0f) : 1.0f;
                vel[k] = vt[k] * f;
                vel[k + 1] = vt[k + 1] * f;
            }
        }
        return changes;
    }
};

::testing::AssertionResult same_world(const World& a, const World& b) {
    for (auto [x, y, name] : {std::tuple{&a.pos, &b.pos, "pos"}, {&a.prev, &b.prev, "prev"},
                              {&a.vel, &b.vel, "vel"}, {&a.temperature, &b.temperature, "temperature"}}) {
        auto r = testing::same_bytes(*x, *y);
        if (!r) return r << " in " << name;
    }
    return testing::same_bytes(a.material, b.material) << " in material";
}

TEST(FluidStep, MatchesTheStandaloneKernels) {
    struct Case {
        const char* name;
        void (*edit)(StepParams&);
    };
    const Case cases[] = {
        {"everything on", [](StepParams&) {}},
        {"cohesion, friction, thermal and XSPH off",
         [](StepParams& p) {
             p.cohesion_on = false;
             p.granular_enabled = false;
             p.thermal_enabled = false;
             p.xsph_on = false;
         }},
        {"no density iterations", [](StepParams& p) { p.iters = 0; }},
        {"tight speed limit", [](StepParams& p) { p.max_velocity = 0.5f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World fused, staged;
        c.edit(fused.params);
        c.edit(staged.params);
        const uint32_t changes = fused.step();
        EXPECT_EQ(changes, staged.step_by_kernels());
        EXPECT_TRUE(same_world(fused, staged));
        EXPECT_FALSE(testing::same_bytes(fused.pos, World().pos));
    }
    World w;
    EXPECT_GT(w.step(), 0u);  // the fixture does change phases
}

// Hundreds of particles packed into a small square: each has more pairs than the XSPH pass
// takes in one block, so its terms are made and summed in pieces. Without density
// iterations the clump keeps together, its particles moving apart only at their different
// starting speeds.
TEST(FluidStep, ClumpMatchesTheStandaloneKernels) {
    World fused(30, 30), staged(30, 30);
    for (World* w : {&fused, &staged}) {
        w->params.iters = 0;
        for (size_t k = 0; k < 600; ++k) {
            w->pos[2 * k] = 3.0f + 0.01f * static_cast<float>(k % 25);
            w->pos[2 * k + 1] = 3.0f + 0.01f * static_cast<float>(k / 25);
        }
    }
    EXPECT_EQ(fused.step(), staged.step_by_kernels());
    EXPECT_TRUE(same_world(fused, staged));
}

TEST(FluidStep, EarlyReturnsAndSizeCheck) {
    // N = 0 returns before looking at any buffer.
    World empty(0, 0);
    empty.params.n_particles = 0;
    empty.pos = {1.0f};
    EXPECT_EQ(empty.step(), 0u);

    struct Case {
        const char* name;
        void (*edit)(World&);
    };
    const Case cases[] = {
        {"pos one value too long", [](World& w) { w.pos.push_back(0.0f); }},
        {"prev one pair too long", [](World& w) { w.prev.insert(w.prev.end(), {0.0f, 0.0f}); }},
        {"vel short", [](World& w) { w.vel.pop_back(); }},
        {"temperature long", [](World& w) { w.temperature.push_back(0.0f); }},
        {"material short", [](World& w) { w.material.pop_back(); }},
        {"mass long", [](World& w) { w.mass.push_back(1.0f); }},
        {"inv_mass short", [](World& w) { w.inv_mass.pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w(4, 4);
        c.edit(w);
        w.params.substeps = 0;  // the size check comes before the substep count
        EXPECT_EQ(qx::testing::invalid_argument_of([&] { w.step(); }), "pbf_step_full: array size mismatch");
    }
    World w(4, 4);
    w.params.substeps = 0;
    const World before = w;
    EXPECT_EQ(w.step(), 0u);
    EXPECT_TRUE(same_world(w, before));
}

TEST(FluidStep, ParticleOnTheFloor) {
    World w(1, 1);
    w.params.box.floor_y = 8.0f;
    w.pos = {3.0f, 7.99f};
    w.vel = {0.0f, 2.0f};
    w.params.substeps = 1;
    w.step();
    EXPECT_EQ(w.pos[1], 8.0f);
    EXPECT_EQ(w.vel[1], (1.0f / w.params.sub_dt) * (8.0f - 7.99f));
    for (int s = 0; s < 3; ++s) {
        w.step();
        EXPECT_EQ(w.pos[1], 8.0f);
        EXPECT_EQ(w.vel[1], 0.0f);
        EXPECT_EQ(w.prev[1], 8.0f);
    }
}

TEST(FluidStep, SubstepWithoutPairsLeavesTemperatures) {
    World w(3, 3);
    for (size_t k = 0; k < w.pos.size(); ++k) w.pos[k] = 4.0f * w.pos[k];  // about 2h apart
    w.params.box = {100.0f, 0.0f, 100.0f, 0.0f};
    w.params.gravity_y = 0.0f;
    for (float& v : w.vel) v = 0.0f;
    w.temperature.assign(9, 500.0f);  // would melt or relax if the thermal pass ran
    const World before = w;
    EXPECT_EQ(w.step(), 0u);
    EXPECT_TRUE(testing::same_bytes(w.temperature, before.temperature));
    EXPECT_TRUE(testing::same_bytes(w.material, before.material));
}

TEST(FluidStep, ThermalDisabledLeavesThermalState) {
    World w;
    w.params.thermal_enabled = false;
    const World before = w;
    EXPECT_EQ(w.step(), 0u);
    EXPECT_TRUE(testing::same_bytes(w.temperature, before.temperature));
    EXPECT_TRUE(testing::same_bytes(w.material, before.material));
}

TEST(FluidStep, UnknownMaterialFailsWhenLookedUp) {
    World w;
    w.material[5] = 3;  // beyond every table
    w.params.thermal_enabled = false;
    w.params.granular_enabled = false;
    EXPECT_NO_THROW(w.step());  // never looked up
    w.params.thermal_enabled = true;
    EXPECT_THROW(w.step(), InternalFailure);
}

// Both parallel loops are active here: the gather (4096 particles and more) and the pair
// terms (well over 65536 pairs).
TEST(FluidStep, ThreadCountIndependent) {
    World serial(80, 90);
    ASSERT_GT(build_neighbour_table(serial.pos, serial.params.h, serial.params.n_particles).size(),
              65536u);
    serial.params.substeps = 2;
    serial.params.iters = 2;
    World twin = serial;
    serial.step(qx::par::Schedule::calling_thread);
    qx::testing::with_and_without_lanes([&](bool lanes) {
        for (int threads : {1, 2}) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            World w = twin;
            const uint64_t density = lane_pass_counts().density.load(), xsph = lane_pass_counts().xsph.load();
            w.step();
            EXPECT_TRUE(same_world(w, serial)) << threads << lanes;
            // Every iteration of both substeps, and each substep's XSPH sums, in lane form
            // while the lanes are on; none while they are off.
            EXPECT_EQ(lane_pass_counts().density.load() - density, lanes ? 4u : 0u) << "threads " << threads;
            EXPECT_EQ(lane_pass_counts().xsph.load() - xsph, lanes ? 2u : 0u) << "threads " << threads;
        }
    });
}

}  // namespace
}  // namespace qx::fluid

namespace qx::fluid {
namespace {

// Built out of line: GCC 12 misreads two inlined World constructions in one frame as a use
// of a dangling initializer list.
[[gnu::noinline]] std::unique_ptr<World> small_world() { return std::make_unique<World>(8, 6); }

TEST(FluidStep, StepRunFromTheInterruptHookLeavesTheOuterStepIntact) {
    World outer(30, 20);
    World alone = outer;
    alone.step();
    const auto inner = small_world();
    const World inner_before = *inner;
    // What a host's signal handler may do from inside check_interrupt: step another fluid
    // on the same thread. The inner step must not reuse the outer one's table or solver.
    qx::testing::with_reentrant_hook([&] { outer.step(); }, [&] { inner->step(); });
    EXPECT_TRUE(same_world(outer, alone));
    EXPECT_FALSE(same_world(*inner, inner_before));  // stepped at every substep and iteration
}

}  // namespace
}  // namespace qx::fluid
