// The software device against a real WebGPU implementation: Dawn (npm package `webgpu`, in
// tests/oracle/webgpu) creates the renderer's two pipelines from exactly the descriptors the
// back end passes, on its null back end and on SwiftShader's Vulkan driver, and executes the
// renderer's clear-and-read-back frame on SwiftShader for a table of clear colours, whose
// bytes must equal the software device's. scripts/bootstrap.sh installs the oracle; where a run
// requires oracles (QX_REQUIRE_ORACLES=1, as scripts/test.sh sets) a missing node, package or
// driver fails these tests, elsewhere it skips them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "gpu/render_backend.hpp"
#include "gpu/shaders.hpp"

#ifndef QX_SOURCE_DIR
#error "QX_SOURCE_DIR must name the source tree"
#endif

namespace qx::gpu {
namespace {

// The folder holding render_oracle.js and its node_modules: run_oracle starts node from here, and
// oracle_missing looks for the webgpu package under it.
const char* kOracleDir = QX_SOURCE_DIR "/tests/oracle/webgpu";

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default:
                // The cast keeps bytes at or above 0x80, which are negative as signed char, out of
                // this branch, so they are copied as they are.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Prints with 17 significant digits, enough for a double to read back as the same double, so the
// oracle clears with exactly the float the back end is given rather than a shortened decimal.
std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Returns the WebGPU name already quoted. Depth32Float leaves the switch for the final return,
// which also answers any value outside the listed enumerators.
std::string format_name(TextureFormat f) {
    switch (f) {
        case TextureFormat::Rgba8Unorm: return "\"rgba8unorm\"";
        case TextureFormat::Rgba8UnormSrgb: return "\"rgba8unorm-srgb\"";
        case TextureFormat::Rgba16Float: return "\"rgba16float\"";
        case TextureFormat::Depth32Float: break;
    }
    return "\"depth32float\"";
}

// The enumerator's integer value indexes the names, so the array must follow the enumeration's
// order and the value must be below six.
std::string vertex_format_name(VertexFormat f) {
    const char* names[] = {"float32", "float32x2", "float32x3", "float32x4", "uint32", "sint32"};
    return std::string("\"") + names[int(f)] + "\"";
}

// The same scheme for the eight compare functions: the order of the names must match the
// enumeration.
std::string compare_name(CompareFunction c) {
    const char* names[] = {"never", "less", "equal", "less-equal", "greater", "not-equal", "greater-equal", "always"};
    return std::string("\"") + names[int(c)] + "\"";
}

// The same scheme for the eight stencil operations, indexed by enumerator value.
std::string stencil_op_name(StencilOperation o) {
    const char* names[] = {"keep", "zero", "replace", "invert", "increment-clamp", "decrement-clamp",
                           "increment-wrap", "decrement-wrap"};
    return std::string("\"") + names[int(o)] + "\"";
}

// Writes one blend component as srcFactor, dstFactor and operation. Only the six listed factors
// and five operations have names, so descriptors passed here may use no others.
std::string blend_component(const BlendComponent& c) {
    const char* factors[] = {"zero", "one", "src", "one-minus-src", "src-alpha", "one-minus-src-alpha"};
    const char* ops[] = {"add", "subtract", "reverse-subtract", "min", "max"};
    return std::string("{\"srcFactor\":\"") + factors[int(c.src_factor)] + "\",\"dstFactor\":\"" +
           factors[int(c.dst_factor)] + "\",\"operation\":\"" + ops[int(c.operation)] + "\"}";
}

// One stencil face as JSON: its compare function and its three operations, each quoted by the
// helpers above.
std::string stencil_face(const StencilFaceState& s) {
    return "{\"compare\":" + compare_name(s.compare) + ",\"failOp\":" + stencil_op_name(s.fail_op) +
           ",\"depthFailOp\":" + stencil_op_name(s.depth_fail_op) + ",\"passOp\":" + stencil_op_name(s.pass_op) + "}";
}

// The descriptor in WebGPU's JavaScript shape (modules and layout are filled in by the script).
// Fields of the native descriptor that the JavaScript API has no member for must hold the
// values WebGPU implies (checked here), so nothing is lost in the translation.
std::string pipeline_json(const RenderPipelineDescriptor& d) {
    // EXPECT rather than ASSERT records a failure but still builds the JSON, so one unexpected
    // field does not stop the rest of the comparison.
    EXPECT_EQ(d.primitive.polygon_mode, PolygonMode::Fill);
    EXPECT_FALSE(d.primitive.conservative);
    EXPECT_EQ(d.multiview, 0u);
    EXPECT_TRUE(d.vertex.zero_initialize_workgroup_memory);
    // d.fragment is dereferenced without a check here and below, so only descriptors with a
    // fragment stage may be passed.
    EXPECT_TRUE(d.fragment->zero_initialize_workgroup_memory);
    std::ostringstream j;
    // Indexed by the topology and cull mode enumerator values, so these names must keep the
    // enumerations' order.
    const char* topologies[] = {"point-list", "line-list", "line-strip", "triangle-list", "triangle-strip"};
    const char* cull[] = {"none", "front", "back"};
    j << "{\"label\":" << json_string(d.label) << ",\"vertex\":{\"entryPoint\":" << json_string(d.vertex.entry_point)
      << ",\"constants\":{}" << ",\"buffers\":[";
    // Each vertex buffer becomes an object with arrayStride, stepMode and attributes. A comma goes
    // before every element after the first, which keeps the array valid JSON.
    for (std::size_t b = 0; b < d.vertex.buffers.size(); ++b) {
        const VertexBufferLayout& l = d.vertex.buffers[b];
        j << (b ? "," : "") << "{\"arrayStride\":" << l.array_stride << ",\"stepMode\":\""
          << (l.step_mode == VertexStepMode::Vertex ? "vertex" : "instance") << "\",\"attributes\":[";
        for (std::size_t a = 0; a < l.attributes.size(); ++a)
            j << (a ? "," : "") << "{\"format\":" << vertex_format_name(l.attributes[a].format)
              << ",\"offset\":" << l.attributes[a].offset << ",\"shaderLocation\":" << l.attributes[a].shader_location << "}";
        j << "]}";
    }
    j << "]},\"primitive\":{\"topology\":\"" << topologies[int(d.primitive.topology)] << "\"";
    // stripIndexFormat is written only when set, so an unset optional becomes an absent member
    // rather than a null.
    if (d.primitive.strip_index_format)
        j << ",\"stripIndexFormat\":\"" << (*d.primitive.strip_index_format == IndexFormat::Uint16 ? "uint16" : "uint32") << "\"";
    // Booleans are spelled out as true and false, since a stream would otherwise print them as 1
    // and 0.
    j << ",\"frontFace\":\"" << (d.primitive.front_face == FrontFace::Ccw ? "ccw" : "cw") << "\",\"cullMode\":\""
      << cull[int(d.primitive.cull_mode)] << "\",\"unclippedDepth\":" << (d.primitive.unclipped_depth ? "true" : "false")
      << "}";
    // Depth-stencil state is optional, as in WebGPU, and is left out when unset. Its two bias
    // floats go through number() to keep full precision.
    if (d.depth_stencil) {
        const DepthStencilState& s = *d.depth_stencil;
        j << ",\"depthStencil\":{\"format\":" << format_name(s.format)
          << ",\"depthWriteEnabled\":" << (s.depth_write_enabled ? "true" : "false")
          << ",\"depthCompare\":" << compare_name(s.depth_compare) << ",\"stencilFront\":" << stencil_face(s.stencil_front)
          << ",\"stencilBack\":" << stencil_face(s.stencil_back) << ",\"stencilReadMask\":" << s.stencil_read_mask
          << ",\"stencilWriteMask\":" << s.stencil_write_mask << ",\"depthBias\":" << s.depth_bias
          << ",\"depthBiasSlopeScale\":" << number(s.depth_bias_slope_scale)
          << ",\"depthBiasClamp\":" << number(s.depth_bias_clamp) << "}";
    }
    // Multisample state is always written; the mask goes out as a plain integer.
    j << ",\"multisample\":{\"count\":" << d.multisample.count << ",\"mask\":" << d.multisample.mask
      << ",\"alphaToCoverageEnabled\":" << (d.multisample.alpha_to_coverage_enabled ? "true" : "false") << "}";
    j << ",\"fragment\":{\"entryPoint\":" << json_string(d.fragment->entry_point) << ",\"constants\":{},\"targets\":[";
    for (std::size_t t = 0; t < d.fragment->targets.size(); ++t) {
        const auto& target = d.fragment->targets[t];
        j << (t ? "," : "");
        // An empty target slot is written as null, the way WebGPU's JavaScript API marks an unused
        // colour attachment, and it keeps its position in the array.
        if (!target) {
            j << "null";
            continue;
        }
        j << "{\"format\":" << format_name(target->format);
        // blend appears only when the target has one. The write mask goes out as its numeric bit
        // set.
        if (target->blend)
            j << ",\"blend\":{\"color\":" << blend_component(target->blend->color)
              << ",\"alpha\":" << blend_component(target->blend->alpha) << "}";
        j << ",\"writeMask\":" << target->write_mask << "}";
    }
    j << "]}}";
    return j.str();
}

// Only buffer bindings can be expressed. Each entry gets a buffer member whose type is looked up
// by enumerator value among three names, and visibility is printed as its numeric stage bits.
std::string bind_group_layout_json(const BindGroupLayoutDescriptor& d) {
    std::ostringstream j;
    j << "{\"label\":" << json_string(d.label) << ",\"entries\":[";
    for (std::size_t i = 0; i < d.entries.size(); ++i) {
        const BindGroupLayoutEntry& e = d.entries[i];
        EXPECT_EQ(e.count, 0u);  // not an array: the JavaScript API has no member for it
        const char* types[] = {"uniform", "storage", "read-only-storage"};
        j << (i ? "," : "") << "{\"binding\":" << e.binding << ",\"visibility\":" << e.visibility
          << ",\"buffer\":{\"type\":\"" << types[int(e.buffer.type)]
          << "\",\"hasDynamicOffset\":" << (e.buffer.has_dynamic_offset ? "true" : "false")
          << ",\"minBindingSize\":" << e.buffer.min_binding_size << "}}";
    }
    j << "]}";
    return j.str();
}

// One named pipeline to build on both sides. gbuffer picks the G-buffer pipeline over the forward
// one, and change, when set, alters the descriptor and the bind group layout after they are made.
struct PipelineCase {
    std::string name;
    bool gbuffer;
    std::function<void(RenderPipelineDescriptor&, BindGroupLayoutDescriptor&)> change;
};

// Builds the renderer's descriptor and layout and applies the case's change. It then packs them
// with the matching WGSL source and the shader and layout labels into one request entry. The test
// repeats the same construction for the software device, so both sides judge the same descriptor.
std::string pipeline_request_entry(const PipelineCase& c) {
    RenderPipelineDescriptor d = pipeline_descriptor(c.gbuffer, nullptr, nullptr);
    BindGroupLayoutDescriptor bgl = bind_group_layout_descriptor(c.gbuffer);
    if (c.change) c.change(d, bgl);
    const std::string prefix = c.gbuffer ? "quorix_render.gbuffer." : "quorix_render.forward.";
    return "{\"name\":" + json_string(c.name) +
           ",\"code\":" + json_string(std::string(c.gbuffer ? kGbufferShaderWgsl : kForwardShaderWgsl)) +
           ",\"shaderLabel\":" + json_string(prefix + "shader") + ",\"layoutLabel\":" + json_string(prefix + "layout") +
           ",\"bindGroupLayout\":" + bind_group_layout_json(bgl) + ",\"descriptor\":" + pipeline_json(d) + "}";
}

// Where SwiftShader's Vulkan driver manifest is looked for when VK_ICD_FILENAMES names none:
// the Vulkan loader's standard manifest folders, then the files of Debian's chromium-common
// package, which ships the driver beside Chromium rather than among the loader's manifests
// (and whose install folder is its own choice, not ours).
const char* const kIcdFolders[] = {"/etc/vulkan/icd.d", "/usr/local/share/vulkan/icd.d", "/usr/share/vulkan/icd.d"};
// Lists the files of the chromium-common package. Errors are discarded, so a system without dpkg
// or without the package simply yields no lines.
const char* const kIcdPackageQuery = "dpkg -L chromium-common 2>/dev/null";

// Takes the name after the last slash, or the whole string when there is none, since npos + 1
// wraps to 0. It accepts names that contain swiftshader and end in .json after at least one other
// character: /x/a_swiftshader.json matches, /x/.json does not.
bool is_swiftshader_manifest(const std::string& path) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return name.find("swiftshader") != std::string::npos && name.size() > 5 &&
           name.compare(name.size() - 5, 5, ".json") == 0;
}

// The driver manifest, or "" when none is found.
std::string find_swiftshader_icd() {
    // A non-empty VK_ICD_FILENAMES wins outright and is returned unchecked; oracle_missing stats
    // it afterwards.
    if (const char* env = std::getenv("VK_ICD_FILENAMES"); env != nullptr && *env != '\0') return env;
    for (const char* folder : kIcdFolders) {
        // The error_code overload turns a missing or unreadable folder into an empty iteration
        // instead of an exception.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (is_swiftshader_manifest(entry.path().string())) return entry.path().string();
        }
    }
    std::string found;
    if (FILE* pipe = popen(kIcdPackageQuery, "r")) {
        std::array<char, 4096> line;
        // Reading continues after a match, draining the pipe before pclose. found.empty() keeps
        // only the first existing regular file.
        while (fgets(line.data(), line.size(), pipe) != nullptr) {
            std::string path(line.data());
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
            struct stat st{};
            if (found.empty() && is_swiftshader_manifest(path) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                found = path;
        }
        pclose(pipe);
    }
    return found;
}

// The search runs once per process, on first use, and its result (even an empty one) is shared by
// oracle_missing and run_oracle.
const std::string& swiftshader_icd() {
    static const std::string icd = find_swiftshader_icd();
    return icd;
}

// Why the oracle cannot run here, or "" when it can.
std::string oracle_missing() {
    // Checks run in a fixed order: the webgpu package, a driver manifest, the manifest's
    // existence, then node. Only the first lack found is reported.
    struct stat st{};
    if (stat((std::string(kOracleDir) + "/node_modules/webgpu").c_str(), &st) != 0)
        return std::string("the WebGPU oracle is not installed: run scripts/bootstrap.sh (npm ci in ") + kOracleDir + ")";
    if (swiftshader_icd().empty()) {
        std::string where;
        for (const char* folder : kIcdFolders) where += std::string(folder) + ", ";
        return "SwiftShader's Vulkan driver is missing (no *swiftshader*.json in " + where +
               "nor among the files of chromium-common, and VK_ICD_FILENAMES is unset): run scripts/bootstrap.sh";
    }
    // Searched paths were already seen to exist, so this mostly catches a VK_ICD_FILENAMES that
    // names no file.
    if (stat(swiftshader_icd().c_str(), &st) != 0)
        return "SwiftShader's Vulkan driver (" + swiftshader_icd() + ", from VK_ICD_FILENAMES) is missing";
    // Any non-zero status from the shell, including node not being found, counts as node missing.
    if (std::system("node --version >/dev/null 2>&1") != 0) return "node is missing: run scripts/bootstrap.sh";
    return "";
}

// Only the exact value 1 requires oracles. Unset, empty or any other value lets the tests skip.
bool oracles_required() {
    const char* env = std::getenv("QX_REQUIRE_ORACLES");
    return env != nullptr && std::string(env) == "1";
}

// Meant as a test's first statement. FAIL and GTEST_SKIP both return from the test function, so a
// required oracle fails the test and an optional one skips it, each with the reason.
#define QX_REQUIRE_ORACLE()                                                                       \
    do {                                                                                          \
        if (const std::string missing = oracle_missing(); !missing.empty()) {                     \
            if (oracles_required()) FAIL() << missing << ", and this run requires it (QX_REQUIRE_ORACLES=1)"; \
            GTEST_SKIP() << missing;                                                              \
        }                                                                                         \
    } while (false)

// Runs the oracle script; returns its output lines, or fails the test with the reason.
std::vector<std::string> run_oracle(const std::string& backend, const std::string& request) {
    // Writes the request to a fresh file, runs the script with the given backend on it, and
    // collects stdout and stderr together. Lines are returned even when the run failed, so callers
    // still see what was printed.
    const std::string dir = kOracleDir;
    const std::string& icd = swiftshader_icd();
    std::string runtime_dir;
    if (const char* env = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = env;
    // Falls back to a per-user folder under /tmp when XDG_RUNTIME_DIR is unset or empty. mkdir's
    // result is ignored, so an existing folder is simply reused.
    if (runtime_dir.empty()) {
        runtime_dir = "/tmp/qx-runtime-" + std::to_string(getuid());
        mkdir(runtime_dir.c_str(), 0700);
    }
    // mkstemp fills in the X characters in place and creates the file, so concurrent runs get
    // distinct names. The descriptor is closed and the file reopened by name for writing.
    char request_path[] = "/tmp/qx-oracle-XXXXXX";
    const int fd = mkstemp(request_path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot write the oracle request";
        return {};
    }
    close(fd);
    std::ofstream(request_path) << request;
    // A sanitized test binary's preload must not reach node.
    const std::string command = "cd '" + dir + "' && env -u LD_PRELOAD VK_ICD_FILENAMES='" + icd +
                                "' XDG_RUNTIME_DIR='" + runtime_dir + "' node render_oracle.js " + backend + " '" +
                                request_path + "' 2>&1";
    std::vector<std::string> lines;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::string current;
        std::array<char, 65536> chunk;
        std::size_t n;
        while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) current.append(chunk.data(), n);
        // pclose returns the command's wait status. Any non-zero status is reported with up to
        // 4000 characters of output, which include stderr because of the 2>&1.
        const int status = pclose(pipe);
        std::istringstream in(current);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (status != 0) ADD_FAILURE() << "the oracle failed (status " << status << "):\n" << current.substr(0, 4000);
    } else {
        ADD_FAILURE() << "cannot run node";
    }
    // The request file is removed whether the run succeeded or failed.
    std::remove(request_path);
    return lines;
}

// Keeps only lines of the form pipeline NAME RESULT. The name runs from offset 9 to the next space
// and the rest is the result, so "pipeline forward ok" maps forward to ok. A repeated name keeps
// its last result.
std::map<std::string, std::string> pipeline_results(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> out;
    for (const std::string& line : lines) {
        if (line.rfind("pipeline ", 0) != 0) continue;
        const auto space = line.find(' ', 9);
        out[line.substr(9, space - 9)] = line.substr(space + 1);
    }
    return out;
}

TEST(GpuDawnOracle, BothPipelinesValidateWithTheRenderersDescriptors) {
    QX_REQUIRE_ORACLE();
    // The two real pipelines, then changed descriptors that the software device rejects:
    // Dawn must reject them too, which shows that the comparison can fail.
    const std::vector<PipelineCase> cases = {
        {"forward", false, nullptr},
        {"gbuffer", true, nullptr},
        {"forward_missing_tangent", false, [](auto& d, auto&) { d.vertex.buffers[0].attributes.pop_back(); }},
        {"forward_uint_position", false,
         [](auto& d, auto&) { d.vertex.buffers[0].attributes[0].format = VertexFormat::Uint32; }},
        {"forward_short_stride", false, [](auto& d, auto&) { d.vertex.buffers[0].array_stride = 44; }},
        {"gbuffer_three_targets_plus_one_without_output", false,
         [](auto& d, auto&) { d.fragment->targets.push_back(ColorTargetState{TextureFormat::Rgba16Float}); }},
        {"gbuffer_fragment_only_uniform", true, [](auto&, auto& bgl) { bgl.entries[0].visibility = kStageFragment; }},
        {"gbuffer_small_binding", true, [](auto&, auto& bgl) { bgl.entries[0].buffer.min_binding_size = 64; }},
        {"forward_depth_as_colour", false,
         [](auto& d, auto&) { d.fragment->targets[0] = ColorTargetState{TextureFormat::Depth32Float}; }},
    };
    // All cases go in one request per backend, so node starts only twice.
    std::string request = "{\"pipelines\":[";
    for (std::size_t i = 0; i < cases.size(); ++i) request += (i ? "," : "") + pipeline_request_entry(cases[i]);
    request += "]}";

    // The software device is built with default options. Every validation message it raises lands
    // in ours, and an empty ours after a case means it accepted the pipeline.
    auto device = create_instance({})->request_adapter({})->request_device({"d"}).device;
    std::vector<std::string> ours;
    device->set_error_handler([&](ErrorType, const std::string& m) { ours.push_back(m); });
    // The same request is judged by Dawn's null back end and by Vulkan on SwiftShader. Each must
    // answer once for every case name.
    for (const std::string backend : {"null", "vulkan"}) {
        const auto results = pipeline_results(run_oracle(backend, request));
        ASSERT_EQ(results.size(), cases.size()) << backend;
        for (const PipelineCase& c : cases) {
            const std::string& dawn = results.at(c.name);
            ours.clear();
            // The descriptor is rebuilt here because the software device needs its own shader
            // module and pipeline layout, which the JSON leaves to the script.
            auto d = pipeline_descriptor(c.gbuffer, nullptr, nullptr);
            auto bgl_desc = bind_group_layout_descriptor(c.gbuffer);
            if (c.change) c.change(d, bgl_desc);
            auto module = device->create_shader_module(
                {"m", std::string(c.gbuffer ? kGbufferShaderWgsl : kForwardShaderWgsl)});
            d.vertex.module = module;
            d.fragment->module = module;
            d.layout = device->create_pipeline_layout({"l", {device->create_bind_group_layout(bgl_desc)}, {}});
            device->create_render_pipeline(d);
            // A case must pass on both sides exactly when it has no change; Dawn signals
            // acceptance with the text ok.
            const bool expect_ok = !c.change;
            EXPECT_EQ(dawn == "ok", expect_ok) << backend << " " << c.name << ": " << dawn;
            EXPECT_EQ(ours.empty(), expect_ok) << c.name << ": " << (ours.empty() ? "" : ours[0]);
        }
    }
}

// One clear to compare: a width by height target cleared to a linear RGBA colour.
struct Frame {
    uint32_t width, height;
    float colour[4];
};

// Runs every frame through Dawn on SwiftShader and through the back end; calls `compare`
// with both results of each frame.
void clear_frames(const std::vector<Frame>& frames,
                  const std::function<void(const Frame&, const std::vector<uint8_t>& ours,
                                           const std::vector<uint8_t>& dawn)>& compare) {
    // Every frame goes into one request, so Dawn runs once. Components are printed with number()
    // so Dawn clears to the exact float the back end receives.
    std::string request = "{\"clears\":[";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        request += std::string(i ? "," : "") + "{\"width\":" + std::to_string(f.width) +
                   ",\"height\":" + std::to_string(f.height) + ",\"colour\":[" + number(f.colour[0]) + "," +
                   number(f.colour[1]) + "," + number(f.colour[2]) + "," + number(f.colour[3]) + "]}";
    }
    request += "]}";
    // Only Vulkan renders. The first output line must name SwiftShader, so a run on some other
    // Vulkan driver is caught.
    const std::vector<std::string> lines = run_oracle("vulkan", request);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("SwiftShader"), std::string::npos) << lines[0];

    RenderBackend backend;
    std::size_t compared = 0;
    // Each line of the form clear INDEX followed by decimal bytes gives a frame index and Dawn's
    // read-back. Any other line is ignored.
    for (const std::string& line : lines) {
        if (line.rfind("clear ", 0) != 0) continue;
        std::istringstream in(line.substr(6));
        std::size_t index;
        in >> index;
        std::vector<uint8_t> dawn;
        for (int b; in >> b;) dawn.push_back(uint8_t(b));
        ASSERT_LT(index, frames.size());
        const Frame& f = frames[index];
        // The back end renders the same frame and compare gets both byte vectors. compared
        // confirms that Dawn answered for every frame.
        compare(f, backend.render_bytes(f.colour, f.width, f.height), dawn);
        ++compared;
    }
    EXPECT_EQ(compared, frames.size());
}

// One 1x1 frame per value, with neighbours wrapping at the end. With ten values, frame 5 uses
// values 5, 6, 2 and 5 for red, green, blue and alpha. An empty list gives no frames.
std::vector<Frame> one_pixel_frames(const std::vector<float>& values) {
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        // Alpha is linear: it takes the same value as red; green and blue take neighbours.
        frames.push_back({1, 1, {v, values[(i + 1) % values.size()], values[(i + 7) % values.size()], v}});
    }
    return frames;
}

TEST(GpuDawnOracle, ClearBytesEqualSwiftShaders) {
    QX_REQUIRE_ORACLE();
    // The ends and the middle, tiny values in and around the linear segment of the sRGB
    // curve (which ends at 0.0031308), values outside 0..1, a regular sweep and a
    // pseudo-random spread.
    std::vector<float> values = {0.0f, 1.0f, 0.5f, 0.25f, 0.75f, 0.0031308f, 0.0031307f, 0.0031309f, 0.003f,
                                 0.0032f, 0.0001f, 1e-5f, 1e-7f, 1e-30f, 0.00015f, 0.0003035f, 0.000455f,
                                 0.0019607844f, 0.0392157f, -0.5f, -1e-6f, 1.5f, 1.0000001f, 100.0f, -1e30f, 1e30f};
    // A sweep of 65 evenly spaced values from 0 to 1 inclusive, in steps of 1/64.
    for (int i = 0; i <= 64; ++i) values.push_back(float(i) / 64.0f);
    // A fixed linear congruential generator, so every run uses the same values. The top 24 bits of
    // the state over 2^24 give u in [0, 1), and even i scales u by 0.01 to crowd the dark end of
    // the curve.
    uint32_t state = 12345;
    for (int i = 0; i < 400; ++i) {
        state = state * 1664525u + 1013904223u;
        const float u = float(state >> 8) / 16777216.0f;
        values.push_back(i % 2 ? u : u * 0.01f);
    }
    std::vector<Frame> frames = one_pixel_frames(values);
    frames.push_back({65, 2, {0.5f, 0.0031308f, 1.5f, 0.5f}});  // a padded row
    frames.push_back({2, 1, {1.0f, 0.0f, 0.0f, 1.0f}});
    // Every frame's bytes must match exactly; a failure prints the colour of that clear.
    clear_frames(frames, [](const Frame& f, const std::vector<uint8_t>& ours, const std::vector<uint8_t>& dawn) {
        ASSERT_EQ(ours, dawn) << "clear (" << number(f.colour[0]) << ", " << number(f.colour[1]) << ", "
                              << number(f.colour[2]) << ", " << number(f.colour[3]) << ")";
    });
}

// Where the exact sRGB encoding lies a hair from a rounding boundary, SwiftShader's
// approximate power function may land on the other side. Such values differ by one step at
// most, and only there; everywhere else the bytes are equal (above).
TEST(GpuDawnOracle, HalfwayEncodingsDifferByAtMostOneStep) {
    QX_REQUIRE_ORACLE();
    std::vector<float> values;
    for (int k = 0; k < 255; ++k) {
        // The sRGB value halfway between bytes k and k + 1, decoded to linear with the standard
        // inverse curve. For k = 0, s = 0.5 / 255 lies below 0.04045, so the linear value is s /
        // 12.92.
        const double s = (k + 0.5) / 255.0;  // halfway between two bytes
        values.push_back(static_cast<float>(s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4)));
    }
    std::size_t differing = 0;
    clear_frames(one_pixel_frames(values), [&](const Frame& f, const std::vector<uint8_t>& ours,
                                               const std::vector<uint8_t>& dawn) {
        ASSERT_EQ(ours.size(), dawn.size());
        // Only the three colour channels pass through the sRGB curve; alpha is checked after the
        // loop.
        for (int c = 0; c < 3; ++c) {
            if (ours[c] == dawn[c]) continue;
            ++differing;
            const double c_lin = f.colour[c];
            // The exact encoding times 255. A differing byte is allowed only one step apart, and
            // only where this value's fraction lies within 0.002 of one half, that is, next to a
            // rounding boundary.
            const double exact = 255.0 * (c_lin <= 0.0031308 ? c_lin * 12.92 : 1.055 * std::pow(c_lin, 1 / 2.4) - 0.055);
            EXPECT_EQ(std::abs(int(ours[c]) - int(dawn[c])), 1) << number(c_lin);
            EXPECT_LT(std::abs(exact - std::floor(exact) - 0.5), 0.002) << number(c_lin);
        }
        EXPECT_EQ(ours[3], dawn[3]);  // alpha is linear: no power function involved
    });
    // The count is only printed: it shows how many boundary values differ, and the test sets no
    // limit on it.
    std::printf("halfway encodings differing from SwiftShader by one step: %zu of %zu\n", differing,
                values.size() * 3);
}

}  // namespace
}  // namespace qx::gpu
