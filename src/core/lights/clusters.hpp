#pragma once
// Clustered light assignment: lights are binned into the cells of a view-space froxel grid
// (cx x cy cells across the image, cz depth slices spaced exponentially from near to far).
// View space is the world translated by the eye, looking along -z, +x right, +y up.
#include <cstdint>
#include <span>
#include <vector>

namespace qx::lights {

// Kind 1 is directional (every cell); any other kind is a point-like light bounded by a
// sphere of `range`. Colour, intensity, cone, shadow slot and direction ride along unused.
struct Light {
    float px = 0.0f, py = 0.0f, pz = 0.0f;
    uint32_t kind = 0;
    float r = 1.0f, g = 1.0f, b = 1.0f;
    float intensity = 1.0f;
    float range = 10.0f;
    float inner_cone_cos = 1.0f, outer_cone_cos = 1.0f;
    float shadow_index = -1.0f;
    float dx = 0.0f, dy = -1.0f, dz = 0.0f;
};

inline constexpr uint32_t directional_kind = 1;

struct ClusterCamera {
    float eye[3] = {0.0f, 0.0f, 0.0f};
    float fov_y = 1.0471976f;  // radians (60 degrees)
    float aspect = 1.7777778f;
    float near = 0.1f;
    float far = 200.0f;
};

struct ClusterDims {
    uint32_t x = 16, y = 9, z = 24;
};
inline constexpr ClusterDims default_dims{};
inline constexpr uint32_t default_cluster_count = 16 * 9 * 24;

// Degrees to radians as the camera fields are read: f32(degrees) * f32(pi / 180).
inline float degrees_to_radians(float degrees) { return degrees * 0.017453292f; }

// Cell lists in compressed form: the lights of cell c are indices[offsets[c] .. offsets[c+1]),
// in ascending light order. Cell index = (z * cy + y) * cx + x.
struct ClusterTable {
    ClusterDims dims;
    uint32_t total_clusters = 0;
    std::vector<uint32_t> offsets;       // total_clusters + 1 entries
    std::vector<uint32_t> indices;       // every assignment
    std::vector<uint32_t> light_counts;  // cells per light, in light order

    uint64_t total_assignments() const { return indices.size(); }
    std::span<const uint32_t> cell(uint64_t index) const {
        return std::span<const uint32_t>(indices).subspan(offsets[index], offsets[index + 1] - offsets[index]);
    }
};

// Throws InvalidArgument when cx * cy * cz exceeds the u32 range, and InternalFailure when
// a non-directional light must fall back to cell 0 of a grid without cells. Tables whose
// assignments would not fit u32 indices throw std::bad_alloc.
ClusterTable cluster_lights(std::span<const Light> lights, const ClusterCamera& camera, ClusterDims dims);

}  // namespace qx::lights
