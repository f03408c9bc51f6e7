/*
 * Holds the forward and G-buffer WGSL programs as constant text, to be handed to shader-module
 * creation. Both programs read a camera uniform at group 0, binding 0, take the same four vertex
 * attributes at locations 0 to 3, and place vertices with frame.view_proj alone.
 */
#include "gpu/shaders.hpp"

namespace qx::gpu {

// Lights each fragment with max(dot(n, sun), 0.05) times a fixed base colour, with alpha 1. For
// example, an upward normal (0, 1, 0) gives dot = 0.8 / sqrt(0.96) ≈ 0.8165 and the colour ≈
// (0.612, 0.571, 0.531). A normal facing away from the sun drops to the 0.05 floor, which gives
// (0.0375, 0.035, 0.0325). The vertex normal reaches the fragment stage as it is, and the fragment
// stage normalises it.
const std::string_view kForwardShaderWgsl = R"wgsl(// quorix_render :: forward pass (baseline non-VCR path)
//
// Plain Lambert shading under a fixed sun with a small ambient floor. This is the fallback
// pipeline, kept for previews and deterministic reference renders.

struct FrameUniforms {
    view: mat4x4<f32>,
    proj: mat4x4<f32>,
    view_proj: mat4x4<f32>,
    camera_position: vec4<f32>,
};

@group(0) @binding(0) var<uniform> frame: FrameUniforms;

struct VertexIn {
    @location(0) position: vec3<f32>,
    @location(1) normal: vec3<f32>,
    @location(2) uv: vec2<f32>,
    @location(3) tangent: vec4<f32>,
};

struct VertexOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) world_normal: vec3<f32>,
    @location(1) uv: vec2<f32>,
};

@vertex
fn vs_main(v: VertexIn) -> VertexOut {
    var out: VertexOut;
    out.clip = frame.view_proj * vec4<f32>(v.position, 1.0);
    out.world_normal = v.normal;
    out.uv = v.uv;
    return out;
}

// Tangent-basis guard. Meshes without texture coordinates were imported with a tangent of
// (0, 0, 0) and rendered black: normalising a zero vector yields NaN, and the NaN spread
// through the whole shading result. The guard checks the lengths before building the
// tangent basis and otherwise falls back to a basis built around the geometric normal.
const QUORIX_TBN_EPS: f32 = 1.0e-6;

fn guarded_tbn(t_in: vec3<f32>, b_in: vec3<f32>, n_in: vec3<f32>) -> mat3x3<f32> {
    let n_geom = normalize(n_in);
    let t_len = length(t_in);
    let b_len = length(b_in);
    if (t_len > QUORIX_TBN_EPS && b_len > QUORIX_TBN_EPS) {
        return mat3x3<f32>(t_in / t_len, b_in / b_len, n_geom);
    }
    var up: vec3<f32> = vec3<f32>(0.0, 1.0, 0.0);
    if (abs(n_geom.y) > 0.9) {
        up = vec3<f32>(1.0, 0.0, 0.0);
    }
    let t_fallback = normalize(cross(up, n_geom));
    let b_fallback = normalize(cross(n_geom, t_fallback));
    return mat3x3<f32>(t_fallback, b_fallback, n_geom);
}

@fragment
fn fs_main(in: VertexOut) -> @location(0) vec4<f32> {
    let sun = normalize(vec3<f32>(0.4, 0.8, 0.4));
    let n = normalize(in.world_normal);
    // The floor of 0.05 is the ambient term.
    let lambert = max(dot(n, sun), 0.05);
    let base = vec3<f32>(0.75, 0.7, 0.65);
    return vec4<f32>(base * lambert, 1.0);
}
)wgsl";

// The fragment stage writes the same material everywhere: material id 0, roughness 0.5, base
// colour (0.7, 0.7, 0.75), metallic 0, and 1.45 as the first component of RT3. The normal is
// normalised per fragment. FragOut locations 0 to 3 must follow the RT0 to RT3 order of the
// pipeline's colour targets.
const std::string_view kGbufferShaderWgsl = R"wgsl(// quorix_render :: G-buffer pass (Ornu3D VCR §5 Stage 0)
//
// Render targets:
//   RT0  position.xyz + material_id.a       rgba16float
//   RT1  normal.xyz + roughness.a           rgba16float
//   RT2  base_colour.rgb + metallic.a       rgba8unorm-srgb
//   RT3  IoR + absorption + flags, packed   rgba16float
//
// At run time every target is a flat clear until geometry is submitted.

struct FrameUniforms {
    view: mat4x4<f32>,
    proj: mat4x4<f32>,
    view_proj: mat4x4<f32>,
    camera_position: vec4<f32>,
};

@group(0) @binding(0) var<uniform> frame: FrameUniforms;

struct VertexIn {
    @location(0) position: vec3<f32>,
    @location(1) normal: vec3<f32>,
    @location(2) uv: vec2<f32>,
    @location(3) tangent: vec4<f32>,
};

struct VertexOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) world_pos: vec3<f32>,
    @location(1) world_normal: vec3<f32>,
    @location(2) uv: vec2<f32>,
};

@vertex
fn vs_main(v: VertexIn) -> VertexOut {
    var out: VertexOut;
    out.clip = frame.view_proj * vec4<f32>(v.position, 1.0);
    // The per-mesh model matrix is not uploaded yet: positions are taken as world space.
    out.world_pos = v.position;
    out.world_normal = v.normal;
    out.uv = v.uv;
    return out;
}

struct FragOut {
    @location(0) pos_matid: vec4<f32>,
    @location(1) normal_rough: vec4<f32>,
    @location(2) base_metallic: vec4<f32>,
    @location(3) ior_absorb_flags: vec4<f32>,
};

// Tangent-basis guard. Meshes without texture coordinates were imported with a tangent of
// (0, 0, 0) and rendered black: normalising a zero vector yields NaN, and the NaN spread
// through the whole shading result. The guard checks the lengths before building the
// tangent basis and otherwise falls back to a basis built around the geometric normal.
const QUORIX_TBN_EPS: f32 = 1.0e-6;

fn guarded_tbn(t_in: vec3<f32>, b_in: vec3<f32>, n_in: vec3<f32>) -> mat3x3<f32> {
    let n_geom = normalize(n_in);
    let t_len = length(t_in);
    let b_len = length(b_in);
    if (t_len > QUORIX_TBN_EPS && b_len > QUORIX_TBN_EPS) {
        return mat3x3<f32>(t_in / t_len, b_in / b_len, n_geom);
    }
    var up: vec3<f32> = vec3<f32>(0.0, 1.0, 0.0);
    if (abs(n_geom.y) > 0.9) {
        up = vec3<f32>(1.0, 0.0, 0.0);
    }
    let t_fallback = normalize(cross(up, n_geom));
    let b_fallback = normalize(cross(n_geom, t_fallback));
    return mat3x3<f32>(t_fallback, b_fallback, n_geom);
}

@fragment
fn fs_main(in: VertexOut) -> FragOut {
    var o: FragOut;
    o.pos_matid = vec4<f32>(in.world_pos, 0.0);
    o.normal_rough = vec4<f32>(normalize(in.world_normal), 0.5);
    o.base_metallic = vec4<f32>(0.7, 0.7, 0.75, 0.0);
    o.ior_absorb_flags = vec4<f32>(1.45, 0.0, 0.0, 0.0);
    return o;
}
)wgsl";

}  // namespace qx::gpu
