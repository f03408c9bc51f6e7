#pragma once
// The renderer's GPU back end: opens a device, builds the G-buffer and forward pipelines on
// the first frame, and renders a frame by clearing an offscreen sRGB target, copying it into
// a mappable buffer and reading the pixels back. Everything goes through the device
// interface (device.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "gpu/device.hpp"

namespace qx::gpu {

// The back end's error: a kind and the message built from its payload.
class RenderError : public std::runtime_error {
public:
    enum Kind { Init = 0, Surface = 1, FeatureDisabled = 2, NotImplemented = 3, Io = 4, ImageEncoding = 5 };
    RenderError(Kind kind, const std::string& payload) : std::runtime_error(text_of(kind, payload)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    static std::string text_of(Kind kind, const std::string& payload);
    Kind kind_;
};

// Bytes per row of the read-back buffer: width * 4 rounded up to a multiple of 256.
uint32_t padded_row_bytes(uint32_t width);

class RenderBackend {
public:
    // Opens the device (render error kind 0 when there is no adapter or no device).
    RenderBackend();
    // On a device opened elsewhere (another implementation, or a test's wrapper).
    explicit RenderBackend(std::shared_ptr<Device> device);
    ~RenderBackend();
    RenderBackend(const RenderBackend&) = delete;
    RenderBackend& operator=(const RenderBackend&) = delete;

    // Receives the frame row by row, top row first, each row width * 4 bytes of RGBA.
    using RowSink = std::function<void(uint32_t y, std::span<const std::byte> row)>;

    // Clears a width x height frame to `clear_rgba` (linear) and reads it back. Throws
    // RenderError for read-back failures; device validation errors (a zero or oversized
    // frame) end the call through the device's default handling (qx::InternalFailure).
    void render(const float (&clear_rgba)[4], uint32_t width, uint32_t height, const RowSink& sink);

    // The same, into one packed buffer of width * height * 4 bytes.
    std::vector<uint8_t> render_bytes(const float (&clear_rgba)[4], uint32_t width, uint32_t height);

    // What the back end holds between frames (for tests and benchmarks).
    bool has_pipelines() const { return forward_.pipeline != nullptr && gbuffer_.pipeline != nullptr; }
    const Buffer* readback_buffer() const { return readback_.get(); }
    uint32_t readback_buffers_created() const { return readback_created_; }
    Device& device() { return *device_; }

private:
    struct CachedPipeline {
        std::shared_ptr<RenderPipeline> pipeline;
        std::shared_ptr<BindGroupLayout> bind_group_layout;
    };
    CachedPipeline create_pipeline(bool gbuffer);

    std::shared_ptr<Device> device_;
    std::shared_ptr<Queue> queue_;
    CachedPipeline gbuffer_, forward_;
    std::shared_ptr<Buffer> readback_;
    uint32_t readback_width_ = 0, readback_height_ = 0;
    uint32_t readback_created_ = 0;
};

// The descriptors of the two pipelines, exactly as the back end passes them (shared with the
// tests that check them against other implementations).
RenderPipelineDescriptor pipeline_descriptor(bool gbuffer, std::shared_ptr<ShaderModule> module,
                                             std::shared_ptr<PipelineLayout> layout);
BindGroupLayoutDescriptor bind_group_layout_descriptor(bool gbuffer);

}  // namespace qx::gpu
