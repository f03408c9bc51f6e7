/*
 * Tests for the rigid-body world. The sweep broad phase is compared with the plain all-pairs
 * overlap on worlds built for ties, touching unit cubes, non-finite values and large magnitudes.
 * World::step must give byte-identical bodies and pairs under any thread limit or schedule.
 * Removal, which moves the last body into the freed slot, must keep handles stable. Raycast order
 * is compared with a reference insertion sort, and the slab test and per-body integration are
 * spot-checked.
 */
#include "rigid/world.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/errors.hpp"
#include "rigid/broad_phase.hpp"
#include "rigid/raycast.hpp"
#include "testing.hpp"

namespace {

using qx::rigid::all_pairs_overlaps;
using qx::rigid::Body;
using qx::rigid::BroadPhase;
using qx::rigid::Float3;
using qx::rigid::IndexPair;
using qx::rigid::World;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A body of mass 1 at the given position, with every other field as with_mass sets it.
Body at(float x, float y, float z) {
    Body b = Body::with_mass(1.0f);
    b.position = {x, y, z};
    return b;
}

// Coordinates drawn so that exact ties, touching cubes (integer spacing), near misses,
// non-finite values and magnitudes where p +- 0.5 rounds all occur often.
float hostile_coordinate(std::mt19937& rng, int style) {
    std::uniform_int_distribution<int> pick(0, 99);
    const int r = pick(rng);
    // Rolls 0 and 1 give NaN, roll 2 gives +inf and roll 3 gives -inf, so 4% of coordinates are
    // non-finite whatever the style.
    if (r < 2) return kNaN;
    if (r < 3) return kInf;
    if (r < 4) return -kInf;
    switch (style) {
        case 0: return float(std::uniform_int_distribution<int>(-4, 4)(rng));  // touching lattice
        case 1: return std::uniform_real_distribution<float>(-6.0f, 6.0f)(rng);
        // At 2^23 the f32 spacing is 1, so a value plus or minus 0.5 falls exactly halfway between
        // floats and rounds.
        case 2: return 8388608.0f + float(std::uniform_int_distribution<int>(0, 12)(rng));  // 2^23: ties round
        case 3: {  // around +-2^40 (the f32 spacing there is 2^17) and near 0: rows far apart
            const float sign = std::uniform_int_distribution<int>(0, 1)(rng) ? 1.0f : -1.0f;
            const int step = std::uniform_int_distribution<int>(-2, 2)(rng);
            if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) return float(step);
            // Adjacent steps differ by exactly one f32 spacing at 2^40. About a third of the draws
            // return the small step itself instead, so some coordinates sit near 0 far from the
            // rest.
            return sign * (1099511627776.0f + float(step) * 131072.0f);
        }
        // Multiples of 1.0001 place neighbours just over one unit apart, so their cubes barely
        // miss.
        default: return float(std::uniform_int_distribution<int>(-3, 3)(rng)) * 1.0001f;     // near misses
    }
}

TEST(RigidBroadPhase, SweepEqualsTheAllPairsLoopOnHostileWorlds) {
    std::mt19937 rng(7);
    BroadPhase sweep;
    std::vector<IndexPair> found;
    for (int trial = 0; trial < 400; ++trial) {
        const int style = trial % 5;
        // Trials 0 to 359 use 0 to 89 bodies, and trials 360 to 399 use 960 to 999 bodies.
        const std::size_t n = trial < 360 ? std::size_t(trial % 90) : 600 + std::size_t(trial);  // both sort paths
        std::vector<Body> bodies;
        for (std::size_t k = 0; k < n; ++k) {
            // One axis often constant, so every sweep axis choice is exercised.
            const float x = trial % 3 == 0 ? 1.0f : hostile_coordinate(rng, style);
            bodies.push_back(at(x, hostile_coordinate(rng, style), hostile_coordinate(rng, (style + 1) % 5)));
        }
        // found is reused across trials, so find_pairs must give the exact pair list regardless of
        // what the vector held before.
        sweep.find_pairs(bodies, found);
        ASSERT_EQ(found, all_pairs_overlaps(bodies)) << "trial " << trial;
    }
}

TEST(RigidBroadPhase, TouchingCubesOverlapAndNanOverlapsNothing) {
    BroadPhase sweep;
    std::vector<IndexPair> found;
    const std::vector<Body> bodies = {at(0, 0, 0), at(1, 0, 0), at(1.0001f, 0, 0), at(kNaN, 0, 0), at(kInf, 0, 0),
                                      at(kInf, 0, 0)};
    sweep.find_pairs(bodies, found);
    // Cubes at 0 and 1 touch at 0.5 and overlap, 1 and 1.0001 overlap, and 0 and 1.0001 are 0.0001
    // apart. NaN overlaps nothing, while the two bodies at +inf pair with each other.
    EXPECT_EQ(found, (std::vector<IndexPair>{{0, 1}, {1, 2}, {4, 5}}));
}

// Copies the records byte for byte, so the comparison catches differences such as -0 against 0 or
// differing NaN payloads.
std::vector<std::byte> bytes_of(const std::vector<Body>& bodies) {
    std::vector<std::byte> out(bodies.size() * sizeof(Body));
    std::memcpy(out.data(), bodies.data(), out.size());
    return out;
}

World random_world(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(-30.0f, 30.0f), vel(-5.0f, 5.0f);
    World w;
    for (std::size_t k = 0; k < n; ++k) {
        // Every seventh body has mass 0, and the others have masses 1 to 5.
        Body b = Body::with_mass(k % 7 == 0 ? 0.0f : 1.0f + float(k % 5));
        b.position = {pos(rng), pos(rng), pos(rng)};
        b.velocity = {vel(rng), vel(rng), vel(rng)};
        w.add_body(b);
    }
    return w;
}

// Each body is integrated by exactly one worker: the records and the pairs are the same
// bytes under thread limits 1 and 2 and on the calling thread alone.
TEST(RigidWorld, StepDoesNotDependOnTheThreadCount) {
    auto run = [](int threads, qx::par::Schedule schedule) {
        // The world is built and stepped inside the scope of the limit.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        World w = random_world(20000, 5);
        std::vector<qx::rigid::HandlePair> pairs;
        for (int s = 0; s < 5; ++s) {
            auto p = w.step(0.01f, schedule);
            pairs.insert(pairs.end(), p.begin(), p.end());
        }
        return std::make_pair(bytes_of(w.bodies()), pairs);
    };
    const auto one = run(1, qx::par::Schedule::pool);
    const auto two = run(2, qx::par::Schedule::pool);
    // The calling-thread schedule runs under a limit of 2, so only the schedule differs from the
    // second run.
    const auto serial = run(2, qx::par::Schedule::calling_thread);
    // A non-empty pair list keeps the pair comparisons from passing trivially.
    EXPECT_FALSE(one.second.empty());
    EXPECT_EQ(one.first, two.first);
    EXPECT_EQ(one.second, two.second);
    EXPECT_EQ(one.first, serial.first);
    EXPECT_EQ(one.second, serial.second);
}

TEST(RigidWorld, SwapRemovalKeepsHandlesAndChangesStorageOrder) {
    World w;
    for (int k = 0; k < 3; ++k) w.add_body(at(0, 0, 0));
    // Handles start at 1. Removing handle 1 moves the last body, handle 3, into slot 0, leaving
    // storage as 3 and then 2.
    w.remove_body(1);
    w.remove_body(1);   // already gone
    w.remove_body(99);  // never issued
    EXPECT_EQ(w.body_count(), 2u);
    EXPECT_FALSE(w.get_position(1).has_value());
    ASSERT_TRUE(w.get_position(3).has_value());
    // Body 3 moved into slot 0, so it leads the pair.
    EXPECT_EQ(w.step(0.0f), (std::vector<qx::rigid::HandlePair>{{3, 2}}));
    EXPECT_EQ(w.add_body(at(0, 0, 0)), 4u);  // a removed handle is never issued again
    // Handle 4 is last in storage, so removing it needs no move.
    w.remove_body(4);                         // the last body: nothing moves
    w.set_position(2, {5, 6, 7});
    EXPECT_EQ(w.get_position(2)->z, 7.0f);
    // Body 3 is still at the origin after the zero step.
    EXPECT_EQ(w.get_position(3)->x, 0.0f);
}

// The plain definition of the ordering: hits in storage order, then an insertion sort that
// moves a hit ahead only past strictly larger distances.
std::vector<qx::rigid::RayHit> reference_raycast(const std::vector<Body>& bodies, Float3 o, Float3 d) {
    std::vector<qx::rigid::RayHit> hits;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        float t;
        if (qx::rigid::ray_hits_cube(o, d, bodies[k].position, t)) hits.push_back({uint32_t(k), t});
    }
    for (std::size_t a = 1; a < hits.size(); ++a)
        for (std::size_t b = a; b > 0 && hits[b].distance < hits[b - 1].distance; --b) std::swap(hits[b], hits[b - 1]);
    return hits;
}

TEST(RigidRaycast, NearestFirstWithTiesInStorageOrder) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<Body> bodies;
        const std::size_t n = std::size_t(trial % 60);
        for (std::size_t k = 0; k < n; ++k)
            bodies.push_back(at(float(std::uniform_int_distribution<int>(-5, 5)(rng)),
                                float(std::uniform_int_distribution<int>(-1, 1)(rng)) * 0.25f,
                                trial % 2 ? hostile_coordinate(rng, 0) : 0.0f));
        const Float3 o = {-9.0f, 0.0f, 0.0f};
        // Bodies lie on an integer x lattice, so many distances tie. y values in multiples of 0.25
        // put some ray paths exactly on slab faces, and the second direction adds a tiny y and a
        // -0 z.
        const Float3 d = trial % 3 == 0 ? Float3{1.0f, 0.0f, 0.0f} : Float3{2.0f, 1e-9f, -0.0f};
        const auto got = qx::rigid::raycast(bodies, o, d);
        const auto want = reference_raycast(bodies, o, d);
        // Distances are compared exactly, not within a tolerance.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].index, want[k].index) << "trial " << trial;
            EXPECT_EQ(got[k].distance, want[k].distance);
        }
    }
}

TEST(RigidRaycast, SlabRules) {
    float t = -1.0f;
    // Inside: the exit distance.
    ASSERT_TRUE(qx::rigid::ray_hits_cube({0, 0, 0}, {1, 0, 0}, {0, 0, 0}, t));
    // The origin is the cube's centre and the half-size is 0.5, so the exit is at t = 0.5.
    EXPECT_EQ(t, 0.5f);
    // Parallel to x and outside the y slab: a miss; inside it: entry distance.
    EXPECT_FALSE(qx::rigid::ray_hits_cube({-5, 0.6f, 0}, {1, 0, 0}, {0, 0, 0}, t));
    ASSERT_TRUE(qx::rigid::ray_hits_cube({-5, 0.5f, 0}, {2, 0, 0}, {0, 0, 0}, t));
    // y = 0.5 lies on the slab face and counts as inside. The entry face x = -0.5 is 4.5 away
    // along x, and 4.5 / 2 = 2.25.
    EXPECT_EQ(t, 2.25f);
    // Pointing away (t_far < 0).
    EXPECT_FALSE(qx::rigid::ray_hits_cube({5, 0, 0}, {1, 0, 0}, {0, 0, 0}, t));
}

TEST(RigidBody, IntegrationAndMasslessBodies) {
    Body b = Body::with_mass(1.0f);
    b.integrate({0.0f, -980.0f, 0.0f}, 0.1f);
    EXPECT_EQ(b.velocity.y, -980.0f * 0.1f);
    // The position uses the already updated velocity: -98 * 0.1 = -9.8.
    EXPECT_EQ(b.position.y, (-980.0f * 0.1f) * 0.1f);
    Body still = Body::with_mass(0.0f);
    still.velocity = {1, 2, 3};
    still.integrate({0, -980, 0}, 0.1f);
    still.apply_impulse(5, 5, 5);
    still.apply_force(5, 5, 5, 1);
    // A mass-0 body keeps its position and its velocity (1, 2, 3) through integrate, apply_impulse
    // and apply_force.
    EXPECT_EQ(still.position.x, 0.0f);
    EXPECT_EQ(still.velocity.x, 1.0f);
    EXPECT_TRUE(still.is_static());
    // A body outside any world has handle 0, and values are printed with three decimals.
    EXPECT_EQ(qx::rigid::repr(b), "RigidBody(handle=0, pos=(0.000,-9.800,0.000), mass=1.000)");
}

}  // namespace
