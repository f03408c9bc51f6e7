// Beam kernels on a lattice truss (beams join neighbouring nodes, listed in lattice order),
// beside a streaming-bandwidth probe of this machine so the per-beam cost can be compared
// with the memory floor: bytes touched per beam / streaming bandwidth.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "softbody/beams.hpp"

namespace {

struct Lattice {
    std::vector<float> pos, inv_mass, relax, rest, stiffness, yield, rate, break_strain;
    std::vector<uint32_t> a, b;
    std::vector<uint8_t> broken;

    explicit Lattice(std::size_t target_beams) {
        // About 3 beams per node (right, down, diagonal).
        const auto side = std::size_t(std::ceil(std::sqrt(double(target_beams) / 3.0))) + 1;
        for (std::size_t y = 0; y < side; ++y)
            for (std::size_t x = 0; x < side; ++x) {
                pos.push_back(float(x) * 1.01f);
                pos.push_back(float(y) * 0.99f);
                inv_mass.push_back(1.0f);
                relax.push_back(1.0f / 6.0f);
            }
        auto id = [&](std::size_t x, std::size_t y) { return uint32_t(y * side + x); };
        for (std::size_t y = 0; y < side && a.size() < target_beams; ++y)
            for (std::size_t x = 0; x < side && a.size() < target_beams; ++x) {
                if (x + 1 < side) add(id(x, y), id(x + 1, y), 1.0f);
                if (y + 1 < side) add(id(x, y), id(x, y + 1), 1.0f);
                if (x + 1 < side && y + 1 < side) add(id(x, y), id(x + 1, y + 1), 1.41421356f);
            }
        a.resize(target_beams), b.resize(target_beams), rest.resize(target_beams), stiffness.resize(target_beams);
        yield.resize(target_beams), rate.resize(target_beams), break_strain.resize(target_beams);
        broken.resize(target_beams);
    }
    void add(uint32_t i, uint32_t j, float r) {
        a.push_back(i), b.push_back(j), rest.push_back(r), stiffness.push_back(1e5f);
        yield.push_back(0.01f), rate.push_back(2.0f), break_strain.push_back(0.5f), broken.push_back(0);
    }
};

// Bytes the projection reads or writes per beam, counting each array it streams once:
// correction pass: node_a, node_b, rest, stiffness, broken (17) + corrections written (8);
// two scatter passes: endpoint (4), broken (1), corrections (8) each; node data (position,
// inverse mass, relaxation: 16 bytes per node, about one third of a node per beam, read and
// written back) is counted as 16 bytes per beam.
constexpr double kProjectionBytesPerBeam = 17 + 8 + 2 * (4 + 1 + 8) + 16;

void BM_ProjectDistanceConstraints(benchmark::State& state) {
    Lattice t(std::size_t(state.range(0)));
    for (auto _ : state) {
        qx::softbody::project_distance_constraints(t.pos, t.inv_mass, t.a, t.b, t.rest, t.stiffness, t.broken,
                                                   t.relax, 1.0f / 240.0f, 1e-6f);
        benchmark::DoNotOptimize(t.pos.data());
    }
    state.counters["ns_per_beam"] = benchmark::Counter(double(state.iterations()) * double(t.a.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_beam"] = kProjectionBytesPerBeam;
    state.SetBytesProcessed(int64_t(double(state.iterations()) * double(t.a.size()) * kProjectionBytesPerBeam));
}
BENCHMARK(BM_ProjectDistanceConstraints)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ApplyPlasticity(benchmark::State& state) {
    Lattice t(std::size_t(state.range(0)));
    for (auto _ : state) {
        qx::softbody::apply_plasticity(t.pos, t.rest, t.a, t.b, t.yield, t.rate, t.broken, 1.0f / 240.0f, 1e-6f);
        benchmark::DoNotOptimize(t.rest.data());
    }
    state.counters["ns_per_beam"] = benchmark::Counter(double(state.iterations()) * double(t.a.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyPlasticity)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MarkBreaks(benchmark::State& state) {
    Lattice t(std::size_t(state.range(0)));
    for (auto _ : state) {
        qx::softbody::mark_breaks(t.pos, t.rest, t.a, t.b, t.break_strain, t.broken, 1e-6f);
        benchmark::DoNotOptimize(t.broken.data());
    }
    state.counters["ns_per_beam"] = benchmark::Counter(double(state.iterations()) * double(t.a.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MarkBreaks)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Streaming bandwidth of this machine on one thread: read one large array, write another
// (the access pattern of the correction pass), far larger than the caches.
void BM_StreamingBandwidth(benchmark::State& state) {
    const std::size_t n = std::size_t(64) << 20;  // 64 Mi floats = 256 MiB per array
    std::vector<float> src(n, 1.0f), dst(n);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * 0.5f;
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n * sizeof(float)));
}
BENCHMARK(BM_StreamingBandwidth)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

namespace {

// The two halves of the projection, to see where its time goes: the (parallel above the
// threshold) correction pass and the two sequential scatter passes.
void BM_DistanceCorrectionPass(benchmark::State& state) {
    Lattice t(std::size_t(state.range(0)));
    std::vector<float> cx(t.a.size()), cy(t.a.size());
    for (auto _ : state) {
        qx::softbody::compute_distance_corrections(t.pos, t.inv_mass, {t.a, t.b}, t.rest, t.stiffness, t.broken,
                                                   1.0f / 240.0f, 1e-6f, cx, cy);
        benchmark::DoNotOptimize(cx.data());
    }
    state.counters["ns_per_beam"] = benchmark::Counter(double(state.iterations()) * double(t.a.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DistanceCorrectionPass)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DistanceScatterPasses(benchmark::State& state) {
    Lattice t(std::size_t(state.range(0)));
    std::vector<float> cx(t.a.size(), 1e-7f), cy(t.a.size(), -1e-7f);
    for (auto _ : state) {
        qx::softbody::scatter_distance_corrections(t.pos, t.inv_mass, t.relax, {t.a, t.b}, t.broken, cx, cy);
        benchmark::DoNotOptimize(t.pos.data());
    }
    state.counters["ns_per_beam"] = benchmark::Counter(double(state.iterations()) * double(t.a.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DistanceScatterPasses)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
