/*
 * Builds signed-distance primitives through named factories that all funnel into make(), and packs
 * them into the fixed 48-byte GPU records laid out in the header. A Scene's gpu_bytes places the
 * records end to end by calling write_record for each primitive, and repr gives a short text form.
 */
#include "sdf/primitive.hpp"

#include <cstring>

#include "common/float_text.hpp"

namespace qx::sdf {
namespace {

Primitive make(uint32_t kind, float cx, float cy, float cz, float p0, float p1 = 0.0f, float p2 = 0.0f,
               float p3 = 0.0f) {
    // csg_op and smooth_k keep their zero defaults, and parameter slots a factory does not pass
    // stay 0.
    Primitive p;
    p.kind = kind;
    p.center = {cx, cy, cz};
    p.params = {p0, p1, p2, p3};
    return p;
}

// Little-endian on every supported platform, so a plain copy is the record's byte order.
template <class T>
void put(uint8_t* out, std::size_t offset, T v) {
    static_assert(sizeof(T) == 4);
    std::memcpy(out + offset, &v, 4);
}

}  // namespace

// sphere(1, 2, 3, 0.5) gives center {1, 2, 3} and params {0.5, 0, 0, 0}.
Primitive Primitive::sphere(float cx, float cy, float cz, float radius) { return make(kSphere, cx, cy, cz, radius); }
Primitive Primitive::box(float cx, float cy, float cz, float hx, float hy, float hz) {
    return make(kBox, cx, cy, cz, hx, hy, hz);
}
Primitive Primitive::cylinder(float cx, float cy, float cz, float height, float radius) {
    return make(kCylinder, cx, cy, cz, height, radius);
}
Primitive Primitive::capsule(float ax, float ay, float az, float bx, float by, float bz, float radius) {
    // A = (0, 0, 0), B = (2, 4, 6), radius 1 gives center (1, 2, 3) and params (2, 4, 6, 1).
    return make(kCapsule, (ax + bx) * 0.5f, (ay + by) * 0.5f, (bz + az) * 0.5f, bx - ax, by - ay, bz - az, radius);
}
Primitive Primitive::cone(float cx, float cy, float cz, float height, float angle) {
    return make(kCone, cx, cy, cz, height, angle);
}
Primitive Primitive::torus(float cx, float cy, float cz, float r_major, float r_minor) {
    return make(kTorus, cx, cy, cz, r_major, r_minor);
}
// The normal fills the center slots and d goes to params[0].
Primitive Primitive::plane(float nx, float ny, float nz, float d) { return make(kPlane, nx, ny, nz, d); }
Primitive Primitive::rounded_box(float cx, float cy, float cz, float hx, float hy, float hz, float round) {
    return make(kRoundedBox, cx, cy, cz, hx, hy, hz, round);
}

// out must have room for kRecordSize bytes starting at out.
void Primitive::write_record(uint8_t* out) const {
    put(out, 0, center[0]);
    put(out, 4, center[1]);
    put(out, 8, center[2]);
    put(out, 12, params[0]);
    put(out, 16, params[1]);
    put(out, 20, params[2]);
    put(out, 24, smooth_k);
    put(out, 28, params[3]);
    put(out, 32, kind);
    put(out, 36, csg_op);
    // Zeroing the tail leaves no byte of the record unwritten.
    std::memset(out + 40, 0, 8);
}

std::string repr(const Primitive& p) {
    // Only kind, csg_op and center are printed; params and smooth_k are not.
    std::string s = "SdfPrimitive(type=" + std::to_string(p.kind) + ", csg_op=" + std::to_string(p.csg_op) + ", center=[";
    append_fixed(s, p.center[0], 3);
    s += ',';
    append_fixed(s, p.center[1], 3);
    s += ',';
    append_fixed(s, p.center[2], 3);
    s += "])";
    return s;
}

std::vector<uint8_t> Scene::gpu_bytes() const {
    // An empty scene yields an empty vector.
    std::vector<uint8_t> out(primitives.size() * kRecordSize);
    for (std::size_t i = 0; i < primitives.size(); ++i) primitives[i].write_record(out.data() + i * kRecordSize);
    return out;
}

}  // namespace qx::sdf
