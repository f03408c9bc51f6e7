/*
 * Implements the body record's type names, construction from a mass, velocity changes, one
 * integration step and a text form. Each velocity change first skips a zero mass, so nothing
 * divides by it.
 */
#include "rigid/body.hpp"

#include "common/float_text.hpp"

namespace qx::rigid {

const char* body_type_name(BodyType t) {
    switch (t) {
        case BodyType::Dynamic: return "Dynamic";
        case BodyType::Kinematic: return "Kinematic";
        case BodyType::Static: return "Static";
    }
    // A value outside the three enumerators also reads as Static.
    return "Static";
}

Body Body::with_mass(float mass) {
    Body b;
    b.mass = mass;
    // Only an exact zero is Static; a negative mass gives a Dynamic body.
    b.type = mass == 0.0f ? BodyType::Static : BodyType::Dynamic;
    return b;
}

void Body::apply_force(float fx, float fy, float fz, float dt) {
    if (mass == 0.0f) return;
    const float inv = 1.0f / mass;
    // Acceleration f / m over dt: a force of 2 on mass 4 for dt 0.5 adds 0.25.
    velocity.x = (fx * inv) * dt + velocity.x;
    velocity.y = (fy * inv) * dt + velocity.y;
    velocity.z = (inv * fz) * dt + velocity.z;
}

void Body::apply_impulse(float ix, float iy, float iz) {
    if (mass == 0.0f) return;
    const float inv = 1.0f / mass;
    velocity.x = ix * inv + velocity.x;
    velocity.y = iy * inv + velocity.y;
    velocity.z = iz * inv + velocity.z;
}

void Body::integrate(const Float3& g, float dt) {
    if (!moves()) return;
    velocity.x = g.x * dt + velocity.x;
    velocity.y = g.y * dt + velocity.y;
    velocity.z = g.z * dt + velocity.z;
    position.x = velocity.x * dt + position.x;
    position.y = velocity.y * dt + position.y;
    position.z = velocity.z * dt + position.z;
}

std::string repr(const Body& b) {
    std::string s = "RigidBody(handle=" + std::to_string(b.handle) + ", pos=(";
    append_fixed(s, b.position.x, 3);
    s += ',';
    append_fixed(s, b.position.y, 3);
    s += ',';
    append_fixed(s, b.position.z, 3);
    s += "), mass=";
    append_fixed(s, b.mass, 3);
    s += ')';
    return s;
}

}  // namespace qx::rigid
