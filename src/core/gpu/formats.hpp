#pragma once
// What the software device knows about each texture and vertex format: texel sizes, the
// aspects, and how a clear value is stored in the format's bytes.
#include <cstdint>
#include <string_view>

#include "gpu/descriptors.hpp"

namespace qx::gpu {

struct FormatInfo {
    std::string_view name;    // the WebGPU spelling, for messages
    uint32_t texel_bytes;     // bytes of one texel
    uint32_t channels;        // colour channels (1 for depth)
    bool depth;               // a depth format (no colour aspect)
    bool srgb;                // colour channels stored with the sRGB transfer function
    bool blendable;
};

const FormatInfo& format_info(TextureFormat format);

struct VertexFormatInfo {
    std::string_view name;
    uint32_t bytes;
    uint32_t components;
    char scalar;  // 'f' float, 'u' unsigned, 'i' signed: the shader type it feeds
};

const VertexFormatInfo& vertex_format_info(VertexFormat format);

// Colour channels reach a render target as f32 (as on a GPU): a clear value is narrowed from
// double first. Conversions clamp to [0, 1] (NaN counts as 0) and round to nearest, ties to
// even, as a GPU's float-to-unorm conversion does.

// A linear value encoded with the sRGB transfer function, in f32 arithmetic with powf.
float srgb_encode(float linear);

// A normalised value as an 8-bit unorm.
uint8_t unorm8(float v);

// An IEEE half-precision bit pattern, rounded to nearest even.
uint16_t half_from_float(float v);

// The bytes of one texel of `format` holding `colour` (the first texel_bytes of `out`).
void encode_clear_colour(TextureFormat format, const Color& colour, uint8_t* out);

}  // namespace qx::gpu
