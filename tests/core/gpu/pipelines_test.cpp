/*
 * Tests that WGSL shader sources are parsed into declarations and rejected with line-numbered
 * messages when malformed, and that render pipeline creation checks its descriptor against those
 * declarations. WgslModule::parse either returns a module or throws WgslError; parse_error turns
 * that into a string to compare. The pipeline tests open a software device, install CapturedErrors
 * so that validation messages are collected instead of thrown, and build the renderer's own
 * descriptors before changing one field per case. A case passes when the last captured message
 * matches, so any earlier message from the same call goes unchecked.
 */
#include <gtest/gtest.h>

#include <functional>

#include "gpu/pipeline_validation.hpp"
#include "gpu/render_backend.hpp"
#include "gpu/shaders.hpp"
#include "gpu/wgsl_declarations.hpp"
#include "gpu_fixtures.hpp"

namespace qx::gpu {
namespace {

// Returns the WgslError text, or an empty string when the source parses; an empty result therefore
// means success, as the check on the well-formed program relies on.
std::string parse_error(const std::string& source) {
    try {
        WgslModule::parse(source);
    } catch (const WgslError& e) {
        return e.what();
    }
    return "";
}

TEST(GpuWgsl, ShaderDeclarations) {
    // Both shipped shaders share one uniform block and one constant, and differ only in how many
    // colour outputs the fragment stage has.
    for (bool gbuffer : {false, true}) {
        const WgslModule m = WgslModule::parse(gbuffer ? kGbufferShaderWgsl : kForwardShaderWgsl);
        const WgslStruct* uniforms = m.find_struct("FrameUniforms");
        ASSERT_NE(uniforms, nullptr);
        // The uniform block is expected to take 208 bytes, the same figure the layout test below
        // reports as the resource's required binding size.
        EXPECT_EQ(m.uniform_layout(WgslType{WgslType::Kind::Struct, "FrameUniforms", 0, 1, 1, "FrameUniforms"}).size, 208u);
        ASSERT_EQ(m.globals().size(), 1u);
        EXPECT_EQ(m.globals()[0].address_space, "uniform");
        // group and binding are optionals; the size assertion above guarantees that element 0
        // exists, and the parser demands both attributes on a resource.
        EXPECT_EQ(*m.globals()[0].group, 0u);
        EXPECT_EQ(*m.globals()[0].binding, 0u);
        EXPECT_EQ(m.constants(), std::vector<std::string>{"QUORIX_TBN_EPS"});

        const WgslFunction* vs = m.find_function("vs_main");
        const WgslFunction* fs = m.find_function("fs_main");
        ASSERT_TRUE(vs && fs);
        EXPECT_EQ(vs->stage, "vertex");
        EXPECT_EQ(fs->stage, "fragment");
        // A function with no stage attribute is a helper rather than an entry point, and its stage
        // is the empty string.
        EXPECT_EQ(m.find_function("guarded_tbn")->stage, "");
        std::string inputs;
        // Each vertex input is rendered as "location:type "; the order follows how inputs()
        // returns them, here locations 0 to 3.
        for (const auto& v : m.inputs(*vs)) inputs += std::to_string(*v.io.location) + ":" + v.type.text + " ";
        EXPECT_EQ(inputs, "0:vec3<f32> 1:vec3<f32> 2:vec2<f32> 3:vec4<f32> ");
        std::string outputs;
        for (const auto& v : m.outputs(*fs)) outputs += std::to_string(*v.io.location) + ":" + v.type.text + " ";
        // The gbuffer fragment stage writes four colour targets at locations 0 to 3; the forward
        // one writes only location 0.
        EXPECT_EQ(outputs, gbuffer ? "0:vec4<f32> 1:vec4<f32> 2:vec4<f32> 3:vec4<f32> " : "0:vec4<f32> ");
        // Only the vertex stage reads the uniform block.
        EXPECT_EQ(m.used_resources(*vs).size(), 1u);
        EXPECT_TRUE(m.used_resources(*fs).empty());
    }
}

TEST(GpuWgsl, MalformedPrograms) {
    const std::string uniforms =
        "struct U { m: mat4x4<f32> };\n@group(0) @binding(0) var<uniform> u: U;\n";
    // vec3f and vec4f are WGSL shorthands; the parser reports types in the long form, such as
    // vec4<f32>, as the expected messages show.
    const std::string good_vs = "@vertex fn vs(@location(0) p: vec3f) -> @builtin(position) vec4f { return u.m * vec4f(p, 1.0); }\n";
    EXPECT_EQ(parse_error(uniforms + good_vs), "");
    struct Case {
        std::string source, expected;
    };
    const Case cases[] = {
        {uniforms + "@vertex fn vs(@location(0) p: vec3f) -> @location(0) vec4f { return vec4f(p, 1.0); }",
         "WGSL line 3: vertex entry point 'vs' does not output @builtin(position) vec4<f32>"},
        {uniforms + "@vertex fn vs(@location(0) p: vec3f, @location(0) q: vec3f) -> @builtin(position) vec4f { return u.m[0]; }",
         "WGSL line 3: entry point 'vs': @location(0) is used twice"},
        {uniforms + "@fragment fn fs(p: vec3f) -> @location(0) vec4f { return vec4f(p, 1.0); }",
         "WGSL line 3: entry point 'fs': 'p' has neither @location nor @builtin"},
        {"var<uniform> u: vec4f;", "WGSL line 1: resource 'u' needs @group and @binding"},
        {"struct A { x: Missing };", "WGSL line 1: unknown type 'Missing'"},
        {uniforms + "fn f() -> f32 { return 1.0;", "WGSL line 3: function 'f' has no closing brace"},
        {uniforms + "struct U { x: f32 };", "WGSL line 3: 'U' is declared more than once"},
        {"struct A { x: f32 }\n let y = 1;", "WGSL line 2: expected a declaration, found 'let'"},
        {"/* unterminated", "WGSL line 1: unterminated block comment"},
        {"@group(0) @binding(0) var<uniform> a: vec4f;\n@group(0) @binding(0) var<uniform> b: vec4f;",
         "WGSL line 2: two resources at @group(0) @binding(0)"},
        // Containment through other structs: a uniform layout of either would never end.
        {"struct A { b: B }\nstruct B { a: A }", "WGSL line 1: struct 'A' contains itself"},
        {"struct R { c: C }\nstruct C { d: D }\nstruct D { x: f32, c: C }", "WGSL line 2: struct 'C' contains itself"},
    };
    // The source is streamed after a failed comparison so the failing case can be identified.
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.source), c.expected) << c.source;
}

// Each struct holds two of the one before: 40 levels describe 2^40 leaves, which a layout
// must not visit one by one.
TEST(GpuWgsl, LayoutOfDeeplySharedStructs) {
    // Appended piece by piece: GCC 12 warns wrongly about concatenating these temporaries.
    std::string source = "struct S0 { x: f32 }\n";
    // Line i declares S<i> with two members of type S<i-1>, so the type graph has 41 nodes while
    // full expansion has 2^40 leaves.
    for (int i = 1; i <= 40; ++i) {
        const std::string prev = std::to_string(i - 1);
        source.append("struct S").append(std::to_string(i)).append(" { a: S").append(prev);
        source.append(", b: S").append(prev).append(" }\n");
    }
    const WgslModule m = WgslModule::parse(source);
    // S0 counts as 16 bytes and each level doubles the size, so S40 is 16 << 40 bytes; with a
    // 64-bit result this neither overflows nor truncates.
    EXPECT_EQ(m.uniform_layout(WgslType{WgslType::Kind::Struct, "S40", 0, 1, 1, "S40"}).size, uint64_t(16) << 40);
}

// The pipeline state the renderer uses, with one thing changed per case.
TEST(GpuPipelines, StateMustMatchTheShaders) {
    // The handler is installed before any object is created, so every validation message from this
    // device lands in errors.messages.
    auto device = testing::open_device();
    testing::CapturedErrors errors;
    errors.install(*device);
    auto module_for = [&](bool gbuffer) {
        return device->create_shader_module({"m", std::string(gbuffer ? kGbufferShaderWgsl : kForwardShaderWgsl)});
    };
    // Every case gets a fresh single-group layout, which lets the layout cases vary the entries
    // while everything else stays standard.
    auto layout_with = [&](std::vector<BindGroupLayoutEntry> entries) {
        auto bgl = device->create_bind_group_layout({"bgl", std::move(entries)});
        return device->create_pipeline_layout({"layout", {bgl}, {}});
    };
    const auto standard_entries = bind_group_layout_descriptor(false).entries;
    for (bool gbuffer : {false, true}) {
        // Baseline: the unchanged descriptors for both shaders must validate, so any message in
        // the cases below comes from the one change.
        device->create_render_pipeline(pipeline_descriptor(gbuffer, module_for(gbuffer), layout_with(standard_entries)));
    }
    ASSERT_TRUE(errors.messages.empty()) << errors.last();

    struct Case {
        const char* expected;
        std::function<void(RenderPipelineDescriptor&)> change;
        // Every case below keeps the default, so the expected prefix names the forward pipeline's
        // label.
        bool gbuffer = false;
    };
    const Case cases[] = {
        {"vertex input 'tangent' at @location(3) is not provided by any vertex buffer layout",
         [](auto& d) { d.vertex.buffers[0].attributes.pop_back(); }},
        {"vertex input 'position' at @location(0) has type vec3<f32>, which the attribute format uint32 cannot feed",
         [](auto& d) { d.vertex.buffers[0].attributes[0].format = VertexFormat::Uint32; }},
        {"vertex attribute @location(3) (float32x4 at offset 32) does not fit in the array stride 44",
         [](auto& d) { d.vertex.buffers[0].array_stride = 44; }},
        {"the vertex shader module has no @vertex entry point 'main'", [](auto& d) { d.vertex.entry_point = "main"; }},
        {"the fragment shader module has no @fragment entry point 'vs_main'", [](auto& d) { d.fragment->entry_point = "vs_main"; }},
        {"colour target 1 (rgba16float) has no fragment output at @location(1)",
         [](auto& d) { d.fragment->targets.push_back(ColorTargetState{TextureFormat::Rgba16Float}); }},
        {"colour targets need 36 bytes per sample, more than 32",
         [](auto& d) {
             // Four rgba16float targets at 8 bytes each add 32 bytes to the 4 of the existing
             // target, giving 36. Unlike the single extra target in the previous case, these pass
             // 0 as the third field, and this case expects the byte-limit message instead of the
             // missing-output one.
             for (int i = 0; i < 4; ++i) d.fragment->targets.push_back(ColorTargetState{TextureFormat::Rgba16Float, {}, 0});
         }},
        {"colour target 0 has the depth format depth32float",
         [](auto& d) { d.fragment->targets[0] = ColorTargetState{TextureFormat::Depth32Float}; }},
        {"depth-stencil format rgba8unorm-srgb is not a depth format",
         [](auto& d) { d.depth_stencil->format = TextureFormat::Rgba8UnormSrgb; }},
        {"stencil operations need a format with a stencil aspect",
         [](auto& d) { d.depth_stencil->stencil_front.compare = CompareFunction::Less; }},
        {"sample count 2 is not 1 or 4", [](auto& d) { d.multisample.count = 2; }},
        {"a strip index format is only valid for strip topologies",
         [](auto& d) { d.primitive.strip_index_format = IndexFormat::Uint32; }},
        {"the vertex stage overrides constants the shader does not declare",
         [](auto& d) { d.vertex.constants["x"] = 1.0; }},
    };
    // Messages are cleared before each case because only the last one is compared.
    for (const Case& c : cases) {
        errors.messages.clear();
        auto d = pipeline_descriptor(c.gbuffer, module_for(c.gbuffer), layout_with(standard_entries));
        c.change(d);
        device->create_render_pipeline(d);
        EXPECT_EQ(errors.last(), std::string("Validation error: In createRenderPipeline 'quorix_render.forward.pipeline': ") +
                                     c.expected);
    }

    // The layout side: the uniform block must be bound, visible to the stage that reads it,
    // and at least as large as a declared minimum binding size.
    struct LayoutCase {
        const char* expected;
        std::vector<BindGroupLayoutEntry> entries;
    };
    // Run against the gbuffer pipeline, so its label appears in the expected prefix.
    const LayoutCase layouts[] = {
        {"resource 'frame' at @group(0) @binding(0) used by 'vs_main' is not in the pipeline layout", {}},
        {"resource 'frame' at @group(0) @binding(0) is not visible to the vertex stage in the pipeline layout",
         {BindGroupLayoutEntry{0, kStageFragment, {}}}},
        {"resource 'frame' at @group(0) @binding(0) needs 208 bytes, more than the layout's minimum binding size 64",
         {BindGroupLayoutEntry{0, kStageVertex, {BufferBindingType::Uniform, false, 64}}}},
        {"resource 'frame' at @group(0) @binding(0) is declared as var<uniform> but the layout entry has another binding type",
         {BindGroupLayoutEntry{0, kStageVertex, {BufferBindingType::ReadOnlyStorage}}}},
    };
    for (const LayoutCase& c : layouts) {
        errors.messages.clear();
        device->create_render_pipeline(pipeline_descriptor(true, module_for(true), layout_with(c.entries)));
        EXPECT_EQ(errors.last(), std::string("Validation error: In createRenderPipeline 'quorix_render.gbuffer.pipeline': ") +
                                     c.expected);
    }

    // A shader that does not compile makes its module invalid, and the pipeline with it.
    errors.messages.clear();
    // The unbalanced parameter list fails to parse at the first '{', yet a module object is still
    // returned and can be passed on.
    auto broken = device->create_shader_module({"broken", "fn f( {"});
    device->create_render_pipeline(pipeline_descriptor(false, broken, layout_with(standard_entries)));
    // Exactly two messages in order: the module's parse failure first, then the pipeline's
    // rejection of the invalid module rather than any further shader checks.
    ASSERT_EQ(errors.messages.size(), 2u);
    EXPECT_EQ(errors.messages[0], "Validation error: In createShaderModule 'broken': WGSL line 1: expected a parameter name, found '{'");
    EXPECT_EQ(errors.messages[1],
              "Validation error: In createRenderPipeline 'quorix_render.forward.pipeline': the vertex shader module is invalid");
}

}  // namespace
}  // namespace qx::gpu
