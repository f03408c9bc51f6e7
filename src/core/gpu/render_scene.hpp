#pragma once
// The values of the renderer facade: the perspective camera, the scene (draw items, clear
// colour, camera), the composite-pipeline presets, and the name matching of back ends and
// presets. Only the clear colour reaches the GPU today; items, camera and presets are kept
// and reported.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::gpu {

struct Camera3D {
    std::array<float, 3> position{0.0f, 1.5f, 3.0f};
    std::array<float, 3> target{0.0f, 0.0f, 0.0f};
    std::array<float, 3> up{0.0f, 1.0f, 0.0f};
    float fov_y = 1.0471976f;   // radians
    float aspect = 1.7777778f;  // 16 / 9
    float near = 0.1f;
    float far = 100.0f;

    // The field of view in degrees, as reported: fov_y * (180 / pi) in f32.
    float fov_y_deg() const { return fov_y * 57.29578f; }
};

// An omitted value keeps the default; a given field of view in degrees is stored in radians.
Camera3D make_camera(const std::optional<std::array<float, 3>>& position,
                     const std::optional<std::array<float, 3>>& target, const std::optional<std::array<float, 3>>& up,
                     std::optional<float> fov_y_deg, std::optional<float> aspect, std::optional<float> near,
                     std::optional<float> far);

std::string repr(const Camera3D& c);

struct DrawItem {
    std::array<float, 16> model;  // four columns of four
    uint32_t mesh;
    uint32_t material;
};

struct RenderScene {
    std::vector<DrawItem> items;
    std::array<float, 4> clear{0.0f, 0.0f, 0.0f, 0.0f};  // linear r, g, b, a
    Camera3D camera;

    // Appends a uniform scale by max(scale, 0.001) (NaN gives 0.001) followed by the
    // translation.
    void add_cube_at(const std::array<float, 3>& translation, float scale, uint32_t mesh, uint32_t material);
};

std::string repr(const RenderScene& s);

struct VcrPreset {
    std::string_view name;
    uint32_t k_slots;
    float res_scale;
    bool temporal_reuse;
};

// Presets by index: off, compat, standard, cinematic.
const VcrPreset& vcr_preset(int index);

// The preset's index for a name matched case-insensitively in ASCII; throws InvalidArgument.
int match_vcr_preset(std::string_view name);

std::string repr_vcr(int index);

// The copy of `s` with A-Z lowered and every other byte (non-ASCII UTF-8 included) kept.
std::string ascii_lower(std::string_view s);

}  // namespace qx::gpu
