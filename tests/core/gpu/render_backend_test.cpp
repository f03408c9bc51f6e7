/*
 * Tests RenderBackend, which clears an offscreen colour texture to a given RGBA colour, copies it
 * to a read-back buffer with rows padded to 256 bytes, maps that buffer and returns the pixels
 * tightly packed as four bytes each. Pipelines and the read-back buffer are created lazily on the
 * first frame, and the buffer is kept and reused only while the frame size stays the same. Bad
 * sizes go through the device's default error handling, while map failures become RenderError of
 * kind Surface. FaultyBuffer, UnwrappingEncoder and FaultyDevice wrap a software device so that
 * only the read-back map goes wrong.
 */
#include "gpu/render_backend.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "testing.hpp"

namespace qx::gpu {
namespace {

TEST(GpuRenderBackend, PaddedRows) {
    // The width is in pixels: 1 pixel is 4 bytes, rounded up to 256; 64 pixels are exactly 256; 65
    // pixels are 260 bytes, rounded up to 512; 1920 pixels are 7680, already a multiple of 256.
    EXPECT_EQ(padded_row_bytes(1), 256u);
    EXPECT_EQ(padded_row_bytes(64), 256u);
    EXPECT_EQ(padded_row_bytes(65), 512u);
    EXPECT_EQ(padded_row_bytes(1920), 7680u);
    // 0x40000000 pixels times 4 bytes is 2^32, which is 0 in 32 bits.
    EXPECT_EQ(padded_row_bytes(0x40000000u), 0u);  // u32 arithmetic wraps, as the buffer size does
}

TEST(GpuRenderBackend, FramesClearAndReadBack) {
    RenderBackend backend;
    // Nothing is created until the first frame is requested.
    EXPECT_FALSE(backend.has_pipelines());
    EXPECT_EQ(backend.readback_buffer(), nullptr);

    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    // Two red pixels: each channel of 1.0 becomes 255.
    EXPECT_EQ(backend.render_bytes(red, 2, 1), (std::vector<uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
    EXPECT_TRUE(backend.has_pipelines());

    // 65 pixels: a padded row of 512 bytes, and still 65 * 4 bytes per row in the result.
    const float grey[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    // 65 * 4 = 260 bytes of pixels per row, padded to 512 in the buffer and unpadded in the
    // returned bytes.
    const std::vector<uint8_t> frame = backend.render_bytes(grey, 65, 3);
    ASSERT_EQ(frame.size(), 65u * 3 * 4);
    for (std::size_t i = 0; i < frame.size(); i += 4)
        ASSERT_EQ((std::vector<uint8_t>(frame.begin() + i, frame.begin() + i + 4)), (std::vector<uint8_t>{188, 188, 188, 128}));
    EXPECT_EQ(backend.readback_buffer()->size(), 512u * 3);
    EXPECT_EQ(backend.readback_buffer()->label(), "quorix_render.readback");
    // The buffer is unmapped once the bytes are copied out, ready for the next frame.
    EXPECT_EQ(backend.readback_buffer()->map_state(), MapState::Unmapped);
}

TEST(GpuRenderBackend, FramesIndependentOfTheThreadCount) {
    // Frames big enough to be written in several row bands, against the same frames written
    // by one thread; the expected texel is checked too, so a band that skipped rows shows.
    const float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // 333x777 checks uneven sizes, where bands do not divide the rows evenly.
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1920, 1080}, {333, 777}}) {
        std::vector<uint8_t> one, two;
        {
            // The limit applies while the object exists, so each backend renders its entire frame
            // inside its scope.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
            one = RenderBackend().render_bytes(c, w, h);
        }
        {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
            two = RenderBackend().render_bytes(c, w, h);
        }
        ASSERT_EQ(one.size(), std::size_t(w) * h * 4);
        EXPECT_TRUE(one == two) << w << "x" << h;
        // 0.25, 0.5 and 0.75 encode to 137, 188 and 225, and alpha 1.0 to 255.
        for (std::size_t i = 0; i < one.size(); i += 4)
            ASSERT_EQ((std::vector<uint8_t>(one.begin() + i, one.begin() + i + 4)), (std::vector<uint8_t>{137, 188, 225, 255}))
                << "texel " << i / 4;
    }
}

TEST(GpuRenderBackend, ReadbackBufferReusedPerSize) {
    RenderBackend backend;
    const float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    backend.render_bytes(c, 8, 4);
    // Same size: the existing buffer is reused.
    backend.render_bytes(c, 8, 4);
    EXPECT_EQ(backend.readback_buffers_created(), 1u);
    backend.render_bytes(c, 8, 5);
    EXPECT_EQ(backend.readback_buffers_created(), 2u);
    // Returning to the earlier size still creates a new buffer, since only the most recent one is
    // kept.
    backend.render_bytes(c, 8, 4);
    EXPECT_EQ(backend.readback_buffers_created(), 3u);
    // 8 pixels are 32 bytes, padded to 256, times 4 rows.
    EXPECT_EQ(backend.readback_buffer()->size(), 256u * 4);
}

TEST(GpuRenderBackend, InvalidSizesEndInTheDevicesDefaultHandling) {
    RenderBackend backend;
    const float c[4] = {0, 0, 0, 0};
    // failure_of returns the text of the failure raised by the lambda; the texture creation is
    // rejected before any read-back.
    EXPECT_EQ(qx::testing::failure_of([&] { backend.render_bytes(c, 0, 4); }),
              "InternalFailure: Validation error: In createTexture 'quorix_render.forward.colour': size 0x4x1 has a "
              "zero dimension");
    // 8193 rows is one past the 8192 limit on a 2-D texture side.
    EXPECT_EQ(qx::testing::failure_of([&] { backend.render_bytes(c, 4, 8193); }),
              "InternalFailure: Validation error: In createTexture 'quorix_render.forward.colour': size 4x8193 exceeds "
              "the 2-D texture limit of 8192");
    // The back end stays usable.
    EXPECT_EQ(backend.render_bytes(c, 1, 1), (std::vector<uint8_t>{0, 0, 0, 0}));
    // After the failed frames and the good one, the buffer is left unmapped.
    EXPECT_EQ(backend.readback_buffer()->map_state(), MapState::Unmapped);
}

TEST(GpuRenderBackend, ErrorTexts) {
    // Each kind puts its own prefix before the detail; FeatureDisabled instead quotes the detail
    // inside a sentence.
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

namespace qx::gpu {
namespace {

// A device whose read-back buffers answer map requests badly: with an error, or never (the
// request's callback is dropped unanswered). Everything else goes to a software device.
enum class MapFault { Error, Drop };

// All queries and mapped-range access go to the real buffer, but map requests never reach it, so
// the real buffer stays unmapped.
class FaultyBuffer final : public Buffer {
public:
    FaultyBuffer(std::shared_ptr<Buffer> inner, MapFault fault) : Buffer(inner->label()), inner_(std::move(inner)), fault_(fault) {}
    uint64_t size() const override { return inner_->size(); }
    uint32_t usage() const override { return inner_->usage(); }
    MapState map_state() const override { return inner_->map_state(); }
    void map_async(MapMode, uint64_t, uint64_t, MapCallback callback) override {
        // The failure is answered at once, before map_async returns.
        if (fault_ == MapFault::Error) callback(MapResult{false, "the device was lost"});
        // MapFault::Drop: the callback goes out of scope unanswered.
    }
    std::span<const std::byte> get_mapped_range(uint64_t o, uint64_t s) override { return inner_->get_mapped_range(o, s); }
    std::span<std::byte> get_mapped_range_writable(uint64_t o, uint64_t s) override {
        return inner_->get_mapped_range_writable(o, s);
    }
    void unmap() override { inner_->unmap(); }

    // Public so that UnwrappingEncoder can pass the real buffer to the real encoder.
    std::shared_ptr<Buffer> inner_;
    MapFault fault_;
};

// Hands the real buffer to the real encoder.
class UnwrappingEncoder final : public CommandEncoder {
public:
    explicit UnwrappingEncoder(std::shared_ptr<CommandEncoder> inner) : CommandEncoder(inner->label()), inner_(std::move(inner)) {}
    std::shared_ptr<RenderPassEncoder> begin_render_pass(const RenderPassDescriptor& d) override {
        return inner_->begin_render_pass(d);
    }
    void copy_texture_to_buffer(const ImageCopyTexture& s, const ImageCopyBuffer& d, const Extent3D& size) override {
        ImageCopyBuffer real = d;
        // The destination must be a FaultyBuffer; FaultyDevice hands out only those from
        // create_buffer, and the software encoder is given the buffer it created itself.
        real.buffer = static_cast<FaultyBuffer&>(*d.buffer).inner_;
        inner_->copy_texture_to_buffer(s, real, size);
    }
    std::shared_ptr<CommandBuffer> finish() override { return inner_->finish(); }

private:
    std::shared_ptr<CommandEncoder> inner_;
};

// Forwards everything to the software device except buffer and encoder creation, which it wraps so
// that copies still land in real buffers while map requests fail.
class FaultyDevice final : public Device {
public:
    FaultyDevice(std::shared_ptr<Device> inner, MapFault fault) : Device(inner->label()), inner_(std::move(inner)), fault_(fault) {}
    std::shared_ptr<Queue> queue() override { return inner_->queue(); }
    const Limits& limits() const override { return inner_->limits(); }
    // Errors are still reported by the software device, so default error handling is unchanged.
    void set_error_handler(ErrorHandler h) override { inner_->set_error_handler(std::move(h)); }
    std::shared_ptr<ShaderModule> create_shader_module(const ShaderModuleDescriptor& d) override {
        return inner_->create_shader_module(d);
    }
    std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& d) override {
        return inner_->create_bind_group_layout(d);
    }
    std::shared_ptr<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& d) override {
        return inner_->create_pipeline_layout(d);
    }
    std::shared_ptr<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& d) override {
        return inner_->create_render_pipeline(d);
    }
    // The copy goes into the real buffer; only the wrapper is handed out.
    std::shared_ptr<Buffer> create_buffer(const BufferDescriptor& d) override {
        return std::make_shared<FaultyBuffer>(inner_->create_buffer(d), fault_);
    }
    std::shared_ptr<Texture> create_texture(const TextureDescriptor& d) override { return inner_->create_texture(d); }
    std::shared_ptr<CommandEncoder> create_command_encoder(const CommandEncoderDescriptor& d) override {
        return std::make_shared<UnwrappingEncoder>(inner_->create_command_encoder(d));
    }
    // Waiting is real, so a dropped callback is never answered however long the backend polls.
    bool poll_wait() override { return inner_->poll_wait(); }

private:
    std::shared_ptr<Device> inner_;
    MapFault fault_;
};

TEST(GpuRenderBackend, ReadbackFailuresAreSurfaceErrors) {
    // A software device under the renderer's own device label, with default adapter options.
    auto open = [] { return create_instance({})->request_adapter({})->request_device({"quorix_render.device"}).device; };
    const float c[4] = {1, 1, 1, 1};
    struct Case {
        MapFault fault;
        const char* expected;
    };
    // An answered failure carries the map_async prefix and the device's reason; an unanswered one
    // is reported by the read-back channel once its callback is destroyed.
    for (const Case& k : {Case{MapFault::Error, "vesk surface error: map_async: the device was lost"},
                          Case{MapFault::Drop, "vesk surface error: readback channel: the map callback was dropped "
                                               "without an answer"}}) {
        RenderBackend backend(std::make_shared<FaultyDevice>(open(), k.fault));
        try {
            backend.render_bytes(c, 4, 4);
            // Reached only if render_bytes returns normally, which counts as a test failure.
            ADD_FAILURE() << "no error";
        } catch (const RenderError& e) {
            EXPECT_EQ(e.kind(), RenderError::Surface);
            EXPECT_STREQ(e.what(), k.expected);
        }
    }
}

}  // namespace
}  // namespace qx::gpu
