#include "fluid/neighbour_table.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "fluid_fixtures.hpp"
#include "testing.hpp"

namespace qx::fluid {
namespace {

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

Pairs pairs_of(const NeighbourTable& t) {
    Pairs out;
    for (size_t p = 0; p < t.size(); ++p) out.emplace_back(t.i_idx[p], t.j_idx[p]);
    return out;
}

// The table by its definition, without sort, binary search or chunking: for each particle
// and each of the nine offsets in order, every particle whose key equals the offset cell's
// key, in ascending index order (the order a stable sort keeps within one key).
Pairs brute_force(const std::vector<float>& pos, float h) {
    const size_t n = pos.size() / 2;
    const float inv_h = 1.0f / h, h2 = h * h;
    auto key = [](int64_t cx, int64_t cy) {
        return wrap_mul(cx, 73856093) ^ wrap_mul(cy, 19349663);
    };
    std::vector<int64_t> cx(n), cy(n), k(n);
    for (size_t i = 0; i < n; ++i) {
        cx[i] = floor_to_i64(pos[2 * i] * inv_h);
        cy[i] = floor_to_i64(pos[2 * i + 1] * inv_h);
        k[i] = key(cx[i], cy[i]);
    }
    const int offsets[9][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0},
                               {0, 1},   {1, -1}, {1, 0},  {1, 1}};
    Pairs out;
    for (size_t i = 0; i < n; ++i) {
        for (const auto& o : offsets) {
            const int64_t want = key(wrap_add(cx[i], o[0]), wrap_add(cy[i], o[1]));
            for (size_t j = 0; j < n; ++j) {
                if (j == i || k[j] != want) continue;
                const float dx = pos[2 * i] - pos[2 * j], dy = pos[2 * i + 1] - pos[2 * j + 1];
                if (dx * dx + dy * dy < h2) out.emplace_back(i, j);
            }
        }
    }
    return out;
}

Pairs build(const std::vector<float>& pos, float h, qx::par::Schedule schedule = qx::par::Schedule::pool) {
    return pairs_of(build_neighbour_table(pos, h, pos.size() / 2, schedule));
}

TEST(FluidNeighbourTable, SmallLayouts) {
    const float h = 1.0f;
    struct Case {
        const char* name;
        std::vector<float> pos;
        Pairs expected;
    };
    const float below_h = std::nextafter(h, 0.0f);
    const std::vector<Case> cases = {
        {"single particle", {0.5f, 0.5f}, {}},
        {"exactly h apart", {0.25f, 0.5f, 1.25f, 0.5f}, {}},
        {"just below h", {0.0f, 0.5f, below_h, 0.5f}, {{0, 1}, {1, 0}}},
        {"three in one cell",
         {0.1f, 0.1f, 0.5f, 0.5f, 0.9f, 0.2f},
         {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}}},
        // Particle 0 in cell (1, 1); particle 1 in cell (1, 0), offset (0, -1); particle 2
        // in cell (0, 2), offset (-1, +1), which is walked first despite the larger index.
        {"offset order beats index order",
         {1.1f, 1.1f, 1.2f, 0.9f, 0.9f, 2.05f},
         {{0, 2}, {0, 1}, {1, 0}, {2, 0}}},
        // x = -0.1h floors to cell -1, so particles 0 and 1 meet particle 2 at offset
        // (-1, 0), before each other; truncation would put all three in one cell.
        {"negative coordinates floor",
         {0.3f, 0.5f, 0.6f, 0.5f, -0.1f, 0.5f},
         {{0, 2}, {0, 1}, {1, 2}, {1, 0}, {2, 0}, {2, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.pos, h), c.expected);
        EXPECT_EQ(brute_force(c.pos, h), c.expected);
    }
}

TEST(FluidNeighbourTable, ZeroRadiusAndExtraValues) {
    const std::vector<float> pos = {0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.1f};
    EXPECT_TRUE(build(pos, 0.0f).empty());
    // Only the first n particles take part; trailing values are ignored.
    const NeighbourTable t = build_neighbour_table(pos, 1.0f, 2);
    EXPECT_EQ(pairs_of(t), (Pairs{{0, 1}, {1, 0}}));
}

TEST(FluidNeighbourTable, SizeChecks) {
    EXPECT_EQ(build_neighbour_table({}, 1.0f, 0).size(), 0u);
    const std::vector<float> three = {0.0f, 0.0f, 0.5f};
    EXPECT_EQ(qx::testing::invalid_argument_of([&] { build_neighbour_table(three, 1.0f, 2); }), "pos buffer too small");
    // A count whose doubled value overflows must not pass the length check.
    EXPECT_THROW(build_neighbour_table(three, 1.0f, (size_t{1} << 63) + 1), InvalidArgument);
}

// Cells (u, v) and (u + 1, v - 1) below hash to the same key. A particle next to their
// shared corner sees that key at two of its nine offsets and lists its partner twice.
TEST(FluidNeighbourTable, KeyCollisionRepeatsPairs) {
    const int64_t u = -7012589, v = -7586461;
    auto key = [](int64_t cx, int64_t cy) {
        return wrap_mul(cx, 73856093) ^ wrap_mul(cy, 19349663);
    };
    ASSERT_EQ(key(u, v), key(u + 1, v - 1));
    // Multiples of 0.5 are exact at this magnitude; h = 1 keeps the cell product exact.
    const std::vector<float> pos = {static_cast<float>(u) + 0.5f, static_cast<float>(v),
                                    static_cast<float>(u + 1), static_cast<float>(v) - 0.5f};
    // Particle 0 meets the shared key at offsets (0, 0) and (1, -1); particle 1 at
    // (-1, 1) and (0, 0).
    const Pairs expected = {{0, 1}, {0, 1}, {1, 0}, {1, 0}};
    EXPECT_EQ(build(pos, 1.0f), expected);
    EXPECT_EQ(brute_force(pos, 1.0f), expected);
    // Two particles in one of the cells and one in the other, listed alternately: a run of
    // the shared key holds all three in index order, not cell by cell.
    const std::vector<float> interleaved = {pos[0], pos[1], pos[2], pos[3], pos[0], pos[1]};
    const Pairs interleaved_pairs = {{0, 1}, {0, 2}, {0, 1}, {0, 2}, {1, 0}, {1, 2}, {1, 0}, {1, 2},
                                     {2, 0}, {2, 1}, {2, 0}, {2, 1}};
    EXPECT_EQ(build(interleaved, 1.0f), interleaved_pairs);
    EXPECT_EQ(brute_force(interleaved, 1.0f), interleaved_pairs);
    // Twenty particles in each cell, listed alternately: a run long enough to be put in
    // index order by a sort rather than by insertion.
    std::vector<float> many;
    for (int k = 0; k < 20; ++k) many.insert(many.end(), pos.begin(), pos.end());
    EXPECT_EQ(build(many, 1.0f), brute_force(many, 1.0f));

    // A builder remembers which boxes of cells it found free of collisions and which not;
    // neither memory may leak into a table of another box. One layout surrounds the
    // colliding cells with a block of particles.
    const std::vector<float> around = [&] {
        std::vector<float> block = testing::block(8, 8, 0.5f, static_cast<float>(u) - 1.5f, static_cast<float>(v) - 2.0f);
        block.insert(block.end(), pos.begin(), pos.end());
        return block;
    }();
    const std::vector<float> elsewhere = testing::block(30, 30, 0.3f, -2.0f, -2.0f, 0.1f);
    NeighbourBuilder builder;
    for (const std::vector<float>* layout : {&elsewhere, &pos, &elsewhere, &around, &interleaved, &elsewhere}) {
        NeighbourTable t;
        builder.build(*layout, layout->size() / 2, 1.0f, t);
        EXPECT_EQ(pairs_of(t), brute_force(*layout, 1.0f)) << layout->size() / 2 << " particles";
    }
}

TEST(FluidNeighbourTable, MatchesDefinitionOnScatteredParticles) {
    // Two overlapping jittered blocks, one straddling the axes, with cell sizes that leave
    // many particles near cell borders.
    std::vector<float> pos = testing::block(20, 15, 0.31f, -3.0f, -2.0f, 0.2f);
    const std::vector<float> more = testing::block(12, 12, 0.17f, 0.4f, 0.1f, 0.1f);
    pos.insert(pos.end(), more.begin(), more.end());
    // The same with a cluster far away: its box of cells is too sparse for a grid, so the
    // cells are found by their keys instead.
    std::vector<float> spread = pos;
    const std::vector<float> far = testing::block(6, 5, 0.2f, 3000.0f, -900.0f, 0.05f);
    spread.insert(spread.end(), far.begin(), far.end());
    qx::testing::with_and_without_lanes([&](bool lanes) {
        for (const std::vector<float>* layout : {&pos, &spread}) {
            for (float h : {0.5f, 0.7f, 1.3f}) {
                SCOPED_TRACE(h);
                const Pairs table = build(*layout, h);
                EXPECT_FALSE(table.empty());
                EXPECT_EQ(table, brute_force(*layout, h)) << lanes << " " << layout->size() / 2;
            }
        }
    });
}

// The gather is split over the pool from 4096 particles; its output must not depend on the
// split or on the thread count.
TEST(FluidNeighbourTable, ParallelGatherMatchesSequential) {
    for (int ny : {64, 79}) {  // 4096 particles exactly, and a count with a ragged last chunk
        SCOPED_TRACE(ny);
        const std::vector<float> pos = testing::block(64, ny, 0.5f, -8.0f, -3.0f, 0.05f);
        const NeighbourTable serial = build_neighbour_table(pos, 1.0f, pos.size() / 2, qx::par::Schedule::calling_thread);
        EXPECT_GT(serial.size(), 8u * pos.size() / 2);
        for (int threads : {1, 2}) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            const NeighbourTable par = build_neighbour_table(pos, 1.0f, pos.size() / 2);
            EXPECT_TRUE(testing::same_bytes(par.i_idx, serial.i_idx)) << threads;
            EXPECT_TRUE(testing::same_bytes(par.j_idx, serial.j_idx)) << threads;
        }
    }
}

TEST(FluidNeighbourTable, BuilderReuseGivesFreshTables) {
    NeighbourBuilder builder;
    NeighbourTable t;
    const std::vector<float> big = testing::block(70, 70, 0.5f);
    const std::vector<float> small = {0.0f, 0.0f, 0.3f, 0.0f};
    builder.build(big, big.size() / 2, 1.0f, t);
    builder.build(small, 2, 1.0f, t);
    EXPECT_EQ(pairs_of(t), (Pairs{{0, 1}, {1, 0}}));
    builder.build(big, big.size() / 2, 1.0f, t);
    EXPECT_EQ(pairs_of(t), build(big, 1.0f, qx::par::Schedule::calling_thread));
}

}  // namespace
}  // namespace qx::fluid

namespace qx::fluid {
namespace {

// Thousands of particles on one point have a candidate bound past the size at which the
// table is counted before anything is reserved; the counted table is the same table,
// whatever the thread count.
TEST(FluidNeighbourTable, ClusteredInputIsCountedFirst) {
    const std::size_t n = 4200;
    const std::vector<float> pos(2 * n, 0.25f);
    for (int threads : {1, 2}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        NeighbourTable t;
        qx::testing::with_and_without_lanes([&](bool lanes) {
            const NeighbourTable lane_table = build_neighbour_table(pos, 1.0f, n);
            if (t.size() == 0) t = lane_table;  // the first form run: the lanes', where they run
            EXPECT_TRUE(testing::same_bytes(lane_table.j_idx, t.j_idx)) << threads << " lanes " << lanes;
        });
        ASSERT_EQ(t.size(), n * (n - 1)) << threads;
        EXPECT_EQ(t.i_idx[0], 0);
        EXPECT_EQ(t.j_idx[0], 1);
        EXPECT_EQ(t.i_idx[n - 1], 1);  // particle 0's pairs end with j = n - 1
        EXPECT_EQ(t.j_idx[n - 1], 0);
        EXPECT_EQ(t.i_idx.back(), static_cast<int64_t>(n - 1));
        EXPECT_EQ(t.j_idx.back(), static_cast<int64_t>(n - 2));
    }
}

}  // namespace
}  // namespace qx::fluid
