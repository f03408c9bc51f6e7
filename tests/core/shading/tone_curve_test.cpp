// The tabulated tone curve answers exactly what powf gives, including right at and around
// every byte threshold.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "shading/tone_curve.hpp"

namespace qx::shading {
namespace {

TEST(ShadingToneCurve, TableAgreesWithPowfEverywhereItIsProbed) {
    for (float gamma : {2.2f, 1.0f, 1.8f, 0.45f, 16.0f, 1e-9f}) {
        const float g = 1.0f / std::fmax(gamma, 1e-9f);
        const ToneCurve curve(g, ToneCurve::kMinValues);
        ASSERT_TRUE(curve.tabulated()) << gamma;
        auto check = [&](std::uint32_t bits) {
            const float y = std::bit_cast<float>(bits);
            ASSERT_EQ(curve(y), curve.direct(y)) << "gamma " << gamma << " y " << y;
        };
        // Every byte threshold and 300 patterns on either side of it.
        std::uint32_t lo = 0;
        for (unsigned b = 1; b <= 255; ++b) {
            std::uint32_t hi = 0x3f800000u;
            while (hi - lo > 1) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                (curve.direct(std::bit_cast<float>(mid)) >= b ? hi : lo) = mid;
            }
            for (std::uint32_t d = 0; d <= 600; ++d) check(hi - 300 + d);
        }
        // Random patterns over (0, 1], the ends, and zero of both signs.
        std::mt19937 rng(7);
        std::uniform_int_distribution<std::uint32_t> any(1, 0x3f800000u);
        for (int i = 0; i < 200000; ++i) check(any(rng));
        for (std::uint32_t bits : {0u, 1u, 0x00800000u, 0x3f7fffffu, 0x3f800000u, 0x80000000u}) check(bits);
    }
}

TEST(ShadingToneCurve, SmallImagesAndFlatGammasCallPowfDirectly) {
    EXPECT_FALSE(ToneCurve(0.45f, ToneCurve::kMinValues - 1).tabulated());
    EXPECT_FALSE(ToneCurve(1.0f / 17.0f, ToneCurve::kMinValues).tabulated());
    EXPECT_FALSE(ToneCurve(0.0f, ToneCurve::kMinValues).tabulated());
}

}  // namespace
}  // namespace qx::shading
