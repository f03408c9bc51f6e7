// SDF collider queries on a 64-primitive scene, eight primitives of each kind (queries/s,
// without the Python call; bench/sdf_vs_numpy.py measures them through Python against numpy).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sdf/collider.hpp"
#include "sdf/primitive.hpp"

namespace {

using qx::sdf::Primitive;

// Builds the same scene on every call because the generator has a fixed seed. Each of the eight
// rounds adds one primitive of each of eight kinds, giving 64 in all. Queries go through a
// Collider loaded from the bytes that Scene::gpu_bytes produces, not through the Scene object
// itself.
qx::sdf::Collider scene64() {
    std::mt19937 rng(3);
    // Each call of u draws a new value in [lo, hi) from the shared rng, so every argument of a
    // primitive is a separate draw.
    auto u = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    qx::sdf::Scene scene;
    for (int k = 0; k < 8; ++k) {
        scene.primitives.push_back(Primitive::sphere(u(-6, 6), u(-6, 6), u(-6, 6), u(0.2f, 1.5f)));
        scene.primitives.push_back(Primitive::box(u(-6, 6), u(-6, 6), u(-6, 6), u(0.2f, 1), u(0.2f, 1), u(0.2f, 1)));
        scene.primitives.push_back(Primitive::cylinder(u(-6, 6), u(-6, 6), u(-6, 6), u(0.2f, 1), u(0.2f, 1)));
        scene.primitives.push_back(
            Primitive::capsule(u(-6, 6), u(-6, 6), u(-6, 6), u(-6, 6), u(-6, 6), u(-6, 6), u(0.1f, 0.5f)));
        scene.primitives.push_back(Primitive::cone(u(-6, 6), u(-6, 6), u(-6, 6), u(0.5f, 2), u(0.2f, 1.2f)));
        scene.primitives.push_back(Primitive::torus(u(-6, 6), u(-6, 6), u(-6, 6), u(0.5f, 1.5f), u(0.1f, 0.4f)));
        scene.primitives.push_back(Primitive::plane(u(-1, 1), u(-1, 1), u(-1, 1), u(-40, -20)));
        scene.primitives.push_back(
            Primitive::rounded_box(u(-6, 6), u(-6, 6), u(-6, 6), u(0.2f, 1), u(0.2f, 1), u(0.2f, 1), u(0, 0.3f)));
    }
    qx::sdf::Collider c;
    c.load_bytes(scene.gpu_bytes());
    return c;
}

// Returns 3n floats, read as x, y, z per point, uniform in [-8, 8). Most primitive centres are
// drawn in [-6, 6], so some points land inside shapes and some lie beyond them. The seed differs
// from the scene's, and the points are the same on every run.
std::vector<float> points(std::size_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-8.0f, 8.0f);
    std::vector<float> p(3 * n);
    for (float& v : p) v = u(rng);
    return p;
}

void BM_SdfDistance(benchmark::State& state) {
    const auto c = scene64();
    const auto p = points(1024);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.distance(p[3 * i], p[3 * i + 1], p[3 * i + 2]));
        // The mask wraps the index over the 1024 points (1023 + 1 = 1024, and 1024 & 1023 = 0), so
        // it must stay in step with points(1024) and that count must remain a power of two.
        i = (i + 1) & 1023;
    }
    // Each iteration runs exactly one query, so the item count is the iteration count.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdfDistance);

void BM_SdfNormal(benchmark::State& state) {
    const auto c = scene64();
    const auto p = points(1024);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.normal(p[3 * i], p[3 * i + 1], p[3 * i + 2]));
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdfNormal);

}  // namespace
