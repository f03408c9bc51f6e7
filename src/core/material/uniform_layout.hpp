#pragma once
// Byte offsets of named channels in a WGSL uniform block, and the block's struct text, for
// the six scalar and vector types materials use (f32, i32, u32, vec2f, vec3f, vec4f).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::material {

// (name, type) pairs in member order.
using Channel = std::pair<std::string, std::string>;

struct ChannelOffset {
    std::string_view name;
    uint64_t offset;
};

struct UniformLayout {
    std::vector<ChannelOffset> offsets;  // in channel order (names alias the channels)
    uint64_t stride = 0;
};

// Each channel at the running offset rounded up to its alignment; the stride is the end
// rounded up to the largest alignment. Throws InvalidArgument "Unknown WGSL type: {}".
UniformLayout compute_layout(const std::vector<Channel>& channels);

// "struct {} {", one member line per channel (vec3f members with their offset comment),
// "};", joined by line feeds.
std::string generate_wgsl_struct(std::string_view struct_name, const std::vector<Channel>& channels);

}  // namespace qx::material
