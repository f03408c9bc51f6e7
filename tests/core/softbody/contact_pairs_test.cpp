#include "softbody/contact_pairs.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "softbody_testing.hpp"
#include "testing.hpp"

namespace {

using namespace qx::softbody;
using namespace qx::softbody::testing;
using qx::CallerBytes;
using qx::CallerBytesMut;
using I64 = std::vector<int64_t>;

struct Scene {
    std::vector<float> pos, rest;
    std::vector<uint32_t> body, a, b, beam_body;
    std::vector<uint8_t> broken;

    void node(float x, float y, uint32_t id) {
        pos.push_back(x);
        pos.push_back(y);
        body.push_back(id);
    }
    void beam(uint32_t i, uint32_t j, uint32_t id, float r = 1.0f, uint8_t off = 0) {
        a.push_back(i);
        b.push_back(j);
        beam_body.push_back(id);
        rest.push_back(r);
        broken.push_back(off);
    }
    BroadPhaseNodes nodes() const { return {pos, body}; }
    BroadPhaseBeams beams() const { return {a, b, beam_body, rest, broken}; }

    ContactPairs kernel(float thickness, float cell_factor) const {
        return build_contact_pairs(CallerBytes(pos), CallerBytes(body), body.size(),
                                   CallerBytes(a), CallerBytes(b),
                                   CallerBytes(beam_body), CallerBytes(rest), broken, a.size(),
                                   thickness, cell_factor);
    }
};

void expect_pairs(const ContactPairs& got, const I64& p, const I64& b, const I64& nn_a, const I64& nn_b) {
    EXPECT_EQ(got.p_nodes, p);
    EXPECT_EQ(got.b_beams, b);
    EXPECT_EQ(got.nn_a, nn_a);
    EXPECT_EQ(got.nn_b, nn_b);
}

// The candidate lists by the plainest reading of the rules: stable sorts, a linear scan of
// every entry for each neighbour key, and ordered sets for what was emitted.
ContactPairs reference(const Scene& s, float thickness, float cell_factor) {
    const std::size_t n = s.body.size(), nb = s.a.size();
    float max_rest = 0.0f;
    for (float r : s.rest)
        if (r > max_rest) max_rest = r;
    const float h = std::fmax(std::fmax(max_rest * cell_factor, thickness + thickness), 1e-9f);
    const float q = 1.0f / h;
    std::vector<int64_t> cx(n), cy(n);
    auto key = [](int64_t x, int64_t y) {
        return int64_t(uint64_t(x) * 73856093u) ^ int64_t(uint64_t(y) * 19349663u);
    };
    for (std::size_t i = 0; i < n; ++i) {
        cx[i] = qx::floor_to_i64(q * s.pos[2 * i]);
        cy[i] = qx::floor_to_i64(q * s.pos[2 * i + 1]);
    }
    std::vector<std::pair<int64_t, std::size_t>> ends, all;
    for (std::size_t l = 0; l < nb; ++l) {
        ends.push_back({key(cx[s.a[l]], cy[s.a[l]]), l});
        ends.push_back({key(cx[s.b[l]], cy[s.b[l]]), l});
    }
    for (std::size_t j = 0; j < n; ++j) all.push_back({key(cx[j], cy[j]), j});
    const auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
    std::stable_sort(ends.begin(), ends.end(), by_key);
    std::stable_sort(all.begin(), all.end(), by_key);

    ContactPairs out;
    std::set<std::pair<std::size_t, std::size_t>> seen_beam, seen_node;
    std::vector<bool> flagged(n);
    for (std::size_t i = 0; i < n; ++i)
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (auto [k, l] : ends) {
                    if (k != key(cx[i] + dx, cy[i] + dy) || s.broken[l] != 0 || s.body[i] == s.beam_body[l] ||
                        s.a[l] == i || s.b[l] == i || !seen_beam.insert({i, l}).second) {
                        continue;
                    }
                    out.p_nodes.push_back(int64_t(i));
                    out.b_beams.push_back(int64_t(l));
                    flagged[i] = true;
                }
    for (std::size_t i = 0; i < n; ++i)
        for (int64_t dx = -1; dx <= 1 && !flagged[i]; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (auto [k, j] : all) {
                    if (k != key(cx[i] + dx, cy[i] + dy) || !(i < j) || s.body[i] == s.body[j] ||
                        !seen_node.insert({i, j}).second) {
                        continue;
                    }
                    out.nn_a.push_back(int64_t(i));
                    out.nn_b.push_back(int64_t(j));
                }
    return out;
}

// Random bodies scattered around the origin, so that cells on both sides of it (whose keys
// collide in pairs such as (-1, 1) and (1, -1)) are populated; beams of random length,
// some broken, some from a node to itself.
Scene random_scene(std::size_t nodes, std::size_t beams, float extent, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coord(-extent, extent);
    std::uniform_int_distribution<uint32_t> body(0, 5), pick(0, uint32_t(nodes - 1)), coin(0, 9);
    std::uniform_real_distribution<float> length(0.0f, 0.6f);
    Scene s;
    for (std::size_t i = 0; i < nodes; ++i) s.node(coord(rng), coord(rng), body(rng));
    for (std::size_t l = 0; l < beams; ++l) {
        const uint32_t i = pick(rng), j = coin(rng) == 0 ? i : pick(rng);
        s.beam(i, j, coin(rng) < 8 ? s.body[i] : body(rng), length(rng), coin(rng) == 0 ? 1 : 0);
    }
    return s;
}

}  // namespace

TEST(ContactPairs, FiltersFlagsAndSecondMembers) {
    Scene s;
    s.node(0.0f, 0.0f, 0);
    s.node(1.0f, 0.0f, 0);
    s.node(0.5f, 0.2f, 1);
    s.node(0.5f, 0.4f, 1);
    s.node(0.6f, 0.3f, 2);
    s.node(7.0f, 0.1f, 0);  // a neighbour cell only while the broken beam sets the cell size
    s.beam(0, 1, 0);
    s.beam(2, 3, 1, 5.0f, 1);  // broken: never a candidate, still counts toward the cell size
    s.beam(0, 4, 1);           // node 0 is an endpoint although the beam is of another body
    // Nodes 2, 3, 4 have beam candidates, yet are second members of node 0's pairs.
    expect_pairs(s.kernel(0.5f, 1.0f), {1, 2, 3, 4, 5}, {2, 0, 0, 0, 2}, {0, 0, 0}, {2, 3, 4});
}

TEST(ContactPairs, OrderFollowsNeighbourCellsAndListsEachBeamOnce) {
    // Cell size 1. Node 0 sits in cell (0, 0); the beams of body 1 lie in neighbour cells.
    Scene s;
    s.node(0.5f, 0.5f, 0);
    auto at = [&](float x, float y) {
        s.node(x, y, 1);
        return uint32_t(s.body.size() - 1);
    };
    // (Not (1, 1): its key equals that of (-1, -1).)
    s.beam(at(1.5f, 0.5f), at(1.6f, 0.5f), 1);     // both ends in (1, 0), the eighth offset
    s.beam(at(-0.5f, -0.5f), at(-0.4f, -0.5f), 1);  // both ends in (-1, -1), the first
    s.beam(at(0.5f, 1.5f), at(0.5f, -0.5f), 1);   // ends in (0, 1) and (0, -1)
    s.beam(at(0.2f, 0.2f), at(0.8f, 0.8f), 1);     // both ends in the node's own cell
    const ContactPairs got = s.kernel(0.5f, 1.0f);
    // Node 0 first; then the body-1 nodes each find nothing of another body but node 0
    // through node-node pairs, which node 0 (flagged) cannot start.
    ASSERT_GE(got.p_nodes.size(), 4u);
    EXPECT_EQ(I64(got.p_nodes.begin(), got.p_nodes.begin() + 4), I64(4, 0));
    EXPECT_EQ(I64(got.b_beams.begin(), got.b_beams.begin() + 4), (I64{1, 2, 3, 0}));
    EXPECT_TRUE(got == reference(s, 0.5f, 1.0f));
}

TEST(ContactPairs, TinyCellsPairOnlyNeighboursAndCollidingKeys) {
    // No beams, thickness and cell factor 0: cells of 1e-9. Cells (-1, 1) and (1, -1) have
    // the same key, and both are neighbours of (0, 0), whose run is therefore met twice.
    Scene s;
    auto cell = [](int c) { return (float(c) + 0.5f) * 1e-9f; };
    s.node(cell(0), cell(0), 0);
    s.node(cell(-1), cell(1), 1);
    s.node(cell(1), cell(-1), 2);
    s.node(cell(5), cell(5), 3);  // alone: no neighbour, and its colliding twin is empty
    expect_pairs(s.kernel(0.0f, 0.0f), {}, {}, {0, 0, 1}, {1, 2, 2});
}

TEST(ContactPairs, MatchesPlainReadingOnRandomScenes) {
    // Extents chosen so that cells are neighbours, far apart, and on both sides of zero.
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        const Scene s = random_scene(300, 400, seed % 2 ? 3.0f : 12.0f, seed);
        for (float thickness : {0.05f, 0.4f}) {
            const float factor = seed % 3 == 0 ? 0.0f : 1.5f;
            const ContactPairs got = s.kernel(thickness, factor);
            EXPECT_TRUE(got == reference(s, thickness, factor)) << "seed " << seed;
            EXPECT_TRUE(std::is_sorted(got.p_nodes.begin(), got.p_nodes.end()));
            EXPECT_TRUE(std::is_sorted(got.nn_a.begin(), got.nn_a.end()));
        }
    }
}

TEST(ContactPairs, PoolPathMatchesCallingThreadAndThreadCount) {
    // 6000 nodes, beams only among the first 600: both gathers cross their threshold.
    Scene s = random_scene(6000, 0, 40.0f, 11);
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> pick(0, 599);
    for (int l = 0; l < 900; ++l) {
        const uint32_t i = pick(rng);
        s.beam(i, pick(rng), s.body[i], 0.5f);
    }
    ContactPairs sequential, pool1, pool2, low_threshold;
    BroadPhase(qx::par::Schedule::calling_thread).build(s.nodes(), s.beams(), 0.3f, 1.0f, sequential);
    std::size_t unflagged = s.body.size() - std::set<int64_t>(sequential.p_nodes.begin(), sequential.p_nodes.end()).size();
    ASSERT_GE(unflagged, kBroadPhaseParallelNodes);
    ASSERT_FALSE(sequential.p_nodes.empty());
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        BroadPhase().build(s.nodes(), s.beams(), 0.3f, 1.0f, pool1);
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        BroadPhase().build(s.nodes(), s.beams(), 0.3f, 1.0f, pool2);
        BroadPhase(qx::par::Schedule::pool_at_any_size).build(s.nodes(), s.beams(), 0.3f, 1.0f, low_threshold);
    }
    EXPECT_TRUE(sequential == pool1);
    EXPECT_TRUE(sequential == pool2);
    EXPECT_TRUE(sequential == low_threshold);

    // A builder reused with other inputs keeps no state from the last build.
    BroadPhase reused(qx::par::Schedule::pool_at_any_size);
    ContactPairs again;
    const Scene other = random_scene(500, 300, 4.0f, 5);
    reused.build(other.nodes(), other.beams(), 0.2f, 1.0f, again);
    reused.build(s.nodes(), s.beams(), 0.3f, 1.0f, again);
    EXPECT_TRUE(sequential == again);
}

TEST(ContactPairs, ChecksInOrderAndOnlyTheFirstCounts) {
    Scene s;
    s.node(0.0f, 0.0f, 0);
    s.node(0.1f, 0.0f, 1);
    s.node(0.2f, 0.0f, 2);
    s.beam(0, 1, 0);
    s.beam(1, 2, 1);
    std::vector<float> short_pos(s.pos.begin(), s.pos.end() - 1);
    std::vector<uint32_t> short_u32(s.a.begin(), s.a.end() - 1);
    std::vector<uint8_t> short_u8(s.broken.begin(), s.broken.end() - 1);
    std::vector<float> short_rest(s.rest.begin(), s.rest.end() - 1);

    struct Case {
        const char* message;
        std::span<const float> pos;
        std::span<const uint32_t> body, a, b, beam_body;
        std::span<const float> rest;
        std::span<const uint8_t> broken;
    };
    const std::span<const uint32_t> bodies(s.body.data(), 2);  // N - 1 elements
    const Case cases[] = {
        {"node_pos buffer too small", short_pos, bodies, short_u32, s.b, s.beam_body, s.rest, s.broken},
        {"node_body_id buffer too small", s.pos, bodies, short_u32, s.b, s.beam_body, s.rest, s.broken},
        {"beam buffers too small", s.pos, s.body, short_u32, s.b, s.beam_body, s.rest, s.broken},
        {"beam buffers too small", s.pos, s.body, s.a, short_u32, s.beam_body, s.rest, s.broken},
        {"beam buffers too small", s.pos, s.body, s.a, s.b, short_u32, s.rest, s.broken},
        {"beam buffers too small", s.pos, s.body, s.a, s.b, s.beam_body, short_rest, s.broken},
        {"beam buffers too small", s.pos, s.body, s.a, s.b, s.beam_body, s.rest, short_u8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qx::testing::invalid_argument_of([&] {
            build_contact_pairs(CallerBytes(c.pos), CallerBytes(c.body), 3, CallerBytes(c.a), CallerBytes(c.b),
                                CallerBytes(c.beam_body), CallerBytes(c.rest), c.broken, 2, 0.1f, 1.0f);
        }),
                  c.message);
    }

    // Endpoint out of range, also for a broken beam; nothing else is wrong.
    for (uint8_t off : {0, 1}) {
        Scene bad = s;
        bad.a[1] = 3;
        bad.broken[1] = off;
        EXPECT_EQ(qx::testing::invalid_argument_of([&] { bad.kernel(0.1f, 1.0f); }),
                  "beam endpoint index out of range");
    }
}

TEST(ContactPairs, ArraysAreResolvedInCheckOrderAndOnlyWhenNeeded) {
    Scene s;
    s.node(0.0f, 0.0f, 0);
    s.node(0.1f, 0.0f, 1);
    s.beam(0, 1, 0);
    // Arrays in their reading order. With the first k readable and the rest not, the call
    // fails on array k: each is read after those before it and before those after it.
    const CallerBytes valid[] = {CallerBytes(s.pos), CallerBytes(s.body), CallerBytes(s.a),
                                 CallerBytes(s.b),   CallerBytes(s.beam_body), CallerBytes(s.rest)};
    const char* types[] = {"f32", "u32", "u32", "u32", "u32", "f32"};
    Unreadable bad;
    for (std::size_t k = 0; k <= 6; ++k) {
        CallerBytes v[6];
        for (std::size_t i = 0; i < 6; ++i) v[i] = i < k ? valid[i] : CallerBytes(bad(i));
        EXPECT_EQ(qx::testing::failure_of(
                      [&] { build_contact_pairs(v[0], v[1], 2, v[2], v[3], v[4], v[5], s.broken, 1, 0.1f, 1.0f); }),
                  k < 6 ? Unreadable::failure(k, types[k]) : "")
            << k;
    }

    // n_nodes = 0: nothing is looked at. n_beams = 0: no beam array is.
    const ContactPairs none =
        build_contact_pairs(bad(0), bad(1), 0, bad(2), bad(3), bad(4), bad(5), {}, 5, 0.1f, 1.0f);
    expect_pairs(none, {}, {}, {}, {});
    const ContactPairs nodes_only = build_contact_pairs(CallerBytes(s.pos), CallerBytes(s.body), 2, bad(2), bad(3),
                                                        bad(4), bad(5), {}, 0, 0.1f, 0.0f);
    // Without beams h = 2 * thickness = 0.2: both nodes share a cell and pair up.
    expect_pairs(nodes_only, {}, {}, {0}, {1});
}

TEST(ContactPairs, UsesOnlyTheFirstNAndBElements) {
    Scene s = random_scene(40, 60, 2.0f, 9);
    const ContactPairs exact = s.kernel(0.2f, 1.0f);
    Scene longer = s;
    // Trailing elements that would change everything if read: a huge rest length, a far
    // node of a new body, a live beam to it.
    longer.node(0.0f, 0.0f, 99);
    longer.beam(0, 40, 7, 1e6f);
    const ContactPairs got = build_contact_pairs(
        CallerBytes(longer.pos), CallerBytes(longer.body), 40, CallerBytes(longer.a),
        CallerBytes(longer.b), CallerBytes(longer.beam_body), CallerBytes(longer.rest),
        longer.broken, 60, 0.2f, 1.0f);
    EXPECT_TRUE(exact == got);
}
