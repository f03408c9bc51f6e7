#include "softbody/contacts.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <random>

#include "common/errors.hpp"
#include "softbody_testing.hpp"
#include "testing.hpp"

namespace {

using namespace qx::softbody;
using namespace qx::softbody::testing;
using I64 = std::vector<int64_t>;
using F = std::vector<float>;
using U32 = std::vector<uint32_t>;

// sub_dt 1 and stiffness 0.5 give alpha = 1 / (1 * (0.5 * 1)) = 2 exactly.
constexpr float kDt = 1.0f, kStiff = 0.5f, kEps = 1e-6f;

}  // namespace

TEST(Contacts, NodeBeamPushesNodeOutAndEndpointsBack) {
    // Node above the middle of a horizontal beam: t = 0.5, weights 1, 0.5, 0.5, alpha 2,
    // lambda = (1 - 0.5) / 4 = 0.125 along +y; every number is exact.
    F pos{0.0f, 0.0f, 2.0f, 0.0f, 1.0f, 0.5f};
    project_node_beam_contacts(pos, F{1, 1, 1}, U32{0}, U32{1}, I64{2}, I64{0}, 1.0f, kStiff, kDt, kEps);
    EXPECT_EQ(pos, (F{0.0f, -0.0625f, 2.0f, -0.0625f, 1.0f, 0.625f}));

    // Node-node with the same thickness reaches twice as far: dist 1.5 < 2, lambda =
    // (2 - 1.5) / (1 + 1 + 2) along +x for node 0, against it for node 1.
    F pair{1.5f, 0.0f, 0.0f, 0.0f};
    project_node_node_pairs(pair, F{1, 1}, I64{0}, I64{1}, 1.0f, kStiff, kDt, kEps);
    EXPECT_EQ(pair, (F{1.625f, 0.0f, -0.125f, 0.0f}));
}

TEST(Contacts, InactiveAndDegenerateGeometry) {
    struct Case {
        const char* what;
        F pos;       // nodes 0, 1 = beam ends, node 2 = contact node
        F inv_mass;
        float thickness;
        F expected;
    };
    const Case cases[] = {
        {"exactly at thickness: not pushed", {0, 0, 2, 0, 1, 1}, {1, 1, 1}, 1.0f, {0, 0, 2, 0, 1, 1}},
        // Zero-length beam: t clamps to 0, so node 0 acts alone; dist 0.5, w = (1, 1, 0).
        {"zero-length segment is a node", {0, 0, 0, 0, 0.5f, 0}, {1, 1, 1}, 1.0f, {-0.125f, 0, 0, 0, 0.625f, 0}},
        // Node on the segment: d = 0, dist = eps, direction 0 / eps = 0.
        {"node on the segment stays", {0, 0, 2, 0, 1, 0}, {1, 1, 1}, 1.0f, {0, 0, 2, 0, 1, 0}},
        // All weights 0 with a stiff contact (alpha < eps): denominator 1, weights 0.
        {"immovable nodes", {0, 0, 2, 0, 1, 0.5f}, {0, 0, 0}, 1.0f, {0, 0, 2, 0, 1, 0.5f}},
    };
    for (const Case& c : cases) {
        F pos = c.pos;
        const float stiffness = c.inv_mass[0] == 0.0f ? 1e12f : kStiff;
        project_node_beam_contacts(pos, c.inv_mass, U32{0}, U32{1}, I64{2}, I64{0}, c.thickness, stiffness, kDt, kEps);
        EXPECT_EQ(pos, c.expected) << c.what;
    }

    // With eps = 0 a zero-length beam gives t = 0 / 0: the NaN contact counts as active
    // however far the node is, and NaN flows into the positions.
    F far{0, 0, 0, 0, 50, 0};
    project_node_beam_contacts(far, F{1, 1, 1}, U32{0}, U32{1}, I64{2}, I64{0}, 1.0f, kStiff, kDt, 0.0f);
    EXPECT_TRUE(std::isnan(far[4]) && std::isnan(far[0])) << far[4];

    // Huge coordinates: e_x * (P_x - A_x) overflows to +inf and e_y * (P_y - A_y) to -inf, so
    // t is NaN and the contact is active, though the node is far outside the beam's box.
    F huge{0, 0, 2e37f, -2e37f, 2e37f, 2e37f};
    project_node_beam_contacts(huge, F{1, 1, 1}, U32{0}, U32{1}, I64{2}, I64{0}, 1.0f, kStiff, kDt, kEps);
    EXPECT_TRUE(std::isnan(huge[4])) << huge[4];
}

TEST(Contacts, ScatterPassesRunByRoleThenPairOrder) {
    // Node 2 is the pushed node of pair 0 and endpoint A of pair 1 (both beams have zero
    // length, so each pair is a point contact along x; nodes 0 and 4 are immovable). Its
    // pass-P push must land before its pass-A pull. Each contribution is measured exactly
    // by running its pair alone with node 2 moved to 0 (the same differences, and adding
    // to 0 does not round); over a sweep of positions the other order rounds differently
    // for some, and all must follow this one.
    const F inv{0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    const U32 a{0, 2}, c{0, 2};
    const float thickness = 1.0f;
    auto run = [&](float x0, float x2, float x4, I64 p, I64 l) {
        F pos{x0, 0.0f, 0.0f, 0.0f, x2, 0.0f, 0.0f, 0.0f, x4, 0.0f};
        project_node_beam_contacts(pos, inv, a, c, p, l, thickness, 1.0f, 1.0f, kEps);
        return pos[4];
    };
    int discriminating = 0;
    for (int k = 0; k < 40; ++k) {
        const float x2 = 0.3f + 0.01234f * float(k), x4 = x2 + 0.37f;
        const float push = run(-x2, 0.0f, 0.0f, I64{2}, I64{0});
        const float pull = -run(0.0f, 0.0f, x4 - x2, I64{4}, I64{1});
        ASSERT_GT(push, 0.0f);
        ASSERT_GT(pull, 0.0f);
        const float got = run(0.0f, x2, x4, I64{2, 4}, I64{0, 1});
        EXPECT_EQ(got, (x2 + push) - pull) << "x2 = " << x2;
        discriminating += (x2 + push) - pull != (x2 - pull) + push;
    }
    EXPECT_GT(discriminating, 0);
}

TEST(Contacts, ChecksAndMessagesBeforeAnyWrite) {
    F pos{0, 0, 1, 0, 0.5f, 0.1f};
    const F inv{1, 1, 1};
    auto beam_error = [&](F p, F m, U32 a, U32 b, I64 nodes, I64 beams) {
        return qx::testing::failure_of(
            [&] { project_node_beam_contacts(p, m, a, b, nodes, beams, 0.5f, kStiff, kDt, kEps); });
    };
    EXPECT_EQ(beam_error(pos, inv, U32{0}, U32{1, 2}, I64{2, 2}, I64{0}),
              "InvalidArgument: p_nodes and b_beams must share length");
    EXPECT_EQ(beam_error(pos, inv, U32{0}, U32{1, 2}, I64{2}, I64{0}),
              "InvalidArgument: beam_a and beam_b must share length");
    EXPECT_EQ(beam_error(F{1, 2, 3}, inv, U32{0}, U32{1}, I64{}, I64{}), "");  // no pairs: pos not checked
    EXPECT_EQ(beam_error(F{1, 2, 3}, inv, U32{0}, U32{1}, I64{2}, I64{0}),
              "InvalidArgument: pos_xy size inconsistent with inv_mass");
    EXPECT_EQ(beam_error(pos, inv, U32{0}, U32{1}, I64{2, 3}, I64{0, 0}),
              "InvalidArgument: contact pair index out of range");
    EXPECT_EQ(beam_error(pos, inv, U32{0}, U32{1}, I64{2, -1}, I64{0, 0}),
              "InvalidArgument: contact pair index out of range");
    EXPECT_EQ(beam_error(pos, inv, U32{0}, U32{1}, I64{2, 2}, I64{0, 1}),
              "InvalidArgument: contact pair index out of range");
    EXPECT_EQ(beam_error(pos, inv, U32{0}, U32{3}, I64{2}, I64{0}),
              "InternalFailure: beam 0 of contact pair 0 has an endpoint outside the node arrays");
    // The first failing pair decides between the two kinds.
    EXPECT_EQ(beam_error(pos, inv, U32{0, 0}, U32{1, 7}, I64{2, 2, 9}, I64{0, 1, 0}),
              "InternalFailure: beam 1 of contact pair 1 has an endpoint outside the node arrays");
    EXPECT_EQ(beam_error(pos, inv, U32{0, 0}, U32{1, 7}, I64{2, 9, 2}, I64{0, 0, 1}),
              "InvalidArgument: contact pair index out of range");

    auto node_error = [&](F p, F m, I64 i, I64 j) {
        return qx::testing::invalid_argument_of([&] { project_node_node_pairs(p, m, i, j, 0.5f, kStiff, kDt, kEps); });
    };
    EXPECT_EQ(node_error(pos, inv, I64{0, 1}, I64{2}), "nn_a and nn_b must share length");
    EXPECT_EQ(node_error(F{1}, inv, I64{}, I64{}), "");
    EXPECT_EQ(node_error(F{1}, inv, I64{0}, I64{2}), "pos_xy size inconsistent with inv_mass");
    EXPECT_EQ(node_error(pos, inv, I64{0, 0}, I64{2, 3}), "node-node pair index out of range");
    EXPECT_EQ(node_error(pos, inv, I64{-5}, I64{2}), "node-node pair index out of range");

    // In each failing call above the valid first pair was active, yet nothing moved: the
    // arrays were copies, so check on a shared one as well.
    const F before = pos;
    EXPECT_THROW(project_node_node_pairs(pos, inv, I64{0, 0}, I64{2, 3}, 0.5f, kStiff, kDt, kEps), qx::InvalidArgument);
    EXPECT_THROW(project_node_beam_contacts(pos, inv, U32{0}, U32{1}, I64{2, 3}, I64{0, 0}, 0.5f, kStiff, kDt, kEps),
                 qx::InvalidArgument);
    EXPECT_EQ(pos, before);
}

namespace {

struct PairField {
    F pos, inv;
    U32 a, b;
    I64 p, l, i, j;
    explicit PairField(std::size_t pairs) {
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> coord(0.0f, 30.0f), mass(0.0f, 2.0f);
        const std::size_t nodes = 3000;
        for (std::size_t k = 0; k < nodes; ++k) {
            pos.push_back(coord(rng));
            pos.push_back(coord(rng));
            inv.push_back(mass(rng));
        }
        std::uniform_int_distribution<uint32_t> node(0, nodes - 1);
        for (int k = 0; k < 2000; ++k) {
            const uint32_t x = node(rng);
            a.push_back(x);
            b.push_back(std::min<uint32_t>(x + 1 + node(rng) % 3, nodes - 1));
        }
        std::uniform_int_distribution<uint32_t> beam(0, 1999);
        // Pairs among near nodes, so that many are active and nodes recur across pairs.
        for (std::size_t k = 0; k < pairs; ++k) {
            const uint32_t x = node(rng) % 200;
            p.push_back(x);
            l.push_back(beam(rng) % 150);
            i.push_back(x);
            j.push_back(x + 1 + node(rng) % 5);
        }
    }
};

}  // namespace

TEST(Contacts, PoolPathMatchesCallingThreadAndThreadCount) {
    const PairField f(kContactParallelPairs + 5000);
    const float alpha = contact_alpha(1e4f, 0.01f, kEps);
    F seq = f.pos;
    NodeBeamScratch nb;
    NodeNodeScratch nn;
    std::vector<NodeBeamPair> resolved;
    resolve_node_beam_pairs(f.inv.size(), {f.a, f.b}, f.p, f.l, resolved, qx::par::Schedule::calling_thread);
    node_beam_stage(seq, f.inv, resolved, 2.0f, alpha, kEps, nb, qx::par::Schedule::calling_thread);
    node_node_stage(seq, f.inv, f.i, f.j, 1.0f, alpha, kEps, nn, qx::par::Schedule::calling_thread);
    ASSERT_NE(seq, f.pos);
    for (int threads : {1, 2}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        F par = f.pos;
        project_node_beam_contacts(par, f.inv, f.a, f.b, f.p, f.l, 2.0f, 1e4f, 0.01f, kEps);
        project_node_node_pairs(par, f.inv, f.i, f.j, 1.0f, 1e4f, 0.01f, kEps);
        EXPECT_TRUE(same_bytes(seq, par)) << threads << " threads";
    }

    // Failures found by several chunks: the lowest pair's kind is reported, nothing moves.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    PairField bad = f;
    bad.a[bad.l[60000]] = 1u << 31;  // pair 60000 (and others of that beam): bad endpoint
    bad.p[70000] = -1;                // later chunk: out-of-range node
    const std::size_t first_use = std::find(bad.l.begin(), bad.l.end(), bad.l[60000]) - bad.l.begin();
    ASSERT_LT(first_use, 70000u);
    F pos = f.pos;
    EXPECT_THROW(project_node_beam_contacts(pos, bad.inv, bad.a, bad.b, bad.p, bad.l, 2.0f, 1e4f, 0.01f, kEps),
                 qx::InternalFailure);
    bad.p[first_use / 2] = int64_t(bad.inv.size());
    EXPECT_THROW(project_node_beam_contacts(pos, bad.inv, bad.a, bad.b, bad.p, bad.l, 2.0f, 1e4f, 0.01f, kEps),
                 qx::InvalidArgument);
    EXPECT_TRUE(same_bytes(pos, f.pos));
}

namespace {

// Node-beam triples scattered on a grid, each node straight below its beam's lower end (y
// grows downward) by a gap from 0 to 3 thicknesses, so that the culling keeps some pairs and
// drops others that a drift of the wrong size would bring into contact. Some pairs are
// listed twice, some chain (the node of one pair also meets the previous triple's beam),
// and some beams have zero length.
struct CullingField {
    F pos, inv;
    std::vector<NodeBeamPair> pairs;
    std::vector<float> toward;  // per coordinate: the sign of the step that closes the gap

    CullingField(float thickness, std::size_t triples) {
        std::mt19937 rng(29);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (std::size_t k = 0; k < triples; ++k) {
            const float ox = float(k % 40) * 10.0f, oy = float(k / 40) * 10.0f;
            const float gap = 3.0f * thickness * unit(rng);
            const bool point = k % 11 == 3;
            const float cx = point ? ox : ox + 2.0f * unit(rng), cy = point ? oy : oy + 2.0f * unit(rng);
            const float px = cx + thickness * (0.2f * unit(rng) - 0.1f);
            const auto base = uint32_t(inv.size());
            for (float v : {px, cy + gap, ox, oy, cx, cy}) pos.push_back(v);
            for (int n = 0; n < 3; ++n) inv.push_back(0.5f + unit(rng));
            for (float s : {0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 1.0f}) toward.push_back(s);
            pairs.push_back({base, base + 1, base + 2});
            if (k % 7 == 0) pairs.push_back(pairs.back());
            if (k % 5 == 1) pairs.push_back({base, base - 2, base - 1});
        }
    }

    // Every node a step closer to its partners, along y.
    void close_in(F& p, float step) const {
        for (std::size_t c = 0; c < p.size(); ++c) p[c] = p[c] + toward[c] * step;
    }
};

}  // namespace

TEST(Contacts, CulledCandidatesProjectLikeAllCandidates) {
    struct Case {
        const char* what;
        float thickness, eps;
        float step;          // per iteration, in thicknesses; the culling keeps its selection
                             // while the drift stays within a quarter thickness
        std::size_t nan_at;  // iteration from which node 0 is NaN (never: SIZE_MAX)
        bool culls;          // whether the selections drop pairs
    };
    const Case cases[] = {
        {"at rest", 0.2f, kEps, 0.0f, SIZE_MAX, true},
        {"a fifth of a thickness per iteration", 0.2f, kEps, 0.2f, SIZE_MAX, true},
        {"nearly half a thickness", 0.2f, kEps, 0.45f, SIZE_MAX, true},
        {"jumps", 0.2f, kEps, 2.0f, SIZE_MAX, true},
        {"a node turns NaN", 0.2f, kEps, 0.1f, 2, true},
        {"thin sleeve", 1e-3f, kEps, 0.2f, SIZE_MAX, true},
        // eps * eps underflows: far pairs on zero-length beams are NaN contacts.
        {"eps squared is zero", 0.2f, 1e-30f, 0.2f, SIZE_MAX, false},
        {"no sleeve", 0.0f, kEps, 0.2f, SIZE_MAX, false},
    };
    constexpr std::size_t kIterations = 6;
    for (const Case& c : cases) {
        const CullingField field(c.thickness, 400);
        // Soft contacts: their own pushes stay well below the drift the steps prescribe.
        const float alpha = contact_alpha(100.0f, 0.01f, c.eps);
        F all = field.pos, culled = field.pos;
        NodeBeamScratch all_scratch, culled_scratch;
        NodeBeamCulling culling;
        culling.reset(field.pairs, c.thickness, c.eps);
        std::size_t active = 0, dropped = 0;
        for (std::size_t it = 0; it < kIterations; ++it) {
            if (it == c.nan_at) all[0] = culled[0] = NAN;
            const auto selected = culling.select(culled);
            dropped += field.pairs.size() - selected.size();
            node_beam_stage(all, field.inv, field.pairs, c.thickness, alpha, c.eps, all_scratch,
                            qx::par::Schedule::calling_thread);
            node_beam_stage(culled, field.inv, selected, c.thickness, alpha, c.eps, culled_scratch,
                            qx::par::Schedule::calling_thread);
            ASSERT_TRUE(same_bytes(all, culled)) << c.what << ", iteration " << it;
            active += all_scratch.chunks[0].size();
            field.close_in(all, c.step * c.thickness);
            field.close_in(culled, c.step * c.thickness);
        }
        EXPECT_EQ(active > 0, c.thickness > 0.0f) << c.what;
        EXPECT_EQ(dropped > 0, c.culls) << c.what;
        if (c.culls) {
            EXPECT_EQ(culling.filterings() < kIterations, c.step < 0.25f) << c.what;
        }
    }
}
