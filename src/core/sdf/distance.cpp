#include "sdf/distance.hpp"

#include <cmath>
#include <cstring>

#include "common/numeric.hpp"
#include "sdf/primitive.hpp"

namespace qx::sdf {
namespace {

float get_f32(const uint8_t* b, std::size_t offset) {
    float v;
    std::memcpy(&v, b + offset, 4);
    return v;
}

inline float sq(float v) { return v * v; }

// Interior distance (negative inside) plus exterior distance, the form shared by the box,
// the cylinder and the cone: min(max(a, b), 0) + sqrt(max(a,0)^2 + max(b,0)^2), with the
// squares summed in the order each shape gives.
float box_distance(const Record& r, float dx, float dy, float dz) {
    const float qx = std::fabs(dx) - r.params[0];
    const float qy = std::fabs(dy) - r.params[1];
    const float qz = std::fabs(dz) - r.params[2];
    const float inside = nan_min(nan_max(nan_max(qx, qy), qz), 0.0f);
    const float outside =
        std::sqrt((sq(nan_max(qx, 0.0f)) + sq(nan_max(qy, 0.0f))) + sq(nan_max(qz, 0.0f)));
    return inside + outside;
}

float capsule_distance(const Record& r, float px, float py, float pz) {
    const float hx = r.params[0] * 0.5f, hy = r.params[1] * 0.5f, hz = r.params[2] * 0.5f;
    const float ax = r.center[0] - hx, ay = r.center[1] - hy, az = r.center[2] - hz;
    const float bx = r.center[0] + hx, by = r.center[1] + hy, bz = r.center[2] + hz;
    const float pax = px - ax, pay = py - ay, paz = pz - az;
    const float bax = bx - ax, bay = by - ay, baz = bz - az;
    const float len = (bax * bax + bay * bay) + baz * baz;
    float t = 0.0f;
    if (len > 0.0f) {  // also false for NaN
        t = ((pax * bax + pay * bay) + paz * baz) / len;
        t = nan_min(nan_max(t, 0.0f), 1.0f);  // a NaN quotient clamps to 0
    }
    return std::sqrt(sq(paz - baz * t) + (sq(pax - bax * t) + sq(pay - bay * t))) - r.params[3];
}

// Apex at the center, opening up the y axis with half-angle params[1], capped at the height
// params[0]. In the frame (a, b) rotated by the angle, the inside is a <= 0 and b <= 0; the
// interior term is min(max(a, b), 0), negative inside (written with -a it never would be).
float cone_distance(const Record& r, float dx, float dy, float dz) {
    const float s = r.sin_a, c = r.cos_a;
    const float rad = std::sqrt(dx * dx + dz * dz);
    const float a = rad * c - dy * s;
    const float b = (dy * c + rad * s) - r.params[0] / c;
    return nan_min(nan_max(a, b), 0.0f) + std::sqrt(sq(nan_max(a, 0.0f)) + sq(nan_max(b, 0.0f)));
}

}  // namespace

Record decode_record(const uint8_t* b) {
    Record r;
    r.center = {get_f32(b, 0), get_f32(b, 4), get_f32(b, 8)};
    r.params = {get_f32(b, 12), get_f32(b, 16), get_f32(b, 20), get_f32(b, 28)};
    std::memcpy(&r.kind, b + 32, 4);
    r.sin_a = std::sin(r.params[1]);
    r.cos_a = std::cos(r.params[1]);
    return r;
}

float primitive_distance(const Record& r, float px, float py, float pz) {
    const float dx = px - r.center[0], dy = py - r.center[1], dz = pz - r.center[2];
    switch (r.kind) {
        case kSphere: return std::sqrt((dx * dx + dy * dy) + dz * dz) - r.params[0];
        case kBox: return box_distance(r, dx, dy, dz);
        case kCylinder: {
            const float a = std::sqrt(dx * dx + dz * dz) - r.params[1];
            const float b = std::fabs(dy) - r.params[0];
            return nan_min(nan_max(a, b), 0.0f) + std::sqrt(sq(nan_max(b, 0.0f)) + sq(nan_max(a, 0.0f)));
        }
        case kCapsule: return capsule_distance(r, px, py, pz);
        case kCone: return cone_distance(r, dx, dy, dz);
        case kTorus: return std::sqrt(dy * dy + sq(std::sqrt(dx * dx + dz * dz) - r.params[0])) - r.params[1];
        case kPlane: return ((px * r.center[0] + py * r.center[1]) + pz * r.center[2]) - r.params[0];
        case kRoundedBox: return box_distance(r, dx, dy, dz) - r.params[3];
        default: return kFar;
    }
}

float scene_distance(std::span<const Record> records, float px, float py, float pz) {
    float best = kFar;
    for (const Record& r : records) {
        const float d = primitive_distance(r, px, py, pz);
        if (d < best) best = d;
    }
    return best;
}

}  // namespace qx::sdf
