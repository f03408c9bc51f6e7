// The software device: the device interface executed on the CPU. Textures live in memory in
// their formats, buffers are plain byte arrays, and a submitted command buffer runs at once
// on the calling thread, so "the GPU is done" is true when submit returns. Map requests are
// answered during the next poll, as a WebGPU implementation does.
//
// Validation follows WebGPU for every operation the renderer uses. A failed check goes to the
// device's error handler (by default: throw qx::InternalFailure with the text) and yields an
// invalid object; encoding errors are kept by the encoder and reported when it finishes.
#include <algorithm>
#include <bit>
#include <cstring>
#include <variant>

#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "gpu/device.hpp"
#include "gpu/formats.hpp"
#include "gpu/pipeline_validation.hpp"
#include "gpu/wgsl_declarations.hpp"

namespace qx::gpu {
namespace {

// Declared ahead because SwBuffer keeps a raw pointer to its device, and SwBuffer's methods
// defined below SwDevice call into it.
class SwDevice;

// Wraps a label in single quotes for error messages, so an empty label shows as ''.
std::string quoted(const std::string& label) { return "'" + label + "'"; }

class SwShaderModule final : public ShaderModule {
public:
    SwShaderModule(std::string label, std::optional<WgslModule> m) : ShaderModule(std::move(label)), module(std::move(m)) {}
    // create_render_pipeline treats a module without a parsed WgslModule as invalid and rejects
    // any pipeline that uses it.
    std::optional<WgslModule> module;  // empty: invalid
};

class SwBindGroupLayout final : public BindGroupLayout {
public:
    SwBindGroupLayout(std::string label, std::vector<BindGroupLayoutEntry> e, bool v)
        : BindGroupLayout(std::move(label)), entries(std::move(e)), valid(v) {}
    // Kept so that create_render_pipeline can pass each group's entries to
    // validate_render_pipeline.
    std::vector<BindGroupLayoutEntry> entries;
    bool valid;
};

class SwPipelineLayout final : public PipelineLayout {
public:
    SwPipelineLayout(std::string label, std::vector<std::shared_ptr<BindGroupLayout>> g, bool v)
        : PipelineLayout(std::move(label)), groups(std::move(g)), valid(v) {}
    // When valid is true, create_pipeline_layout has checked that every element is a valid
    // SwBindGroupLayout. create_render_pipeline relies on this when it static_casts them.
    std::vector<std::shared_ptr<BindGroupLayout>> groups;
    bool valid;
};

class SwRenderPipeline final : public RenderPipeline {
public:
    SwRenderPipeline(std::string label, std::shared_ptr<PipelineLayout> l, bool v)
        : RenderPipeline(std::move(label)), layout(std::move(l)), valid(v) {}
    std::shared_ptr<PipelineLayout> layout;
    // Only validity is recorded, because this device never draws with a pipeline.
    bool valid;
};

// A texture level's contents. Nothing is ever drawn, so a level is either untouched (zeros)
// or holds one colour everywhere: the last clear that was stored. The level keeps that colour
// as one encoded texel rather than as a filled image, and a copy out of it writes the texel
// straight into the destination rows, so a frame touches its pixels once instead of filling
// a texture and then reading it back.
struct LevelContents {
    bool uniform = false;  // false: the level reads as zeros
    // Holds the texel as encode_clear_colour wrote it. fill_pattern reads the first 4 or 8 bytes
    // of it, as the format's texel size requires.
    uint8_t texel[8] = {};
};

class SwTexture final : public Texture, public std::enable_shared_from_this<SwTexture> {
public:
    SwTexture(std::string label, const TextureDescriptor& d, bool v) : Texture(std::move(label)), desc(d), valid(v) {
        // An invalid texture gets no levels. Passes and copies never reach it, because check_view
        // and copy_texture_to_buffer reject invalid textures before a command is recorded.
        if (valid) levels.resize(d.mip_level_count);
    }
    std::shared_ptr<TextureView> create_view(const TextureViewDescriptor& d) override;
    Extent3D size() const override { return desc.size; }
    TextureFormat format() const override { return desc.format; }
    uint32_t usage() const override { return desc.usage; }

    // Halves width and height per level with a floor of 1. Depth shrinks only for 3-D textures,
    // because for other dimensions the third size counts array layers. For example, 100x30 at
    // level 3 is 12x3, and at level 5 it is 3x1.
    Extent3D mip_extent(uint32_t level) const {
        Extent3D e = desc.size;
        e.width = std::max(1u, e.width >> level);
        e.height = std::max(1u, e.height >> level);
        if (desc.dimension == TextureDimension::D3) e.depth_or_array_layers = std::max(1u, e.depth_or_array_layers >> level);
        return e;
    }

    TextureDescriptor desc;
    bool valid;
    std::vector<LevelContents> levels;
};

class SwTextureView final : public TextureView {
public:
    SwTextureView(std::string label, std::shared_ptr<SwTexture> t, bool v)
        : TextureView(std::move(label)), texture(std::move(t)), valid(v) {}
    std::shared_ptr<SwTexture> texture;
    bool valid;
};

std::shared_ptr<TextureView> SwTexture::create_view(const TextureViewDescriptor& d) {
    // A view takes only the label from its descriptor and shares the texture's validity. It always
    // spans the whole texture, which is why check_view demands one mip level and one layer.
    return std::make_shared<SwTextureView>(d.label, shared_from_this(), valid);
}

struct PendingMap;

class SwBuffer final : public Buffer, public std::enable_shared_from_this<SwBuffer> {
public:
    SwBuffer(SwDevice* dev, std::string label, const BufferDescriptor& d, bool v)
        : Buffer(std::move(label)), device(dev), size_(d.size), usage_(d.usage), valid(v) {
        // A zero-sized buffer still gets one byte, so bytes is never null for a valid buffer.
        if (valid) bytes.reset(new uint8_t[d.size == 0 ? 1 : d.size]());  // zero-initialised, as WebGPU requires
        // A buffer mapped at creation is writable over its whole size at once, with no map_async
        // and no poll.
        if (valid && d.mapped_at_creation) {
            state = MapState::Mapped;
            mapped_offset = 0;
            mapped_size = d.size;
            writable_mapping = true;
        }
    }
    ~SwBuffer() override;

    uint64_t size() const override { return size_; }
    uint32_t usage() const override { return usage_; }
    MapState map_state() const override { return state; }
    void map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) override;
    std::span<const std::byte> get_mapped_range(uint64_t offset, uint64_t size) override {
        return mapped_range(offset, size, false);
    }
    std::span<std::byte> get_mapped_range_writable(uint64_t offset, uint64_t size) override {
        return mapped_range(offset, size, true);
    }
    void unmap() override;

    std::span<std::byte> mapped_range(uint64_t offset, uint64_t size, bool writable);

    SwDevice* device;  // the device outlives its buffers' use; cleared when it goes first
    uint64_t size_;
    uint32_t usage_;
    bool valid;
    std::unique_ptr<uint8_t[]> bytes;
    MapState state = MapState::Unmapped;
    MapMode pending_mode = MapMode::Read;
    uint64_t mapped_offset = 0, mapped_size = 0;
    bool writable_mapping = false;
    std::vector<std::pair<uint64_t, uint64_t>> handed_out;  // ranges given by get_mapped_range
    MapCallback pending_callback;
    uint64_t pending_offset = 0, pending_size = 0;
};

// What a pass does to one attachment: clear or keep on load, keep or drop on store.
struct AttachmentOps {
    std::shared_ptr<SwTexture> texture;
    // Empty means load. For a depth attachment the depth clear value is carried in the first
    // channel.
    std::optional<Color> clear;
    StoreOp store = StoreOp::Store;
};

struct PassCommand {
    // Nothing is drawn, so a pass is recorded only as the load and store effect on its
    // attachments.
    std::vector<AttachmentOps> attachments;
};

// Stores the values copy_texture_to_buffer already checked. bytes_per_row is 0 when the copy gave
// none, which is allowed only for a single row.
struct CopyCommand {
    std::shared_ptr<SwTexture> texture;
    uint32_t mip_level;
    Origin3D origin;
    std::shared_ptr<SwBuffer> buffer;
    uint64_t offset;
    uint32_t bytes_per_row, rows_per_image;
    Extent3D extent;
};

using Command = std::variant<PassCommand, CopyCommand>;

class SwCommandBuffer final : public CommandBuffer {
public:
    SwCommandBuffer(std::string label, std::vector<Command> c, bool v)
        : CommandBuffer(std::move(label)), commands(std::move(c)), valid(v) {}
    // Empty when invalid. Cleared after the buffer runs, which drops its references to textures
    // and buffers.
    std::vector<Command> commands;
    bool valid;
    // Set on the first accepted submit; a second submit of the same buffer is refused.
    bool submitted = false;
};

class SwCommandEncoder;

class SwRenderPassEncoder final : public RenderPassEncoder {
public:
    SwRenderPassEncoder(std::string label, std::shared_ptr<SwCommandEncoder> e)
        : RenderPassEncoder(std::move(label)), encoder(std::move(e)) {}
    void end() override;
    // Shared ownership lets end() reach the encoder even after the caller has dropped its own
    // handle.
    std::shared_ptr<SwCommandEncoder> encoder;  // the encoder that began this pass
    bool ended = false;
};

class SwCommandEncoder final : public CommandEncoder, public std::enable_shared_from_this<SwCommandEncoder> {
public:
    SwCommandEncoder(std::shared_ptr<SwDevice> d, std::string label) : CommandEncoder(std::move(label)), device(std::move(d)) {}
    std::shared_ptr<RenderPassEncoder> begin_render_pass(const RenderPassDescriptor& desc) override;
    void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                                const Extent3D& copy_size) override;
    std::shared_ptr<CommandBuffer> finish() override;

    // Keeps the first encoding error; the encoder is invalid from then on.
    void error(const std::string& operation, const std::string& text) {
        // Later errors are ignored, so finish reports the earliest mistake rather than the last.
        if (first_error.empty()) first_error = "In " + operation + ": " + text;
    }

    std::shared_ptr<SwDevice> device;
    std::vector<Command> commands;
    std::string first_error;
    // Set by begin_render_pass even when the pass was rejected, so end() must still be called
    // before copy_texture_to_buffer or finish will accept the encoder.
    bool pass_open = false;
    bool finished = false;
};

class SwQueue final : public Queue {
public:
    SwQueue(std::shared_ptr<SwDevice> d, std::string label) : Queue(std::move(label)), device(std::move(d)) {}
    void submit(const std::vector<std::shared_ptr<CommandBuffer>>& command_buffers) override;
    std::shared_ptr<SwDevice> device;  // a queue keeps its device alive
};

class SwDevice final : public Device, public std::enable_shared_from_this<SwDevice> {
public:
    SwDevice(std::string label, const Limits& limits) : Device(std::move(label)), limits_(limits) {}
    // Failures queued in failures_ are dropped the same way when the member is destroyed: their
    // callbacks are never called.
    ~SwDevice() override {
        // Map requests that never completed are dropped without an answer: their callbacks
        // are destroyed, which is how a waiting receiver learns that no answer will come.
        for (SwBuffer* b : pending_) {
            b->pending_callback = nullptr;
            b->state = MapState::Unmapped;
            b->device = nullptr;
        }
        // Buffers that outlive the device see a null device and fail their later calls locally,
        // instead of calling into freed memory.
        for (SwBuffer* b : buffers_) b->device = nullptr;
    }

    std::shared_ptr<Queue> queue() override {
        // Made on request and not kept: a stored queue holding its device would keep the
        // device alive for ever.
        return std::make_shared<SwQueue>(shared_from_this(), label());
    }
    const Limits& limits() const override { return limits_; }
    void set_error_handler(ErrorHandler handler) override { handler_ = std::move(handler); }

    // Reports a validation error: to the installed handler, or by throwing.
    void report(const std::string& text) {
        const std::string message = "Validation error: " + text;
        // With no handler the object is never built, because the throw leaves the create call.
        // With a handler, the caller goes on and returns an object marked invalid.
        if (!handler_) throw InternalFailure(message);
        handler_(ErrorType::Validation, message);
    }

    std::shared_ptr<ShaderModule> create_shader_module(const ShaderModuleDescriptor& desc) override {
        try {
            // WgslModule::parse throws WgslError on bad source; that is turned into a device error
            // and a module with no parse result.
            return std::make_shared<SwShaderModule>(desc.label, WgslModule::parse(desc.wgsl));
        } catch (const WgslError& e) {
            report("In createShaderModule " + quoted(desc.label) + ": " + e.what());
            return std::make_shared<SwShaderModule>(desc.label, std::nullopt);
        }
    }

    // Every entry is checked, and each failing check overwrites e, so the message reported names
    // the last problem found. The layout is returned even when invalid.
    std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& desc) override {
        std::string e;
        std::vector<uint32_t> seen;
        for (const auto& entry : desc.entries) {
            // seen holds the bindings already visited, so a repeated binding number is caught on
            // its second occurrence.
            if (std::find(seen.begin(), seen.end(), entry.binding) != seen.end())
                e = "binding " + std::to_string(entry.binding) + " appears twice";
            seen.push_back(entry.binding);
            if (entry.visibility & ~uint32_t(kStageVertex | kStageFragment | kStageCompute))
                e = "binding " + std::to_string(entry.binding) + " has an invalid visibility";
            if (entry.count != 0) e = "binding arrays need a feature the device was not created with";
            if (entry.buffer.type == BufferBindingType::Storage && (entry.visibility & kStageVertex))
                e = "a writable storage buffer cannot be visible to the vertex stage";
        }
        // Checked after the loop, so a count over the limit replaces any per-entry message.
        if (desc.entries.size() > limits_.max_bindings_per_bind_group) e = "too many bindings";
        if (!e.empty()) report("In createBindGroupLayout " + quoted(desc.label) + ": " + e);
        return std::make_shared<SwBindGroupLayout>(desc.label, desc.entries, e.empty());
    }

    std::shared_ptr<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& desc) override {
        std::string e;
        if (desc.bind_group_layouts.size() > limits_.max_bind_groups)
            e = std::to_string(desc.bind_group_layouts.size()) + " bind group layouts exceed the limit of " +
                std::to_string(limits_.max_bind_groups);
        for (const auto& g : desc.bind_group_layouts) {
            const auto* sw = dynamic_cast<const SwBindGroupLayout*>(g.get());
            // A null entry fails the cast and is named with an empty label, ''.
            if (sw == nullptr || !sw->valid) e = "bind group layout " + quoted(g ? g->label() : "") + " is invalid";
        }
        if (!desc.push_constant_ranges.empty()) e = "push constants need a feature the device was not created with";
        if (!e.empty()) report("In createPipelineLayout " + quoted(desc.label) + ": " + e);
        return std::make_shared<SwPipelineLayout>(desc.label, desc.bind_group_layouts, e.empty());
    }

    std::shared_ptr<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& desc) override {
        std::string e;
        const auto* layout = dynamic_cast<const SwPipelineLayout*>(desc.layout.get());
        const auto* vs = dynamic_cast<const SwShaderModule*>(desc.vertex.module.get());
        const SwShaderModule* fs = desc.fragment ? dynamic_cast<const SwShaderModule*>(desc.fragment->module.get()) : nullptr;
        // The else-if chain stops at the first structural problem: the layout, then the vertex
        // module, then the fragment module, which is optional.
        if (layout == nullptr || !layout->valid) e = "the pipeline layout is invalid";
        else if (vs == nullptr || !vs->module) e = "the vertex shader module is invalid";
        else if (desc.fragment && (fs == nullptr || !fs->module)) e = "the fragment shader module is invalid";
        if (e.empty()) {
            std::vector<std::vector<BindGroupLayoutEntry>> groups;
            // The static_cast relies on a valid pipeline layout holding only valid
            // SwBindGroupLayout objects, which create_pipeline_layout checks.
            for (const auto& g : layout->groups) groups.push_back(static_cast<const SwBindGroupLayout&>(*g).entries);
            // Runs only when the parts are sound. validate_render_pipeline returns error text, or
            // an empty string when the pipeline is acceptable.
            e = validate_render_pipeline(desc, {&*vs->module, fs ? &*fs->module : nullptr}, groups, limits_);
        }
        if (!e.empty()) report("In createRenderPipeline " + quoted(desc.label) + ": " + e);
        return std::make_shared<SwRenderPipeline>(desc.label, desc.layout, e.empty());
    }

    std::shared_ptr<Buffer> create_buffer(const BufferDescriptor& desc) override {
        std::string e;
        constexpr uint32_t all = 0x3FF;
        if (desc.usage == 0) e = "the usage is empty";
        else if (desc.usage & ~all) e = "the usage has unknown bits";
        else if ((desc.usage & kBufferMapRead) && (desc.usage & ~uint32_t(kBufferMapRead | kBufferCopyDst)))
            e = "MAP_READ may only be combined with COPY_DST";
        else if ((desc.usage & kBufferMapWrite) && (desc.usage & ~uint32_t(kBufferMapWrite | kBufferCopySrc)))
            e = "MAP_WRITE may only be combined with COPY_SRC";
        else if (desc.size > limits_.max_buffer_size)
            e = "size " + std::to_string(desc.size) + " exceeds the limit of " + std::to_string(limits_.max_buffer_size);
        else if (desc.mapped_at_creation && desc.size % 4 != 0)
            e = "a buffer mapped at creation needs a size that is a multiple of 4";
        if (!e.empty()) report("In createBuffer " + quoted(desc.label) + ": " + e);
        // The buffer gets a raw pointer, not a shared one, so buffers do not keep the device
        // alive.
        auto b = std::make_shared<SwBuffer>(this, desc.label, desc, e.empty());
        // Invalid buffers are registered too, so that every buffer is unregistered by its
        // destructor or detached by the device's destructor.
        buffers_.push_back(b.get());
        return b;
    }

    std::shared_ptr<Texture> create_texture(const TextureDescriptor& desc) override {
        const std::string e = texture_error(desc);
        if (!e.empty()) report("In createTexture " + quoted(desc.label) + ": " + e);
        return std::make_shared<SwTexture>(desc.label, desc, e.empty());
    }

    std::shared_ptr<CommandEncoder> create_command_encoder(const CommandEncoderDescriptor& desc) override {
        // The encoder holds the device through a shared pointer, so the device lives at least as
        // long as any encoder.
        return std::make_shared<SwCommandEncoder>(shared_from_this(), desc.label);
    }

    bool poll_wait() override {
        // Submitted work has already run; answer the map requests made since.
        run_deferred_failures();
        std::vector<SwBuffer*> due;
        // Swapping before any callback runs means a callback that calls map_async again lands in
        // the fresh pending_ and is answered at the next poll, not this one.
        due.swap(pending_);
        for (SwBuffer* b : due) {
            // A request aborted by unmap stays listed with its state back to Unmapped; its failure
            // was already queued. The same buffer can also appear twice after an unmap and a new
            // request, and the second copy is skipped here because the state is already Mapped.
            if (b->state != MapState::Pending) continue;
            MapCallback callback = std::move(b->pending_callback);
            b->pending_callback = nullptr;
            b->state = MapState::Mapped;
            b->mapped_offset = b->pending_offset;
            b->mapped_size = b->pending_size;
            // Only a Write request gives a writable mapping; get_mapped_range_writable refuses a
            // Read mapping.
            b->writable_mapping = b->pending_mode == MapMode::Write;
            b->handed_out.clear();
            if (callback) callback(MapResult{true, {}});
        }
        return true;
    }

    // Map answers that are not successes go out during the next poll as well.
    void defer_failure(MapCallback callback, std::string text) {
        failures_.push_back({std::move(callback), std::move(text)});
    }
    void run_deferred_failures() {
        // Moved out before the callbacks run, so a failure queued by a callback waits for the next
        // poll.
        auto failures = std::move(failures_);
        // A moved-from vector has no guaranteed contents, so it is cleared explicitly.
        failures_.clear();
        for (auto& [callback, text] : failures)
            if (callback) callback(MapResult{false, text});
    }

    void add_pending(SwBuffer* b) { pending_.push_back(b); }
    void forget(SwBuffer* b) {
        // Removes every copy of the pointer; a buffer can be listed more than once after unmap and
        // a new request.
        pending_.erase(std::remove(pending_.begin(), pending_.end(), b), pending_.end());
        buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), b), buffers_.end());
    }

private:
    // Returns the first failing check, or an empty string when the descriptor is acceptable.
    // Unlike the bind group checks, this stops at the first error.
    std::string texture_error(const TextureDescriptor& d) const {
        const FormatInfo& f = format_info(d.format);
        constexpr uint32_t all = 0x1F;
        const Extent3D& s = d.size;
        if (d.usage == 0) return "the usage is empty";
        if (d.usage & ~all) return "the usage has unknown bits";
        if (s.width == 0 || s.height == 0 || s.depth_or_array_layers == 0)
            return "size " + std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
                   std::to_string(s.depth_or_array_layers) + " has a zero dimension";
        uint32_t max_mips = 1;
        switch (d.dimension) {
            case TextureDimension::D1:
                // A 1-D texture keeps max_mips at 1, so it may have only one mip level.
                if (s.width > limits_.max_texture_dimension_1d || s.height != 1 || s.depth_or_array_layers != 1)
                    return "a 1-D texture must be at most " + std::to_string(limits_.max_texture_dimension_1d) + "x1x1";
                if (f.depth || (d.usage & kTextureRenderAttachment)) return "1-D textures cannot be render attachments";
                break;
            case TextureDimension::D2:
                if (s.width > limits_.max_texture_dimension_2d || s.height > limits_.max_texture_dimension_2d)
                    return "size " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                           " exceeds the 2-D texture limit of " + std::to_string(limits_.max_texture_dimension_2d);
                if (s.depth_or_array_layers > limits_.max_texture_array_layers)
                    return std::to_string(s.depth_or_array_layers) + " array layers exceed the limit of " +
                           std::to_string(limits_.max_texture_array_layers);
                // The bit length of the larger side gives the full chain down to 1x1. For example,
                // 1920x1080: countl_zero(1920) = 21, so 11 levels. Array layers are not counted.
                max_mips = 32 - uint32_t(std::countl_zero(std::max(s.width, s.height)));
                break;
            case TextureDimension::D3:
                if (std::max({s.width, s.height, s.depth_or_array_layers}) > limits_.max_texture_dimension_3d)
                    return "a 3-D texture exceeds the limit of " + std::to_string(limits_.max_texture_dimension_3d);
                if (f.depth) return "depth formats cannot be 3-D";
                // For 3-D textures the depth counts as well, because every dimension shrinks per
                // level.
                max_mips = 32 - uint32_t(std::countl_zero(std::max({s.width, s.height, s.depth_or_array_layers})));
                break;
        }
        if (d.mip_level_count == 0 || d.mip_level_count > max_mips)
            return "mip level count " + std::to_string(d.mip_level_count) + " is not between 1 and " +
                   std::to_string(max_mips);
        if (d.sample_count != 1 && d.sample_count != 4)
            return "sample count " + std::to_string(d.sample_count) + " is not 1 or 4";
        // A four-sample texture is limited to one level and one layer, must have render-attachment
        // usage, and must not have storage usage.
        if (d.sample_count == 4 && (d.mip_level_count != 1 || s.depth_or_array_layers != 1 ||
                                    !(d.usage & kTextureRenderAttachment) || (d.usage & kTextureStorageBinding)))
            return "a multisampled texture needs one mip level, one layer and render-attachment usage only";
        if ((d.usage & kTextureStorageBinding) && (f.srgb || f.depth))
            return std::string(f.name) + " cannot be a storage texture";
        for (TextureFormat v : d.view_formats) {
            const FormatInfo& vf = format_info(v);
            // Another view format is allowed only if neither format is depth, both have the same
            // texel size and channels, and they differ in sRGB-ness.
            const bool compatible = v == d.format || (!f.depth && !vf.depth && f.texel_bytes == vf.texel_bytes &&
                                                      f.channels == vf.channels && f.srgb != vf.srgb);
            if (!compatible) return "view format " + std::string(vf.name) + " is not compatible with " + std::string(f.name);
        }
        return {};
    }

    Limits limits_;
    ErrorHandler handler_;
    std::vector<SwBuffer*> pending_;
    std::vector<SwBuffer*> buffers_;
    std::vector<std::pair<MapCallback, std::string>> failures_;
};

SwBuffer::~SwBuffer() {
    // A null device means the device has already detached this buffer, so there is nothing to
    // unregister and no poll to answer a callback.
    if (device == nullptr) return;
    // A request still pending is answered as a failure at the next poll, not dropped.
    if (state == MapState::Pending && pending_callback)
        device->defer_failure(std::move(pending_callback), "the buffer was destroyed before the mapping completed");
    device->forget(this);
}

void SwBuffer::map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) {
    std::string e;
    if (device == nullptr) {
        // Checks run in this order, and the first failure decides the message.
        e = "the device was destroyed";
    } else if (!valid) {
        e = "buffer " + quoted(label()) + " is invalid";
    } else if (state == MapState::Pending) {
        // A second request while one is pending fails on its own, without a device error.
        device->defer_failure(std::move(callback), "buffer " + quoted(label()) + " already has a mapping pending");
        return;
    } else if (state == MapState::Mapped) {
        e = "buffer " + quoted(label()) + " is already mapped";
    } else if (offset % 8 != 0 || size % 4 != 0) {
        e = "the range " + std::to_string(offset) + "+" + std::to_string(size) +
            " needs an offset that is a multiple of 8 and a size that is a multiple of 4";
    } else if (offset > size_ || size > size_ - offset) {
        e = "the range " + std::to_string(offset) + "+" + std::to_string(size) + " exceeds the buffer size " +
            std::to_string(size_);
    } else if (mode == MapMode::Read && !(usage_ & kBufferMapRead)) {
        e = "buffer " + quoted(label()) + " lacks MAP_READ usage";
    } else if (mode == MapMode::Write && !(usage_ & kBufferMapWrite)) {
        e = "buffer " + quoted(label()) + " lacks MAP_WRITE usage";
    }
    if (!e.empty()) {
        if (device == nullptr) {
            // With no device there will be no poll, so the callback is answered at once, during
            // this call.
            if (callback) callback(MapResult{false, e});
            return;
        }
        // The failure is queued before report runs, so the callback is still answered at the next
        // poll even when report throws.
        device->defer_failure(std::move(callback), e);
        device->report("In Buffer::mapAsync: " + e);
        return;
    }
    // The mapping takes effect only in poll_wait; until then get_mapped_range refuses the buffer.
    state = MapState::Pending;
    pending_mode = mode;
    pending_offset = offset;
    pending_size = size;
    pending_callback = std::move(callback);
    device->add_pending(this);
}

std::span<std::byte> SwBuffer::mapped_range(uint64_t offset, uint64_t size, bool writable) {
    std::string e;
    if (state != MapState::Mapped) e = "buffer " + quoted(label()) + " is not mapped";
    else if (writable && !writable_mapping) e = "buffer " + quoted(label()) + " is mapped for reading only";
    else if (offset % 8 != 0 || size % 4 != 0)
        e = "the range needs an offset that is a multiple of 8 and a size that is a multiple of 4";
    else if (offset < mapped_offset || offset - mapped_offset > mapped_size || size > mapped_size - (offset - mapped_offset))
        e = "the range " + std::to_string(offset) + "+" + std::to_string(size) + " is outside the mapped range";
    else
        for (const auto& [o, s] : handed_out)
            if (offset < o + s && o < offset + size) e = "the range overlaps a range already handed out";
    if (!e.empty()) {
        // A detached buffer has no handler to call, so it throws the same message report would
        // throw.
        if (device == nullptr) throw InternalFailure("Validation error: In Buffer::getMappedRange: " + e);
        device->report("In Buffer::getMappedRange: " + e);
        return {};
    }
    handed_out.emplace_back(offset, size);
    // The span points at the buffer's absolute offset, not at an offset relative to the start of
    // the mapping.
    return {reinterpret_cast<std::byte*>(bytes.get()) + offset, std::size_t(size)};
}

void SwBuffer::unmap() {
    // Unmapping during a pending request aborts it. The buffer stays listed in pending_, and
    // poll_wait skips it because its state is no longer Pending.
    if (state == MapState::Pending) {
        if (device != nullptr && pending_callback)
            device->defer_failure(std::move(pending_callback), "the mapping was aborted: the buffer was unmapped first");
        pending_callback = nullptr;
    }
    state = MapState::Unmapped;
    handed_out.clear();
    mapped_size = 0;
}

void SwRenderPassEncoder::end() {
    // A second end() is an encoding error that finish will report.
    if (ended) {
        encoder->error("RenderPassEncoder::end " + quoted(label()), "the pass has already ended");
        return;
    }
    ended = true;
    encoder->pass_open = false;
}

std::shared_ptr<RenderPassEncoder> SwCommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
    const std::string op = "CommandEncoder::beginRenderPass " + quoted(desc.label);
    // A pass object is returned even when the pass is rejected, so the caller can still end it and
    // the encoder keeps its state consistent.
    auto pass = std::make_shared<SwRenderPassEncoder>(desc.label, shared_from_this());
    if (finished) error(op, "the encoder has finished");
    else if (pass_open) error(op, "another render pass is open");
    // Set regardless of errors, so finish and copy_texture_to_buffer still require end().
    pass_open = true;

    PassCommand cmd;
    std::string e;
    std::optional<Extent3D> size;
    std::optional<uint32_t> samples;
    // Records a problem in e but still returns the texture, and stores its size and sample count
    // as the reference for later attachments. A failed pass records no command, so only validity
    // matters once e is set.
    auto check_view = [&](const std::shared_ptr<TextureView>& view, bool depth, std::string_view what) -> SwTexture* {
        const auto* v = dynamic_cast<const SwTextureView*>(view.get());
        if (v == nullptr || !v->valid) {
            e = std::string(what) + " view is invalid";
            return nullptr;
        }
        SwTexture& t = *v->texture;
        const FormatInfo& f = format_info(t.desc.format);
        if (!(t.desc.usage & kTextureRenderAttachment)) e = std::string(what) + " texture " + quoted(t.label()) + " lacks RENDER_ATTACHMENT usage";
        else if (f.depth != depth)
            e = std::string(what) + " has the format " + std::string(f.name) + ", which is not a " +
                (depth ? "depth" : "colour") + " format";
        else if (t.desc.mip_level_count != 1 || t.desc.size.depth_or_array_layers != 1)
            e = std::string(what) + " view must cover one mip level and one layer";
        else if (size && (size->width != t.desc.size.width || size->height != t.desc.size.height))
            e = "attachments have different sizes";
        else if (samples && *samples != t.desc.sample_count) e = "attachments have different sample counts";
        size = t.desc.size;
        samples = t.desc.sample_count;
        return &t;
    };
    if (desc.color_attachments.size() > device->limits().max_color_attachments) e = "too many colour attachments";
    for (const auto& a : desc.color_attachments) {
        // Null slots are skipped, and checking stops after the first error so e keeps that
        // message.
        if (!a || !e.empty()) continue;
        SwTexture* t = check_view(a->view, false, "colour attachment");
        if (a->resolve_target) e = "resolve targets are not used by this device";
        if (t != nullptr) cmd.attachments.push_back({t->shared_from_this(), a->ops.clear, a->ops.store});
    }
    if (desc.depth_stencil_attachment && e.empty()) {
        const auto& d = *desc.depth_stencil_attachment;
        SwTexture* t = check_view(d.view, true, "depth-stencil attachment");
        if (!d.depth_ops) e = "a depth format needs depth load and store operations";
        else if (d.stencil_ops) e = "stencil operations are given for a format without stencil";
        else if (d.depth_ops->clear && !(*d.depth_ops->clear >= 0.0f && *d.depth_ops->clear <= 1.0f))
            e = "the depth clear value must be between 0 and 1";
        if (t != nullptr && d.depth_ops) {
            std::optional<Color> clear;
            // Depth is stored as the first channel of a Color; encode_clear_colour receives it
            // with the depth format.
            if (d.depth_ops->clear) clear = Color{*d.depth_ops->clear, 0, 0, 0};
            cmd.attachments.push_back({t->shared_from_this(), clear, d.depth_ops->store});
        }
    }
    // With no attachments there is nothing a pass could affect.
    if (e.empty() && cmd.attachments.empty()) e = "a render pass needs at least one attachment";
    if (e.empty() && (desc.timestamp_writes != nullptr || desc.occlusion_query_set != nullptr))
        e = "timestamp writes and occlusion queries need features the device was not created with";
    // A rejected pass records an encoder error, which invalidates the whole command buffer at
    // finish.
    if (!e.empty()) error(op, e);
    else commands.emplace_back(std::move(cmd));
    return pass;
}

void SwCommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& src, const ImageCopyBuffer& dst,
                                              const Extent3D& size) {
    const std::string op = "CommandEncoder::copyTextureToBuffer";
    auto* t = dynamic_cast<SwTexture*>(src.texture.get());
    auto* b = dynamic_cast<SwBuffer*>(dst.buffer.get());
    std::string e;
    if (finished) e = "the encoder has finished";
    else if (pass_open) e = "a render pass is open";
    else if (t == nullptr || !t->valid) e = "the source texture is invalid";
    else if (b == nullptr || !b->valid) e = "the destination buffer is invalid";
    // error() returns void, so the function records the error and leaves in one statement.
    if (!e.empty()) return error(op, e);
    const FormatInfo& f = format_info(t->desc.format);
    const uint32_t texel = f.texel_bytes;
    const uint64_t row_bytes = uint64_t(size.width) * texel;
    // An absent bytes_per_row becomes 0; it is rejected below unless the copy is a single row of a
    // single image.
    const uint32_t bpr = dst.layout.bytes_per_row.value_or(0);
    // rows_per_image defaults to the copy height, so images are packed with no spare rows.
    const uint32_t rows = dst.layout.rows_per_image.value_or(size.height);
    if (!(t->desc.usage & kTextureCopySrc)) e = "texture " + quoted(t->label()) + " lacks COPY_SRC usage";
    else if (!(b->usage() & kBufferCopyDst)) e = "buffer " + quoted(b->label()) + " lacks COPY_DST usage";
    else if (t->desc.sample_count != 1) e = "multisampled textures cannot be copied";
    else if (src.mip_level >= t->desc.mip_level_count) e = "mip level " + std::to_string(src.mip_level) + " does not exist";
    else if (src.aspect == TextureAspect::StencilOnly || (src.aspect == TextureAspect::DepthOnly && !f.depth))
        e = "the aspect does not exist in " + std::string(f.name);
    else {
        const Extent3D m = t->mip_extent(src.mip_level);
        // Sums are taken in 64 bits so that a large origin cannot wrap past the check.
        if (uint64_t(src.origin.x) + size.width > m.width || uint64_t(src.origin.y) + size.height > m.height ||
            uint64_t(src.origin.z) + size.depth_or_array_layers > m.depth_or_array_layers)
            e = "the copy of " + std::to_string(size.width) + "x" + std::to_string(size.height) + " at (" +
                std::to_string(src.origin.x) + ", " + std::to_string(src.origin.y) + ") exceeds the texture " +
                std::to_string(m.width) + "x" + std::to_string(m.height);
        else if (dst.layout.offset % texel != 0)
            e = "the buffer offset " + std::to_string(dst.layout.offset) + " is not a multiple of the texel size";
        else if (dst.layout.bytes_per_row && bpr % kCopyBytesPerRowAlignment != 0)
            e = "bytes per row " + std::to_string(bpr) + " is not a multiple of 256";
        else if (!dst.layout.bytes_per_row && (size.height > 1 || size.depth_or_array_layers > 1))
            e = "bytes per row is required for a copy of more than one row";
        else if (dst.layout.bytes_per_row && bpr < row_bytes)
            e = "bytes per row " + std::to_string(bpr) + " is less than the " + std::to_string(row_bytes) +
                " bytes of a row";
        else if (rows < size.height)
            e = "rows per image " + std::to_string(rows) + " is less than the copy height " + std::to_string(size.height);
        else if (size.width != 0 && size.height != 0 && size.depth_or_array_layers != 0) {
            // The last row needs only its own bytes, not a full pitch. For example: offset 0,
            // bytes per row 256, 4 rows, one image, width 10 at 4 bytes per texel gives 256*3 + 40
            // = 808 bytes.
            const uint64_t needed = dst.layout.offset +
                                    uint64_t(bpr) * (uint64_t(rows) * (size.depth_or_array_layers - 1) + (size.height - 1)) +
                                    row_bytes;
            if (needed > b->size())
                e = "the copy needs " + std::to_string(needed) + " bytes of buffer " + quoted(b->label()) +
                    ", which has " + std::to_string(b->size());
        }
    }
    if (!e.empty()) return error(op, e);
    commands.emplace_back(CopyCommand{t->shared_from_this(), src.mip_level, src.origin, b->shared_from_this(),
                                      dst.layout.offset, bpr, rows, size});
}

std::shared_ptr<CommandBuffer> SwCommandEncoder::finish() {
    // Calling finish twice is an error, but it still returns a command buffer, marked invalid.
    if (finished) error("CommandEncoder::finish " + quoted(label()), "the encoder has already finished");
    else if (pass_open) error("CommandEncoder::finish " + quoted(label()), "a render pass is still open");
    finished = true;
    const bool valid = first_error.empty();
    // Encoding errors reach the device only here, as the first one kept.
    if (!valid) device->report(first_error);
    // An invalid buffer carries no commands, so submit never runs anything from it.
    return std::make_shared<SwCommandBuffer>(label(), valid ? std::move(commands) : std::vector<Command>{}, valid);
}

// Writes `texels` copies of one texel of 4 or 8 bytes. `dst` is aligned to the texel size:
// buffer storage comes from new[], and copy offsets and row pitches are multiples of it.
void fill_pattern(uint8_t* dst, std::size_t texels, const uint8_t* texel, uint32_t texel_bytes) {
    // Any texel size other than 4 takes the 8-byte branch. The memcpy reads the texel without
    // needing the source to be aligned.
    if (texel_bytes == 4) {
        uint32_t v;
        std::memcpy(&v, texel, 4);
        auto* d = reinterpret_cast<uint32_t*>(dst);
        std::fill(d, d + texels, v);
    } else {
        uint64_t v;
        std::memcpy(&v, texel, 8);
        auto* d = reinterpret_cast<uint64_t*>(dst);
        std::fill(d, d + texels, v);
    }
}

void execute(PassCommand& pass) {
    for (AttachmentOps& a : pass.attachments) {
        // Only level 0 is touched, because check_view accepts only textures with a single mip
        // level.
        LevelContents& level = a.texture->levels[0];
        if (a.store == StoreOp::Discard) {
            // Nothing is drawn in a pass, so a discarded attachment's clear is never observed:
            // the level simply becomes zeros again.
            level.uniform = false;
            continue;
        }
        if (!a.clear) continue;  // load and store: contents unchanged
        // The clear is encoded once into the texel, in the attachment's own format; copies
        // reproduce it from there.
        encode_clear_colour(a.texture->desc.format, *a.clear, level.texel);
        level.uniform = true;
    }
}

// Rows are written in bands of at least this many bytes, one band per task; a band writes only
// its own rows, so the bytes are the same at any thread count.
constexpr std::size_t kCopyBandBytes = std::size_t(64) << 10;

void execute(CopyCommand& c) {
    SwTexture& t = *c.texture;
    const uint32_t texel = format_info(t.desc.format).texel_bytes;
    const std::size_t row_bytes = std::size_t(c.extent.width) * texel;
    const LevelContents& level = t.levels[c.mip_level];
    uint8_t* dst = c.buffer->bytes.get() + c.offset;
    const std::size_t rows = std::size_t(c.extent.height) * c.extent.depth_or_array_layers;
    // pitch is used only to size the bands. It falls back to the row size for a single-row copy
    // that gave no bytes per row.
    const std::size_t pitch = std::max<std::size_t>(c.bytes_per_row, row_bytes);
    // For example, a pitch of 256 bytes gives bands of at least 65536 / 256 = 256 rows.
    const std::size_t min_rows = std::max<std::size_t>(1, kCopyBandBytes / std::max<std::size_t>(pitch, 1));
    qx::par::for_chunks(rows, qx::par::chunk_length(rows, min_rows), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            // Row index r runs over every row of every image, and is split into image z and row y.
            const std::size_t z = r / c.extent.height, y = r % c.extent.height;
            // Each row starts at its own pitch, so the padding between rows and images keeps its
            // old bytes. The copy origin plays no part, because every texel of a level holds the
            // same value.
            uint8_t* out = dst + (z * c.rows_per_image + y) * c.bytes_per_row;
            if (level.uniform) fill_pattern(out, c.extent.width, level.texel, texel);
            else std::memset(out, 0, row_bytes);
        }
    });
}

// Every buffer is validated first, so a single bad buffer stops the whole submission before
// anything runs.
void SwQueue::submit(const std::vector<std::shared_ptr<CommandBuffer>>& command_buffers) {
    // Validate the whole submission before running any of it.
    for (const auto& cb : command_buffers) {
        auto* sw = dynamic_cast<SwCommandBuffer*>(cb.get());
        std::string e;
        if (sw == nullptr || !sw->valid) e = "command buffer " + quoted(cb ? cb->label() : "") + " is invalid";
        else if (sw->submitted) e = "command buffer " + quoted(sw->label()) + " was already submitted";
        else
            for (const Command& c : sw->commands)
                if (const auto* copy = std::get_if<CopyCommand>(&c); copy && copy->buffer->state != MapState::Unmapped)
                    e = "buffer " + quoted(copy->buffer->label()) + " is used while mapped or pending a mapping";
        if (!e.empty()) {
            device->report("In Queue::submit: " + e);
            return;
        }
    }
    for (const auto& cb : command_buffers) {
        auto& sw = static_cast<SwCommandBuffer&>(*cb);
        // Marked before execution, so the same buffer given twice in one submission still runs
        // only once.
        sw.submitted = true;
        // std::visit dispatches each command to the matching execute overload.
        for (Command& c : sw.commands) std::visit([](auto& command) { execute(command); }, c);
        sw.commands.clear();
    }
}

class SwAdapter final : public Adapter {
public:
    AdapterInfo info() const override { return {"quorix software rasteriser", "cpu", true}; }
    Limits limits() const override { return Limits{}; }
    uint64_t features() const override { return 0; }
    // The device is created with the requested limits, not the adapter's, so it enforces the lower
    // values a caller asked for.
    DeviceRequestResult request_device(const DeviceDescriptor& desc) override {
        if (desc.required_features & ~features()) return {nullptr, "requested features are not supported by the adapter"};
        if (desc.trace_path != nullptr) return {nullptr, "API traces are not supported"};
        const Limits have = limits();
        const Limits& want = desc.required_limits;
        // Alignments are minimums. The request must be no finer than the adapter's alignment and
        // must be a power of two.
        if (want.min_uniform_buffer_offset_alignment < have.min_uniform_buffer_offset_alignment ||
            want.min_storage_buffer_offset_alignment < have.min_storage_buffer_offset_alignment ||
            !std::has_single_bit(want.min_uniform_buffer_offset_alignment) ||
            !std::has_single_bit(want.min_storage_buffer_offset_alignment))
            return {nullptr, "a required offset alignment is finer than the adapter supports"};
        // Every other limit is a maximum: asking for more than the adapter has fails.
#define QX_LIMIT(field)                                                                                    \
    if (want.field > have.field)                                                                           \
        return {nullptr, "limit '" #field "' of " + std::to_string(want.field) + " exceeds the adapter's " + \
                             std::to_string(have.field)};
        // Each check returns at the first requested limit that exceeds the adapter's, and names
        // that limit.
        QX_LIMIT(max_texture_dimension_1d) QX_LIMIT(max_texture_dimension_2d) QX_LIMIT(max_texture_dimension_3d)
        QX_LIMIT(max_texture_array_layers) QX_LIMIT(max_bind_groups) QX_LIMIT(max_bindings_per_bind_group)
        QX_LIMIT(max_dynamic_uniform_buffers_per_pipeline_layout) QX_LIMIT(max_dynamic_storage_buffers_per_pipeline_layout)
        QX_LIMIT(max_sampled_textures_per_shader_stage) QX_LIMIT(max_samplers_per_shader_stage)
        QX_LIMIT(max_storage_buffers_per_shader_stage) QX_LIMIT(max_storage_textures_per_shader_stage)
        QX_LIMIT(max_uniform_buffers_per_shader_stage) QX_LIMIT(max_uniform_buffer_binding_size)
        QX_LIMIT(max_storage_buffer_binding_size) QX_LIMIT(max_vertex_buffers) QX_LIMIT(max_buffer_size)
        QX_LIMIT(max_vertex_attributes) QX_LIMIT(max_vertex_buffer_array_stride)
        QX_LIMIT(max_inter_stage_shader_variables) QX_LIMIT(max_color_attachments)
        QX_LIMIT(max_color_attachment_bytes_per_sample) QX_LIMIT(max_compute_workgroup_storage_size)
        QX_LIMIT(max_compute_invocations_per_workgroup) QX_LIMIT(max_compute_workgroup_size_x)
        QX_LIMIT(max_compute_workgroup_size_y) QX_LIMIT(max_compute_workgroup_size_z)
        QX_LIMIT(max_compute_workgroups_per_dimension) QX_LIMIT(max_push_constant_size)
        QX_LIMIT(min_subgroup_size) QX_LIMIT(max_subgroup_size)
#undef QX_LIMIT
        return {std::make_shared<SwDevice>(desc.label, want), {}};
    }
};

class SwInstance final : public Instance {
public:
    explicit SwInstance(const InstanceDescriptor& d) : desc_(d) {}
    std::shared_ptr<Adapter> request_adapter(const RequestAdapterOptions& options) override {
        // The CPU device is a fallback adapter: offered whatever the power preference, but it
        // cannot present to a surface, and an instance opened on no back end has no adapter.
        if (desc_.backends == 0 || options.compatible_surface != nullptr) return nullptr;
        return std::make_shared<SwAdapter>();
    }

private:
    InstanceDescriptor desc_;
};

}  // namespace

// The instance is always the software one; request_adapter decides whether an adapter is offered.
std::unique_ptr<Instance> create_instance(const InstanceDescriptor& desc) { return std::make_unique<SwInstance>(desc); }

}  // namespace qx::gpu
