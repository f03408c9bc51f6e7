/*
 * Validates a render pipeline descriptor against the WGSL modules it names and the device limits,
 * and returns the first error text or an empty string. validate_render_pipeline checks the vertex
 * entry point, the vertex buffers and the vertex stage's resources. It then applies the state-only
 * rules for primitive, depth-stencil, multisample and multiview, and only after those checks the
 * fragment stage: its targets, the vertex-to-fragment interface and its resources. Each helper
 * returns at its first failure, so the order of the checks decides which message a caller sees
 * when several rules are broken. Nothing here changes state; the code only reads the descriptor,
 * the module declarations and the layout entries.
 */
#include "gpu/pipeline_validation.hpp"

#include <set>

#include "gpu/formats.hpp"

namespace qx::gpu {
namespace {

// Formats a shader location the way WGSL writes it, so 5 becomes "@location(5)" and messages quote
// the shader's own spelling.
std::string loc(uint32_t l) { return "@location(" + std::to_string(l) + ")"; }

// A first pass checks each buffer's stride and each attribute's location, alignment and extent,
// and gathers the attributes in `provided`. A second pass needs every vertex input that has a
// @location to find an attribute there with the same scalar kind. Inputs without a location are
// skipped.
std::string check_vertex_buffers(const VertexState& vs, const WgslModule& module, const WgslFunction& entry,
                                 const Limits& limits) {
    if (vs.buffers.size() > limits.max_vertex_buffers)
        return std::to_string(vs.buffers.size()) + " vertex buffers exceed the limit of " +
               std::to_string(limits.max_vertex_buffers);
    // Holds the locations of all buffers together, so a location that is repeated in a different
    // buffer is also caught.
    std::set<uint32_t> locations;
    std::vector<const VertexAttribute*> provided;
    std::size_t attribute_count = 0;
    for (std::size_t b = 0; b < vs.buffers.size(); ++b) {
        const VertexBufferLayout& layout = vs.buffers[b];
        // A stride of 50 fails because 50 % 4 is 2. A stride of 0 passes here and is handled below
        // as having no fixed stride.
        if (layout.array_stride > limits.max_vertex_buffer_array_stride || layout.array_stride % 4 != 0)
            return "vertex buffer " + std::to_string(b) + ": array stride " + std::to_string(layout.array_stride) +
                   " is not a multiple of 4 up to " + std::to_string(limits.max_vertex_buffer_array_stride);
        for (const VertexAttribute& a : layout.attributes) {
            const VertexFormatInfo& f = vertex_format_info(a.format);
            ++attribute_count;
            if (a.shader_location >= limits.max_vertex_attributes)
                return "vertex attribute " + loc(a.shader_location) + " is beyond the limit of " +
                       std::to_string(limits.max_vertex_attributes) + " attributes";
            if (!locations.insert(a.shader_location).second)
                return "vertex attribute " + loc(a.shader_location) + " is given twice";
            // The required alignment is the format's size capped at 4: a 12-byte format needs only
            // a multiple of 4, and a 2-byte format needs a multiple of 2.
            if (a.offset % std::min<uint64_t>(4, f.bytes) != 0)
                return "vertex attribute " + loc(a.shader_location) + ": offset " + std::to_string(a.offset) +
                       " is not aligned for " + std::string(f.name);
            // With a nonzero stride the attribute must end within it; with a stride of 0 it must
            // end within the stride limit instead. Example: offset 32 plus 16 bytes ends at 48,
            // which fits a stride of 48 but not one of 44.
            const uint64_t end = a.offset + f.bytes;
            if (layout.array_stride == 0 ? end > limits.max_vertex_buffer_array_stride : end > layout.array_stride)
                return "vertex attribute " + loc(a.shader_location) + " (" + std::string(f.name) + " at offset " +
                       std::to_string(a.offset) + ") does not fit in the array stride " +
                       std::to_string(layout.array_stride);
            provided.push_back(&a);
        }
    }
    if (attribute_count > limits.max_vertex_attributes) return "too many vertex attributes";
    for (const auto& in : module.inputs(entry)) {
        if (!in.io.location) continue;
        const VertexAttribute* a = nullptr;
        // Duplicate locations were already rejected, so at most one attribute matches.
        for (const VertexAttribute* p : provided)
            if (p->shader_location == *in.io.location) a = p;
        if (a == nullptr)
            return "vertex input '" + in.name + "' at " + loc(*in.io.location) +
                   " is not provided by any vertex buffer layout";
        const VertexFormatInfo& f = vertex_format_info(a->format);
        // A half-precision input ('h') is treated as float, so float attribute formats can feed
        // f16 inputs. Signed, unsigned and float must otherwise agree exactly.
        const char shader_scalar = in.type.scalar == 'h' ? 'f' : in.type.scalar;
        if (f.scalar != shader_scalar)
            return "vertex input '" + in.name + "' at " + loc(*in.io.location) + " has type " + in.type.text +
                   ", which the attribute format " + std::string(f.name) + " cannot feed";
    }
    return {};
}

// For each present colour target, checks its format, blend and write mask, adds its texel bytes
// toward the per-sample limit, and matches target i to the fragment output at @location(i). A null
// target slot is skipped entirely: it adds no bytes and needs no output.
std::string check_fragment_targets(const FragmentState& fs, const WgslModule& module, const WgslFunction& entry,
                                   const std::optional<DepthStencilState>& depth, const MultisampleState& ms,
                                   const Limits& limits) {
    if (fs.targets.size() > limits.max_color_attachments)
        return std::to_string(fs.targets.size()) + " colour targets exceed the limit of " +
               std::to_string(limits.max_color_attachments);
    const auto outputs = module.outputs(entry);
    uint32_t bytes_per_sample = 0;
    for (std::size_t i = 0; i < fs.targets.size(); ++i) {
        if (!fs.targets[i]) continue;
        const ColorTargetState& target = *fs.targets[i];
        const FormatInfo& f = format_info(target.format);
        if (f.depth) return "colour target " + std::to_string(i) + " has the depth format " + std::string(f.name);
        if (target.blend && !f.blendable)
            return "colour target " + std::to_string(i) + ": " + std::string(f.name) + " is not blendable";
        // Any mask numerically above kWriteAll is rejected.
        if (target.write_mask > kWriteAll) return "colour target " + std::to_string(i) + ": invalid write mask";
        // Only present targets are summed; for example, two targets with 8 and 4 texel bytes need
        // 12 bytes per sample.
        bytes_per_sample += f.texel_bytes;
        const WgslInterfaceVariable* out = nullptr;
        for (const auto& o : outputs)
            if (o.io.location == uint32_t(i)) out = &o;
        // A target with no matching output is allowed only when its write mask is 0, because
        // nothing would be written to it.
        if (out == nullptr) {
            if (target.write_mask != 0)
                return "colour target " + std::to_string(i) + " (" + std::string(f.name) + ") has no fragment output at " +
                       loc(uint32_t(i));
            continue;
        }
        // The output must be float or half and have at least as many components as the format has
        // channels. Extra components are allowed, so a four-component output can feed a format
        // with fewer channels.
        if (out->type.scalar != 'f' && out->type.scalar != 'h')
            return "fragment output at " + loc(uint32_t(i)) + " has type " + out->type.text +
                   ", which cannot be written to " + std::string(f.name);
        if (out->type.rows < f.channels)
            return "fragment output at " + loc(uint32_t(i)) + " has type " + out->type.text + ", fewer components than " +
                   std::string(f.name);
    }
    if (bytes_per_sample > limits.max_color_attachment_bytes_per_sample)
        return "colour targets need " + std::to_string(bytes_per_sample) + " bytes per sample, more than " +
               std::to_string(limits.max_color_attachment_bytes_per_sample);
    // Only the size of the list is tested, so a list made up entirely of null slots still counts
    // as having colour targets.
    if (fs.targets.empty() && !depth) return "a pipeline needs a colour target or a depth-stencil state";
    // Alpha to coverage needs slot 0 to exist and to be non-null.
    if (ms.alpha_to_coverage_enabled && (fs.targets.empty() || !fs.targets[0]))
        return "alpha to coverage needs a colour target 0";
    return {};
}

// Counts the vertex outputs that carry a location against the inter-stage limit. It then requires
// every located fragment input to be written at the same location, with a type whose text is
// identical. Vertex outputs that the fragment stage does not read are allowed.
std::string check_interstage(const WgslModule& vm, const WgslFunction& ve, const WgslModule& fm,
                             const WgslFunction& fe, const Limits& limits) {
    const auto outs = vm.outputs(ve);
    uint32_t variables = 0;
    // Outputs without a location are not counted toward the limit.
    for (const auto& o : outs) variables += o.io.location ? 1 : 0;
    if (variables > limits.max_inter_stage_shader_variables) return "too many inter-stage variables";
    for (const auto& in : fm.inputs(fe)) {
        if (!in.io.location) continue;
        const WgslInterfaceVariable* out = nullptr;
        for (const auto& o : outs)
            if (o.io.location == in.io.location) out = &o;
        if (out == nullptr)
            return "fragment input '" + in.name + "' at " + loc(*in.io.location) + " is not written by the vertex stage";
        if (out->type.text != in.type.text)
            return "fragment input '" + in.name + "' at " + loc(*in.io.location) + " has type " + in.type.text +
                   " but the vertex stage writes " + out->type.text;
    }
    return {};
}

// Each resource the entry point uses is looked up in the layout by @group and @binding. The code
// then checks its visibility to `stage`, whether it is a uniform on both sides, the minimum
// binding size and the uniform size limit. Group and binding are dereferenced, so every global
// that used_resources returns must carry both.
std::string check_resources(const WgslModule& module, const WgslFunction& entry, uint32_t stage,
                            const std::vector<std::vector<BindGroupLayoutEntry>>& groups, const Limits& limits) {
    for (const WgslGlobal* g : module.used_resources(entry)) {
        const std::string where = "'" + g->name + "' at @group(" + std::to_string(*g->group) + ") @binding(" +
                                  std::to_string(*g->binding) + ")";
        const BindGroupLayoutEntry* e = nullptr;
        // A group index beyond the layout's groups leaves `e` null, which is reported as a
        // resource missing from the layout.
        if (*g->group < groups.size())
            for (const auto& candidate : groups[*g->group])
                if (candidate.binding == *g->binding) e = &candidate;
        if (e == nullptr) return "resource " + where + " used by '" + entry.name + "' is not in the pipeline layout";
        if ((e->visibility & stage) == 0)
            return "resource " + where + " is not visible to the " + entry.stage + " stage in the pipeline layout";
        const bool uniform = g->address_space == "uniform";
        // This passes only for var<uniform> on a Uniform entry, or for a non-empty, non-uniform
        // address space on a non-uniform entry. An empty address space, which the message calls a
        // handle, always fails.
        if (uniform != (e->buffer.type == BufferBindingType::Uniform) || g->address_space.empty())
            return "resource " + where + " is declared as " +
                   (g->address_space.empty() ? std::string("a handle") : "var<" + g->address_space + ">") +
                   " but the layout entry has another binding type";
        const uint64_t size = module.uniform_layout(g->type).size;
        // A minimum binding size of 0 skips this check; otherwise the minimum must cover the
        // type's size. Example: a 64-byte type against a minimum of 48 fails.
        if (e->buffer.min_binding_size != 0 && e->buffer.min_binding_size < size)
            return "resource " + where + " needs " + std::to_string(size) + " bytes, more than the layout's minimum " +
                   "binding size " + std::to_string(e->buffer.min_binding_size);
        if (uniform && size > limits.max_uniform_buffer_binding_size)
            return "uniform " + where + " is larger than the uniform binding limit";
    }
    return {};
}

}  // namespace

std::string validate_render_pipeline(const RenderPipelineDescriptor& desc, const PipelineShaders& shaders,
                                     const std::vector<std::vector<BindGroupLayoutEntry>>& groups,
                                     const Limits& limits) {
    if (shaders.vertex == nullptr) return "the vertex stage has no shader module";
    const WgslFunction* ve = shaders.vertex->find_function(desc.vertex.entry_point);
    if (ve == nullptr || ve->stage != "vertex")
        return "the vertex shader module has no @vertex entry point '" + desc.vertex.entry_point + "'";
    // Any entry in the override constants fails, whatever the shader declares.
    if (!desc.vertex.constants.empty()) return "the vertex stage overrides constants the shader does not declare";
    if (std::string e = check_vertex_buffers(desc.vertex, *shaders.vertex, *ve, limits); !e.empty()) return e;
    if (std::string e = check_resources(*shaders.vertex, *ve, kStageVertex, groups, limits); !e.empty()) return e;

    const PrimitiveState& p = desc.primitive;
    const bool strip = p.topology == PrimitiveTopology::LineStrip || p.topology == PrimitiveTopology::TriangleStrip;
    // Only LineStrip and TriangleStrip may name a strip index format.
    if (p.strip_index_format && !strip) return "a strip index format is only valid for strip topologies";
    // These three feature-gated states, and the polygon mode below, are refused unconditionally;
    // no feature set is consulted.
    if (p.unclipped_depth) return "unclipped depth needs a feature the device was not created with";
    if (p.conservative) return "conservative rasterisation needs a feature the device was not created with";
    if (p.polygon_mode != PolygonMode::Fill) return "polygon modes other than fill need a feature";

    if (desc.depth_stencil) {
        const DepthStencilState& ds = *desc.depth_stencil;
        if (!format_info(ds.format).depth)
            return "depth-stencil format " + std::string(format_info(ds.format).name) + " is not a depth format";
        // No stencil behaviour is accepted: on both faces the compare must be Always and every
        // operation Keep.
        if (ds.stencil_front.compare != CompareFunction::Always || ds.stencil_back.compare != CompareFunction::Always ||
            ds.stencil_front.pass_op != StencilOperation::Keep || ds.stencil_back.pass_op != StencilOperation::Keep ||
            ds.stencil_front.fail_op != StencilOperation::Keep || ds.stencil_back.fail_op != StencilOperation::Keep ||
            ds.stencil_front.depth_fail_op != StencilOperation::Keep ||
            ds.stencil_back.depth_fail_op != StencilOperation::Keep)
            return "stencil operations need a format with a stencil aspect";
    }
    // Only 1 and 4 are accepted, so a sample count of 0 also fails.
    if (desc.multisample.count != 1 && desc.multisample.count != 4)
        return "sample count " + std::to_string(desc.multisample.count) + " is not 1 or 4";
    if (desc.multiview != 0) return "multiview needs a feature the device was not created with";

    // Fragment checks come after all the state rules, and inter-stage matching runs only when a
    // fragment stage exists.
    if (desc.fragment) {
        if (shaders.fragment == nullptr) return "the fragment stage has no shader module";
        const WgslFunction* fe = shaders.fragment->find_function(desc.fragment->entry_point);
        if (fe == nullptr || fe->stage != "fragment")
            return "the fragment shader module has no @fragment entry point '" + desc.fragment->entry_point + "'";
        if (!desc.fragment->constants.empty()) return "the fragment stage overrides constants the shader does not declare";
        if (std::string e = check_fragment_targets(*desc.fragment, *shaders.fragment, *fe, desc.depth_stencil,
                                                   desc.multisample, limits);
            !e.empty())
            return e;
        if (std::string e = check_interstage(*shaders.vertex, *ve, *shaders.fragment, *fe, limits); !e.empty())
            return e;
        if (std::string e = check_resources(*shaders.fragment, *fe, kStageFragment, groups, limits); !e.empty())
            return e;
    } else if (!desc.depth_stencil) {
        return "a pipeline without a fragment stage needs a depth-stencil state";
    }
    return {};
}

}  // namespace qx::gpu
