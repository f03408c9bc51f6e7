/*
 * Implements the back end: error texts, the padding of read-back rows, device setup, the two
 * pipeline descriptors and the frame itself. render builds both pipelines lazily and keeps one
 * read-back buffer sized for the last frame. Each frame it clears a fresh colour texture and depth
 * texture in an empty render pass, copies the colour into the buffer, maps the buffer and passes
 * each row to the sink. The map callback answers through a shared MapChannel that render reads
 * after poll_wait, and the buffer is unmapped on every exit so that the next frame can map it
 * again. render_bytes packs the rows into one vector.
 */
#include "gpu/render_backend.hpp"

#include <cstring>
#include <optional>

#include "gpu/shaders.hpp"

namespace qx::gpu {

// ImageEncoding breaks out to the final return, so that return also supplies the text for any
// value outside the listed kinds.
std::string RenderError::text_of(Kind kind, const std::string& payload) {
    switch (kind) {
        case Init: return "vesk init failed: " + payload;
        case Surface: return "vesk surface error: " + payload;
        case FeatureDisabled: return "feature '" + payload + "' is disabled at compile time";
        case NotImplemented: return "backend not implemented: " + payload;
        case Io: return "IO error: " + payload;
        case ImageEncoding: break;
    }
    return "image encoding error: " + payload;
}

uint32_t padded_row_bytes(uint32_t width) {
    // Example: width 100 gives 400 bytes, rounded up to 512; width 64 gives exactly 256.
    return (width * 4u + 255u) / 256u * 256u;  // u32 arithmetic, as the buffer size is
}

namespace {

// A one-shot channel between the map callback and the frame that waits for it. The sender
// lives in the callback; if the callback is destroyed without sending, the channel closes.
struct MapChannel {
    // Filled by the sender when the callback answers; it stays empty if the callback never runs.
    std::optional<MapResult> value;
    bool closed = false;
};

// The callable handed to map_async. A moved-from sender and every copy count as sent, so only the
// original sender, or whatever it was moved into, can mark the channel closed on destruction.
struct MapSender {
    std::shared_ptr<MapChannel> channel;
    bool sent = false;
    explicit MapSender(std::shared_ptr<MapChannel> c) : channel(std::move(c)) {}
    // The source is marked sent so that its destructor does nothing; the new object takes over the
    // duty to close.
    MapSender(MapSender&& o) noexcept : channel(std::move(o.channel)), sent(o.sent) { o.sent = true; }
    MapSender(const MapSender& o) : channel(o.channel), sent(true) {}  // copies never close the channel
    ~MapSender() {
        if (channel && !sent) channel->closed = true;
    }
    // Stores the answer and marks it sent, so a later destruction leaves the channel open.
    void operator()(const MapResult& r) {
        channel->value = r;
        sent = true;
    }
};

constexpr const char* kClosedChannelText = "the map callback was dropped without an answer";

}  // namespace

// Requests a high-performance adapter with no surface, then a device with no required features and
// default limits. Either failure throws an Init error, which text_of prefixes.
RenderBackend::RenderBackend() {
    auto instance = create_instance(InstanceDescriptor{kBackendsPrimary, 0});
    RequestAdapterOptions options;
    options.power_preference = PowerPreference::HighPerformance;
    options.force_fallback_adapter = false;
    options.compatible_surface = nullptr;
    std::shared_ptr<Adapter> adapter = instance->request_adapter(options);
    if (!adapter) throw RenderError(RenderError::Init, "no compatible adapter");
    DeviceDescriptor desc;
    desc.label = "quorix_render.device";
    desc.required_features = 0;
    desc.required_limits = Limits{};
    DeviceRequestResult result = adapter->request_device(desc);
    if (!result.device) throw RenderError(RenderError::Init, "request_device: " + result.error);
    device_ = std::move(result.device);
    queue_ = device_->queue();
}

// The device must be non-null. queue_ is taken from device_, which works because device_ is
// declared before queue_ in the class.
RenderBackend::RenderBackend(std::shared_ptr<Device> device) : device_(std::move(device)), queue_(device_->queue()) {}

RenderBackend::~RenderBackend() = default;

// One uniform buffer at binding 0, visible to both stages, with no minimum binding size. The two
// layouts differ only in their label.
BindGroupLayoutDescriptor bind_group_layout_descriptor(bool gbuffer) {
    BindGroupLayoutDescriptor d;
    d.label = gbuffer ? "quorix_render.gbuffer.bgl" : "quorix_render.forward.bgl";
    BindGroupLayoutEntry e;
    e.binding = 0;
    e.visibility = kStageVertex | kStageFragment;
    e.buffer = BufferBindingLayout{BufferBindingType::Uniform, false, 0};
    e.count = 0;
    d.entries.push_back(e);
    return d;
}

// Both pipelines share the vertex layout, counter-clockwise front faces with back-face culling, a
// Less depth test with writes on Depth32Float, and single sampling. They differ only in their
// colour targets. The four attributes sit at offsets 0, 12, 24 and 32 for locations 0 to 3, and
// the Float32x4 ends at 48, exactly the stride.
RenderPipelineDescriptor pipeline_descriptor(bool gbuffer, std::shared_ptr<ShaderModule> module,
                                             std::shared_ptr<PipelineLayout> layout) {
    RenderPipelineDescriptor d;
    d.label = gbuffer ? "quorix_render.gbuffer.pipeline" : "quorix_render.forward.pipeline";
    d.layout = std::move(layout);
    d.vertex.module = module;
    d.vertex.entry_point = "vs_main";
    d.vertex.zero_initialize_workgroup_memory = true;
    // The 48-byte interleaved vertex: position, normal, uv, tangent.
    d.vertex.buffers.push_back(VertexBufferLayout{48, VertexStepMode::Vertex,
                                                  {{VertexFormat::Float32x3, 0, 0},
                                                   {VertexFormat::Float32x3, 12, 1},
                                                   {VertexFormat::Float32x2, 24, 2},
                                                   {VertexFormat::Float32x4, 32, 3}}});
    d.primitive.topology = PrimitiveTopology::TriangleList;
    d.primitive.strip_index_format = std::nullopt;
    d.primitive.front_face = FrontFace::Ccw;
    d.primitive.cull_mode = CullMode::Back;
    d.primitive.polygon_mode = PolygonMode::Fill;
    DepthStencilState ds;
    ds.format = TextureFormat::Depth32Float;
    ds.depth_write_enabled = true;
    ds.depth_compare = CompareFunction::Less;
    // The stencil masks are zeroed and the face states are left as constructed.
    ds.stencil_read_mask = 0;
    ds.stencil_write_mask = 0;
    d.depth_stencil = ds;
    // One sample, every sample-mask bit set, and no alpha to coverage.
    d.multisample = MultisampleState{1, 0xFFFFFFFFu, false};
    FragmentState fs;
    fs.module = std::move(module);
    fs.entry_point = "fs_main";
    fs.zero_initialize_workgroup_memory = true;
    // Four unblended targets, of which slot 2 is the 8-bit sRGB one.
    if (gbuffer) {
        for (TextureFormat f : {TextureFormat::Rgba16Float, TextureFormat::Rgba16Float, TextureFormat::Rgba8UnormSrgb,
                                TextureFormat::Rgba16Float})
            fs.targets.push_back(ColorTargetState{f, std::nullopt, kWriteAll});
    } else {
        // One times the source plus zero times the destination writes the source unchanged, but
        // the target still has a blend state and therefore needs a blendable format.
        const BlendComponent replace{BlendFactor::One, BlendFactor::Zero, BlendOperation::Add};
        fs.targets.push_back(ColorTargetState{TextureFormat::Rgba8UnormSrgb, BlendState{replace, replace}, kWriteAll});
    }
    d.fragment = std::move(fs);
    d.multiview = 0;
    return d;
}

// Compiles the WGSL for the chosen variant and builds its bind group layout, pipeline layout and
// pipeline. Only the pipeline and the bind group layout are kept.
RenderBackend::CachedPipeline RenderBackend::create_pipeline(bool gbuffer) {
    const std::string prefix = gbuffer ? "quorix_render.gbuffer." : "quorix_render.forward.";
    auto module = device_->create_shader_module(
        ShaderModuleDescriptor{prefix + "shader", std::string(gbuffer ? kGbufferShaderWgsl : kForwardShaderWgsl)});
    auto bgl = device_->create_bind_group_layout(bind_group_layout_descriptor(gbuffer));
    auto layout = device_->create_pipeline_layout(PipelineLayoutDescriptor{prefix + "layout", {bgl}, {}});
    auto pipeline = device_->create_render_pipeline(pipeline_descriptor(gbuffer, module, layout));
    return {std::move(pipeline), std::move(bgl)};  // the module and the layout are released here
}

void RenderBackend::render(const float (&clear_rgba)[4], uint32_t width, uint32_t height, const RowSink& sink) {
    // Both pipelines are built on the first frame even though this frame draws nothing with them;
    // later frames reuse them.
    if (!gbuffer_.pipeline) gbuffer_ = create_pipeline(true);
    if (!forward_.pipeline) forward_ = create_pipeline(false);

    const uint32_t padded_row = padded_row_bytes(width);
    // The buffer is reused while the frame size stays the same. A new size replaces it and
    // increments readback_created_, so frames of 100x50, 100x50 and then 64x64 create two buffers.
    if (!readback_ || readback_width_ != width || readback_height_ != height) {
        readback_.reset();  // the previous buffer is released before its replacement exists
        // Size is the padded row times the height, computed in u32 and then widened: a 100x50
        // frame gives 512 * 50 = 25600 bytes.
        readback_ = device_->create_buffer(
            BufferDescriptor{"quorix_render.readback", uint64_t(uint32_t(padded_row * height)),
                             kBufferMapRead | kBufferCopyDst, false});
        readback_width_ = width;
        readback_height_ = height;
        ++readback_created_;
    }

    TextureDescriptor colour_desc;
    colour_desc.label = "quorix_render.forward.colour";
    colour_desc.size = Extent3D{width, height, 1};
    colour_desc.mip_level_count = 1;
    colour_desc.sample_count = 1;
    colour_desc.dimension = TextureDimension::D2;
    colour_desc.format = TextureFormat::Rgba8UnormSrgb;
    colour_desc.usage = kTextureRenderAttachment | kTextureCopySrc;
    // The colour and depth textures are created anew on every frame and are released when render
    // returns.
    auto colour = device_->create_texture(colour_desc);
    auto colour_view = colour->create_view(TextureViewDescriptor{});

    // The depth texture starts from a copy of the colour descriptor, so its size, mip count and
    // sample count match the colour target.
    TextureDescriptor depth_desc = colour_desc;
    depth_desc.label = "quorix_render.forward.depth";
    depth_desc.format = TextureFormat::Depth32Float;
    depth_desc.usage = kTextureRenderAttachment;
    auto depth = device_->create_texture(depth_desc);
    auto depth_view = depth->create_view(TextureViewDescriptor{});

    auto encoder = device_->create_command_encoder(CommandEncoderDescriptor{"quorix_render.encoder"});
    {
        RenderPassDescriptor pass;
        pass.label = "quorix_render.forward.pass";
        RenderPassColorAttachment attachment;
        attachment.view = colour_view;
        // The linear clear colour is widened to double for the pass descriptor.
        attachment.ops.clear = Color{double(clear_rgba[0]), double(clear_rgba[1]), double(clear_rgba[2]),
                                     double(clear_rgba[3])};
        attachment.ops.store = StoreOp::Store;
        pass.color_attachments.push_back(attachment);
        // Depth clears to 1.0 and is discarded after the pass; there is no stencil part.
        pass.depth_stencil_attachment = RenderPassDepthStencilAttachment{depth_view, Operations<float>{1.0f, StoreOp::Discard},
                                                                         std::nullopt};
        // The pass is only begun and ended, so the clear is the only write to the target.
        encoder->begin_render_pass(pass)->end();  // nothing is drawn
    }
    // Each copied row is padded_row bytes long, with `height` rows per image.
    encoder->copy_texture_to_buffer(ImageCopyTexture{colour, 0, Origin3D{0, 0, 0}, TextureAspect::All},
                                    ImageCopyBuffer{readback_, ImageDataLayout{0, padded_row, height}},
                                    Extent3D{width, height, 1});
    queue_->submit({encoder->finish()});

    // Both the sender and render hold the channel, so render can still read it after the callback
    // has been destroyed.
    auto channel = std::make_shared<MapChannel>();
    // Between frames the buffer is unmapped, whichever way this frame ends.
    struct UnmapOnExit {
        Buffer& buffer;
        ~UnmapOnExit() {
            if (buffer.map_state() != MapState::Unmapped) buffer.unmap();
        }
    } unmap_on_exit{*readback_};
    readback_->map_async(MapMode::Read, 0, readback_->size(), MapSender(channel));
    // The channel is read only after this wait returns.
    device_->poll_wait();
    if (!channel->value) {
        // The callback is gone without an answer, or has not run: either way none will come.
        throw RenderError(RenderError::Surface, std::string("readback channel: ") + kClosedChannelText);
    }
    // The callback answered with a failure, and its error text becomes a Surface error.
    if (!channel->value->ok) throw RenderError(RenderError::Surface, "map_async: " + channel->value->error);

    // The rows are handed straight from the mapped range: one copy, into the caller's result.
    const std::span<const std::byte> mapped = readback_->get_mapped_range(0, readback_->size());
    const std::size_t row_bytes = std::size_t(width) * 4;
    // If the mapped range is shorter than height padded rows, no row is delivered and the call
    // returns normally.
    if (mapped.size() >= std::size_t(padded_row) * height) {
        // Row y starts at y * padded_row and only width * 4 bytes are passed, so width 100 gives
        // the sink bytes 512y up to 512y + 400 and skips the padding.
        for (uint32_t y = 0; y < height; ++y) sink(y, mapped.subspan(std::size_t(y) * padded_row, row_bytes));
    }
}

// The vector is allocated on the first row, so if no row arrives the result is empty. Each row
// lands at y times the row size, which packs the rows without padding.
std::vector<uint8_t> RenderBackend::render_bytes(const float (&clear_rgba)[4], uint32_t width, uint32_t height) {
    std::vector<uint8_t> out;
    uint8_t* base = nullptr;
    render(clear_rgba, width, height, [&](uint32_t y, std::span<const std::byte> row) {
        if (base == nullptr) {
            out.resize(std::size_t(width) * height * 4);
            base = out.data();
        }
        std::memcpy(base + std::size_t(y) * row.size(), row.data(), row.size());
    });
    return out;
}

}  // namespace qx::gpu
