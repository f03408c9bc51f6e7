#pragma once
// Signed-distance primitives and their 48-byte little-endian GPU record:
//   0  center x, y, z (f32)    12 params[0], [1], [2] (f32)    24 smooth_k (f32)
//   28 params[3] (f32)         32 kind (u32)                   36 csg_op (u32)    40 zero (8)
// smooth_k sits between params[2] and params[3], matching the shader-side struct.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qx::sdf {

inline constexpr std::size_t kRecordSize = 48;

enum Kind : uint32_t {
    kSphere = 0,
    kBox = 1,
    kCylinder = 2,
    kCapsule = 3,
    kCone = 4,
    kTorus = 5,
    kPlane = 6,
    kRoundedBox = 7,
};

struct Primitive {
    uint32_t kind = 0;
    std::array<float, 3> center{};  // the normal for a plane
    std::array<float, 4> params{};  // unused slots stay 0
    uint32_t csg_op = 0;            // stored and serialised only
    float smooth_k = 0.0f;          // stored and serialised only

    static Primitive sphere(float cx, float cy, float cz, float radius);
    static Primitive box(float cx, float cy, float cz, float hx, float hy, float hz);
    static Primitive cylinder(float cx, float cy, float cz, float height, float radius);
    // Stored as the midpoint of A and B, params B - A and the radius.
    static Primitive capsule(float ax, float ay, float az, float bx, float by, float bz, float radius);
    static Primitive cone(float cx, float cy, float cz, float height, float angle);
    static Primitive torus(float cx, float cy, float cz, float r_major, float r_minor);
    // The normal is stored as given, not normalised.
    static Primitive plane(float nx, float ny, float nz, float d);
    static Primitive rounded_box(float cx, float cy, float cz, float hx, float hy, float hz, float round);

    void write_record(uint8_t* out) const;
};

// "SdfPrimitive(type=0, csg_op=0, center=[1.000,2.000,3.000])".
std::string repr(const Primitive& p);

// An ordered list of primitive copies.
struct Scene {
    std::vector<Primitive> primitives;
    // 48 bytes per primitive, in insertion order.
    std::vector<uint8_t> gpu_bytes() const;
};

}  // namespace qx::sdf
