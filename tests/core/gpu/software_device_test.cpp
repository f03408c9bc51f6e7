/*
 * Runs the software device end to end: texture clears copied into mappable buffers, texel format
 * encoding, validation messages, error propagation through invalid objects, and the buffer mapping
 * state machine. Results only appear after a queue submit followed by poll_wait, which answers
 * pending map callbacks. Validation cases install CapturedErrors before the failing call, because
 * without a handler the device throws an InternalFailure. Adapter and device requests are checked
 * against their limits and features.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "gpu/formats.hpp"
#include "gpu_fixtures.hpp"
#include "testing.hpp"

namespace qx::gpu {
namespace {

using testing::CapturedErrors;
using testing::open_device;
using testing::texture_desc;

// Clears a texture, copies it into a buffer with the given row pitch and maps it.
struct ClearAndRead {
    // Each fixture opens its own device. The texture and buffer are kept as members so the
    // returned span stays backed after run returns.
    std::shared_ptr<Device> device = open_device();
    std::shared_ptr<Texture> texture;
    std::shared_ptr<Buffer> buffer;

    std::span<const std::byte> run(uint32_t w, uint32_t h, TextureFormat format, Color clear, uint32_t bytes_per_row) {
        texture = device->create_texture(texture_desc(w, h, format, kTextureRenderAttachment | kTextureCopySrc));
        // The buffer holds exactly bytes_per_row times h bytes, so the last row's padding is
        // included in its size.
        buffer = device->create_buffer(BufferDescriptor{"test.readback", uint64_t(bytes_per_row) * h,
                                                        kBufferMapRead | kBufferCopyDst});
        auto encoder = device->create_command_encoder({"test.encoder"});
        RenderPassDescriptor pass;
        pass.color_attachments.push_back(RenderPassColorAttachment{texture->create_view({}), nullptr, {clear, StoreOp::Store}});
        // A pass with no draws still applies the attachment's clear colour and store op when it
        // ends.
        encoder->begin_render_pass(pass)->end();
        // The copy layout is offset 0, the caller's row pitch and h rows per image, covering the
        // full w×h×1 extent.
        encoder->copy_texture_to_buffer({texture}, {buffer, {0, bytes_per_row, h}}, {w, h, 1});
        device->queue()->submit({encoder->finish()});
        bool mapped = false;
        // The callback only records whether the mapping succeeded; the span is fetched after
        // poll_wait.
        buffer->map_async(MapMode::Read, 0, buffer->size(), [&](const MapResult& r) { mapped = r.ok; });
        EXPECT_EQ(buffer->map_state(), MapState::Pending);
        EXPECT_FALSE(mapped);  // answered during the poll, not before
        device->poll_wait();
        EXPECT_TRUE(mapped);
        // The range covers the whole buffer, padding included, and is valid until unmap.
        return buffer->get_mapped_range(0, buffer->size());
    }
};

TEST(GpuSoftwareDevice, ClearCopiesWithPaddedRowsAndSrgbEncoding) {
    ClearAndRead t;
    // 65 texels need 260 bytes; the pitch is the next multiple of 256.
    const auto bytes = t.run(65, 3, TextureFormat::Rgba8UnormSrgb, Color{0.5, 0.0031308, 1.5, 0.5}, 512);
    ASSERT_EQ(bytes.size(), 512u * 3);
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 65; ++x) {
            const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + y * 512 + x * 4;
            // Every texel must match, which shows the clear filled every column, including the
            // 65th, which starts a new 256-byte block.
            ASSERT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{188, 10, 255, 128})) << x << "," << y;
        }
        // Bytes 260 to 511 of each row lie beyond the texels, so the copy must leave them as the
        // buffer's initial zeros.
        for (uint32_t i = 260; i < 512; ++i) ASSERT_EQ(uint8_t(bytes[y * 512 + i]), 0) << "padding stays zero";
    }
    t.buffer->unmap();
    EXPECT_EQ(t.buffer->map_state(), MapState::Unmapped);
}

TEST(GpuSoftwareDevice, FormatConversions) {
    struct Case {
        float linear;
        int srgb, unorm;
    };
    // 0.0031308 is the end of the linear segment; values outside 0..1 clamp, NaN reads as 0;
    // exact halves round to even (0.5 -> 0, 127.5 -> 128; 0.00015176349 encodes to 0.5 / 255).
    for (const Case& c : {Case{0.0, 0, 0}, Case{1.0, 255, 255}, Case{0.5, 188, 128}, Case{0.0031308, 10, 1},
                          Case{0.001, 3, 0}, Case{-0.25, 0, 0}, Case{7.0, 255, 255}, Case{std::nanf(""), 0, 0}, Case{0.00015176349f, 0, 0}, Case{0.5f / 255.0f, 6, 0},
                          Case{0.2140f, 127, 55}, Case{127.5f / 255.0f, 188, 128}}) {
        // Each value is checked both through the sRGB curve and as plain unorm, sharing the same
        // clamp and round-half-to-even step.
        EXPECT_EQ(unorm8(srgb_encode(c.linear)), c.srgb) << c.linear;
        EXPECT_EQ(unorm8(c.linear), c.unorm) << c.linear;
    }
    EXPECT_EQ(half_from_float(1.0f), 0x3C00);
    EXPECT_EQ(half_from_float(-2.0f), 0xC000);
    EXPECT_EQ(half_from_float(1.45f), 0x3DCD);
    // 65520 is the halfway point above the largest finite half, 65504, and rounding to even
    // carries it into the infinity pattern.
    EXPECT_EQ(half_from_float(65520.0f), 0x7C00);  // rounds up to infinity
    EXPECT_EQ(half_from_float(5.9604645e-08f), 0x0001);  // the smallest subnormal

    ClearAndRead t;
    const auto bytes = t.run(2, 1, TextureFormat::Rgba16Float, Color{1.0, -2.0, 0.5, 1.45}, 256);
    uint16_t texel[4];
    // The second texel starts at byte 8, since an Rgba16Float texel is four 2-byte halves.
    std::memcpy(texel, bytes.data() + 8, 8);
    // 0.5 encodes as 0x3800 and 1.45 as 0x3DCD, matching the direct half_from_float checks above.
    EXPECT_EQ((std::vector<int>{texel[0], texel[1], texel[2], texel[3]}), (std::vector<int>{0x3C00, 0xC000, 0x3800, 0x3DCD}));
}

// One depth texture and one buffer are reused over two passes, so the Discard pass must overwrite
// the 1.0 stored by the first pass.
TEST(GpuSoftwareDevice, DiscardedAttachmentReadsAsZero) {
    auto device = open_device();
    auto depth = device->create_texture(
        texture_desc(4, 2, TextureFormat::Depth32Float, kTextureRenderAttachment | kTextureCopySrc));
    auto buffer = device->create_buffer({"b", 512, kBufferMapRead | kBufferCopyDst});
    for (StoreOp store : {StoreOp::Store, StoreOp::Discard}) {
        auto encoder = device->create_command_encoder({});
        RenderPassDescriptor pass;
        // The depth clears to 1.0; only the store op differs between the two iterations.
        pass.depth_stencil_attachment = RenderPassDepthStencilAttachment{depth->create_view({}), Operations<float>{1.0f, store}};
        encoder->begin_render_pass(pass)->end();
        encoder->copy_texture_to_buffer({depth}, {buffer, {0, 256, 2}}, {4, 2, 1});
        device->queue()->submit({encoder->finish()});
        // A null callback is accepted; poll_wait still completes the mapping.
        buffer->map_async(MapMode::Read, 0, 512, nullptr);
        device->poll_wait();
        float d;
        // Row 1 starts at the 256-byte pitch, and +12 selects its fourth 4-byte depth texel.
        std::memcpy(&d, buffer->get_mapped_range(0, 512).data() + 256 + 12, 4);
        EXPECT_EQ(d, store == StoreOp::Store ? 1.0f : 0.0f);
        // Unmapping is required before the next iteration's submit, which rejects a buffer that is
        // still mapped.
        buffer->unmap();
    }
}

// Each case breaks one rule; the device reports the message and the call yields an invalid
// object instead of doing anything.
TEST(GpuSoftwareDevice, ValidationErrors) {
    struct Case {
        const char* expected;
        std::function<void(Device&)> call;
    };
    // Helper that makes a w×2 texture and a buffer with the given usages and sizes, then records
    // one copy with row pitch bpr and finishes. Each case varies only the argument that breaks one
    // rule.
    auto copy = [](Device& d, uint32_t w, uint32_t tex_usage, uint32_t buf_usage, uint64_t buf_size, uint32_t bpr) {
        auto t = d.create_texture(texture_desc(w, 2, TextureFormat::Rgba8UnormSrgb, tex_usage));
        auto b = d.create_buffer({"rb", buf_size, buf_usage});
        auto e = d.create_command_encoder({"enc"});
        e->copy_texture_to_buffer({t}, {b, {0, bpr, 2}}, {w, 2, 1});
        e->finish();
    };
    const uint32_t rt = kTextureRenderAttachment | kTextureCopySrc, rb = kBufferMapRead | kBufferCopyDst;
    // The 772-byte case: two rows at a 512-byte pitch need 512 for the first row plus only the 260
    // texel bytes of the last, so 772 bytes against a 512-byte buffer fails. The size limit is
    // 268435456, which is 2^28 bytes.
    const Case cases[] = {
        {"In createTexture 'test.texture': size 0x8x1 has a zero dimension",
         [](Device& d) { d.create_texture(texture_desc(0, 8, TextureFormat::Rgba8UnormSrgb, kTextureRenderAttachment)); }},
        {"In createTexture 'test.texture': size 8193x8 exceeds the 2-D texture limit of 8192",
         [](Device& d) { d.create_texture(texture_desc(8193, 8, TextureFormat::Rgba8UnormSrgb, kTextureRenderAttachment)); }},
        {"In createTexture 'test.texture': the usage is empty",
         [](Device& d) { d.create_texture(texture_desc(8, 8, TextureFormat::Rgba8UnormSrgb, 0)); }},
        {"In createBuffer 'x': MAP_READ may only be combined with COPY_DST",
         [](Device& d) { d.create_buffer({"x", 256, kBufferMapRead | kBufferUniform}); }},
        {"In createBuffer 'x': size 268435457 exceeds the limit of 268435456",
         [](Device& d) { d.create_buffer({"x", 268435457, kBufferCopyDst}); }},
        {"In CommandEncoder::copyTextureToBuffer: bytes per row 260 is not a multiple of 256",
         [&](Device& d) { copy(d, 65, rt, rb, 1024, 260); }},
        {"In CommandEncoder::copyTextureToBuffer: bytes per row 256 is less than the 260 bytes of a row",
         [&](Device& d) { copy(d, 65, rt, rb, 1024, 256); }},
        {"In CommandEncoder::copyTextureToBuffer: the copy needs 772 bytes of buffer 'rb', which has 512",
         [&](Device& d) { copy(d, 65, rt, rb, 512, 512); }},
        {"In CommandEncoder::copyTextureToBuffer: texture 'test.texture' lacks COPY_SRC usage",
         [&](Device& d) { copy(d, 8, kTextureRenderAttachment, rb, 512, 256); }},
        {"In CommandEncoder::copyTextureToBuffer: buffer 'rb' lacks COPY_DST usage",
         [&](Device& d) { copy(d, 8, rt, kBufferMapRead, 512, 256); }},
        {"In CommandEncoder::finish 'enc': a render pass is still open",
         [](Device& d) {
             auto t = d.create_texture(texture_desc(8, 8, TextureFormat::Rgba8UnormSrgb, kTextureRenderAttachment));
             auto e = d.create_command_encoder({"enc"});
             RenderPassDescriptor pass;
             pass.color_attachments.push_back(RenderPassColorAttachment{t->create_view({}), nullptr, {Color{}, StoreOp::Store}});
             // The pass is never ended, so finish sees it still open. p must stay alive until
             // finish runs.
             auto p = e->begin_render_pass(pass);
             e->finish();
         }},
        {"In CommandEncoder::beginRenderPass 'p': colour attachment texture 'test.texture' lacks RENDER_ATTACHMENT usage",
         [](Device& d) {
             auto t = d.create_texture(texture_desc(8, 8, TextureFormat::Rgba8UnormSrgb, kTextureCopySrc));
             auto e = d.create_command_encoder({"enc"});
             RenderPassDescriptor pass{"p"};
             pass.color_attachments.push_back(RenderPassColorAttachment{t->create_view({}), nullptr, {Color{}, StoreOp::Store}});
             e->begin_render_pass(pass)->end();
             e->finish();
         }},
        {"In Buffer::mapAsync: buffer 'x' lacks MAP_READ usage",
         [](Device& d) { d.create_buffer({"x", 256, kBufferCopyDst})->map_async(MapMode::Read, 0, 256, nullptr); }},
        {"In Buffer::mapAsync: the range 0+260 exceeds the buffer size 256",
         [](Device& d) { d.create_buffer({"x", 256, kBufferMapRead})->map_async(MapMode::Read, 0, 260, nullptr); }},
        {"In Buffer::getMappedRange: buffer 'x' is not mapped",
         [](Device& d) { d.create_buffer({"x", 256, kBufferMapRead})->get_mapped_range(0, 256); }},
        {"In Queue::submit: buffer 'rb' is used while mapped or pending a mapping",
         [](Device& d) {
             auto t = d.create_texture(texture_desc(8, 1, TextureFormat::Rgba8UnormSrgb, kTextureCopySrc));
             auto b = d.create_buffer({"rb", 256, kBufferMapRead | kBufferCopyDst});
             auto e = d.create_command_encoder({});
             e->copy_texture_to_buffer({t}, {b, {0, 256, 1}}, {8, 1, 1});
             // The command buffer is finished before the map request. The conflict is therefore
             // caught at submit, where the buffer is pending a mapping, and not while recording.
             auto cb = e->finish();
             b->map_async(MapMode::Read, 0, 256, nullptr);
             d.queue()->submit({cb});
         }},
    };
    // Each case gets a fresh device and handler, so an earlier case's invalid objects cannot add
    // messages. Only the first message is compared.
    for (const Case& c : cases) {
        auto device = open_device();
        CapturedErrors errors;
        errors.install(*device);
        c.call(*device);
        ASSERT_FALSE(errors.messages.empty()) << c.expected;
        EXPECT_EQ(errors.messages.front(), std::string("Validation error: ") + c.expected);
    }
}

// Without an installed handler, a validation error is thrown as an InternalFailure carrying the
// full message.
TEST(GpuSoftwareDevice, DefaultHandlingThrowsInternalFailure) {
    auto device = open_device();
    EXPECT_EQ(qx::testing::failure_of([&] {
                  device->create_texture(texture_desc(8, 0, TextureFormat::Depth32Float, kTextureRenderAttachment));
              }),
              "InternalFailure: Validation error: In createTexture 'test.texture': size 8x0x1 has a zero dimension");
    // An invalid object makes later uses fail too (here with a captured handler).
    CapturedErrors errors;
    errors.install(*device);
    // The first captured message comes from this create_texture. The invalid texture then makes
    // the copy fail, and the copy's failure makes the encoder's command buffer fail at submit,
    // giving three messages in total.
    auto bad = device->create_texture(texture_desc(8, 0, TextureFormat::Rgba8UnormSrgb, kTextureCopySrc));
    auto buffer = device->create_buffer({"b", 256, kBufferCopyDst});
    auto encoder = device->create_command_encoder({"e"});
    encoder->copy_texture_to_buffer({bad}, {buffer, {0, 256, 1}}, {8, 1, 1});
    auto cb = encoder->finish();
    device->queue()->submit({cb});
    ASSERT_EQ(errors.messages.size(), 3u);
    EXPECT_EQ(errors.messages[1], "Validation error: In CommandEncoder::copyTextureToBuffer: the source texture is invalid");
    EXPECT_EQ(errors.messages[2], "Validation error: In Queue::submit: command buffer 'e' is invalid");
}

TEST(GpuSoftwareDevice, MappingStates) {
    auto device = open_device();
    CapturedErrors errors;
    errors.install(*device);
    std::vector<std::string> answers;
    // A successful mapping records "ok"; a failed one records the error text handed to the
    // callback.
    auto record = [&](const MapResult& r) { answers.push_back(r.ok ? "ok" : r.error); };

    auto b = device->create_buffer({"b", 256, kBufferMapRead | kBufferCopyDst});
    b->map_async(MapMode::Read, 0, 256, record);
    b->map_async(MapMode::Read, 0, 256, record);  // a second request while one is pending
    b->unmap();                                   // aborts the first
    device->poll_wait();
    // The duplicate request is answered with its error ahead of the aborted first one. Neither is
    // a validation error, which is why the error list stays empty.
    EXPECT_EQ(answers, (std::vector<std::string>{"buffer 'b' already has a mapping pending",
                                                 "the mapping was aborted: the buffer was unmapped first"}));
    EXPECT_TRUE(errors.messages.empty());

    answers.clear();
    b->map_async(MapMode::Read, 0, 256, record);
    device->poll_wait();
    // Mapping an already-mapped buffer both fails the callback and reports a validation error,
    // unlike the pending-duplicate case above.
    b->map_async(MapMode::Read, 0, 256, record);  // already mapped: a validation error
    device->poll_wait();
    EXPECT_EQ(answers, (std::vector<std::string>{"ok", "buffer 'b' is already mapped"}));
    EXPECT_EQ(errors.last(), "Validation error: In Buffer::mapAsync: buffer 'b' is already mapped");
    b->get_mapped_range(0, 128);
    // The second range, 64 to 128, lies inside the first, 0 to 128. Any overlap between handed-out
    // ranges is rejected.
    b->get_mapped_range(64, 64);
    EXPECT_EQ(errors.last(), "Validation error: In Buffer::getMappedRange: the range overlaps a range already handed out");
    b->unmap();

    answers.clear();
    b->map_async(MapMode::Read, 0, 256, record);
    // Dropping the last reference to a buffer with a request pending still answers the callback
    // during the next poll.
    b.reset();  // destroyed while pending
    device->poll_wait();
    EXPECT_EQ(answers, (std::vector<std::string>{"the buffer was destroyed before the mapping completed"}));

    // A device that goes away with a request pending drops the callback unanswered.
    struct Witness {
        // Witness records through the pointer whether its last copy dies without the callback ever
        // running. The lambda holds the shared_ptr, so the Witness lives exactly as long as the
        // stored callback.
        bool* dropped;
        bool called = false;
        Witness(bool* d) : dropped(d) {}
        Witness(const Witness& o) : dropped(o.dropped) {}
        ~Witness() {
            if (!called) *dropped = true;
        }
    };
    bool dropped = false;
    auto kept = device->create_buffer({"k", 256, kBufferMapRead});
    {
        auto w = std::make_shared<Witness>(&dropped);
        kept->map_async(MapMode::Read, 0, 256, [w](const MapResult&) { w->called = true; });
    }
    // The callback is still held by the pending request, so the Witness is alive at this point.
    EXPECT_FALSE(dropped);
    // Destroying the device frees the callback without calling it, which flips dropped. The buffer
    // that outlives the device reads as Unmapped.
    device.reset();
    EXPECT_TRUE(dropped);
    EXPECT_EQ(kept->map_state(), MapState::Unmapped);
}

TEST(GpuSoftwareDevice, AdapterAndDeviceRequests) {
    auto instance = create_instance(InstanceDescriptor{kBackendsPrimary});
    int surface = 0;
    // Passing a surface to request with yields no adapter, and an instance with no backends yields
    // none either.
    EXPECT_EQ(instance->request_adapter(RequestAdapterOptions{PowerPreference::HighPerformance, false, &surface}), nullptr);
    EXPECT_EQ(create_instance(InstanceDescriptor{0})->request_adapter({}), nullptr);
    auto adapter = instance->request_adapter({PowerPreference::HighPerformance});
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(adapter->info().is_fallback_adapter);
    DeviceDescriptor desc{"d"};
    // Asking for more than the adapter's 8192 limit fails with an error message and no device.
    desc.required_limits.max_texture_dimension_2d = 16384;
    EXPECT_EQ(adapter->request_device(desc).error, "limit 'max_texture_dimension_2d' of 16384 exceeds the adapter's 8192");
    desc.required_limits = Limits{};
    // Any feature bit is refused, so a device can only be created with no required features.
    desc.required_features = 1;
    EXPECT_EQ(adapter->request_device(desc).error, "requested features are not supported by the adapter");
    desc.required_features = 0;
    auto device = adapter->request_device(desc).device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->label(), "d");
    // A device requested with default limits reports exactly Limits{}.
    EXPECT_EQ(device->limits(), Limits{});
}

}  // namespace
}  // namespace qx::gpu
