#include "fluid/friction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/errors.hpp"
#include "fluid_fixtures.hpp"
#include "testing.hpp"

namespace qx::fluid {
namespace {

FrictionParams params() {
    FrictionParams p;
    p.contact_radius = 1.0f;
    p.eps = 1e-6f;
    p.tan_eps = 1e-4f;
    p.dt_scale = 1.0f;
    p.normal_proxy_floor_factor = 0.5f;
    return p;
}

// Materials: 0 granular (mu 0.8), 1 not granular, 2 granular with tiny friction.
struct Scene {
    std::vector<float> pos, prev, inv_mass;
    std::vector<uint8_t> material;
    std::vector<uint8_t> is_granular = {1, 0, 1};
    std::vector<float> mu = {0.8f, 0.8f, 0.01f};
    std::vector<int64_t> i_idx, j_idx;

    FrictionInputs inputs() const { return {prev, inv_mass, material, is_granular, mu}; }
    std::vector<float> run(const FrictionParams& p = params()) {
        friction_pass(pos, inputs(), i_idx, j_idx, p);
        return pos;
    }
};

// Two particles 0.5 apart along x that slid 0.02 against each other along y since the
// substep start: a tangential motion well below the Coulomb cap.
Scene sliding_pair() {
    Scene s;
    s.pos = {0.0f, 0.0f, 0.5f, 0.0f};
    s.prev = {0.0f, -0.01f, 0.5f, 0.01f};
    s.inv_mass = {1.0f, 1.0f};
    s.material = {0, 0};
    s.i_idx = {0, 1};
    s.j_idx = {1, 0};
    return s;
}

TEST(FluidFriction, SmallSlipIsCancelled) {
    Scene s = sliding_pair();
    const std::vector<float> out = s.run();
    // Relative tangential displacement after the pass: (y0 - prev_y0) - (y1 - prev_y1).
    const float slip = (out[1] - s.prev[1]) - (out[3] - s.prev[3]);
    EXPECT_NEAR(slip, 0.0f, 1e-7f);
    EXPECT_EQ(out[1], -out[3]);  // equal inverse masses share the correction
    EXPECT_EQ(out[0], 0.0f);     // nothing moves along the normal
    EXPECT_EQ(out[2], 0.5f);
}

TEST(FluidFriction, CoulombCapLimitsTheCorrection) {
    Scene s = sliding_pair();
    s.material = {2, 2};  // mu = 0.01: cap = (0.5 + 0.5) * 0.01 = 0.01 < slip 0.02
    const std::vector<float> out = s.run();
    EXPECT_NEAR(out[1], -0.005f, 1e-7f);
    EXPECT_NEAR(out[3], 0.005f, 1e-7f);
}

TEST(FluidFriction, PairsThatAreSkipped) {
    struct Case {
        const char* name;
        void (*edit)(Scene&);
    };
    const Case cases[] = {
        {"only the (j, i) entry", [](Scene& s) { s.i_idx = {1}; s.j_idx = {0}; }},
        {"exactly contact_radius apart", [](Scene& s) { s.pos[2] = 1.0f; s.prev[2] = 1.0f; }},
        {"within eps", [](Scene& s) { s.pos[2] = 1e-7f; s.prev[2] = 1e-7f; }},
        {"purely normal motion", [](Scene& s) { s.prev = {-0.01f, 0.0f, 0.51f, 0.0f}; }},
        {"first not granular", [](Scene& s) { s.material = {1, 0}; }},
        {"second not granular", [](Scene& s) { s.material = {0, 1}; }},
        {"no pairs at all (ids would be out of range)",
         [](Scene& s) { s.i_idx.clear(); s.j_idx.clear(); s.material = {200, 200}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = sliding_pair();
        c.edit(s);
        const std::vector<float> before = s.pos;
        EXPECT_TRUE(testing::same_bytes(s.run(), before));
    }
}

TEST(FluidFriction, PinnedParticleStays) {
    Scene s = sliding_pair();
    s.inv_mass = {0.0f, 1.0f};
    const std::vector<float> out = s.run();
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    // The partner takes the whole correction: its slip relative to the pinned one is gone.
    EXPECT_NEAR(out[3] - s.prev[3], out[1] - s.prev[1], 1e-7f);
    s = sliding_pair();
    s.inv_mass = {0.0f, 0.0f};
    const std::vector<float> before = s.pos;
    EXPECT_TRUE(testing::same_bytes(s.run(), before));
}

// Pairs are applied one after the other: pair (1, 2) starts from particle 1 as pair (0, 1)
// left it.
TEST(FluidFriction, ChainReadsCorrectedPositions) {
    Scene s;
    s.pos = {0.0f, 0.0f, 0.5f, 0.0f, 1.0f, 0.0f};
    s.prev = {0.0f, -0.02f, 0.5f, 0.0f, 1.0f, 0.015f};
    s.inv_mass = {1.0f, 1.0f, 1.0f};
    s.material = {0, 0, 0};
    s.i_idx = {0, 1};
    s.j_idx = {1, 2};

    Scene step = s;
    step.i_idx = {0};
    step.j_idx = {1};
    step.run();
    step.i_idx = {1};
    step.j_idx = {2};
    const std::vector<float> sequential = step.run();

    Scene stale = s;  // pair (1, 2) alone, from the uncorrected particle 1
    stale.i_idx = {1};
    stale.j_idx = {2};
    const std::vector<float> from_stale = stale.run();

    const std::vector<float> out = s.run();
    EXPECT_TRUE(testing::same_bytes(out, sequential));
    EXPECT_NE(out[5], from_stale[5]);
}

TEST(FluidFriction, ChecksAndLookupFailures) {
    auto message = [](Scene s) -> std::string {
        return qx::testing::invalid_argument_of([&] {
            s.run();
        });
    };
    Scene s = sliding_pair();
    s.j_idx = {1};
    s.pos.pop_back();
    EXPECT_EQ(message(s), "i_idx/j_idx length mismatch");
    s.j_idx = {1, 0};
    EXPECT_EQ(message(s), "pos buffer too small");
    s.pos.push_back(0.0f);
    s.prev.pop_back();
    EXPECT_EQ(message(s), "prev_pos buffer too small");
    s.prev.push_back(0.0f);
    s.material.pop_back();
    EXPECT_EQ(message(s), "material_id buffer too small");

    // A bad index or material met during the pass fails there; earlier pairs stay applied.
    s = sliding_pair();
    s.i_idx = {0, 0};
    s.j_idx = {1, 5};
    EXPECT_THROW(s.run(), InternalFailure);
    EXPECT_NE(s.pos[1], 0.0f);

    s = sliding_pair();
    s.is_granular = {1};
    s.material = {0, 2};
    EXPECT_THROW(s.run(), InternalFailure);
    s = sliding_pair();
    s.mu = {0.8f};
    s.material = {0, 2};
    s.is_granular = {1, 0, 1};
    EXPECT_THROW(s.run(), InternalFailure);
}

}  // namespace
}  // namespace qx::fluid
