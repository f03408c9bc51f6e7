// Material node graph compiler, JSON text to WGSL text, at 10, 10^3 and 10^5 nodes (time per
// node: reading, ordering and emission together; the ordering sorts each successor list, so
// the cost per node may grow like log n at most). The graphs are random DAGs over every node
// type with about two edges per node, declared in shuffled order; the reader alone is
// measured beside it to show where the time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "material/node_compiler.hpp"
#include "material/uniform_layout.hpp"

namespace {

std::string graph_json(std::size_t n) {
    static const char* const types[] = {"UV", "PixelColor", "PixelChannel", "SampleTexture", "Add", "Multiply",
                                        "Lerp", "Clamp", "GravityWarp", "FinalColor"};
    static const char* const ports[] = {"uv", "a", "b", "t", "val", "color"};
    std::mt19937 rng(11);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::string text = "{\"nodes\": [";
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = order[k];
        text += k ? ",\n" : "\n";
        text += "{\"id\": \"node" + std::to_string(i) + "\", \"type\": \"" + types[i % 10] + "\"";
        if (i % 10 == 7) text += ", \"params\": {\"min\": -0.5, \"max\": 2}";
        text += "}";
    }
    text += "],\n\"edges\": [";
    bool first = true;
    for (std::size_t i = 1; i < n; ++i) {
        for (int e = 0; e < 2; ++e) {
            const std::size_t from = e == 0 ? i - 1 : std::uniform_int_distribution<std::size_t>(0, i - 1)(rng);
            text += first ? "\n" : ",\n";
            first = false;
            text += "{\"from_node\": \"node" + std::to_string(from) + "\", \"from_port\": \"out\", \"to_node\": \"node" +
                    std::to_string(i) + "\", \"to_port\": \"" + ports[(i + std::size_t(e)) % 6] + "\"}";
        }
    }
    text += "]}\n";
    return text;
}

void per_node(benchmark::State& state) {
    state.counters["per_node"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CompileNodeGraph(benchmark::State& state) {
    const std::string json = graph_json(std::size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qx::material::compile_node_graph(std::string_view(json)));
    per_node(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_CompileNodeGraph)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ReadNodeGraph(benchmark::State& state) {
    const std::string json = graph_json(std::size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qx::material::read_node_graph(json));
    per_node(state);
}
BENCHMARK(BM_ReadNodeGraph)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// Ordering and emission alone, on a graph read once.
void BM_OrderAndEmit(benchmark::State& state) {
    const std::string json = graph_json(std::size_t(state.range(0)));
    const qx::material::NodeGraph graph = qx::material::read_node_graph(json);
    for (auto _ : state) benchmark::DoNotOptimize(qx::material::compile_node_graph(graph));
    per_node(state);
}
BENCHMARK(BM_OrderAndEmit)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}  // namespace
