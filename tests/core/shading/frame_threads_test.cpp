// Every row-parallel pass gives the same bytes for any thread count: each worker owns a
// band of whole rows and every pixel reads only what no other worker writes.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "frame_chain.hpp"
#include "test_buffers.hpp"

namespace qx::shading {
namespace {

test::FrameChain run_frame(std::size_t threads) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    test::FrameChain f(240, 150, 4000);
    f.run_all();
    return f;
}

TEST(ShadingFrame, ThreadCountDoesNotChangeAnyBuffer) {
    const test::FrameChain one = run_frame(1);
    const test::FrameChain two = run_frame(2);
    EXPECT_TRUE(test::same_bits(one.density, two.density));
    EXPECT_TRUE(test::same_bits(one.sp_screen, two.sp_screen));
    for (auto member : {&test::FrameChain::col, &test::FrameChain::d_screen,
                        &test::FrameChain::alpha, &test::FrameChain::gx, &test::FrameChain::gy,
                        &test::FrameChain::nxv, &test::FrameChain::nyv, &test::FrameChain::rim,
                        &test::FrameChain::hdr, &test::FrameChain::refracted}) {
        EXPECT_TRUE(test::same_bits(one.*member, two.*member));
    }
    EXPECT_EQ(one.out, two.out);
    // The scene is not trivial: there is fluid, an outline and a lit image.
    EXPECT_GT(one.xa.size(), 50u);
    std::size_t covered = 0;
    for (float a : one.alpha) covered += a > 0.5f;
    EXPECT_GT(covered, one.alpha.size() / 5);
    EXPECT_LT(covered, one.alpha.size() * 3 / 5);
}

// Each pass on its own, from the same input, with one and with two workers.
TEST(ShadingFrame, EachPassMatchesSingleThreadOnSameInput) {
    test::FrameChain base(200, 120, 3000);
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        base.splat();
        base.base_shade();
        base.speed_screen_pass();
        base.reset_background();
    }
    using Step = void (test::FrameChain::*)();
    for (Step step : {&test::FrameChain::godrays_pass, &test::FrameChain::specular,
                      &test::FrameChain::refraction, &test::FrameChain::foam,
                      &test::FrameChain::composite, &test::FrameChain::tone_map}) {
        test::FrameChain a = base, b = base;
        {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
            (a.*step)();
        }
        {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
            (b.*step)();
        }
        EXPECT_TRUE(test::same_bits(a.hdr, b.hdr));
        EXPECT_TRUE(test::same_bits(a.col, b.col));
        EXPECT_TRUE(test::same_bits(a.refracted, b.refracted));
        EXPECT_EQ(a.out, b.out);
    }
}

}  // namespace
}  // namespace qx::shading

namespace qx::shading {
namespace {

// The driver may hand the same bytearray for two outputs. Base shading then still gives
// one fixed result: here gx_d_out is d_screen_out, which pass 2 also reads across rows.
TEST(ShadingFrame, AliasedOutputsGiveTheSameBytesForAnyThreadCount) {
    auto shade = [](std::size_t threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        test::FrameChain f(200, 120, 3000);
        f.splat();
        BaseShadeParams p;
        p.iso = f.iso;
        p.softness = 0.3f;
        p.lambert_strength = 0.5f;
        p.ldx = 0.6f;
        p.ldy = 0.8f;
        auto bytes = test::FrameChain::as_writable;
        surface_base_shade(test::FrameChain::as_bytes(f.density), f.grid, f.screen, p,
                           {bytes(f.col), bytes(f.d_screen), bytes(f.alpha), bytes(f.d_screen),
                            bytes(f.gy), bytes(f.nxv), bytes(f.nyv), bytes(f.rim)});
        return f;
    };
    const test::FrameChain one = shade(1), two = shade(2);
    EXPECT_TRUE(test::same_bits(one.d_screen, two.d_screen));
    EXPECT_TRUE(test::same_bits(one.nxv, two.nxv));
    EXPECT_TRUE(test::same_bits(one.col, two.col));
}

}  // namespace
}  // namespace qx::shading
