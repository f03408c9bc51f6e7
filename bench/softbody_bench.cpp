// Softbody solver costs on a field of braced lattices dropped onto the floor and left to
// pile up, so that contacts are active: the whole fused step, and its stages one by one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "softbody/beams.hpp"
#include "softbody/contact_pairs.hpp"
#include "softbody/contacts.hpp"
#include "softbody/step.hpp"

namespace {

using namespace qx::softbody;

// A lattice has 16 × 16 = 256 nodes and 15·16 + 16·15 + 2·15·15 = 930 beams: horizontal, vertical
// and both diagonals.
constexpr int kSide = 16;          // nodes per lattice edge
// Together with kIters this scales the per_beam_iter counter, so both must match what the step
// actually runs.
constexpr uint64_t kSubsteps = 8;  // per step call
constexpr uint64_t kIters = 10;    // per substep

// Struct-of-arrays state for the step. pos, prev and vel hold x, y pairs per node. inv_mass,
// damping, fixed and node_body hold one entry per node. a, b, rest, stiffness, yield, rate,
// break_strain, broken and beam_body hold one entry per beam, and only add() appends to them, so
// the per-beam arrays always stay the same length.
struct Field {
    std::vector<float> pos, prev, vel, rest, inv_mass, damping, stiffness, yield, rate, break_strain;
    std::vector<uint8_t> broken, fixed;
    std::vector<uint32_t> a, b, node_body, beam_body;
    StepParams params;

    // `bodies` lattices of kSide x kSide nodes with both diagonals braced, in columns of
    // eight, 0.2 apart sideways and 0.6 apart in height, above the floor (y grows downward).
    explicit Field(int bodies) {
        const int columns = 8;
        for (int body = 0; body < bodies; ++body) {
            // The column offset is the column index times the lattice width (15) plus the 0.2 gap.
            // Every second row is shifted 0.1 sideways. Example: body 9 is column 1, row 1, so ox
            // = 15.2 + 0.1 = 15.3.
            const float ox = float(body % columns) * (float(kSide - 1) + 0.2f) + 0.1f * float(body / columns % 2);
            // Rows stack towards negative y, that is upward, because y grows downward. Row 1
            // starts at -15.6.
            const float oy = -float(body / columns) * (float(kSide - 1) + 0.6f);
            // The index of this lattice's first node; id() offsets from it.
            const auto base = uint32_t(node_body.size());
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    pos.push_back(ox + float(x));
                    pos.push_back(oy + float(y));
                    inv_mass.push_back(1.0f);
                    damping.push_back(0.5f);
                    fixed.push_back(0);
                    node_body.push_back(uint32_t(body));
                }
            // Nodes are stored row by row, so id(3, 2) = base + 2·16 + 3 = base + 35.
            const auto id = [&](int x, int y) { return base + uint32_t(y * kSide + x); };
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    if (x + 1 < kSide) add(id(x, y), id(x + 1, y), 1.0f, body);
                    if (y + 1 < kSide) add(id(x, y), id(x, y + 1), 1.0f, body);
                    if (x + 1 < kSide && y + 1 < kSide) {
                        // Diagonal rest lengths equal the actual spacing of √2, so the lattice
                        // starts unstrained.
                        add(id(x, y), id(x + 1, y + 1), std::sqrt(2.0f), body);
                        add(id(x + 1, y), id(x, y + 1), std::sqrt(2.0f), body);
                    }
                }
        }
        // With prev equal to pos, the first step sees no motion carried over from a previous
        // position.
        prev = pos;
        vel.assign(pos.size(), 0.0f);
        // n_nodes is a node count, not a float count: pos.size() is twice as large.
        params.n_nodes = node_body.size();
        params.n_beams = a.size();
        params.substeps = kSubsteps;
        params.iters = kIters;
        // 8 substeps of 1/480 make one step call cover 1/60 of simulated time.
        params.sub_dt = 1.0f / 480.0f;
        params.gravity_y = 9.81f;
        params.eps = 1e-6f;
        // The bottom row of the lowest lattices sits at y = 15, so with positive gravity_y they
        // fall 1 unit onto a floor at y = 16.
        params.floor_y = float(kSide);
        params.floor_friction = 0.3f;
        params.contact_enabled = true;
        params.contact_thickness = 0.2f;
        params.contact_stiffness = 1e5f;
        params.broadphase_cell_factor = 1.0f;
    }

    // Appends one beam with shared material constants, starting intact. It must be the only writer
    // of the per-beam arrays to keep their lengths equal.
    void add(uint32_t i, uint32_t j, float length, int body) {
        a.push_back(i);
        b.push_back(j);
        rest.push_back(length);
        stiffness.push_back(2e5f);
        yield.push_back(0.08f);
        rate.push_back(2.0f);
        break_strain.push_back(0.6f);
        broken.push_back(0);
        beam_body.push_back(uint32_t(body));
    }

    // pos, prev, vel and rest are passed as writable byte views. broken and fixed are passed as
    // the vectors themselves, and every other array goes as a read-only view.
    void step() {
        quorix_engine_step(
            {qx::CallerBytesMut(pos), qx::CallerBytesMut(prev), qx::CallerBytesMut(vel), qx::CallerBytesMut(rest), broken,
             qx::CallerBytes(inv_mass), fixed, qx::CallerBytes(damping), qx::CallerBytes(a),
             qx::CallerBytes(b), qx::CallerBytes(stiffness), qx::CallerBytes(yield),
             qx::CallerBytes(rate), qx::CallerBytes(break_strain),
             qx::CallerBytes(node_body), qx::CallerBytes(beam_body)},
            params);
    }
};

// A field after enough steps for the lattices to land on the floor and on each other.
const Field& settled(int bodies) {
    // Each body count is settled only once per process. Later calls find it by a linear search
    // over the few cached counts.
    static std::vector<std::pair<int, Field>> cache;
    for (auto& [count, field] : cache)
        if (count == bodies) return field;
    Field f(bodies);
    // 40 steps of 8 substeps at 1/480 simulate 2/3 of a second. Free fall under 9.81 covers about
    // 2.2 units in that time, more than the 1-unit drop of the lowest row.
    for (int i = 0; i < 40; ++i) f.step();
    cache.emplace_back(bodies, std::move(f));
    return cache.back().second;
}

void BM_SoftbodyStep(benchmark::State& state) {
    const Field& start = settled(int(state.range(0)));
    // A private copy, so the timed steps never disturb the cached settled field.
    Field f = start;
    for (auto _ : state) {
        // pos, vel, rest and broken are restored before every step, so each iteration starts from
        // the same settled state. rest and broken are among the arrays the step can change.
        f.pos = start.pos;
        f.vel = start.vel;
        f.rest = start.rest;
        f.broken = start.broken;
        f.step();
    }
    ContactPairs pairs;
    // Run once after timing, on the state left by the last step, only to report the candidate pair
    // counts.
    BroadPhase().build({f.pos, f.node_body}, {f.a, f.b, f.beam_body, f.rest, f.broken}, f.params.contact_thickness,
                       f.params.broadphase_cell_factor, pairs);
    // Example: 16 bodies make 8 × 10 × (930 × 16) = 1,190,400 beam iterations per call.
    const double beam_iters = double(kSubsteps * kIters * f.a.size());
    state.counters["nodes"] = double(f.node_body.size());
    state.counters["beams"] = double(f.a.size());
    state.counters["node_beam_pairs"] = double(pairs.p_nodes.size());
    state.counters["node_node_pairs"] = double(pairs.nn_a.size());
    // Whole-call time spread over every beam of every iteration of every substep.
    state.counters["per_beam_iter"] =
        benchmark::Counter(beam_iters, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SoftbodyStep)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoftbodyDistanceStage(benchmark::State& state) {
    Field f = settled(int(state.range(0)));
    // One x and one y correction per beam. Every node gets the same relaxation factor of 0.25 for
    // the scatter.
    std::vector<float> corr_x(f.a.size()), corr_y(f.a.size()), relax(f.inv_mass.size(), 0.25f);
    for (auto _ : state) {
        // The corrections are computed, then scattered into positions. Because f is a copy,
        // repeated scatters move only its own nodes.
        compute_distance_corrections(f.pos, f.inv_mass, {f.a, f.b}, f.rest, f.stiffness, f.broken, f.params.sub_dt,
                                     f.params.eps, corr_x, corr_y);
        scatter_distance_corrections(f.pos, f.inv_mass, relax, {f.a, f.b}, f.broken, corr_x, corr_y);
    }
    state.counters["per_beam"] = benchmark::Counter(double(f.a.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_SoftbodyDistanceStage)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SoftbodyBroadPhase(benchmark::State& state) {
    // build only reads the field, so the cached one is used directly. pairs is reused across
    // iterations, which keeps its storage.
    const Field& f = settled(int(state.range(0)));
    BroadPhase broad_phase;
    ContactPairs pairs;
    for (auto _ : state) {
        broad_phase.build({f.pos, f.node_body}, {f.a, f.b, f.beam_body, f.rest, f.broken}, f.params.contact_thickness,
                          f.params.broadphase_cell_factor, pairs);
        // Keeps the compiler from discarding the build whose result nothing else reads.
        benchmark::DoNotOptimize(pairs.p_nodes.data());
    }
    state.counters["per_node"] =
        benchmark::Counter(double(f.node_body.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Combines node-beam and node-node candidates, taken from the last build.
    state.counters["pairs"] = double(pairs.p_nodes.size() + pairs.nn_a.size());
}
BENCHMARK(BM_SoftbodyBroadPhase)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SoftbodyContactStages(benchmark::State& state) {
    Field f = settled(int(state.range(0)));
    ContactPairs pairs;
    BroadPhase().build({f.pos, f.node_body}, {f.a, f.b, f.beam_body, f.rest, f.broken}, f.params.contact_thickness,
                       f.params.broadphase_cell_factor, pairs);
    // Scratch state for the two stages, kept across iterations; nb is read after the loop for the
    // active count.
    NodeBeamScratch nb;
    NodeNodeScratch nn;
    std::vector<NodeBeamPair> resolved;
    // Candidates are resolved once, outside timing, so only the two projection stages are
    // measured.
    resolve_node_beam_pairs(f.inv_mass.size(), {f.a, f.b}, pairs.p_nodes, pairs.b_beams, resolved,
                            qx::par::Schedule::calling_thread);
    // The contact compliance term comes from stiffness, substep length and eps once, as it would
    // for a whole step.
    const float alpha = contact_alpha(f.params.contact_stiffness, f.params.sub_dt, f.params.eps);
    for (auto _ : state) {
        // Both stages run on the calling thread, so the time excludes any parallel scheduling.
        node_beam_stage(f.pos, f.inv_mass, resolved, f.params.contact_thickness, alpha, f.params.eps, nb,
                        qx::par::Schedule::calling_thread);
        node_node_stage(f.pos, f.inv_mass, pairs.nn_a, pairs.nn_b, f.params.contact_thickness, alpha, f.params.eps, nn,
                        qx::par::Schedule::calling_thread);
    }
    state.counters["per_pair"] =
        benchmark::Counter(double(pairs.p_nodes.size() + pairs.nn_a.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Candidates that actually touch: most are rejected by the distance test.
    state.counters["active_node_beam"] = double(nb.chunks.empty() ? 0 : nb.chunks[0].size());
}
BENCHMARK(BM_SoftbodyContactStages)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

namespace {

// The node-beam contact projections of one substep as the step runs them: the same
// candidates in every iteration, with the distance projection (not timed) moving the nodes
// in between. range(1) = 0 projects every candidate in every iteration, as the step did
// before it culled them; 1 projects only those the culling keeps. Both give the same bytes.
void BM_SoftbodyNodeBeamSubstep(benchmark::State& state) {
    // Shares the cached settled field and copies it into f, so pos can be restored from start each
    // substep.
    const Field& start = settled(int(state.range(0)));
    const bool cull = state.range(1) != 0;
    Field f = start;
    ContactPairs pairs;
    BroadPhase().build({f.pos, f.node_body}, {f.a, f.b, f.beam_body, f.rest, f.broken}, f.params.contact_thickness,
                       f.params.broadphase_cell_factor, pairs);
    std::vector<NodeBeamPair> resolved;
    resolve_node_beam_pairs(f.inv_mass.size(), {f.a, f.b}, pairs.p_nodes, pairs.b_beams, resolved,
                            qx::par::Schedule::calling_thread);
    std::vector<float> corr_x(f.a.size()), corr_y(f.a.size()), relax(f.inv_mass.size(), 0.25f);
    const float alpha = contact_alpha(f.params.contact_stiffness, f.params.sub_dt, f.params.eps);
    NodeBeamScratch scratch;
    NodeBeamCulling culling;
    std::size_t projected = 0;
    for (auto _ : state) {
        // Restoring positions is excluded from timing.
        state.PauseTiming();
        f.pos = start.pos;
        state.ResumeTiming();
        // The culling is rebuilt for every substep and is timed, because the culled variant pays
        // for it.
        culling.reset(resolved, f.params.contact_thickness, f.params.eps);
        for (uint64_t it = 0; it < kIters; ++it) {
            // The distance projection moves the nodes between contact passes, just as in a step,
            // but its time is excluded.
            state.PauseTiming();
            compute_distance_corrections(f.pos, f.inv_mass, {f.a, f.b}, f.rest, f.stiffness, f.broken,
                                         f.params.sub_dt, f.params.eps, corr_x, corr_y);
            scatter_distance_corrections(f.pos, f.inv_mass, relax, {f.a, f.b}, f.broken, corr_x, corr_y);
            state.ResumeTiming();
            // Either the candidates the culling keeps at the current positions, or all resolved
            // candidates.
            const std::span<const NodeBeamPair> chosen = cull ? culling.select(f.pos) : resolved;
            projected += chosen.size();
            node_beam_stage(f.pos, f.inv_mass, chosen, f.params.contact_thickness, alpha, f.params.eps, scratch,
                            qx::par::Schedule::calling_thread);
        }
    }
    // The total number of contact passes, kIters per timed iteration, so projected_per_iter is an
    // average per pass.
    const double iterations = double(state.iterations() * kIters);
    state.counters["candidates"] = double(resolved.size());
    state.counters["projected_per_iter"] = double(projected) / iterations;
    state.counters["filterings_per_substep"] = double(culling.filterings()) / double(state.iterations());
}
// Four runs: bodies 16 and 64, each with culling off (0) and on (1).
BENCHMARK(BM_SoftbodyNodeBeamSubstep)
    ->ArgsProduct({{16, 64}, {0, 1}})
    ->ArgNames({"bodies", "culled"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
