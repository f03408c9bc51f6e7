/*
 * Builds cameras from optional overrides and adds scaled, translated cubes to a scene. It also
 * formats cameras, scenes and VCR presets as text and maps preset names to indices without regard
 * to ASCII case. The four presets live in one static table indexed 0 to 3: match_vcr_preset
 * searches it, while vcr_preset and repr_vcr index it directly.
 */
#include "gpu/render_scene.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/float_repr.hpp"
#include "common/float_text.hpp"

namespace qx::gpu {

Camera3D make_camera(const std::optional<std::array<float, 3>>& position,
                     const std::optional<std::array<float, 3>>& target, const std::optional<std::array<float, 3>>& up,
                     std::optional<float> fov_y_deg, std::optional<float> aspect, std::optional<float> near,
                     std::optional<float> far) {
    Camera3D c;
    if (position) c.position = *position;
    if (target) c.target = *target;
    if (up) c.up = *up;
    // Degrees to radians, so 90 gives about 1.5708.
    if (fov_y_deg) c.fov_y = *fov_y_deg * 0.017453292f;  // pi / 180 in f32
    if (aspect) c.aspect = *aspect;
    if (near) c.near = *near;
    if (far) c.far = *far;
    return c;
}

namespace {
void append_triple(std::string& out, const std::array<float, 3>& v) {
    out += '(';
    for (int i = 0; i < 3; ++i) {
        if (i) out += ", ";
        append_repr(out, v[i]);
    }
    out += ')';
}
}  // namespace

std::string repr(const Camera3D& c) {
    std::string out = "Camera3D(position=";
    append_triple(out, c.position);
    out += ", target=";
    append_triple(out, c.target);
    out += ", fov_y_deg=";
    append_fixed(out, c.fov_y_deg(), 2);
    out += ", aspect=";
    append_fixed(out, c.aspect, 4);
    out += ')';
    return out;
}

void RenderScene::add_cube_at(const std::array<float, 3>& t, float scale, uint32_t mesh, uint32_t material) {
    // A scale below 0.001 is raised to 0.001. The 16 floats put s on the diagonal, the translation
    // in elements 12 to 14 and 1 in the last.
    const float s = std::fmax(scale, 0.001f);  // NaN gives the floor
    items.push_back(DrawItem{{s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, t[0], t[1], t[2], 1.0f}, mesh, material});
}

std::string repr(const RenderScene& s) {
    std::string out = "RenderScene(items=" + std::to_string(s.items.size()) + ", clear=[";
    for (int i = 0; i < 4; ++i) {
        if (i) out += ", ";
        append_repr(out, s.clear[i]);
    }
    out += "])";
    return out;
}

// `index` must be 0 to 3; nothing here checks it.
const VcrPreset& vcr_preset(int index) {
    static const VcrPreset presets[] = {
        {"off", 0, 0.0f, false},
        {"compat", 2, 0.25f, false},
        {"standard", 4, 0.5f, true},
        {"cinematic", 8, 1.0f, true},
    };
    return presets[index];
}

int match_vcr_preset(std::string_view name) {
    // The name is compared after ASCII lowering, so "Standard" matches index 2, and the error
    // message quotes the lowered name.
    const std::string lowered = ascii_lower(name);
    for (int i = 0; i < 4; ++i)
        if (vcr_preset(i).name == lowered) return i;
    throw InvalidArgument("unknown VCR preset " + lowered + "; expected off / compat / standard / cinematic");
}

std::string repr_vcr(int index) {
    const VcrPreset& p = vcr_preset(index);
    std::string out = "VcrPipeline(preset=" + std::string(p.name) + ", k_slots=" + std::to_string(p.k_slots) +
                      ", res_scale=";
    append_fixed(out, p.res_scale, 3);
    out += p.temporal_reuse ? ", temporal=true)" : ", temporal=false)";
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace qx::gpu
