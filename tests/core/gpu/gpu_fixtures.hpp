#pragma once
// A software device opened the way the renderer opens one, plus an error handler that keeps
// what the device reported instead of throwing.
#include <memory>
#include <string>
#include <vector>

#include "gpu/device.hpp"

namespace qx::gpu::testing {

inline std::shared_ptr<Device> open_device() {
    auto instance = create_instance(InstanceDescriptor{});
    auto adapter = instance->request_adapter(RequestAdapterOptions{PowerPreference::HighPerformance});
    return adapter->request_device(DeviceDescriptor{"test.device"}).device;
}

struct CapturedErrors {
    std::vector<std::string> messages;
    void install(Device& device) {
        device.set_error_handler([this](ErrorType, const std::string& m) { messages.push_back(m); });
    }
    std::string last() const { return messages.empty() ? "" : messages.back(); }
};

inline TextureDescriptor texture_desc(uint32_t w, uint32_t h, TextureFormat f, uint32_t usage) {
    TextureDescriptor d;
    d.label = "test.texture";
    d.size = Extent3D{w, h, 1};
    d.format = f;
    d.usage = usage;
    return d;
}

}  // namespace qx::gpu::testing
