// Fluid shading kernels at screen sizes, each pass on its own and the whole frame chain.
// Reported: time per pixel (per_px) for every pass, per particle (per_particle) for the
// sequential splat, and the wall time of one whole frame.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <map>
#include <memory>
#include <utility>

#include "../tests/core/shading/frame_chain.hpp"

namespace {

using qx::shading::test::FrameChain;

constexpr std::size_t kParticles = 50'000;

// One prepared scene per screen size: every pass can be timed on realistic inputs.
FrameChain& scene(std::size_t w, std::size_t h) {
    static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<FrameChain>> cache;
    auto& slot = cache[{w, h}];
    if (!slot) {
        slot = std::make_unique<FrameChain>(w, h, kParticles);
        slot->run_all();
    }
    return *slot;
}

void per_pixel(benchmark::State& state, std::size_t w, std::size_t h) {
    state.counters["per_px"] = benchmark::Counter(
        static_cast<double>(w * h),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The third argument is the worker count the pool may use.
tbb::global_control thread_limit(const benchmark::State& state) {
    return tbb::global_control(tbb::global_control::max_allowed_parallelism,
                               static_cast<std::size_t>(state.range(2)));
}

template <void (FrameChain::*Pass)()>
void BM_Pass(benchmark::State& state) {
    const auto w = static_cast<std::size_t>(state.range(0));
    const auto h = static_cast<std::size_t>(state.range(1));
    FrameChain& f = scene(w, h);
    const auto limit = thread_limit(state);
    for (auto _ : state) {
        (f.*Pass)();
        benchmark::ClobberMemory();
    }
    per_pixel(state, w, h);
}

void BM_Splat(benchmark::State& state) {
    FrameChain& f = scene(static_cast<std::size_t>(state.range(0)),
                          static_cast<std::size_t>(state.range(1)));
    const auto limit = thread_limit(state);
    for (auto _ : state) {
        f.splat();  // density and speed grids: two sequential splats
        benchmark::ClobberMemory();
    }
    state.counters["per_particle"] = benchmark::Counter(
        static_cast<double>(2 * kParticles),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// godrays and the foam/specular passes modify their image in place; re-running them on
// the same buffer keeps the work per pixel the same (the clamp keeps values bounded).
void BM_Frame(benchmark::State& state) {
    const auto w = static_cast<std::size_t>(state.range(0));
    const auto h = static_cast<std::size_t>(state.range(1));
    FrameChain& f = scene(w, h);
    const auto limit = thread_limit(state);
    for (auto _ : state) {
        f.run_all();
        benchmark::ClobberMemory();
    }
    per_pixel(state, w, h);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "threads"});
    for (long threads : {1, 2}) b->Args({1280, 720, threads})->Args({1920, 1080, threads});
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Splat)->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::base_shade>)->Name("BM_BaseShade")->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::speed_screen_pass>)->Name("BM_SpeedScreen")->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::godrays_pass>)->Name("BM_Godrays16")->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::specular>)->Name("BM_Specular")->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::refraction>)->Name("BM_Refraction")->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::foam>)->Name("BM_Foam")->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::composite>)->Name("BM_Composite")->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::droplets>)->Name("BM_Droplets")->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::outline>)->Name("BM_OutlineLines")->Apply(Sizes);
BENCHMARK(BM_Pass<&FrameChain::tone_map>)->Name("BM_ToneMap")->Apply(Sizes);
BENCHMARK(BM_Frame)->Apply(Sizes);
