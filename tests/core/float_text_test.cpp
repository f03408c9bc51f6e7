/*
 * Checks the float-to-text routines: append_shortest gives positional text, never an exponent,
 * with few enough digits to read back to the same f32, and append_fixed rounds the exact binary
 * value to a set number of decimals. NaN prints as "NaN" whatever its sign, while infinities keep
 * theirs.
 */
#include "common/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// Each helper starts from an empty string, so the result is exactly what one append writes.
std::string shortest(float v) {
    std::string s;
    qx::append_shortest(s, v);
    return s;
}
std::string fixed3(float v) {
    std::string s;
    qx::append_fixed(s, v, 3);
    return s;
}

TEST(FloatText, ShortestRoundTripPositional) {
    using L = std::numeric_limits<float>;
    const struct {
        float value;
        std::string text;
    } cases[] = {
        {0.0f, "0"},
        {-0.0f, "-0"},
        {1.0f, "1"},
        {0.5f, "0.5"},
        {0.1f, "0.1"},
        {2.0f / 3.0f, "0.6666667"},
        {123456.79f, "123456.79"},
        {16777217.0f, "16777216"},
        {1e10f, "10000000000"},
        {1e20f, "1" + std::string(20, '0')},  // the f32 is 100000002004087734272; shortest digits are "1"
        {1e-7f, "0.0000001"},
        {-1.5e-10f, "-0.00000000015"},
        {L::max(), "34028235" + std::string(31, '0')},
        {-L::max(), "-34028235" + std::string(31, '0')},
        {L::min(), "0." + std::string(37, '0') + "11754944"},
        {L::denorm_min(), "0." + std::string(44, '0') + "1"},
        {std::nextafter(L::min(), 0.0f), "0." + std::string(37, '0') + "11754942"},  // largest subnormal
        {L::infinity(), "inf"},
        {-L::infinity(), "-inf"},
        {L::quiet_NaN(), "NaN"},
        {-L::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortest(c.value), c.text) << c.value;
        if (std::isfinite(c.value)) {
            // The expected text must read back through strtof to the very same float, so it
            // carries enough digits to recover the value; infinities and NaN are left out of this
            // check.
            EXPECT_EQ(std::strtof(c.text.c_str(), nullptr), c.value) << c.text;  // reads back
        }
    }
}

TEST(FloatText, FixedDecimals) {
    EXPECT_EQ(fixed3(1.0f), "1.000");
    EXPECT_EQ(fixed3(-0.5f), "-0.500");
    EXPECT_EQ(fixed3(-0.0f), "-0.000");
    // A negative value that rounds to zero still keeps its minus sign.
    EXPECT_EQ(fixed3(-0.0001f), "-0.000");
    EXPECT_EQ(fixed3(0.0005f), "0.001");  // the f32 lies just above 0.0005
    EXPECT_EQ(fixed3(2.0005f), "2.000");  // and this one just below 2.0005
    // Fixed output prints the exact integer value of the f32, not the short "1" followed by zeros
    // that the shortest form gives.
    EXPECT_EQ(fixed3(1e20f), "100000002004087734272.000");
    EXPECT_EQ(fixed3(std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(fixed3(-std::numeric_limits<float>::infinity()), "-inf");
}

}  // namespace
