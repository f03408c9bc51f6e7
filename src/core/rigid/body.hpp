#pragma once
// A point-mass body record: the standalone RigidBody and each body held by a world. Bodies
// have no shape of their own; every body occupies the axis-aligned cube of edge 1 centred on
// its position (see broad_phase.hpp and raycast.hpp).
#include <cstdint>
#include <string>

namespace qx::rigid {

enum class BodyType : uint32_t { Dynamic = 0, Kinematic = 1, Static = 2 };

// "Dynamic", "Kinematic" or "Static".
const char* body_type_name(BodyType t);

struct Float3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct Body {
    Float3 position;
    Float3 velocity;
    float mass = 0.0f;  // 0 means immovable
    uint32_t handle = 0;
    BodyType type = BodyType::Static;

    // A massless body is Static, any other Dynamic; nothing assigns Kinematic.
    static Body with_mass(float mass);

    // Only a Dynamic body with a nonzero mass moves under integration.
    bool moves() const { return mass != 0.0f && type == BodyType::Dynamic; }
    // A Kinematic body is not static.
    bool is_static() const { return mass == 0.0f || type == BodyType::Static; }

    // Velocity changes act on any body type with a nonzero mass.
    void apply_force(float fx, float fy, float fz, float dt);
    void apply_impulse(float ix, float iy, float iz);

    // One semi-implicit Euler step: the velocity first, then the position with the new
    // velocity.
    void integrate(const Float3& gravity, float dt);
};

// "RigidBody(handle=0, pos=(0.000,0.000,0.000), mass=1.000)".
std::string repr(const Body& b);

}  // namespace qx::rigid
