#include "fluid/density.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "fluid/neighbour_table.hpp"
#include "fluid_fixtures.hpp"
#include "testing.hpp"

namespace qx::fluid {
namespace {

DensityParams base_params() {
    DensityParams p;
    p.h = 1.0f;
    p.rho0 = 1.0f;
    p.relax = 0.01f;
    p.eps = 1e-6f;
    p.density_floor = -0.5f;
    p.cohesion_on = true;
    p.k_corr = 0.1f;
    p.n_corr = 4.0f;
    p.dq_w = 0.3f;
    return p;
}

std::vector<float> iterate(std::vector<float> pos, const std::vector<float>& mass,
                           const NeighbourTable& t, const DensityParams& p,
                           qx::par::Schedule schedule = qx::par::Schedule::pool) {
    pbf_iter(pos, mass, t.i_idx, t.j_idx, p, schedule);
    return pos;
}

// The same steps as pbf_iter on a solver of its own: nothing recorded for an earlier table
// (the starts of a grouped one) can stand in for what this call should record.
std::vector<float> iterate_fresh(std::vector<float> pos, const std::vector<float>& mass, const NeighbourTable& t,
                                 const DensityParams& p) {
    DensitySolver solver;
    solver.check_and_group(t.i_idx, t.j_idx, mass.size());
    solver.iterate(pos, mass, t.i_idx, t.j_idx, p, KernelConstants::make(p.h, p.rho0, p.eps));
    return pos;
}

TEST(FluidDensity, TwoParticleWorkedExample) {
    const DensityParams p = base_params();
    const float r = 0.3f;
    const std::vector<float> pos = {0.0f, 0.0f, r, 0.0f};
    const std::vector<float> mass = {1.0f, 1.0f};
    const NeighbourTable t{{0, 1}, {1, 0}};

    // The kernel by hand, for pair (0, 1); pair (1, 0) is its mirror image.
    const float pi = 3.1415927f, h = p.h, h2 = h * h, h4 = h2 * h2;
    const float poly6 = 4.0f / ((h4 * h4) * pi);
    const float spiky = -30.0f / ((h * h4) * pi);
    const float inv_rho0 = 1.0f / p.rho0;
    const float tt = h2 - r * r;
    const float w = ((poly6 * tt) * tt) * tt;
    const float g = ((h - r) * ((h - r) * spiky)) / r;
    const float gx = (-r * g) * inv_rho0;
    const double rho = static_cast<double>((h2 * h4) * poly6 * 1.0f) + static_cast<double>(w);
    const float c = nan_max(static_cast<float>(rho) * inv_rho0 - 1.0f, p.density_floor);
    const double denom = (static_cast<double>(gx * gx) + static_cast<double>(gx) * gx) + p.relax;
    const float lambda = static_cast<float>(-static_cast<double>(c) / denom);
    const float s = (lambda + lambda) - p.k_corr * powf(w / p.dq_w, p.n_corr);
    const float dx0 = static_cast<float>(static_cast<double>(gx) * static_cast<double>(s));

    const std::vector<float> out = iterate(pos, mass, t, p);
    ASSERT_GT(c, 0.0f);  // compressed: the pair is pushed apart
    EXPECT_LT(out[0], 0.0f);
    EXPECT_EQ(out[0], 0.0f + dx0);
    EXPECT_EQ(out[2], r - dx0);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
}

TEST(FluidDensity, PairsThatMoveNothing) {
    const DensityParams p = base_params();
    const std::vector<float> mass = {1.0f, 2.0f};
    struct Case {
        const char* name;
        std::vector<float> pos;
        NeighbourTable table;
    };
    const std::vector<Case> cases = {
        {"no pairs", {0.0f, 0.0f, 0.2f, 0.1f}, {}},
        {"coincident particles: density but no gradient", {0.5f, 0.5f, 0.5f, 0.5f}, {{0, 1}, {1, 0}}},
        {"pair at h", {0.0f, 0.0f, 1.0f, 0.0f}, {{0, 1}, {1, 0}}},
        {"pair beyond h", {0.0f, 0.0f, 3.0f, 4.0f}, {{0, 1}, {1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(testing::same_bytes(iterate(c.pos, mass, c.table, p), c.pos));
    }
}

TEST(FluidDensity, RarefiedRegionIsLeftAloneWithZeroFloor) {
    DensityParams p = base_params();
    p.rho0 = 1000.0f;  // every particle is far below rest density
    p.cohesion_on = false;
    const std::vector<float> pos = testing::block(6, 6, 0.5f, 0.0f, 0.0f, 0.05f);
    const std::vector<float> mass(36, 1.0f);
    const NeighbourTable t = build_neighbour_table(pos, p.h, 36);
    p.density_floor = 0.0f;
    EXPECT_TRUE(testing::same_bytes(iterate(pos, mass, t, p), pos));
    p.density_floor = -1.0f;  // now the negative constraint pulls particles together
    EXPECT_FALSE(testing::same_bytes(iterate(pos, mass, t, p), pos));
}

TEST(FluidDensity, GuardsReplaceDegenerateValues) {
    const std::vector<float> pos = testing::block(5, 4, 0.4f, 0.0f, 0.0f, 0.1f);
    const std::vector<float> mass(20, 1.0f);
    const NeighbourTable t = build_neighbour_table(pos, 1.0f, 20);
    const DensityParams base = base_params();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // rho0 below eps (or NaN) behaves as rho0 = eps; dq_w likewise.
    DensityParams at_eps = base;
    at_eps.rho0 = base.eps;
    const std::vector<float> ref_rho = iterate(pos, mass, t, at_eps);
    for (float rho0 : {0.0f, -3.0f, nan}) {
        DensityParams q = base;
        q.rho0 = rho0;
        EXPECT_TRUE(testing::same_bytes(iterate(pos, mass, t, q), ref_rho)) << rho0;
    }
    for (float v : ref_rho) EXPECT_TRUE(std::isfinite(v));

    at_eps = base;
    at_eps.dq_w = base.eps;
    const std::vector<float> ref_dq = iterate(pos, mass, t, at_eps);
    for (float dq : {0.0f, -1.0f}) {
        DensityParams q = base;
        q.dq_w = dq;
        EXPECT_TRUE(testing::same_bytes(iterate(pos, mass, t, q), ref_dq)) << dq;
    }
}

TEST(FluidDensity, CohesionOffIgnoresItsParameters) {
    const std::vector<float> pos = testing::block(5, 5, 0.45f, 0.0f, 0.0f, 0.1f);
    const std::vector<float> mass(25, 1.0f);
    const NeighbourTable t = build_neighbour_table(pos, 1.0f, 25);
    DensityParams p = base_params();
    p.cohesion_on = false;
    const std::vector<float> ref = iterate(pos, mass, t, p);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float v : {0.0f, -2.0f, nan}) {
        DensityParams q = p;
        q.k_corr = v;
        q.n_corr = v;
        q.dq_w = v;
        EXPECT_TRUE(testing::same_bytes(iterate(pos, mass, t, q), ref)) << v;
    }
    // And cohesion on does change the result, so the comparison above means something.
    p.cohesion_on = true;
    EXPECT_FALSE(testing::same_bytes(iterate(pos, mass, t, p), ref));
}

TEST(FluidDensity, ChecksRunInOrderAndWriteNothing) {
    const DensityParams p = base_params();
    const std::vector<float> mass = {1.0f, 1.0f};
    std::vector<float> pos = {0.0f, 0.0f, 0.3f, 0.0f, 7.0f};
    const std::vector<int64_t> two = {0, 1}, one = {1};
    auto message = [&](std::span<float> ps, std::span<const int64_t> i,
                       std::span<const int64_t> j) -> std::string {
        return qx::testing::invalid_argument_of([&] {
            pbf_iter(ps, mass, i, j, p);
        });
    };
    std::vector<float> short_pos = {0.0f, 0.0f, 0.3f};
    EXPECT_EQ(message(short_pos, two, one), "i_idx/j_idx length mismatch");
    EXPECT_EQ(message(short_pos, two, two), "pos buffer too small");

    const std::vector<float> before = pos;
    for (const std::vector<int64_t>& bad :
         {std::vector<int64_t>{0, 2}, std::vector<int64_t>{-1, 0}}) {
        EXPECT_THROW(pbf_iter(pos, mass, two, bad, p), InternalFailure);
        EXPECT_THROW(pbf_iter(pos, mass, bad, two, p), InternalFailure);
        EXPECT_TRUE(testing::same_bytes(pos, before));
    }
    // The value beyond 2N is neither read nor written.
    pos[4] = std::numeric_limits<float>::quiet_NaN();
    pbf_iter(pos, mass, std::vector<int64_t>{0, 1}, std::vector<int64_t>{1, 0}, p);
    EXPECT_TRUE(std::isnan(pos[4]));
    EXPECT_TRUE(std::isfinite(pos[0]) && std::isfinite(pos[2]));
}

// Pair terms run on the pool from 65536 pairs; the sums stay sequential, so the bytes
// must not depend on the split or on the thread count.
TEST(FluidDensity, ParallelPairTermsMatchSequential) {
    const std::vector<float> pos = testing::block(90, 80, 0.5f, 0.0f, 0.0f, 0.08f);
    const size_t n = pos.size() / 2;
    const std::vector<float> mass = testing::varied_masses(n, 7);
    NeighbourTable full = build_neighbour_table(pos, 1.0f, n);
    ASSERT_GT(full.size(), 65536u);
    // Exactly at the threshold (a truncated table is still a valid input) and well above.
    NeighbourTable at_threshold = full;
    at_threshold.i_idx.resize(65536);
    at_threshold.j_idx.resize(65536);
    const DensityParams p = base_params();
    for (const NeighbourTable* t : {&at_threshold, &full}) {
        const std::vector<float> serial = iterate(pos, mass, *t, p, qx::par::Schedule::calling_thread);
        EXPECT_FALSE(testing::same_bytes(serial, pos));
        for (int threads : {1, 2}) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            EXPECT_TRUE(testing::same_bytes(iterate(pos, mass, *t, p), serial)) << threads;
        }
    }
}

TEST(FluidDensity, PairChunksAreMultiplesOfFour) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    EXPECT_EQ(pair_chunk_length(65536), 8192u);
    EXPECT_EQ(pair_chunk_length(65537), 8196u);  // ceil(65537 / 8) = 8193, rounded up
    EXPECT_EQ(pair_chunk_length(100), 512u);
}

}  // namespace
}  // namespace qx::fluid

namespace qx::fluid {
namespace {

// A table grouped by i (the builder's order) runs the per-particle sums in parallel over
// whole particles; the same table with its pairs shuffled, or with one pair out of order,
// stays sequential. Each gives the bytes of the sequential passes over it, on 1 and 2
// threads.
TEST(FluidDensity, GroupedAndShuffledTablesMatchSequential) {
    const std::vector<float> pos = testing::block(90, 80, 0.5f, 0.0f, 0.0f, 0.08f);
    const size_t n = pos.size() / 2;
    const std::vector<float> mass = testing::varied_masses(n, 7);
    const NeighbourTable grouped = build_neighbour_table(pos, 1.0f, n);
    ASSERT_GT(grouped.size(), 65536u);
    NeighbourTable shuffled = grouped;
    uint64_t state = 12345;
    for (size_t p = shuffled.size() - 1; p > 0; --p) {  // Fisher-Yates with a fixed LCG
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const size_t q = (state >> 33) % (p + 1);
        std::swap(shuffled.i_idx[p], shuffled.i_idx[q]);
        std::swap(shuffled.j_idx[p], shuffled.j_idx[q]);
    }
    // Still grouped, with particles that have no pairs (a run of them across a boundary of
    // the checking pass's chunks, of about 850 particles here, and the last ones); and
    // grouped but for one step down.
    NeighbourTable gapped;
    for (size_t p = 0; p < grouped.size(); ++p) {
        const int64_t i = grouped.i_idx[p];
        if ((i >= 1500 && i < 1900) || i >= static_cast<int64_t>(n) - 5) continue;
        gapped.i_idx.push_back(i);
        gapped.j_idx.push_back(grouped.j_idx[p]);
    }
    ASSERT_GT(gapped.size(), 65536u);
    NeighbourTable one_step_down = grouped;
    for (size_t p = grouped.size() / 2;; ++p) {
        if (one_step_down.i_idx[p] != one_step_down.i_idx[p + 1]) {
            std::swap(one_step_down.i_idx[p], one_step_down.i_idx[p + 1]);
            std::swap(one_step_down.j_idx[p], one_step_down.j_idx[p + 1]);
            break;
        }
    }
    // Grouped with short runs of 0 to 7 pairs, so that i often changes several times
    // within a few pairs, over more particles to keep the table past the pool's threshold.
    const std::vector<float> wide_pos = testing::block(160, 150, 0.5f, 0.0f, 0.0f, 0.08f);
    const std::vector<float> wide_mass = testing::varied_masses(wide_pos.size() / 2, 3);
    NeighbourTable short_runs;
    {
        const NeighbourTable full = build_neighbour_table(wide_pos, 1.0f, wide_mass.size());
        for (size_t p = 0, run = 0; p < full.size(); ++p) {
            run = p > 0 && full.i_idx[p] == full.i_idx[p - 1] ? run + 1 : 0;
            if (run >= static_cast<size_t>(full.i_idx[p] % 8)) continue;
            short_runs.i_idx.push_back(full.i_idx[p]);
            short_runs.j_idx.push_back(full.j_idx[p]);
        }
    }
    ASSERT_GT(short_runs.size(), 65536u);
    // Grouped, with every 37th particle's run repeated eight times (runs of 60 to 200 pairs
    // beside runs of 10 to 25, and sorting of the long ones), over a particle count that
    // leaves the last lanes of the vector layout empty.
    const size_t cut = n - 3;
    const std::vector<float> cut_pos(pos.begin(), pos.begin() + 2 * cut);
    const std::vector<float> cut_mass(mass.begin(), mass.begin() + cut);
    NeighbourTable long_runs;
    for (size_t p = 0; p < grouped.size();) {
        size_t end = p;
        while (end < grouped.size() && grouped.i_idx[end] == grouped.i_idx[p]) ++end;
        const int64_t i = grouped.i_idx[p];
        for (int copy = 0; copy < (i % 37 == 0 ? 8 : 1) && i < static_cast<int64_t>(cut); ++copy) {
            for (size_t q = p; q < end; ++q) {
                if (grouped.j_idx[q] >= static_cast<int64_t>(cut)) continue;
                long_runs.i_idx.push_back(i);
                long_runs.j_idx.push_back(grouped.j_idx[q]);
            }
        }
        p = end;
    }
    // Wildly uneven: one particle in 200 with a run of thousands of pairs, the others one
    // pair each (laid out eight lanes a group, the long runs would take several times the
    // table's size).
    NeighbourTable uneven;
    for (size_t p = 0; p < grouped.size();) {
        size_t end = p;
        while (end < grouped.size() && grouped.i_idx[end] == grouped.i_idx[p]) ++end;
        const int64_t i = grouped.i_idx[p];
        const size_t copies = i % 200 == 0 ? 250 : 1;
        for (size_t copy = 0; copy < copies; ++copy) {
            for (size_t q = p; q < (copies == 1 ? p + 1 : end); ++q) {
                uneven.i_idx.push_back(i);
                uneven.j_idx.push_back(grouped.j_idx[q]);
            }
        }
        p = end;
    }
    ASSERT_GT(uneven.size(), 65536u);
    struct Case {
        const NeighbourTable* table;
        const std::vector<float>* pos;
        const std::vector<float>* mass;
        const char* name;
        // Whether the lanes, where on, take the table: a grouped table that its lane layout
        // accepts. The others keep the scalar passes, with the lanes on or off.
        bool laid_out;
    };
    const Case cases[] = {{&grouped, &pos, &mass, "grouped", true},
                          {&gapped, &pos, &mass, "gapped", true},
                          {&one_step_down, &pos, &mass, "one step down", false},
                          {&shuffled, &pos, &mass, "shuffled", false},
                          {&short_runs, &wide_pos, &wide_mass, "short runs", true},
                          {&long_runs, &cut_pos, &cut_mass, "long runs", true},
                          {&uneven, &pos, &mass, "uneven", false}};
    for (bool cohesion : {false, true}) {
        DensityParams p = base_params();
        p.cohesion_on = cohesion;
        for (const Case& c : cases) {
            const NeighbourTable* t = c.table;
            const std::vector<float>& pos = *c.pos;
            const std::vector<float>& mass = *c.mass;
            const std::vector<float> serial = iterate(pos, mass, *t, p, qx::par::Schedule::calling_thread);
            for (int threads : {1, 2}) {
                tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                qx::testing::with_and_without_lanes([&](bool lanes) {
                    const uint64_t before = lane_pass_counts().density.load();
                    EXPECT_TRUE(testing::same_bytes(iterate_fresh(pos, mass, *t, p), serial))
                        << c.name << " threads " << threads << " cohesion " << cohesion << " lanes " << lanes;
                    EXPECT_EQ(lane_pass_counts().density.load() - before, lanes && c.laid_out ? 1u : 0u)
                        << c.name << ": passes in lane form, threads " << threads << " lanes " << lanes;
                });
            }
        }
    }
}

// The fused step iterates the builder's own table, walked cell by cell with the pair terms
// in vector lanes. Distances are made awkward after the table is built (coincident
// particles, a partner exactly h away, NaN and infinite coordinates) and eps takes the
// values that switch the guards, so every masked branch of the lane arithmetic is hit; with
// the lanes and without, the results must be those of the sequential passes over the table
// listed by index.
TEST(FluidDensity, CellWalkMatchesListedTableOnAwkwardDistances) {
    const std::vector<float> start = testing::block(40, 30, 0.5f, 0.0f, 0.0f, 0.08f);
    const size_t n = start.size() / 2;
    const std::vector<float> mass = testing::varied_masses(n, 5);
    NeighbourBuilder builder;
    builder.gather(start, n, 1.0f);
    NeighbourTable listed;
    listed.i_idx.resize(builder.size());
    listed.j_idx.resize(builder.size());
    builder.write(listed.i_idx, listed.j_idx);

    std::vector<float> pos = start;
    for (size_t k : {5, 77, 301}) {  // onto the right-hand neighbour: r2 = 0
        pos[2 * k] = pos[2 * k + 2];
        pos[2 * k + 1] = pos[2 * k + 3];
    }
    pos[2 * 120] = pos[2 * 121] + 1.0f;  // exactly h apart along x
    pos[2 * 120 + 1] = pos[2 * 121 + 1];
    pos[2 * 200] = std::numeric_limits<float>::quiet_NaN();
    pos[2 * 400 + 1] = std::numeric_limits<float>::infinity();
    pos[2 * 401] = -std::numeric_limits<float>::infinity();

    for (const float eps : {1e-6f, 0.0f, 0.7f, std::numeric_limits<float>::quiet_NaN()}) {
        for (const bool cohesion : {false, true}) {
            DensityParams p = base_params();
            p.eps = eps;
            p.cohesion_on = cohesion;
            const std::vector<float> expected = iterate(pos, mass, listed, p, qx::par::Schedule::calling_thread);
            qx::testing::with_and_without_lanes([&](bool lanes) {
                for (const auto schedule : {qx::par::Schedule::calling_thread, qx::par::Schedule::pool_at_any_size}) {
                    for (int threads : {1, 2}) {
                        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                        DensitySolver solver;
                        std::vector<float> out = pos;
                        const uint64_t before = lane_pass_counts().density.load();
                        solver.iterate(out, mass, builder.pairs(), p, KernelConstants::make(p.h, p.rho0, p.eps),
                                       schedule);
                        EXPECT_TRUE(qx::testing::same_values(out, expected)) << eps << cohesion << threads << lanes;
                        // The builder's table is always laid out while the lanes are on.
                        EXPECT_EQ(lane_pass_counts().density.load() - before, lanes ? 1u : 0u) << "lanes " << lanes;
                        EXPECT_EQ(solver.lanes_of(builder.pairs()) != nullptr, lanes) << "lanes " << lanes;
                    }
                }
            });
        }
    }
}

}  // namespace
}  // namespace qx::fluid
