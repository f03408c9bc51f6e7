#include "gpu/render_backend.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace qx::gpu {
namespace {

TEST(GpuRenderBackend, PaddedRows) {
    EXPECT_EQ(padded_row_bytes(1), 256u);
    EXPECT_EQ(padded_row_bytes(64), 256u);
    EXPECT_EQ(padded_row_bytes(65), 512u);
    EXPECT_EQ(padded_row_bytes(1920), 7680u);
    EXPECT_EQ(padded_row_bytes(0x40000000u), 0u);  // u32 arithmetic wraps, as the buffer size does
}

TEST(GpuRenderBackend, FramesClearAndReadBack) {
    RenderBackend backend;
    EXPECT_FALSE(backend.has_pipelines());
    EXPECT_EQ(backend.readback_buffer(), nullptr);

    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    EXPECT_EQ(backend.render_bytes(red, 2, 1), (std::vector<uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
    EXPECT_TRUE(backend.has_pipelines());

    // 65 pixels: a padded row of 512 bytes, and still 65 * 4 bytes per row in the result.
    const float grey[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    const std::vector<uint8_t> frame = backend.render_bytes(grey, 65, 3);
    ASSERT_EQ(frame.size(), 65u * 3 * 4);
    for (std::size_t i = 0; i < frame.size(); i += 4)
        ASSERT_EQ((std::vector<uint8_t>(frame.begin() + i, frame.begin() + i + 4)), (std::vector<uint8_t>{188, 188, 188, 128}));
    EXPECT_EQ(backend.readback_buffer()->size(), 512u * 3);
    EXPECT_EQ(backend.readback_buffer()->label(), "quorix_render.readback");
    EXPECT_EQ(backend.readback_buffer()->map_state(), MapState::Unmapped);
}

TEST(GpuRenderBackend, ReadbackBufferReusedPerSize) {
    RenderBackend backend;
    const float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    backend.render_bytes(c, 8, 4);
    backend.render_bytes(c, 8, 4);
    EXPECT_EQ(backend.readback_buffers_created(), 1u);
    backend.render_bytes(c, 8, 5);
    EXPECT_EQ(backend.readback_buffers_created(), 2u);
    backend.render_bytes(c, 8, 4);
    EXPECT_EQ(backend.readback_buffers_created(), 3u);
    EXPECT_EQ(backend.readback_buffer()->size(), 256u * 4);
}

TEST(GpuRenderBackend, InvalidSizesEndInTheDevicesDefaultHandling) {
    RenderBackend backend;
    const float c[4] = {0, 0, 0, 0};
    EXPECT_EQ(qx::testing::failure_of([&] { backend.render_bytes(c, 0, 4); }),
              "InternalFailure: Validation error: In createTexture 'quorix_render.forward.colour': size 0x4x1 has a "
              "zero dimension");
    EXPECT_EQ(qx::testing::failure_of([&] { backend.render_bytes(c, 4, 8193); }),
              "InternalFailure: Validation error: In createTexture 'quorix_render.forward.colour': size 4x8193 exceeds "
              "the 2-D texture limit of 8192");
    // The back end stays usable.
    EXPECT_EQ(backend.render_bytes(c, 1, 1), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(backend.readback_buffer()->map_state(), MapState::Unmapped);
}

TEST(GpuRenderBackend, ErrorTexts) {
    EXPECT_STREQ(RenderError(RenderError::Init, "no compatible adapter").what(), "vesk init failed: no compatible adapter");
    EXPECT_STREQ(RenderError(RenderError::Surface, "map_async: x").what(), "vesk surface error: map_async: x");
    EXPECT_STREQ(RenderError(RenderError::FeatureDisabled, "cpu-fallback").what(),
                 "feature 'cpu-fallback' is disabled at compile time");
    EXPECT_STREQ(RenderError(RenderError::NotImplemented, "gl").what(), "backend not implemented: gl");
    EXPECT_STREQ(RenderError(RenderError::Io, "x").what(), "IO error: x");
    EXPECT_STREQ(RenderError(RenderError::ImageEncoding, "x").what(), "image encoding error: x");
}

}  // namespace
}  // namespace qx::gpu
