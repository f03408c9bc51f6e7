// The rigid-body world: PhysicsWorld::step (integration on the pool, then the broad phase)
// at 10^2 ... 10^5 bodies, against the same integration followed by the all-pairs loop
// (up to 10^4 bodies; beyond that one all-pairs step takes seconds), and ray casts (bodies/s).
// Bodies fill a cube at a constant density of 0.05 per unit volume, so a body overlaps
// about 0.4 others whatever the count and the per-body cost shows the growth.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "rigid/broad_phase.hpp"
#include "rigid/world.hpp"

namespace {

using qx::rigid::Body;
using qx::rigid::World;

World uniform_world(std::size_t n) {
    const float side = std::cbrt(float(n) / 0.05f);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> pos(0.0f, side);
    World w;
    // Integrated every step, but without gravity or velocity the bodies stay put, so every
    // iteration (and both variants) sees the same pairs.
    w.gravity = {0.0f, 0.0f, 0.0f};
    for (std::size_t k = 0; k < n; ++k) {
        Body b = Body::with_mass(1.0f);
        b.position = {pos(rng), pos(rng), pos(rng)};
        w.add_body(b);
    }
    return w;
}

void BM_WorldStep(benchmark::State& state) {
    World w = uniform_world(std::size_t(state.range(0)));
    std::size_t pairs = 0;
    for (auto _ : state) pairs = w.step(1e-4f).size();
    state.counters["pairs"] = double(pairs);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WorldStep)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_WorldStepAllPairs(benchmark::State& state) {
    World w = uniform_world(std::size_t(state.range(0)));
    std::size_t pairs = 0;
    for (auto _ : state) {
        w.integrate(1e-4f);
        pairs = qx::rigid::all_pairs_overlaps(w.bodies()).size();
        benchmark::DoNotOptimize(pairs);
    }
    state.counters["pairs"] = double(pairs);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WorldStepAllPairs)->Arg(100)->Arg(1000)->Arg(10000);

void BM_Raycast(benchmark::State& state) {
    const World w = uniform_world(std::size_t(state.range(0)));
    const float side = std::cbrt(float(state.range(0)) / 0.05f);
    std::size_t hits = 0;
    for (auto _ : state) hits = w.raycast({0.0f, 0.0f, 0.0f}, {side, side * 0.9f, side * 0.8f}).size();
    state.counters["hits"] = double(hits);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Raycast)->Arg(1000)->Arg(100000);

}  // namespace
