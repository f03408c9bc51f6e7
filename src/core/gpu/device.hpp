#pragma once
// The WebGPU-shaped device interface. Every object the renderer touches is one of these
// abstract classes, reference counted like WebGPU's objects (a view keeps its texture alive,
// a pipeline its layout). The software device (software_device.hpp) implements it on the
// CPU; a native WebGPU implementation can implement the same classes by forwarding each call.
//
// Errors follow WebGPU: a call that fails validation reports the error to the device's error
// handler and returns an invalid object, whose later use is an error again. Without an
// installed handler the device's default handling throws qx::InternalFailure with the text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gpu/descriptors.hpp"

namespace qx::gpu {

// Every object carries the label it was created with.
class Object {
public:
    virtual ~Object() = default;
    const std::string& label() const { return label_; }

protected:
    explicit Object(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

class ShaderModule : public Object {
protected:
    using Object::Object;
};

class BindGroupLayout : public Object {
protected:
    using Object::Object;
};

class PipelineLayout : public Object {
protected:
    using Object::Object;
};

class RenderPipeline : public Object {
protected:
    using Object::Object;
};

class TextureView : public Object {
protected:
    using Object::Object;
};

class Texture : public Object {
public:
    virtual std::shared_ptr<TextureView> create_view(const TextureViewDescriptor& desc) = 0;
    virtual Extent3D size() const = 0;
    virtual TextureFormat format() const = 0;
    virtual uint32_t usage() const = 0;

protected:
    using Object::Object;
};

class Buffer : public Object {
public:
    virtual uint64_t size() const = 0;
    virtual uint32_t usage() const = 0;
    virtual MapState map_state() const = 0;
    // Requests a mapping of [offset, offset + size). The callback runs during a later
    // Device::poll, once the work submitted before the request has finished.
    virtual void map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) = 0;
    // The mapped bytes of [offset, offset + size); valid until unmap. Read mappings give
    // read-only bytes.
    virtual std::span<const std::byte> get_mapped_range(uint64_t offset, uint64_t size) = 0;
    virtual std::span<std::byte> get_mapped_range_writable(uint64_t offset, uint64_t size) = 0;
    virtual void unmap() = 0;

protected:
    using Object::Object;
};

class CommandBuffer : public Object {
protected:
    using Object::Object;
};

// A render pass in recording. This system records no draw call: a pass only loads, clears
// and stores its attachments.
class RenderPassEncoder : public Object {
public:
    virtual void end() = 0;

protected:
    using Object::Object;
};

class CommandEncoder : public Object {
public:
    virtual std::shared_ptr<RenderPassEncoder> begin_render_pass(const RenderPassDescriptor& desc) = 0;
    virtual void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                                        const Extent3D& copy_size) = 0;
    virtual std::shared_ptr<CommandBuffer> finish() = 0;

protected:
    using Object::Object;
};

class Queue : public Object {
public:
    virtual void submit(const std::vector<std::shared_ptr<CommandBuffer>>& command_buffers) = 0;

protected:
    using Object::Object;
};

class Device : public Object {
public:
    virtual std::shared_ptr<Queue> queue() = 0;
    virtual const Limits& limits() const = 0;
    // Replaces the handling of errors nobody captured; an empty handler restores the default
    // (throw qx::InternalFailure).
    virtual void set_error_handler(ErrorHandler handler) = 0;

    virtual std::shared_ptr<ShaderModule> create_shader_module(const ShaderModuleDescriptor& desc) = 0;
    virtual std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& desc) = 0;
    virtual std::shared_ptr<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& desc) = 0;
    virtual std::shared_ptr<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& desc) = 0;
    virtual std::shared_ptr<Buffer> create_buffer(const BufferDescriptor& desc) = 0;
    virtual std::shared_ptr<Texture> create_texture(const TextureDescriptor& desc) = 0;
    virtual std::shared_ptr<CommandEncoder> create_command_encoder(const CommandEncoderDescriptor& desc) = 0;

    // Waits for all submitted work and runs the map callbacks that became due. Returns true
    // when the queue is empty afterwards.
    virtual bool poll_wait() = 0;

protected:
    using Object::Object;
};

struct DeviceRequestResult {
    std::shared_ptr<Device> device;  // null on failure
    std::string error;               // the reason when it failed
};

struct AdapterInfo {
    std::string name;
    std::string driver;
    bool is_fallback_adapter = false;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual AdapterInfo info() const = 0;
    virtual Limits limits() const = 0;
    virtual uint64_t features() const = 0;
    // Completes before returning (the blocking form of requestDevice).
    virtual DeviceRequestResult request_device(const DeviceDescriptor& desc) = 0;
};

class Instance {
public:
    virtual ~Instance() = default;
    // Completes before returning; null when no adapter fits the options.
    virtual std::shared_ptr<Adapter> request_adapter(const RequestAdapterOptions& options) = 0;
};

// The instance of the implementation this build carries.
std::unique_ptr<Instance> create_instance(const InstanceDescriptor& desc);

}  // namespace qx::gpu
