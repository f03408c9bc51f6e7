/*
 * Describes texture and vertex formats through static records and turns a clear colour into the
 * bytes of one texel. encode_clear_colour narrows the colour to float and then, per format, routes
 * each channel through clamp01, srgb_encode, unorm8 or half_from_float. out must hold 4 bytes for
 * the 8-bit and depth formats and 8 for Rgba16Float.
 */
#include "gpu/formats.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace qx::gpu {

const FormatInfo& format_info(TextureFormat format) {
    // Function-local statics, so the returned references stay valid for the rest of the program.
    static const FormatInfo rgba8{"rgba8unorm", 4, 4, false, false, true};
    static const FormatInfo rgba8_srgb{"rgba8unorm-srgb", 4, 4, false, true, true};
    static const FormatInfo rgba16f{"rgba16float", 8, 4, false, false, true};
    static const FormatInfo depth32f{"depth32float", 4, 1, true, false, false};
    switch (format) {
        case TextureFormat::Rgba8Unorm: return rgba8;
        case TextureFormat::Rgba8UnormSrgb: return rgba8_srgb;
        case TextureFormat::Rgba16Float: return rgba16f;
        // Depth32Float leaves the switch and shares the final return with any value outside the
        // enumerators.
        case TextureFormat::Depth32Float: break;
    }
    return depth32f;
}

const VertexFormatInfo& vertex_format_info(VertexFormat format) {
    static const VertexFormatInfo table[] = {
        {"float32", 4, 1, 'f'},  {"float32x2", 8, 2, 'f'}, {"float32x3", 12, 3, 'f'},
        {"float32x4", 16, 4, 'f'}, {"uint32", 4, 1, 'u'},  {"sint32", 4, 1, 'i'},
    };
    // Rows are indexed by enumerator value, so their order must follow the declaration order of
    // VertexFormat.
    return table[static_cast<int>(format)];
}

namespace {
float clamp01(float v) {
    if (!(v > 0.0f)) return 0.0f;  // NaN and negatives
    return v < 1.0f ? v : 1.0f;
}
}  // namespace

float srgb_encode(float linear) {
    const float c = clamp01(linear);
    // The piecewise sRGB transfer curve: 0.002 maps to 0.002 * 12.92 = 0.02584, and 1 maps to
    // 1.055 - 0.055 = 1.
    if (c <= 0.0031308f) return c * 12.92f;
    return 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// Example: 0.5 * 255 = 127.5 rounds to the even 128; NaN and negatives give 0 and anything above 1
// gives 255.
uint8_t unorm8(float v) {
    // nearbyint rounds ties to even in the default rounding mode.
    return static_cast<uint8_t>(std::nearbyint(clamp01(v) * 255.0f));
}

uint16_t half_from_float(float v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    // The float sign bit moves from bit 31 to bit 15 of the half.
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    uint32_t mantissa = bits & 0x7FFFFFu;
    // Infinity stays infinity; a NaN keeps only the half's quiet bit 0x200, so every NaN payload
    // collapses to one pattern.
    if (exponent == 0xFFu) return uint16_t(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
    int e = int(exponent) - 127 + 15;
    if (e >= 31) return uint16_t(sign | 0x7C00u);
    // Values below the smallest normal half become subnormals with the implicit bit restored, and
    // e < -10 is too small even for that and gives a signed zero. Example: 2^-15 has e = 0 and
    // shift 14, so 0x800000 >> 14 = 0x200.
    if (e <= 0) {
        if (e < -10) return uint16_t(sign);
        mantissa |= 0x800000u;
        const int shift = 14 - e;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
        return uint16_t(sign | half);
    }
    // Example: 1.0f has e = 15 and no mantissa bits, giving 0x3C00. The 13 dropped bits round to
    // nearest even around 0x1000, and a carry out of the mantissa moves into the exponent field.
    uint32_t half = (uint32_t(e) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into inf
    return uint16_t(sign | half);
}

void encode_clear_colour(TextureFormat format, const Color& colour, uint8_t* out) {
    const float c[4] = {float(colour.r), float(colour.g), float(colour.b), float(colour.a)};
    switch (format) {
        case TextureFormat::Rgba8Unorm:
            for (int i = 0; i < 4; ++i) out[i] = unorm8(c[i]);
            return;
        case TextureFormat::Rgba8UnormSrgb:
            for (int i = 0; i < 3; ++i) out[i] = unorm8(srgb_encode(c[i]));
            out[3] = unorm8(c[3]);  // alpha stays linear
            return;
        case TextureFormat::Rgba16Float:
            for (int i = 0; i < 4; ++i) {
                const uint16_t h = half_from_float(c[i]);
                std::memcpy(out + 2 * i, &h, 2);
            }
            return;
        case TextureFormat::Depth32Float: {
            // Only the first channel is the depth, clamped into [0, 1]; g, b and a are ignored.
            const float d = clamp01(c[0]);
            std::memcpy(out, &d, 4);
            return;
        }
    }
}

}  // namespace qx::gpu
