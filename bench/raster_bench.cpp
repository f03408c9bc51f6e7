// Software raster kernels at 1080p. Figures that matter: time per pixel (blur, post-process,
// composite), per segment and per walked pixel (lines), per disk, per covered pixel
// (triangles), and the pool against one thread. Runs with a `threads` argument measure wall
// time (1 = one thread, 0 = the whole pool); the single-threaded kernels report CPU time.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "raster/image_passes.hpp"
#include "raster/primitives.hpp"

namespace {

using namespace qx::raster;

// 1080p frame; kPixels is 1920 * 1080 = 2,073,600.
constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr double kPixels = double(kW) * kH;

std::vector<std::uint8_t> noise_image(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(bytes);
    // Takes the top 8 bits of each 32-bit generator output; fixed seeds make every run see the
    // same bytes.
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() >> 24);
    return out;
}

// Copies the raw float bits, 4 bytes per float, because the raster kernels take coordinates as
// byte buffers.
std::vector<std::uint8_t> as_bytes(const std::vector<float>& v) {
    std::vector<std::uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Threads: 0 = the whole pool, 1 = one thread.
std::unique_ptr<tbb::global_control> limit_threads(std::int64_t threads) {
    // A null pointer leaves TBB unlimited. Otherwise the cap lasts as long as the returned object
    // lives, so each benchmark holds it in a local for its whole run.
    if (threads == 0) return nullptr;
    return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
}

// Time per unit of work (units_per_call units per iteration), printed as a time ("4.7ns").
benchmark::Counter time_per(double units_per_call) {
    // The counter scales units by iterations, divides by seconds and inverts; 10 ms per frame over
    // 2,073,600 pixels reads about 4.8 ns per pixel.
    return benchmark::Counter(units_per_call, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BoxBlur(benchmark::State& state) {
    const auto radius = static_cast<std::uint32_t>(state.range(0));
    const auto source = noise_image(3 * std::size_t(kW) * kH, 1);
    // Copied once; unlike the post-process benchmark, each iteration blurs the previous
    // iteration's output.
    std::vector<std::uint8_t> img(source);
    for (auto _ : state) {
        box_blur_rgb(img, kW, kH, radius);
        benchmark::DoNotOptimize(img.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * kPixels));
    state.counters["per_px"] = time_per(kPixels);
}
BENCHMARK(BM_BoxBlur)->ArgName("radius")->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_PostProcess(benchmark::State& state) {
    const auto bloom_radius = static_cast<std::uint32_t>(state.range(0));
    auto limit = limit_threads(state.range(1));
    const auto source = noise_image(3 * std::size_t(kW) * kH, 2);
    std::vector<std::uint8_t> img(source);
    for (auto _ : state) {
        std::memcpy(img.data(), source.data(), img.size());  // tone mapping converges otherwise
        post_process_rgb(img, kW, kH, bloom_radius, 0.6f, 0.4f, 1.1f, 2.2f);
        benchmark::DoNotOptimize(img.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * kPixels));
    state.counters["per_px"] = time_per(kPixels);
}
// Bloom radius 0 and 8, each measured on one thread and on the whole pool.
BENCHMARK(BM_PostProcess)->ArgNames({"bloom_radius", "threads"})
    ->Args({0, 1})->Args({0, 0})->Args({8, 1})->Args({8, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlphaComposite(benchmark::State& state) {
    auto limit = limit_threads(state.range(0));
    std::vector<std::uint8_t> img = noise_image(3 * std::size_t(kW) * kH, 3);
    // The overlay has 4 bytes per pixel against the image's 3.
    const auto overlay = noise_image(4 * std::size_t(kW) * kH, 4);
    for (auto _ : state) {
        alpha_composite_rgb(img, overlay, kW, kH);
        benchmark::DoNotOptimize(img.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * kPixels));
    state.counters["per_px"] = time_per(kPixels);
}
BENCHMARK(BM_AlphaComposite)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10^5 segments up to 64 pixels long, anywhere on the screen.
void BM_Lines(benchmark::State& state) {
    const auto thickness = static_cast<std::uint32_t>(state.range(0));
    auto limit = limit_threads(state.range(1));
    constexpr std::size_t n = 100'000;
    std::mt19937 rng(5);
    // Offsets up to 45 on each axis bound a segment at sqrt(45² + 45²) ≈ 63.6 pixels.
    std::uniform_real_distribution<float> x(0, kW), y(0, kH), d(-45, 45);
    std::vector<float> xa(n), ya(n), xb(n), yb(n);
    double walk = 0;
    for (std::size_t i = 0; i < n; ++i) {
        xa[i] = x(rng), ya[i] = y(rng), xb[i] = xa[i] + d(rng), yb[i] = ya[i] + d(rng);
        // Pixels walked is the larger rounded axis span plus one; for example, x from 100.2 to
        // 130.6 rounds to 100 and 131, giving 31, so the segment walks 32 pixels if the y span is
        // smaller.
        walk += std::max(std::fabs(std::round(xb[i]) - std::round(xa[i])), std::fabs(std::round(yb[i]) - std::round(ya[i]))) + 1;
    }
    const auto bxa = as_bytes(xa), bya = as_bytes(ya), bxb = as_bytes(xb), byb = as_bytes(yb);
    // Three colour bytes per segment.
    const auto colors = noise_image(3 * n, 6);
    // Starts black and is never cleared, so later iterations draw over earlier ones.
    std::vector<std::uint8_t> img(3 * std::size_t(kW) * kH);
    for (auto _ : state) {
        rasterize_lines(img, kW, kH, bxa, bya, bxb, byb, colors, thickness);
        benchmark::DoNotOptimize(img.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * n));
    state.counters["per_segment"] = time_per(double(n));
    state.counters["per_walk_px"] = time_per(walk);
}
BENCHMARK(BM_Lines)->ArgNames({"thickness", "threads"})
    ->Args({1, 1})->Args({1, 0})->Args({3, 1})->Args({3, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Disks always draw on the calling thread.
void BM_Circles(benchmark::State& state) {
    const auto radius = static_cast<std::uint32_t>(state.range(0));
    constexpr std::size_t n = 100'000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0, kW), y(0, kH);
    std::vector<float> cx(n), cy(n);
    // Centres are uniform over the whole screen, so some disks cross the edges.
    for (std::size_t i = 0; i < n; ++i) cx[i] = x(rng), cy[i] = y(rng);
    const auto bcx = as_bytes(cx), bcy = as_bytes(cy);
    const auto colors = noise_image(3 * n, 8);
    std::vector<std::uint8_t> img(3 * std::size_t(kW) * kH);
    for (auto _ : state) {
        rasterize_circles(img, kW, kH, bcx, bcy, colors, radius);
        benchmark::DoNotOptimize(img.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * n));
    state.counters["per_disk"] = time_per(double(n));
}
// No threads argument, so time is CPU time, not wall time.
BENCHMARK(BM_Circles)->ArgName("radius")->Arg(1)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond);

// A 100 x 50 grid of quads, two triangles each (10^4), tiling the screen; texture 256^2.
void BM_TexturedTriangles(benchmark::State& state) {
    auto limit = limit_threads(state.range(0));
    constexpr int gx = 100, gy = 50;
    std::vector<float> xy, uv;
    for (int j = 0; j < gy; ++j)
        for (int i = 0; i < gx; ++i) {
            // Each cell is 19.2 x 21.6 pixels, and its uv spans 1/100 by 1/50 of the texture.
            const float x0 = float(kW) * i / gx, x1 = float(kW) * (i + 1) / gx;
            const float y0 = float(kH) * j / gy, y1 = float(kH) * (j + 1) / gy;
            const float u0 = float(i) / gx, u1 = float(i + 1) / gx, v0 = float(j) / gy, v1 = float(j + 1) / gy;
            // Two triangles per cell, (x0,y0),(x1,y0),(x1,y1) and (x0,y0),(x1,y1),(x0,y1), for 12
            // floats; the uv entries follow the same vertex order.
            xy.insert(xy.end(), {x0, y0, x1, y0, x1, y1, x0, y0, x1, y1, x0, y1});
            uv.insert(uv.end(), {u0, v0, u1, v0, u1, v1, u0, v0, u1, v1, u0, v1});
        }
    const auto bxy = as_bytes(xy), buv = as_bytes(uv);
    const auto texture = noise_image(3 * 256 * 256, 9);
    // The mesh tiles the screen, so the covered pixels are W * H (shared edges aside).
    std::vector<std::uint8_t> img(3 * std::size_t(kW) * kH);
    for (auto _ : state) {
        rasterize_textured_triangles(img, kW, kH, bxy, buv, texture, 256, 256);
        benchmark::DoNotOptimize(img.data());
    }
    // Items count screen pixels, matching the mesh coverage noted above.
    state.SetItemsProcessed(std::int64_t(state.iterations() * kPixels));
    state.counters["per_px"] = time_per(kPixels);
}
BENCHMARK(BM_TexturedTriangles)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
