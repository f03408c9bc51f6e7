#include "fluid/thermal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/errors.hpp"
#include "fluid_fixtures.hpp"
#include "testing.hpp"

namespace qx::fluid {
namespace {

// Material 0: conducting, ambient 20, melts above 100 into 300 (stored as 44), freezes
// below 0 into 2. Material 1: insulating, no transitions. Material 2: conducting, freezes
// below 50 into 0, no melting (and no melting temperature either).
struct Scene {
    std::vector<float> temperature;
    std::vector<uint8_t> material;
    std::vector<float> mass;
    std::vector<int64_t> i_idx, j_idx;
    std::vector<float> cond = {2.0f, 0.0f, 2.0f};
    std::vector<float> ambient = {20.0f, 20.0f, 20.0f};
    std::vector<float> melt_t = {100.0f, 0.0f};
    std::vector<float> freeze_t = {0.0f, 0.0f, 50.0f};
    std::vector<int32_t> melt_to = {300, -1, -1};
    std::vector<int32_t> freeze_to = {2, -1, 0};
    ThermalParams params{0.01f, 1000.0f, 0.0f};

    ThermalTables tables() const { return {cond, ambient, melt_t, freeze_t, melt_to, freeze_to}; }
    uint32_t run() { return thermal_step(temperature, material, mass, i_idx, j_idx, tables(), params); }
};

Scene hot_cold_pair() {
    Scene s;
    s.temperature = {80.0f, 30.0f};
    s.material = {0, 0};
    s.mass = {1.0f, 1.0f};
    s.i_idx = {0, 1};
    s.j_idx = {1, 0};
    return s;
}

TEST(FluidThermal, LargeDiffusionSwapsTemperatures) {
    // Each direction of the pair moves both temperatures to the mean, computed from the
    // start temperatures, so applying both swaps them.
    Scene s = hot_cold_pair();
    EXPECT_EQ(s.run(), 0u);
    EXPECT_EQ(s.temperature, (std::vector<float>{30.0f, 80.0f}));
    // One direction alone meets in the middle.
    s = hot_cold_pair();
    s.i_idx = {0};
    s.j_idx = {1};
    s.run();
    EXPECT_EQ(s.temperature, (std::vector<float>{55.0f, 55.0f}));
}

TEST(FluidThermal, SmallFluxIsNotClamped) {
    Scene s = hot_cold_pair();
    s.params.diffusion_rate = 1.0f;  // k_d = 0.01, k_ij = 2, dT = 50: q = 1 per direction
    s.mass = {2.0f, 2.0f};
    s.i_idx = {0};
    s.j_idx = {1};
    s.run();
    EXPECT_EQ(s.temperature, (std::vector<float>{79.5f, 30.5f}));
}

TEST(FluidThermal, NoExchange) {
    struct Case {
        const char* name;
        void (*edit)(Scene&);
    };
    const Case cases[] = {
        {"insulating partner", [](Scene& s) { s.material = {0, 1}; }},
        {"zero time step", [](Scene& s) { s.params.sub_dt = 0.0f; s.params.ambient_rate = 5.0f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = hot_cold_pair();
        c.edit(s);
        s.run();
        EXPECT_EQ(s.temperature, (std::vector<float>{80.0f, 30.0f}));
    }
}

TEST(FluidThermal, AmbientRelaxationWithoutPairs) {
    Scene s = hot_cold_pair();
    s.i_idx.clear();
    s.j_idx.clear();
    s.params.ambient_rate = 50.0f;  // a = 0.5, r = 1 / 1.5
    s.temperature = {80.0f, 200.0f};
    const float a = 0.01f * 50.0f, r = 1.0f / (a + 1.0f);
    // Relaxation and phase changes run without pairs: particle 1 cools to 140 and melts.
    EXPECT_EQ(s.run(), 1u);
    EXPECT_EQ(s.temperature[0], r * (80.0f + a * 20.0f));
    EXPECT_EQ(s.temperature[1], r * (200.0f + a * 20.0f));
    EXPECT_EQ(s.material, (std::vector<uint8_t>{0, 44}));
}

TEST(FluidThermal, PhaseChanges) {
    Scene s;
    s.temperature = {150.0f, -5.0f, 100.0f, 10.0f, 60.0f};
    s.material = {0, 0, 0, 2, 2};
    s.mass = std::vector<float>(5, 1.0f);
    s.freeze_t = {200.0f, 0.0f, 50.0f};  // material 0 now also "freezes" below 200
    // 150 melts (target 300 stored as 44) and is not tested for freezing; -5 freezes; 100
    // is not strictly above the melting point and freezes; material 2 has no melting
    // temperature at all and is never asked for one: 10 freezes to 0, 60 stays.
    EXPECT_EQ(s.run(), 4u);
    EXPECT_EQ(s.material, (std::vector<uint8_t>{44, 2, 2, 0, 2}));
}

TEST(FluidThermal, ChecksAndLookupFailures) {
    auto message = [](Scene s) -> std::string {
        return qx::testing::invalid_argument_of([&] {
            s.run();
        });
    };
    Scene s = hot_cold_pair();
    s.j_idx = {1};
    s.temperature.pop_back();
    EXPECT_EQ(message(s), "i_idx/j_idx length mismatch");
    s.j_idx = {1, 0};
    EXPECT_EQ(message(s), "temperature buffer too small");
    s.temperature.push_back(30.0f);
    s.material.pop_back();
    EXPECT_EQ(message(s), "material_id buffer too small");

    // Entries beyond N are never written.
    s = hot_cold_pair();
    s.params.ambient_rate = 1.0f;
    s.temperature.push_back(999.0f);
    s.material.push_back(0);
    s.run();
    EXPECT_EQ(s.temperature[2], 999.0f);

    // A bad index met during conduction fails there; earlier pairs stay applied.
    s = hot_cold_pair();
    s.i_idx = {0, 2};
    s.j_idx = {1, 0};
    EXPECT_THROW(s.run(), InternalFailure);
    EXPECT_EQ(s.temperature, (std::vector<float>{55.0f, 55.0f}));

    const auto fails = [](void (*edit)(Scene&)) {
        Scene t = hot_cold_pair();
        t.params.ambient_rate = 1.0f;
        edit(t);
        EXPECT_THROW(t.run(), InternalFailure);
    };
    fails([](Scene& t) { t.cond = {1.0f}; t.material = {0, 2}; });
    fails([](Scene& t) { t.ambient = {1.0f}; t.material = {0, 2}; t.i_idx = {}; t.j_idx = {}; });
    fails([](Scene& t) { t.freeze_to = {1}; t.material = {0, 2}; });
    fails([](Scene& t) { t.melt_t = {}; t.temperature = {0.0f, 0.0f}; });
}

}  // namespace
}  // namespace qx::fluid
