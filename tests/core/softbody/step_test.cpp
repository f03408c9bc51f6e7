/*
 * Tests for quorix_engine_step. The main check is that one fused step leaves bit-for-bit the same
 * state as the standalone kernels called in the order a driver would use, under contacts,
 * plasticity modes, zero iterations, no beams and awkward inputs. Other tests check that the
 * result does not depend on the thread count or on which stages reach their parallel thresholds.
 * They also check that argument errors are raised in a fixed order before anything is written, and
 * that arrays are read only when needed. World builds the scene, arrays() hands its vectors to the
 * step, step_by_kernels is the reference, and same_state compares the five arrays a step writes.
 */
#include "softbody/step.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <random>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "softbody/beams.hpp"
#include "softbody/contact_pairs.hpp"
#include "softbody/contacts.hpp"
#include "softbody_testing.hpp"
#include "testing.hpp"

namespace {

using namespace qx::softbody;
using namespace qx::softbody::testing;
using qx::CallerBytes;
using qx::CallerBytesMut;

// Braced lattices of several bodies, overlapping a little and resting just above the floor
// (y grows downward), with mixed fixed nodes, damping and beam properties so that every
// stage of a step has something to do: contacts, plastic flow, breaking, the floor clamp.
struct World {
    // pos, prev and vel hold two floats per node (x then y); rest, stiffness, yield, rate and
    // break_strain hold one float per beam; inv_mass and damping hold one float per node.
    std::vector<float> pos, prev, vel, rest, inv_mass, damping, stiffness, yield, rate, break_strain;
    // Byte flags: broken has one per beam and fixed one per node, passed to the step without a
    // CallerBytes wrapper.
    std::vector<uint8_t> broken, fixed;
    // a and b are the node indices at each beam's two ends; node_body and beam_body give the body
    // each node or beam belongs to.
    std::vector<uint32_t> a, b, node_body, beam_body;
    StepParams params;

    // The fixed seed makes two Worlds built with the same arguments identical, and tests copy a
    // World to get equal starting states.
    World(int bodies, int side, uint32_t seed = 5) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> jitter(-0.05f, 0.05f), speed(-1.0f, 1.0f);
        for (int body = 0; body < bodies; ++body) {
            // Bodies sit six to a row, spaced by side minus 1.3 in x and side minus 1.2 upward, so
            // neighbouring lattices overlap; for side 5 and body 7, ox = 3.7 and oy = -3.8.
            const float ox = float(body % 6) * (float(side) - 1.3f), oy = -float(body / 6) * (float(side) - 1.2f);
            // base is the global index of this body's first node, so that id() below gives indices
            // across all bodies.
            const auto base = uint32_t(node_body.size());
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    pos.push_back(ox + float(x) + jitter(rng));
                    pos.push_back(oy + float(y) + jitter(rng));
                    vel.push_back(speed(rng));
                    vel.push_back(speed(rng));
                    const std::size_t i = node_body.size();
                    // i counts nodes across all bodies; where i % 11 == 3 the node gets inverse
                    // mass 0, and the others get 1.0, 1.1 or 1.2.
                    inv_mass.push_back(i % 11 == 3 ? 0.0f : 1.0f + 0.1f * float(i % 3));
                    // With sub_dt = 1/120, damping 500 gives 1 - 4.17 < 0 and damping -1 gives
                    // 1.0083 > 1, so both ends of the velocity damping clamp are reached.
                    damping.push_back(i % 13 == 0 ? -1.0f : (i % 17 == 0 ? 500.0f : 0.3f));
                    fixed.push_back(i % 19 == 7 ? 1 : 0);
                    node_body.push_back(uint32_t(body));
                }
            // Maps lattice coordinates of this body to a global node index, row-major: (x, y) ->
            // base + y * side + x.
            const auto id = [&](int x, int y) { return base + uint32_t(y * side + x); };
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    if (x + 1 < side) add(id(x, y), id(x + 1, y), 1.0f, body);
                    if (y + 1 < side) add(id(x, y), id(x, y + 1), 1.0f, body);
                    // Each lattice cell gets both diagonals, of length sqrt(2), on top of the
                    // horizontal and vertical beams; a 5 x 5 lattice thus has 20 + 20 + 32 = 72
                    // beams.
                    if (x + 1 < side && y + 1 < side) {
                        add(id(x, y), id(x + 1, y + 1), 1.4142135f, body);
                        add(id(x + 1, y), id(x, y + 1), 1.4142135f, body);
                    }
                }
        }
        // prev starts at zero; each substep copies pos into it before moving anything.
        prev.assign(pos.size(), 0.0f);
        params.n_nodes = node_body.size();
        params.n_beams = a.size();
        params.substeps = 3;
        params.iters = 4;
        params.sub_dt = 1.0f / 120.0f;
        params.gravity_x = 0.5f;
        params.gravity_y = 30.0f;
        params.eps = 1e-6f;
        // Bottom-row nodes of the first row of bodies have y = side - 1 plus up to 0.05 of jitter
        // either way, so they start within 0.07 of floor_y on either side and the clamp acts at
        // once.
        params.floor_y = float(side) - 1.02f;
        params.floor_friction = 0.4f;
        params.contact_enabled = true;
        params.contact_thickness = 0.3f;
        params.contact_stiffness = 5e4f;
        params.broadphase_cell_factor = 1.0f;
    }

    // Appends beam number l = a.size() with properties chosen from l, so the mix is the same in
    // every World with the same layout.
    void add(uint32_t i, uint32_t j, float length, int body) {
        const std::size_t l = a.size();
        a.push_back(i);
        b.push_back(j);
        // Rest lengths off by up to 12%: some beams flow, a few break.
        rest.push_back(length * (0.9f + 0.01f * float(l % 7)) * (l % 23 == 0 ? 0.75f : 1.0f));
        // Every fifth beam has zero stiffness, so beams with and without stiffness both appear.
        stiffness.push_back(l % 5 == 0 ? 0.0f : 3e4f);
        yield.push_back(0.04f);
        // Every third beam has plastic rate 0, so flowing and non-flowing beams appear side by
        // side.
        rate.push_back(l % 3 == 0 ? 0.0f : 6.0f);
        break_strain.push_back(0.2f);
        // Every 29th beam starts broken, so the kernels must skip beams that were already broken
        // on entry.
        broken.push_back(l % 29 == 0 ? 1 : 0);
        beam_body.push_back(uint32_t(body));
    }

    // Clears every beam array and n_beams but keeps the nodes, so the step takes its path without
    // beams.
    void drop_beams() {
        for (auto* v : {&rest, &stiffness, &yield, &rate, &break_strain}) v->clear();
        a.clear();
        b.clear();
        beam_body.clear();
        broken.clear();
        params.n_beams = 0;
    }

    // The initialiser follows StepArrays' field order, with the two byte arrays broken and fixed
    // in their slots between the wrapped float and index arrays.
    StepArrays arrays() {
        return {CallerBytesMut(pos),
                CallerBytesMut(prev),
                CallerBytesMut(vel),
                CallerBytesMut(rest),
                broken,
                CallerBytes(inv_mass),
                fixed,
                CallerBytes(damping),
                CallerBytes(a),
                CallerBytes(b),
                CallerBytes(stiffness),
                CallerBytes(yield),
                CallerBytes(rate),
                CallerBytes(break_strain),
                CallerBytes(node_body),
                CallerBytes(beam_body)};
    }

    void step() { quorix_engine_step(arrays(), params); }

    // The same step as a driver would write it with the standalone kernels.
    void step_by_kernels() {
        const StepParams& p = params;
        const std::size_t n = p.n_nodes;
        // relax[i] is 1 over the number of beams touching node i, broken or not, with a floor of
        // 1: a node with 3 beams gets 1/3, and a node with none gets 1.
        std::vector<float> relax(n);
        std::vector<int> degree(n, 0);
        for (std::size_t l = 0; l < a.size(); ++l) ++degree[a[l]], ++degree[b[l]];
        for (std::size_t i = 0; i < n; ++i) relax[i] = 1.0f / std::fmax(float(degree[i]), 1.0f);
        // same_state compares bits, so these products keep the grouping dt * (dt * 0.5) and
        // operand order; regrouping could round differently.
        const float dt = p.sub_dt, h2 = dt * (dt * 0.5f);
        // keep is the share of x velocity kept by a node on the floor: friction 0.4 keeps 0.6.
        const float gx = p.gravity_x * h2, gy = h2 * p.gravity_y, keep = 1.0f - p.floor_friction;
        // The clamp only moves nodes below the floor (y greater than floor_y) back onto it; x is
        // left alone.
        auto floor_clamp = [&] {
            for (std::size_t i = 0; i < n; ++i)
                if (pos[2 * i + 1] > p.floor_y) pos[2 * i + 1] = p.floor_y;
        };
        for (uint64_t s = 0; s < p.substeps; ++s) {
            // prev holds the positions from before prediction, and the velocity update at the end
            // of the substep differences against them.
            prev = pos;
            for (std::size_t i = 0; i < n; ++i)
                if (!fixed[i]) pos[2 * i] = dt * vel[2 * i] + pos[2 * i], pos[2 * i + 1] = dt * vel[2 * i + 1] + pos[2 * i + 1];
            for (std::size_t i = 0; i < n; ++i)
                if (!fixed[i]) pos[2 * i] = gx + pos[2 * i], pos[2 * i + 1] = gy + pos[2 * i + 1];
            // pairs stays empty when contacts are off, so contacts() projects nothing.
            ContactPairs pairs;
            if (p.contact_enabled) {
                // Candidate pairs are built once per substep from predicted positions and reused
                // in every iteration.
                pairs = build_contact_pairs(CallerBytes(pos), CallerBytes(node_body), n,
                                            CallerBytes(a), CallerBytes(b),
                                            CallerBytes(beam_body), CallerBytes(rest), broken,
                                            a.size(), p.contact_thickness, p.broadphase_cell_factor);
            }
            auto contacts = [&] {
                if (!pairs.p_nodes.empty())
                    project_node_beam_contacts(pos, inv_mass, a, b, pairs.p_nodes, pairs.b_beams, p.contact_thickness,
                                               p.contact_stiffness, dt, p.eps);
                if (!pairs.nn_a.empty())
                    project_node_node_pairs(pos, inv_mass, pairs.nn_a, pairs.nn_b, p.contact_thickness,
                                            p.contact_stiffness, dt, p.eps);
            };
            // Without beams the iteration count is ignored: contacts and the floor clamp run
            // exactly once per substep.
            if (a.empty()) {
                if (p.contact_enabled) contacts();
                floor_clamp();
            } else {
                // With iters = 0 no constraint, contact or clamp runs, but plasticity (when not
                // subcycled) and break marking still do.
                for (uint64_t it = 0; it < p.iters; ++it) {
                    // With plasticity_subcycle, plastic flow runs at the start of every iteration;
                    // otherwise it runs once after all iterations.
                    if (p.plasticity_subcycle) apply_plasticity(pos, rest, a, b, yield, rate, broken, dt, p.eps);
                    project_distance_constraints(pos, inv_mass, a, b, rest, stiffness, broken, relax, dt, p.eps);
                    if (p.contact_enabled) contacts();
                    floor_clamp();
                }
                if (!p.plasticity_subcycle) apply_plasticity(pos, rest, a, b, yield, rate, broken, dt, p.eps);
                // Breaks are marked after the iterations, so a beam broken here stops acting only
                // from the next substep.
                mark_breaks(pos, rest, a, b, break_strain, broken, p.eps);
            }
            for (std::size_t i = 0; i < n; ++i) {
                // Fixed nodes end every substep with zero velocity whatever their position did.
                if (fixed[i]) {
                    vel[2 * i] = vel[2 * i + 1] = 0.0f;
                    continue;
                }
                // The damping factor is clamped to [0, 1]: damping 1 at dt 0.5 gives 0.5, and
                // damping above 1/dt gives 0.
                float damp = 1.0f - dt * damping[i];
                if (damp < 0.0f) damp = 0.0f;
                if (damp > 1.0f) damp = 1.0f;
                const float vx = ((pos[2 * i] - prev[2 * i]) / dt) * damp;
                const float vy = damp * ((pos[2 * i + 1] - prev[2 * i + 1]) / dt);
                // A node exactly on the floor is not above it. Its x velocity is scaled by keep,
                // and a downward (positive) y velocity becomes 0. An upward or NaN y velocity is
                // kept, since !(vy > 0) holds for NaN.
                const bool above = pos[2 * i + 1] < p.floor_y;
                vel[2 * i] = above ? vx : keep * vx;
                vel[2 * i + 1] = above || !(vy > 0.0f) ? vy : 0.0f;
            }
        }
    }

    // Compares the arrays a step writes: positions, previous positions, velocities, rest lengths
    // and broken flags.
    bool same_state(const World& o) const {
        return same_bytes(pos, o.pos) && same_bytes(prev, o.prev) && same_bytes(vel, o.vel) &&
               same_bytes(rest, o.rest) && same_bytes(broken, o.broken);
    }
};

int count_broken(const World& w) {
    int n = 0;
    for (uint8_t f : w.broken) n += f != 0;
    return n;
}

}  // namespace

// Each variant steps one World through the fused step and a copy through the kernels, then demands
// identical state. Where beams exist, at least one more beam must break, and the last substep must
// have moved something.
TEST(SoftbodyStep, EqualsStandaloneKernelsInSequence) {
    struct Variant {
        const char* name;
        bool contact, subcycle, beams;
        uint64_t iters;
    };
    const Variant variants[] = {
        {"contacts, plasticity per substep", true, false, true, 4},
        {"contacts, plasticity per iteration", true, true, true, 4},
        {"no contacts", false, false, true, 4},
        {"no iterations", true, false, true, 0},
        {"no beams", true, false, false, 4},
    };
    for (const Variant& v : variants) {
        // 8 lattices of 5 x 5: 200 nodes and 576 beams.
        World fused(8, 5);
        fused.params.contact_enabled = v.contact;
        fused.params.plasticity_subcycle = v.subcycle;
        fused.params.iters = v.iters;
        if (!v.beams) fused.drop_beams();
        // The copy is taken after all settings and before stepping, so both runs start from the
        // same bits.
        World kernels = fused;
        const int broken_before = count_broken(fused);
        fused.step();
        kernels.step_by_kernels();
        EXPECT_TRUE(fused.same_state(kernels)) << v.name;
        if (v.beams) {
            EXPECT_GT(count_broken(fused), broken_before) << v.name << ": nothing broke";
        }
        // prev holds the positions from the start of the last substep, so a difference shows that
        // that substep moved at least one node.
        EXPECT_NE(fused.pos, fused.prev) << v.name;
    }
}

TEST(SoftbodyStep, ThreadCountIndependentAboveEveryThreshold) {
    // 72 lattices of 12 x 12: 10368 nodes and 36432 beams, above all stage thresholds.
    World one(72, 12), two = one;
    // The thresholds come from the step header; the asserts stop the test from silently running
    // below them.
    ASSERT_GE(one.a.size(), kDistanceParallelBeams);
    ASSERT_GE(one.node_body.size(), kBroadPhaseParallelNodes);
    one.params.substeps = two.params.substeps = 2;
    one.params.iters = two.params.iters = 2;
    {
        // global_control caps TBB's parallelism only while limit is alive, so each step runs under
        // its own cap.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one.step();
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        two.step();
    }
    EXPECT_TRUE(one.same_state(two));
}

TEST(SoftbodyStep, PoolPathsEqualCallingThreadPaths) {
    // The same small world alone (every stage on the calling thread) and padded past every
    // threshold with inert extras appended: fixed nodes of one more body far above the
    // world, joined by broken beams of rest length 0. The extras pair with nothing, move
    // nothing and change no cell size, so the world's own numbers must stay identical.
    World small(8, 5), padded = small;
    const std::size_t nodes = small.node_body.size(), beams = small.a.size();
    const int extra_body = 99;
    // Extra fixed nodes go on a grid 100 wide with spacing 3, starting at y = -1000 and going
    // upward, until there are twice as many nodes as the broad-phase threshold.
    for (std::size_t k = 0; padded.node_body.size() < 2 * kBroadPhaseParallelNodes; ++k) {
        padded.pos.push_back(float(k % 100) * 3.0f);
        padded.pos.push_back(-1000.0f - float(k / 100) * 3.0f);
        padded.prev.insert(padded.prev.end(), {0.0f, 0.0f});
        padded.vel.insert(padded.vel.end(), {0.0f, 0.0f});
        padded.inv_mass.push_back(1.0f);
        padded.damping.push_back(0.0f);
        padded.fixed.push_back(1);
        padded.node_body.push_back(uint32_t(extra_body));
    }
    while (padded.a.size() < kDistanceParallelBeams) {
        // Each extra beam joins the first extra node to one of the next 100 extras, with rest
        // length 0.
        padded.add(uint32_t(nodes), uint32_t(nodes + 1 + padded.a.size() % 100), 0.0f, extra_body);
        // The beam is marked broken after add(), which set the flag from its own index rule.
        padded.broken.back() = 1;
    }
    // The constructor fixed the counts for the small world, so they are set again for the padded
    // arrays.
    padded.params.n_nodes = padded.node_body.size();
    padded.params.n_beams = padded.a.size();
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        small.step();
        padded.step();
    }
    // Only the prefix that belongs to the small world is compared, since the extras follow it in
    // every array.
    EXPECT_EQ(0, std::memcmp(small.pos.data(), padded.pos.data(), 2 * nodes * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(small.vel.data(), padded.vel.data(), 2 * nodes * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(small.rest.data(), padded.rest.data(), beams * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(small.broken.data(), padded.broken.data(), beams));
    // Guards that the breaking stage actually had work in this world.
    EXPECT_GT(count_broken(small), 0);
}

TEST(SoftbodyStep, ChecksInOrderBeforeAnyWrite) {
    // 2 lattices of 3 x 3: 18 nodes and 40 beams.
    const World base(2, 3);
    struct Case {
        const char* message;
        void (*spoil)(World&);
    };
    // Each case spoils one array's length. The one that shortens both vel and a must still report
    // the node mismatch, so node arrays are checked before beam arrays.
    const Case cases[] = {
        {"node array size mismatch", [](World& w) { w.inv_mass.pop_back(); }},
        {"node array size mismatch", [](World& w) { w.fixed.push_back(0); }},
        {"node array size mismatch", [](World& w) { w.damping.pop_back(); }},
        {"node array size mismatch", [](World& w) { w.node_body.pop_back(); }},
        {"node array size mismatch", [](World& w) { w.pos.pop_back(); }},
        {"node array size mismatch", [](World& w) { w.prev.push_back(0); }},
        {"node array size mismatch", [](World& w) { w.vel.resize(w.vel.size() - 2); }},
        {"node array size mismatch", [](World& w) { w.vel.pop_back(), w.a.pop_back(); }},
        {"beam array size mismatch", [](World& w) { w.a.pop_back(); }},
        {"beam array size mismatch", [](World& w) { w.b.pop_back(); }},
        {"beam array size mismatch", [](World& w) { w.stiffness.pop_back(); }},
        {"beam array size mismatch", [](World& w) { w.yield.pop_back(); }},
        {"beam array size mismatch", [](World& w) { w.rate.pop_back(); }},
        {"beam array size mismatch", [](World& w) { w.break_strain.pop_back(); }},
        {"beam array size mismatch", [](World& w) { w.rest.push_back(1); }},
        {"beam array size mismatch", [](World& w) { w.broken.pop_back(); }},
        {"beam array size mismatch", [](World& w) { w.beam_body.pop_back(); }},
    };
    for (const Case& c : cases) {
        World w = base;
        c.spoil(w);
        const World before = w;
        // invalid_argument_of returns the message; any other exception type escapes and fails the
        // test.
        EXPECT_EQ(qx::testing::invalid_argument_of([&] { w.step(); }), c.message);
        // Nothing may be written before the check fails, not even prev.
        EXPECT_TRUE(w.same_state(before));
    }

    // An endpoint outside the nodes is found while counting beams per node, before any
    // write, and even when no substep would run.
    for (uint64_t substeps : {0, 2}) {
        World w = base;
        // b[3] points one past the last node.
        w.b[3] = uint32_t(w.node_body.size());
        w.params.substeps = substeps;
        const World before = w;
        EXPECT_THROW(w.step(), qx::InternalFailure);
        EXPECT_TRUE(w.same_state(before));
    }

    // Without beams the beam arrays take no part in the checks.
    World w = base;
    // With n_beams 0, an empty a and a rest array of a different length must pass the checks.
    w.params.n_beams = 0;
    w.rest.resize(3);
    w.a.clear();
    EXPECT_NO_THROW(w.step());
}

TEST(SoftbodyStep, ArraysAreResolvedInCheckOrderAndOnlyWhenNeeded) {
    World w(1, 2);
    // The 4-byte arrays in their field order, which is also their reading order; the beam
    // arrays (a ... break, beam_body) are read only when there are beams.
    const CallerBytesMut valid[] = {CallerBytesMut(w.pos),       CallerBytesMut(w.prev),      CallerBytesMut(w.vel),
                                    CallerBytesMut(w.rest),      CallerBytesMut(w.inv_mass),  CallerBytesMut(w.damping),
                                    CallerBytesMut(w.a),         CallerBytesMut(w.b),         CallerBytesMut(w.stiffness),
                                    CallerBytesMut(w.yield),     CallerBytesMut(w.rate),      CallerBytesMut(w.break_strain),
                                    CallerBytesMut(w.node_body), CallerBytesMut(w.beam_body)};
    // Element types in the same order as valid, used to build the expected failure text.
    const char* types[] = {"f32", "f32", "f32", "f32", "f32", "f32", "u32", "u32",
                           "f32", "f32", "f32", "f32", "u32", "u32"};
    // The 14 four-byte arrays; broken and fixed are byte arrays and are not part of this reading
    // test.
    constexpr std::size_t kArrays = 14;
    Unreadable bad;
    // Rebuilds StepArrays from a chosen set of views, keeping w.broken and w.fixed in their fixed
    // slots.
    auto arrays = [&](const CallerBytesMut (&v)[kArrays]) {
        return StepArrays{v[0], v[1], v[2],  v[3],  w.broken, v[4],  w.fixed, v[5],
                          v[6], v[7], v[8], v[9], v[10],    v[11], v[12],   v[13]};
    };
    // With the arrays before position k readable and the rest not, the step fails on the
    // first array it reads from k on.
    auto first_read_from = [&](std::size_t k) {
        CallerBytesMut v[kArrays];
        // Views before position k are valid, and those from k on are bad(i) views that fail when
        // read.
        for (std::size_t i = 0; i < kArrays; ++i) v[i] = i < k ? valid[i] : bad(i);
        return qx::testing::failure_of([&] { quorix_engine_step(arrays(v), w.params); });
    };
    // When k = 14 every view is valid and the step must not fail.
    for (std::size_t k = 0; k <= kArrays; ++k)
        EXPECT_EQ(first_read_from(k), k < kArrays ? Unreadable::failure(k, types[k]) : "") << k;
    w.params.n_beams = 0;
    for (std::size_t k = 0; k <= kArrays; ++k) {
        // Without beams the reading goes pos ... damping (0 to 5) and then node_body (12). For k =
        // 8 the first bad view read is node_body; for k = 13 none is read, and the result is "".
        const std::size_t next = k <= 5 ? k : k <= 12 ? 12 : kArrays;  // skips a ... break and beam_body
        EXPECT_EQ(first_read_from(k), next < kArrays ? Unreadable::failure(next, types[next]) : "") << k;
    }

    // n_nodes = 0: nothing at all is looked at.
    StepParams none = w.params;
    // With no nodes, n_beams = 7 must not lead to reading any of the bad views.
    none.n_nodes = 0;
    none.n_beams = 7;
    CallerBytesMut all_bad[kArrays];
    for (std::size_t i = 0; i < kArrays; ++i) all_bad[i] = bad(i);
    EXPECT_NO_THROW(quorix_engine_step(arrays(all_bad), none));
}

TEST(SoftbodyStep, SubstepAndIterationCounts) {
    // No substeps: checks only, nothing written (prev included).
    World zero(2, 3);
    // With zero substeps only the checks run.
    zero.params.substeps = 0;
    const World untouched = zero;
    zero.step();
    EXPECT_TRUE(zero.same_state(untouched));

    // No iterations with beams: no constraint, contact or floor clamp, so positions are
    // just predicted; plasticity and breaking still run.
    World idle(2, 3);
    idle.params.iters = 0;
    idle.params.substeps = 1;
    // floor_y = -100 puts every node below the floor; with no iterations nothing clamps them.
    idle.params.floor_y = -100.0f;  // every node below the floor, none clamped
    idle.rest[1] = 0.5f;            // strained 100%: flows, then breaks
    ASSERT_EQ(idle.broken[1], 0);
    ASSERT_GT(idle.rate[1], 0.0f);
    const World start = idle;
    idle.step();
    for (std::size_t i = 0; i < idle.node_body.size(); ++i) {
        if (idle.fixed[i]) continue;
        // Fixed nodes are skipped because they are never predicted.
        EXPECT_GT(idle.pos[2 * i + 1], idle.params.floor_y);
    }
    // Rest length grows toward the stretched length, and the strain left over still exceeds
    // break_strain.
    EXPECT_GT(idle.rest[1], start.rest[1]);
    EXPECT_EQ(idle.broken[1], 1);

    // Without beams the iteration count plays no part: contacts and the clamp run once.
    World loose(3, 3), loose_many(3, 3);
    // Without beams, iters = 0 and iters = 9 must give identical results.
    loose.drop_beams();
    loose_many.drop_beams();
    loose.params.iters = 0;
    loose_many.params.iters = 9;
    loose.step();
    loose_many.step();
    EXPECT_TRUE(loose.same_state(loose_many));
    // The single clamp pass leaves every node at or above the floor.
    for (std::size_t i = 0; i < loose.node_body.size(); ++i) EXPECT_LE(loose.pos[2 * i + 1], loose.params.floor_y);
}

TEST(SoftbodyStep, FloorFrictionDampingAndFixedNodes) {
    // Single nodes, no beams, no contacts, dt = 0.5 so that every number is exact.
    struct Case {
        const char* what;
        float x, y, vx, vy, damping;
        uint8_t fixed;
        float want_x, want_y, want_vx, want_vy;
    };
    // Floor at y = 1, friction 0.25 (keep 0.75), no gravity.
    const Case cases[] = {
        {"free flight", 0, 0, 2, -1, 0, 0, 1, -0.5f, 2, -1},
        {"lands and slides", 0, 1, 2, 3, 0, 0, 1, 1, 1.5f, 0},
        {"on the floor moving up", 0, 1, 2, -1, 0, 0, 1, 0.5f, 2, -1},
        {"damping 1/dt stops", 0, 0, 2, -1, 2, 0, 1, -0.5f, 0, 0},
        {"damping above 1/dt clamps", 0, 0, 2, -1, 50, 0, 1, -0.5f, 0, 0},
        {"negative damping clamps to 1", 0, 0, 2, -1, -4, 0, 1, -0.5f, 2, -1},
        {"damping 1 halves", 0, 0, 2, -1, 1, 0, 1, -0.5f, 1, -0.5f},
        {"fixed stays, velocity 0", 0, 0, 2, -1, 0, 1, 0, 0, 0, 0},
        {"fixed below the floor is clamped", 0, 3, 2, -1, 0, 1, 0, 1, 0, 0},
    };
    // Example, "lands and slides": x goes 0 -> 1 and y goes 1 -> 2.5, which is clamped to 1; vy =
    // 0 / 0.5 = 0; the node is on the floor, so vx = 0.75 * 2 = 1.5.
    for (const Case& c : cases) {
        // One lattice of 1 x 1 is a single node, and drop_beams leaves it without beams.
        World w(1, 1);
        w.drop_beams();
        w.pos = {c.x, c.y};
        w.vel = {c.vx, c.vy};
        w.damping = {c.damping};
        w.fixed = {c.fixed};
        w.params.substeps = 1;
        w.params.sub_dt = 0.5f;
        w.params.gravity_x = w.params.gravity_y = 0.0f;
        w.params.floor_y = 1.0f;
        w.params.floor_friction = 0.25f;
        w.params.contact_enabled = false;
        w.step();
        EXPECT_EQ(w.pos, (std::vector<float>{c.want_x, c.want_y})) << c.what;
        EXPECT_EQ(w.vel, (std::vector<float>{c.want_vx, c.want_vy})) << c.what;
        EXPECT_EQ(w.prev, (std::vector<float>{c.x, c.y})) << c.what;
    }

    // Gravity enters through positions only: half of g dt^2 in the first substep.
    World fall(1, 1);
    fall.drop_beams();
    fall.pos = {0, 0};
    fall.vel = {0, 0};
    fall.damping = {0};
    fall.fixed = {0};
    fall.params.substeps = 1;
    fall.params.gravity_x = 0.0f;
    fall.params.floor_y = 100.0f;
    fall.params.contact_enabled = false;
    fall.step();
    const float dt = fall.params.sub_dt, g = fall.params.gravity_y;
    // One substep from rest: y = g dt^2 / 2, with no velocity term.
    EXPECT_FLOAT_EQ(fall.pos[1], g * dt * dt / 2);
    // The velocity is displacement over dt, g dt / 2, so only half of g dt reaches it in the first
    // substep.
    EXPECT_FLOAT_EQ(fall.vel[1], g * dt / 2);
}

TEST(SoftbodyStep, EqualsKernelsOnPilesAtEveryThreadCount) {
    // Overlapping lattices pushing apart, under conditions that stress how the step skips
    // contact candidates that cannot touch: nodes fast enough to outrun any reuse, a NaN
    // node, an eps whose square underflows, thick and thin sleeves. The scenes run one
    // after another on the same threads, so each step also reuses scratch a larger or
    // smaller scene left behind.
    struct Scene {
        const char* name;
        int bodies, side;
        void (*adjust)(World&);
    };
    const Scene scenes[] = {
        {"overlapping lattices", 12, 6, [](World&) {}},
        {"fast nodes", 6, 5, [](World& w) { for (float& v : w.vel) v *= 40.0f; }},
        {"NaN node", 6, 4, [](World& w) { w.pos[2 * 20] = NAN; }},
        // With a zero-length beam (nodes 0 and 5 of beam 1 coincide, immovable), whose far
        // candidates are then NaN contacts; one iteration, before NaN has spread everywhere.
        {"eps squared underflows", 8, 5, [](World& w) {
             // eps squared falls below the smallest float and rounds to zero.
             w.params.eps = 1e-30f;
             w.params.substeps = w.params.iters = 1;
             // With side 5, node 5 is (0, 1), the second end of beam 1; placing it on node 0 with
             // the same velocity makes the beam zero length.
             w.pos[10] = w.pos[0], w.pos[11] = w.pos[1];
             w.vel[10] = w.vel[0], w.vel[11] = w.vel[1];
             w.inv_mass[0] = w.inv_mass[5] = 0.0f;
         }},
        {"thick sleeve", 8, 5, [](World& w) { w.params.contact_thickness = 0.8f; }},
        {"thin sleeve", 8, 5, [](World& w) { w.params.contact_thickness = 0.02f; }},
    };
    for (const Scene& scene : scenes) {
        // Seed 11 gives a different scene from the default seed used elsewhere.
        World start(scene.bodies, scene.side, 11);
        start.params.substeps = 4;
        start.params.iters = 6;
        scene.adjust(start);
        // apart runs without contacts, so that each scene can show that contacts had an effect.
        World kernels = start, apart = start;
        kernels.step_by_kernels();
        apart.params.contact_enabled = false;
        apart.step();
        EXPECT_FALSE(kernels.same_state(apart)) << scene.name << ": contacts changed nothing";
        // Each thread count reuses the workers and scratch left by the previous scene and count.
        for (int threads : {1, 2}) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            World fused = start;
            fused.step();
            EXPECT_TRUE(fused.same_state(kernels)) << scene.name << ", " << threads << " threads";
        }
    }
}

TEST(SoftbodyStep, StepRunFromTheInterruptHookLeavesTheOuterStepIntact) {
    // The inner world uses seed 3 and a different size, so it differs from the outer world in
    // every array length.
    World outer(12, 6), alone = outer, inner(4, 4, 3), inner_alone = inner;
    alone.step();
    inner_alone.step();
    // The hook runs inner.step() at every interrupt check reached while outer.step() is running,
    // but not from within inner.
    qx::testing::with_reentrant_hook([&] { outer.step(); }, [&] { inner.step(); });
    // The nested steps must leave the outer step's results bit for bit as if it had run alone.
    EXPECT_TRUE(outer.same_state(alone));
    EXPECT_FALSE(inner.same_state(inner_alone));  // stepped once per outer substep and iteration
}
