// Point-set kernels at several sizes: convex hull of a uniform cloud (points/s; the sort
// dominates, so the per-point cost grows like log n; below a few thousand points the
// branch predictor learns the repeated input's comparison outcomes, so small sizes look
// faster than a fresh input would run) and FABRIK on a chain whose target is
// reachable but never within tolerance, so every call runs all of its passes (joint
// updates/s).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "geometry/ik.hpp"
#include "geometry/point_sets.hpp"

namespace {

using qx::geometry::Vec2;

std::vector<Vec2> cloud(std::size_t n) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    std::vector<Vec2> pts(n);
    for (Vec2& p : pts) p = {u(rng), u(rng)};
    return pts;
}

void BM_ConvexHull(benchmark::State& state) {
    const auto pts = cloud(std::size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qx::geometry::convex_hull(pts));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConvexHull)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_SolveIk(benchmark::State& state) {
    const std::size_t n = std::size_t(state.range(0));
    std::vector<Vec2> start(n);
    for (std::size_t i = 0; i < n; ++i) start[i] = {float(i), 0.0f};
    const std::vector<float> lengths(n - 1, 1.0f);
    constexpr uint32_t passes = 10;
    std::vector<Vec2> chain;
    for (auto _ : state) {
        chain = start;
        qx::geometry::solve_ik(chain, {float(n) * 0.3f, float(n) * 0.3f}, lengths, passes, 0.0f);
        benchmark::DoNotOptimize(chain.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(2 * n * passes));
}
BENCHMARK(BM_SolveIk)->Arg(8)->Arg(64)->Arg(1024);

}  // namespace
