/*
 * Lays out WGSL uniform members in channel order. One walk rounds each channel's offset up to its
 * type's alignment, and both the offset table and the struct text come from that same walk, so
 * they always agree. An unknown type throws from the walk, so neither result is returned.
 */
#include "material/uniform_layout.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace qx::material {
namespace {

struct TypeInfo {
    uint64_t size;
    uint64_t align;  // a power of two
};

TypeInfo type_info(std::string_view type) {
    if (type == "f32" || type == "i32" || type == "u32") return {4, 4};
    if (type == "vec2f") return {8, 8};
    if (type == "vec3f") return {12, 16};
    if (type == "vec4f") return {16, 16};
    throw InvalidArgument("Unknown WGSL type: " + std::string(type));
}

// The mask trick needs a power-of-two alignment: round_up(13, 8) is (13 + 7) & ~7 = 16.
uint64_t round_up(uint64_t x, uint64_t a) { return (x + a - 1) & ~(a - 1); }

// Walks the channels once with the layout rule, handing each channel and its offset on.
template <class Visit>
uint64_t walk(const std::vector<Channel>& channels, Visit&& visit) {
    uint64_t running = 0, largest_align = 1;
    for (const Channel& c : channels) {
        const TypeInfo t = type_info(c.second);
        // For f32 then vec3f, the vec3f lands at 16, not 4, and the walk ends at 28.
        const uint64_t offset = round_up(running, t.align);
        visit(c, offset, t);
        running = offset + t.size;
        largest_align = std::max(largest_align, t.align);
    }
    // That end of 28 rounds up to the largest alignment, 16, giving a stride of 32.
    return round_up(running, largest_align);
}

}  // namespace

UniformLayout compute_layout(const std::vector<Channel>& channels) {
    UniformLayout layout;
    layout.offsets.reserve(channels.size());
    layout.stride = walk(channels, [&](const Channel& c, uint64_t offset, TypeInfo) {
        // The name is a view of the caller's channel string, so the layout is usable only while
        // those channels live unchanged.
        layout.offsets.push_back({c.first, offset});
    });
    return layout;
}

std::string generate_wgsl_struct(std::string_view struct_name, const std::vector<Channel>& channels) {
    std::string out = "struct ";
    out += struct_name;
    out += " {\n";
    walk(channels, [&](const Channel& c, uint64_t offset, TypeInfo t) {
        out += "    ";
        out += c.first;
        out += ": ";
        out += c.second;
        out += ',';
        if (c.second == "vec3f") {
            out += "  // offset " + std::to_string(offset) + ", align " + std::to_string(t.align) + ", size 16 (padded)";
        }
        out += '\n';
    });
    out += "};";
    return out;
}

}  // namespace qx::material
