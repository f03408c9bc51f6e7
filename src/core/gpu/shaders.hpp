#pragma once
// The two WGSL programs of the renderer, stored as constant text: the forward shader (plain
// Lambert with a fixed sun, for previews and reference renders) and the G-buffer shader (the
// first stage of the composite pipeline, writing four screen-space material targets).
#include <string_view>

namespace qx::gpu {

extern const std::string_view kForwardShaderWgsl;
extern const std::string_view kGbufferShaderWgsl;

}  // namespace qx::gpu
