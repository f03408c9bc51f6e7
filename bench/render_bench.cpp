// The renderer's frame: clear, copy into the read-back buffer, map, and hand the rows to the
// caller, at 640x480, 1920x1080 and 3840x2160, against a plain copy of a frame of the same
// size measured in the same run. Figures: ns per pixel of both (wall time: the frame's rows
// are written on the worker pool), and heap allocations per frame (pipelines and the
// read-back buffer are reused; the per-frame textures are not).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "gpu/render_backend.hpp"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Counts every heap allocation of the program (the other benchmarks pay one relaxed increment).
// The replacements pair new with malloc and delete with free, which GCC cannot see through
// when it inlines them into static initialisers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

void set_pixels(benchmark::State& state, uint32_t w, uint32_t h) {
    const double pixels = double(w) * h;
    state.counters["ns_per_pixel"] =
        benchmark::Counter(pixels * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels) * 4);
}

void BM_RenderFrame(benchmark::State& state) {
    const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    qx::gpu::RenderBackend backend;
    std::vector<uint8_t> out(std::size_t(w) * h * 4);
    const float clear[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    auto sink = [&](uint32_t y, std::span<const std::byte> row) {
        std::memcpy(out.data() + std::size_t(y) * row.size(), row.data(), row.size());
    };
    backend.render(clear, w, h, sink);  // builds the pipelines and the read-back buffer
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        backend.render(clear, w, h, sink);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocations_per_frame"] = double(g_allocations.load() - before) / double(state.iterations());
    set_pixels(state, w, h);
}

void BM_FrameCopy(benchmark::State& state) {
    const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    std::vector<uint8_t> src(std::size_t(w) * h * 4, 7), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_pixels(state, w, h);
}

#define QX_FRAME_SIZES ->Args({640, 480})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_RenderFrame) QX_FRAME_SIZES;
BENCHMARK(BM_FrameCopy) QX_FRAME_SIZES;

}  // namespace
