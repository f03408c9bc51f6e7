// Clustered light assignment on the default 16x9x24 grid with 10^2, 10^3 and 10^4 point
// lights scattered through the view volume (items = light-cell pairs, so the figure is the
// cost per light-cell test the binning stands for; rows and columns are tested separately,
// so a light costs one test per row and per column of each slice it reaches plus one write
// per assigned cell), and the transform walk over a random forest of 10^3 and 10^6 nodes
// listed in shuffled order (items = nodes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "lights/clusters.hpp"
#include "lights/transform_walk.hpp"

namespace {

using namespace qx::lights;

void BM_ClusterLights(benchmark::State& state) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), depth(-190.0f, -1.0f), range(0.5f, 8.0f);
    std::vector<Light> lights(std::size_t(state.range(0)));
    for (Light& l : lights) {
        l.pz = depth(rng);
        // Inside the frustum: x within aspect * tan(30 deg) * depth, y within tan(30 deg) * depth.
        l.px = u(rng) * 1.0264f * -l.pz;
        l.py = u(rng) * 0.5774f * -l.pz;
        l.range = range(rng);
    }
    const ClusterCamera camera;
    uint64_t assigned = 0;
    for (auto _ : state) {
        const ClusterTable table = cluster_lights(lights, camera, default_dims);
        assigned = table.total_assignments();
        benchmark::DoNotOptimize(table.indices.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * default_cluster_count);
    state.counters["assignments"] = double(assigned);
}
BENCHMARK(BM_ClusterLights)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_WalkTransforms(benchmark::State& state) {
    const std::size_t n = std::size_t(state.range(0));
    std::mt19937 rng(9);
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int32_t> parents(n, -1);
    for (std::size_t pos = 1; pos < n; ++pos) {
        // A parent among the nodes placed shortly before: deep, bushy trees.
        const std::size_t back = 1 + rng() % std::min<std::size_t>(pos, 8);
        parents[order[pos]] = int32_t(order[pos - back]);
    }
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Transform> locals(n);
    for (Transform& t : locals) t = Transform{u(rng), u(rng), u(rng), u(rng), u(rng), u(rng), 1.0f, 1.0f, 1.0f};
    for (auto _ : state) benchmark::DoNotOptimize(walk_transforms(locals, parents).data());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WalkTransforms)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
