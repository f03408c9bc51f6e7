#include "softbody/beams.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/errors.hpp"
#include "testing.hpp"

namespace {

using qx::softbody::apply_plasticity;
using qx::softbody::mark_breaks;
using qx::softbody::project_distance_constraints;

// A jittered lattice truss: horizontal, vertical and diagonal beams between neighbours,
// listed in lattice order, so that most nodes are shared by several beams.
struct Truss {
    std::vector<float> pos, inv_mass, relax, rest, stiffness, yield, rate, break_strain;
    std::vector<uint32_t> a, b;
    std::vector<uint8_t> broken;

    explicit Truss(std::size_t side, uint32_t seed = 7) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
        for (std::size_t y = 0; y < side; ++y)
            for (std::size_t x = 0; x < side; ++x) {
                pos.push_back(float(x) + jitter(rng));
                pos.push_back(float(y) + jitter(rng));
                inv_mass.push_back((x + y) % 5 == 0 ? 0.0f : 1.0f);
            }
        auto id = [&](std::size_t x, std::size_t y) { return uint32_t(y * side + x); };
        for (std::size_t y = 0; y < side; ++y)
            for (std::size_t x = 0; x < side; ++x) {
                if (x + 1 < side) add(id(x, y), id(x + 1, y), 1.0f);
                if (y + 1 < side) add(id(x, y), id(x, y + 1), 1.0f);
                if (x + 1 < side && y + 1 < side) add(id(x, y), id(x + 1, y + 1), 1.4142135f);
            }
        std::vector<int> degree(inv_mass.size(), 0);
        for (std::size_t i = 0; i < a.size(); ++i) ++degree[a[i]], ++degree[b[i]];
        for (int d : degree) relax.push_back(1.0f / std::fmax(float(d), 1.0f));
    }
    void add(uint32_t i, uint32_t j, float r) {
        a.push_back(i);
        b.push_back(j);
        rest.push_back(r * 0.9f);
        stiffness.push_back(1e4f);
        yield.push_back(0.05f);
        rate.push_back(3.0f);
        break_strain.push_back(0.3f);
        broken.push_back(a.size() % 17 == 0 ? 1 : 0);
    }
    std::size_t beams() const { return a.size(); }
};

// Runs all three kernels once, with the pool limited to `threads`.
Truss run_all(std::size_t side, int threads) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    Truss t(side);
    project_distance_constraints(t.pos, t.inv_mass, t.a, t.b, t.rest, t.stiffness, t.broken, t.relax,
                                 1.0f / 240.0f, 1e-6f);
    apply_plasticity(t.pos, t.rest, t.a, t.b, t.yield, t.rate, t.broken, 1.0f / 240.0f, 1e-6f);
    mark_breaks(t.pos, t.rest, t.a, t.b, t.break_strain, t.broken, 1e-6f);
    return t;
}

template <class T>
bool same_bytes(const std::vector<T>& x, const std::vector<T>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
}

}  // namespace

TEST(Beams, ThreadCountIndependentAboveThresholds) {
    // 120 x 120 nodes give about 42k beams: above both parallel thresholds.
    const Truss one = run_all(120, 1), two = run_all(120, 2);
    ASSERT_GE(one.beams(), qx::softbody::kDistanceParallelBeams);
    EXPECT_TRUE(same_bytes(one.pos, two.pos));
    EXPECT_TRUE(same_bytes(one.rest, two.rest));
    EXPECT_TRUE(same_bytes(one.broken, two.broken));
}

TEST(Beams, ParallelEqualsSequentialPath) {
    // The same beams below the thresholds (sequential path) and above them (pool path):
    // a truss padded with broken beams crosses the thresholds without changing any result.
    Truss small(40), padded(40);
    const std::size_t live = small.beams();
    while (padded.beams() < qx::softbody::kDistanceParallelBeams) padded.add(0, 1, 1.0f);
    for (std::size_t i = live; i < padded.beams(); ++i) padded.broken[i] = 1;
    for (Truss* t : {&small, &padded}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        project_distance_constraints(t->pos, t->inv_mass, t->a, t->b, t->rest, t->stiffness, t->broken,
                                     t->relax, 1.0f / 240.0f, 1e-6f);
        apply_plasticity(t->pos, t->rest, t->a, t->b, t->yield, t->rate, t->broken, 1.0f / 240.0f, 1e-6f);
        mark_breaks(t->pos, t->rest, t->a, t->b, t->break_strain, t->broken, 1e-6f);
    }
    EXPECT_TRUE(same_bytes(small.pos, padded.pos));
    EXPECT_EQ(0, std::memcmp(small.rest.data(), padded.rest.data(), live * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(small.broken.data(), padded.broken.data(), live));
}

TEST(Beams, BadEndpointFailsBeforeAnyWriteWithLowestBeamNamed) {
    Truss t(120);
    t.b[40000] = 1u << 30;
    t.b[35000] = 1u << 30;
    t.broken[35000] = 0;
    t.broken[40000] = 0;
    const auto before = t.pos;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    const std::string failure = qx::testing::failure_of([&] {
        project_distance_constraints(t.pos, t.inv_mass, t.a, t.b, t.rest, t.stiffness, t.broken, t.relax, 0.01f,
                                     1e-6f);
    });
    EXPECT_EQ(failure.rfind("InternalFailure: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("beam 35000"), std::string::npos) << failure;
    EXPECT_TRUE(same_bytes(before, t.pos));
}

TEST(Beams, PlasticityOnOneBufferForPositionsAndRestLengthsIsThreadIndependent) {
    // A caller may pass one buffer as both pos_xy and rest_length: workers writing rest
    // lengths would then race with workers reading positions, so the loop stays on the
    // calling thread and the result is the in-order one.
    auto run = [](int threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        Truss t(100);  // ~29k beams, above the per-beam threshold
        std::vector<float> shared(2 * t.beams());
        for (std::size_t i = 0; i < shared.size(); ++i) shared[i] = 0.5f + float(i % 97) * 0.01f;
        const std::span<float> all(shared);
        const std::span<float> rest = all.subspan(0, t.beams());
        std::vector<uint32_t> a(t.beams()), b(t.beams());
        for (std::size_t i = 0; i < t.beams(); ++i) a[i] = uint32_t(i % (t.beams() / 2)), b[i] = uint32_t((i * 7) % (t.beams() / 2));
        std::vector<uint8_t> none(t.beams(), 0);
        apply_plasticity(all, rest, a, b, t.yield, t.rate, none, 0.1f, 1e-6f);
        return shared;
    };
    const auto one = run(1), two = run(2);
    EXPECT_TRUE(same_bytes(one, two));
}
