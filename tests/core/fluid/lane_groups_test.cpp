#include "fluid/lane_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace qx::fluid {
namespace {

constexpr std::size_t kLanes = LaneGroups::kLanes;

// A table walked in index order, particle m's pairs at first_pair(m) onwards, with
// partners m * 1000 + t (t the pair's place in the particle's run), so that a slot names
// the pair it came from. The claimed_ fields override the particle count or every pair
// count without storing anything, for the limits no real table could reach here.
struct FakeTable {
    std::vector<std::size_t> counts;
    std::size_t claimed_particles = 0;
    std::size_t claimed_count = 0;  // every particle's pair count, when non-zero
    std::vector<std::size_t> starts;

    explicit FakeTable(std::vector<std::size_t> c) : counts(std::move(c)) {
        starts.push_back(0);
        for (std::size_t n : counts) starts.push_back(starts.back() + n);
    }
    std::size_t particles() const { return claimed_particles ? claimed_particles : counts.size(); }
    std::size_t size() const { return claimed_count ? claimed_count * particles() : starts.back(); }
    std::size_t particle(std::size_t m) const { return m; }
    std::size_t first_pair(std::size_t m) const { return starts[m]; }
    std::size_t pair_count(std::size_t m) const { return claimed_count ? claimed_count : counts[m]; }
    std::size_t partner(std::size_t k) const {
        std::size_t m = 0;
        while (starts[m + 1] <= k) ++m;
        return m * 1000 + (k - starts[m]);
    }
    void prefetch(std::size_t) const {}
};

// The layout as (particle, length) per lane and the slots' partners, checked against the
// table: every lane's run in order, then its own particle for the rounds it has no pair.
void expect_consistent(const LaneGroups& lanes, const FakeTable& t) {
    std::vector<int> seen(t.particles(), 0);
    std::size_t slots = 0;
    for (std::size_t g = 0; g < lanes.groups(); ++g) {
        SCOPED_TRACE(::testing::Message() << "group " << g);
        ASSERT_EQ(lanes.first_slot(g), slots);
        slots += kLanes * lanes.rounds(g);
        std::size_t longest = 0;
        for (std::size_t l = 0; l < kLanes; ++l) {
            const uint32_t p = lanes.particles(g)[l];
            const int32_t len = lanes.lengths(g)[l];
            if (len < 0) {
                EXPECT_EQ(p, lanes.particles(g)[0]) << "lane " << l << " has no particle and repeats lane 0's";
                for (std::size_t r = 0; r < lanes.rounds(g); ++r) {
                    EXPECT_EQ(lanes.partners()[lanes.first_slot(g) + kLanes * r + l], p) << "lane " << l;
                }
                continue;
            }
            ASSERT_LT(p, t.particles());
            ++seen[p];
            EXPECT_EQ(static_cast<std::size_t>(len), t.pair_count(p)) << "lane " << l;
            longest = std::max(longest, static_cast<std::size_t>(len));
            for (std::size_t r = 0; r < lanes.rounds(g); ++r) {
                const uint32_t want = r < static_cast<std::size_t>(len) ? uint32_t(p * 1000 + r) : p;
                EXPECT_EQ(lanes.partners()[lanes.first_slot(g) + kLanes * r + l], want) << "lane " << l << " round " << r;
            }
        }
        EXPECT_EQ(lanes.rounds(g), longest);
    }
    EXPECT_EQ(lanes.slots(), slots);
    for (std::size_t p = 0; p < t.particles(); ++p) {
        EXPECT_EQ(seen[p], 1) << "particle " << p << " in lanes";
    }
}

TEST(FluidLaneGroups, LaysOutEightEvenLanesRoundByRound) {
    const FakeTable t({3, 3, 3, 3, 3, 3, 3, 3});
    for (const bool parallel : {false, true}) {
        LaneGroups lanes;
        ASSERT_TRUE(lanes.build(t, parallel));
        ASSERT_EQ(lanes.groups(), 1u);
        EXPECT_EQ(lanes.rounds(0), 3u);
        EXPECT_EQ(lanes.slots(), 24u);
        // Equal counts keep index order; round t holds pair t of lanes 0..7, side by side.
        for (std::size_t l = 0; l < kLanes; ++l) {
            EXPECT_EQ(lanes.particles(0)[l], l);
        }
        EXPECT_EQ(lanes.partners()[0], 0u);
        EXPECT_EQ(lanes.partners()[1], 1000u);
        EXPECT_EQ(lanes.partners()[8], 1u);
        EXPECT_EQ(lanes.partners()[23], 7002u);
        expect_consistent(lanes, t);
    }
}

TEST(FluidLaneGroups, SortsEachBlockByPairCountAndNeverSpansBlocks) {
    // 300 particles: a block of 256 (32 groups) and one of 44 (6 groups, the last with four
    // empty lanes). Counts vary within each block, with a few at or past the counting sort's
    // 64, so both the counting pass and the sort of the long ones are used.
    std::vector<std::size_t> counts(300);
    for (std::size_t m = 0; m < counts.size(); ++m) counts[m] = 6 + (m * 7) % 5 + (m % 61 == 0 ? 60 + m % 9 : 0);
    const FakeTable t(counts);
    LaneGroups serial, parallel;
    ASSERT_TRUE(serial.build(t, false));
    ASSERT_TRUE(parallel.build(t, true));
    ASSERT_EQ(serial.groups(), 38u);
    expect_consistent(serial, t);
    for (std::size_t g = 0; g < serial.groups(); ++g) {
        const std::size_t block_of_lane0 = serial.particles(g)[0] / 256;
        for (std::size_t l = 1; l < kLanes; ++l) {
            EXPECT_EQ(serial.particles(g)[l] / 256, block_of_lane0) << "group " << g << " lane " << l;
            if (serial.lengths(g)[l] >= 0) {
                EXPECT_LE(serial.lengths(g)[l], serial.lengths(g)[l - 1]) << "group " << g;
            }
        }
        // Most pairs first across the groups of a block as well.
        if (g + 1 < serial.groups() && serial.particles(g + 1)[0] / 256 == block_of_lane0) {
            EXPECT_GE(serial.lengths(g)[kLanes - 1], serial.lengths(g + 1)[0]) << "group " << g;
        }
    }
    EXPECT_EQ(serial.lengths(37)[3], static_cast<int32_t>(counts[serial.particles(37)[3]]));
    for (std::size_t l = 4; l < kLanes; ++l) {
        EXPECT_EQ(serial.lengths(37)[l], -1) << "lane " << l;
    }
    // The split over the pool changes nothing.
    ASSERT_EQ(parallel.groups(), serial.groups());
    ASSERT_EQ(parallel.slots(), serial.slots());
    for (std::size_t g = 0; g < serial.groups(); ++g) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            EXPECT_EQ(parallel.particles(g)[l], serial.particles(g)[l]);
            EXPECT_EQ(parallel.lengths(g)[l], serial.lengths(g)[l]);
        }
    }
    for (std::size_t s = 0; s < serial.slots(); ++s) {
        EXPECT_EQ(parallel.partners()[s], serial.partners()[s]) << s;
    }
}

// Which tables the layout takes: at most twice as many slots as pairs, particle indices
// that fit 32 bits and pair counts that fit 31. A refused table leaves no layout, even over
// an earlier one.
TEST(FluidLaneGroups, AcceptsAndRefusesTables) {
    struct Case {
        const char* name;
        FakeTable table;
        bool accepted;
        std::size_t slots;
    };
    auto claiming = [](FakeTable t, std::size_t particles, std::size_t count) {
        t.claimed_particles = particles;
        t.claimed_count = count;
        return t;
    };
    const Case cases[] = {
        {"no particles", FakeTable({}), true, 0},
        {"particles without pairs", FakeTable({0, 0, 0}), true, 0},
        // One group of 4 rounds: 32 slots, exactly twice its 16 pairs.
        {"slots twice the pairs", FakeTable({4, 2, 2, 2, 2, 2, 1, 1}), true, 32},
        {"slots past twice the pairs", FakeTable({4, 2, 2, 2, 2, 1, 1, 1}), false, 0},
        // Three particles fill three lanes of eight: 8 slots a round for 5 pairs.
        {"a group mostly empty", FakeTable({2, 2, 1}), false, 0},
        {"one long run among short ones", FakeTable({100, 1, 1, 1, 1, 1, 1, 1}), false, 0},
        // Eight even lanes of 2^31 pairs each: within twice the pairs, but a lane's length
        // would not fit its 32-bit lane (and the slots, 64 GB, are never asked for).
        {"pair counts past 31 bits", claiming(FakeTable({1, 1, 1, 1, 1, 1, 1, 1}), 0, std::size_t{1} << 31), false, 0},
        {"particle indices past 32 bits",
         claiming(FakeTable({1}), std::size_t{std::numeric_limits<uint32_t>::max()} + 1, 0), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaneGroups lanes;
        ASSERT_TRUE(lanes.build(FakeTable({3, 3, 3, 3, 3, 3, 3, 3}), false));
        ASSERT_EQ(lanes.groups(), 1u);
        EXPECT_EQ(lanes.build(c.table, false), c.accepted);
        EXPECT_EQ(lanes.slots(), c.slots);
        if (c.accepted) {
            expect_consistent(lanes, c.table);
        } else {
            EXPECT_EQ(lanes.groups(), 0u) << "a refused table left a layout";
        }
    }
}

}  // namespace
}  // namespace qx::fluid
