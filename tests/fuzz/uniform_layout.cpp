// The uniform-layout generator on arbitrary channel lists (names and types of any bytes,
// biased towards the six known types and their near misses). Both entry points are compared
// with a plain reference written from the layout rule: offsets, stride and the struct text
// for a list of known types, and the message naming the first unknown type otherwise.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_check.hpp"
#include "material/uniform_layout.hpp"

using namespace qx::material;

namespace {

const char* const type_names[] = {"f32", "i32", "u32", "vec2f", "vec3f", "vec4f",
                                  "F32", "vec2<f32>", "vec3", "", "f32 ", "vec3f\0", "mat4x4f"};

// Size and alignment by the table, written out independently of the code under test.
bool reference_type(const std::string& t, uint64_t& size, uint64_t& align) {
    if (t == "f32" || t == "i32" || t == "u32") size = 4, align = 4;
    else if (t == "vec2f") size = 8, align = 8;
    else if (t == "vec3f") size = 12, align = 16;
    else if (t == "vec4f") size = 16, align = 16;
    else return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string struct_name = in.ConsumeRandomLengthString(24);
    std::vector<Channel> channels;
    while (in.remaining_bytes() > 0 && channels.size() < 256) {
        std::string name = in.ConsumeRandomLengthString(12);
        std::string type;
        if (in.ConsumeBool()) type = type_names[in.ConsumeIntegralInRange<std::size_t>(0, std::size(type_names) - 1)];
        else type = in.ConsumeRandomLengthString(8);
        channels.emplace_back(std::move(name), std::move(type));
    }

    // The reference: every channel at the running offset rounded up to its alignment.
    std::vector<uint64_t> offsets;
    std::string text = "struct " + struct_name + " {\n";
    std::string unknown;
    uint64_t running = 0, largest = 1;
    for (const Channel& c : channels) {
        uint64_t csize = 0, calign = 0;
        if (!reference_type(c.second, csize, calign)) {
            unknown = "Unknown WGSL type: " + c.second;
            break;
        }
        uint64_t offset = running;
        while (offset % calign != 0) ++offset;
        offsets.push_back(offset);
        running = offset + csize;
        if (calign > largest) largest = calign;
        text += "    " + c.first + ": " + c.second + ",";
        if (c.second == "vec3f") text += "  // offset " + std::to_string(offset) + ", align 16, size 16 (padded)";
        text += "\n";
    }
    uint64_t stride = running;
    while (stride % largest != 0) ++stride;
    text += "};";

    std::string layout_error, struct_error;
    UniformLayout layout;
    std::string generated;
    try {
        layout = compute_layout(channels);
    } catch (const qx::InvalidArgument& e) {
        layout_error = e.what();
    }
    try {
        generated = generate_wgsl_struct(struct_name, channels);
    } catch (const qx::InvalidArgument& e) {
        struct_error = e.what();
    }
    // Exceptions carry their message as C text, so a type name with a NUL in it is cut there
    // (how such messages reach Python is being mended separately).
    unknown = unknown.substr(0, unknown.find('\0'));
    QX_FUZZ_REQUIRE(layout_error == unknown, "compute_layout's error differs from the reference: " + layout_error);
    QX_FUZZ_REQUIRE(struct_error == unknown, "generate_wgsl_struct's error differs from the reference: " + struct_error);
    if (!unknown.empty()) return 0;

    QX_FUZZ_REQUIRE(layout.stride == stride, "stride differs from the reference");
    QX_FUZZ_REQUIRE(layout.offsets.size() == channels.size(), "one offset per channel");
    for (std::size_t i = 0; i < channels.size(); ++i) {
        QX_FUZZ_REQUIRE(layout.offsets[i].name == channels[i].first, "offsets out of channel order");
        QX_FUZZ_REQUIRE(layout.offsets[i].offset == offsets[i], "offset differs from the reference");
    }
    QX_FUZZ_REQUIRE(generated == text, "struct text differs from the reference");
    return 0;
}
