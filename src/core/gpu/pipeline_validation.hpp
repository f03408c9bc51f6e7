#pragma once
// The checks of render pipeline creation that tie a pipeline state to its WGSL programs:
// vertex inputs against the vertex buffer layouts, fragment outputs against the colour
// targets, vertex outputs against fragment inputs, and the resources each stage uses against
// the pipeline layout. Plus the state-only rules (strides, formats, sample counts).
#include <string>
#include <vector>

#include "gpu/descriptors.hpp"
#include "gpu/wgsl_declarations.hpp"

namespace qx::gpu {

struct PipelineShaders {
    const WgslModule* vertex = nullptr;
    const WgslModule* fragment = nullptr;  // null without a fragment stage
};

// The error text, or an empty string when the state is valid. `groups` holds the entries of
// each bind group layout of the pipeline layout, in group order.
std::string validate_render_pipeline(const RenderPipelineDescriptor& desc, const PipelineShaders& shaders,
                                     const std::vector<std::vector<BindGroupLayoutEntry>>& groups,
                                     const Limits& limits);

}  // namespace qx::gpu
