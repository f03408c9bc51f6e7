#pragma once
// Screen-space lighting passes over an HDR image (H rows of W RGB f32 pixels, 255 = white)
// driven by a screen scalar plane (H rows of W f32): light shafts, a specular rim, a
// refraction warp and foam. Rows of the written image are processed on the worker pool.
#include <cstdint>

#include "shading/buffers.hpp"

namespace qx::shading {

struct GodrayParams {
    float iso = 1.0f;
    float light_dx = 0.0f;
    float light_dy = 0.0f;
    std::uint32_t steps = 16;
    float step_px = 1.0f;
    float strength = 0.0f;  // <= 0: no-op
};

struct SpecularParams {
    float iso = 1.0f;
    float light_dx = 0.0f;
    float light_dy = 0.0f;
    float tint[3] = {0.0f, 0.0f, 0.0f};
    float strength = 0.0f;  // <= 0: no-op
};

struct RefractionParams {
    float d_max = 1.0f;
    float strength = 0.0f;
};

struct FoamParams {
    float turbulence_speed = 1.0f;     // speed at which foam is full
    float turbulence_strength = 0.0f;  // maximum foam weight; <= 0: no-op
};

// Marches from each pixel back along the light and adds the density above iso it meets,
// clamped to 0..4095 per channel.
void godrays(CallerBytesMut hdr, CallerBytes density, std::uint64_t width, std::uint64_t height,
             const GodrayParams& params);

// Adds tint * q where the density rim faces away from the light (no clamp).
void specular_pass(CallerBytesMut hdr, CallerBytes density, std::uint64_t width, std::uint64_t height,
                   const SpecularParams& params);

// hdr_out[y][x] = hdr_in at the pixel displaced along the density gradient (at most 3
// pixels per axis, clamped to the screen).
void refraction_warp(CallerBytes hdr_in, CallerBytesMut hdr_out, CallerBytes density,
                     std::uint64_t width, std::uint64_t height, const RefractionParams& params);

// Blends towards white (800 per channel) by a smoothstep of speed / turbulence_speed.
void turbulence_foam(CallerBytesMut hdr, CallerBytes speed, std::uint64_t width, std::uint64_t height,
                     const FoamParams& params);

}  // namespace qx::shading
