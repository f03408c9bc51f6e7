// BodyType, RigidBody and PhysicsWorld. A RigidBody holds its own body record; a world
// copies records in and hands out handles. Handles are u32 parameters, so a negative or too
// large handle fails conversion, while one that is simply not in the world is ignored.
#include <cstdint>

#include "common/interrupt.hpp"
#include "frame/module_builder.hpp"
#include "registry.hpp"
#include "rigid/world.hpp"

namespace qx::bindings {
namespace {

using py::Class;
using py::InstanceOf;
using rigid::Body;
using rigid::BodyType;
using rigid::Float3;
using rigid::World;

// The right operand of BodyType == and !=: another BodyType or any int, by number. An int
// beyond the i64 range equals no member.
struct BodyTypeNumber {
    // Set false only when an int did not fit in long long; body_type_equals then returns false
    // whatever value holds, since on overflow PyLong_AsLongLongAndOverflow leaves value at -1.
    bool in_range = false;
    // The operand's number: the enum value of a BodyType, or the int itself when it fits in long
    // long.
    long long value = 0;
};

}  // namespace
}  // namespace qx::bindings

namespace qx::py {
// Lets the equality binding take its right operand as a BodyTypeNumber, so comparison reads a
// plain number and never needs a Python object.
template <>
struct Converter<qx::bindings::BodyTypeNumber> {
    static bool convert(PyObject* o, qx::bindings::BodyTypeNumber& out) {
        // A BodyType operand is checked first and takes its enum number directly, so it is always
        // in range.
        if (Class<qx::rigid::BodyType>::is_instance(o)) {
            out = {true, static_cast<long long>(detail::value_of<qx::rigid::BodyType>(o))};
            return true;
        }
        // Anything that is neither a BodyType nor an int fails conversion with an error naming
        // BodyType. A bool passes PyLong_Check, so True converts to {true, 1} and compares equal
        // to the member numbered 1.
        if (!PyLong_Check(o)) return set_cannot_convert(o, "BodyType");
        // PyLong_AsLongLongAndOverflow reports overflow through this flag and raises no exception
        // for it.
        int overflow = 0;
        out.value = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A -1 result is ambiguous: it is a real -1, an overflow, or a failure, and only the last
        // sets a Python error. For example, 2**70 gives -1 with overflow = 1 and no error, so it
        // converts with in_range false.
        if (out.value == -1 && PyErr_Occurred()) return false;
        out.in_range = overflow == 0;
        return true;
    }
};
}  // namespace qx::py

namespace qx::bindings {
namespace {

// Backs int(BodyType) through the Py_nb_int slot, giving the enum's underlying number.
Py_ssize_t body_type_int(const BodyType& t) { return Py_ssize_t(t); }
// Builds the repr from rigid::body_type_name, for example "BodyType." followed by that name.
std::string body_type_repr(const BodyType& t) { return std::string("BodyType.") + rigid::body_type_name(t); }
bool body_type_equals(const BodyType& t, BodyTypeNumber other) {
    // Numbers equal to the enum value match. An overflowed int (in_range false) matches no member,
    // even though its stored value is -1.
    return other.in_range && other.value == static_cast<long long>(t);
}
// Each of these three returns the enum value that backs one class attribute.
BodyType dynamic_type() { return BodyType::Dynamic; }
BodyType kinematic_type() { return BodyType::Kinematic; }
BodyType static_type() { return BodyType::Static; }

// Widens each float component to double for the "(ddd)" format and returns a new 3-tuple owned by
// the Ref.
py::Ref float_triple(const Float3& v) {
    return py::own(Py_BuildValue("(ddd)", double(v.x), double(v.y), double(v.z)));
}

// RigidBody.
Body make_body(float mass) { return Body::with_mass(mass); }
// Overwrites only the position. Velocity and mass are left unchanged.
void body_set_position(Body& b, float x, float y, float z) { b.position = {x, y, z}; }
py::Ref body_get_position(const Body& b) { return float_triple(b.position); }
void body_set_velocity(Body& b, float vx, float vy, float vz) { b.velocity = {vx, vy, vz}; }
py::Ref body_get_velocity(const Body& b) { return float_triple(b.velocity); }
// Forwards dt unchanged. The velocity change is computed inside Body::apply_force.
void body_apply_force(Body& b, float fx, float fy, float fz, float dt) { b.apply_force(fx, fy, fz, dt); }
void body_apply_impulse(Body& b, float ix, float iy, float iz) { b.apply_impulse(ix, iy, iz); }
bool body_is_static(const Body& b) { return b.is_static(); }
// Gravity is passed in on each call, so a standalone body does not use any world's gravity.
void body_integrate(Body& b, float gx, float gy, float gz, float dt) { b.integrate({gx, gy, gz}, dt); }
std::string body_repr(const Body& b) { return rigid::repr(b); }

// PhysicsWorld.
World make_world() { return World{}; }
void world_set_gravity(World& w, float gx, float gy, float gz) { w.gravity = {gx, gy, gz}; }
// Passes the instance's body record to the world and returns the u32 handle that the other world
// methods take.
uint32_t world_add_body(World& w, InstanceOf<Body> body) { return w.add_body(*body.value); }
void world_remove_body(World& w, uint32_t handle) { w.remove_body(handle); }
py::Ref world_step(World& w, float dt) {
    // All overlapping pairs are collected before any Python object is made, so the list can be
    // created at its final size.
    const auto pairs = w.step(dt);
    // PyList_New leaves every slot empty, and the loop below fills each index 0 to size-1 before
    // the list is returned.
    py::Ref list = py::own(PyList_New(Py_ssize_t(pairs.size())));
    // The countdown is made with 1 << 14 = 16384 and ticked once per pair added to the list.
    InterruptCountdown interrupt(std::size_t(1) << 14);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // PyList_SET_ITEM steals a reference, so release() hands the tuple's ownership to the
        // list. Each handle goes out through the "I" format as an unsigned int.
        PyList_SET_ITEM(list.get(), Py_ssize_t(k),
                        py::own(Py_BuildValue("(II)", unsigned(pairs[k].a), unsigned(pairs[k].b))).release());
        interrupt.tick();
    }
    return list;
}
uint64_t world_body_count(const World& w) { return w.body_count(); }
// An absent position, such as a handle not in the world, yields None rather than an error.
py::Ref world_get_position(const World& w, uint32_t handle) {
    const auto p = w.get_position(handle);
    return p ? float_triple(*p) : py::Ref::borrow(Py_None);
}
void world_set_position(World& w, uint32_t handle, float x, float y, float z) { w.set_position(handle, {x, y, z}); }
// Origin and direction are passed through exactly as given. The hits come back as (handle,
// distance) tuples in the order raycast returns them.
py::Ref world_raycast(const World& w, float ox, float oy, float oz, float dx, float dy, float dz) {
    const auto hits = w.raycast({ox, oy, oz}, {dx, dy, dz});
    py::Ref list = py::own(PyList_New(Py_ssize_t(hits.size())));
    // Same countdown scheme as step: made with 16384 and ticked once per hit tuple.
    InterruptCountdown interrupt(std::size_t(1) << 14);
    for (std::size_t k = 0; k < hits.size(); ++k) {
        PyList_SET_ITEM(list.get(), Py_ssize_t(k),
                        py::own(Py_BuildValue("(Id)", unsigned(hits[k].handle), double(hits[k].distance))).release());
        interrupt.tick();
    }
    return list;
}
std::string world_repr(const World& w) { return rigid::repr(w); }

}  // namespace

// Defines the three classes and adds each type object to the module right after its definition
// chain.
void register_rigid(py::ModuleBuilder& m) {
    // BodyType has no constructor. Its values come from the three class attributes, and int() and
    // == go through the number forms above.
    Class<BodyType>::define("BodyType",
                            "How a body takes part in the simulation: Dynamic (0), Kinematic (1) or Static (2).\n"
                            "Compares equal to another BodyType or an int of the same number.")
        .class_attribute<&dynamic_type>("Dynamic")
        .class_attribute<&kinematic_type>("Kinematic")
        .class_attribute<&static_type>("Static")
        .unary<&body_type_int>(Py_nb_int)
        .equality<&body_type_equals>()
        .repr<&body_type_repr>();
    m.add_class(Class<BodyType>::type_object());

    // The single mass argument goes to Body::with_mass.
    Class<Body>::define("RigidBody",
                        "RigidBody(mass)\n--\n\n"
                        "A point-mass body occupying the unit cube around its position. Mass 0 makes it Static\n"
                        "(immovable), any other mass Dynamic.")
        .constructor<&make_body>("RigidBody(mass)")
        .method<&body_set_position>("set_position($self, x, y, z)", "")
        .method<&body_get_position>("get_position($self)", "")
        .method<&body_set_velocity>("set_velocity($self, vx, vy, vz)", "")
        .method<&body_get_velocity>("get_velocity($self)", "")
        .method<&body_apply_force>("apply_force($self, fx, fy, fz, dt)",
                                   "Accumulate a force over dt into velocity (F = ma → Δv = (F/m)*dt).")
        .method<&body_apply_impulse>("apply_impulse($self, ix, iy, iz)", "Apply an instantaneous impulse (Δv = I/m).")
        .method<&body_is_static>("is_static($self)", "")
        .method<&body_integrate>("integrate($self, gx, gy, gz, dt)",
                                 "Integrate position and velocity for one timestep (symplectic Euler).")
        .repr<&body_repr>();
    m.add_class(Class<Body>::type_object());

    // A PhysicsWorld takes no arguments, and its gravity changes only through set_gravity.
    Class<World>::define("PhysicsWorld",
                         "PhysicsWorld()\n--\n\n"
                         "Bodies addressed by integer handles, with gravity (default (0, -980, 0)), a step that\n"
                         "reports overlapping pairs, and ray casts.")
        .constructor<&make_world>("PhysicsWorld()")
        .method<&world_set_gravity>("set_gravity($self, gx, gy, gz)", "")
        .method<&world_add_body>("add_body($self, body)", "Add a body to the world and return its handle.")
        .method<&world_remove_body>("remove_body($self, handle)",
                                    "Remove the body with this handle (an unknown handle is ignored). Swap removal\n"
                                    "keeps the body vector dense: the last body moves into the freed slot.")
        .method<&world_step>("step($self, dt)",
                             "Step the simulation: integrate dynamics, then broad-phase AABB collision detection.\n"
                             "Returns (handle_a, handle_b) pairs whose AABBs overlap this step.")
        .method<&world_body_count>("body_count($self)", "")
        .method<&world_get_position>("get_position($self, handle)", "")
        .method<&world_set_position>("set_position($self, handle, x, y, z)", "")
        .method<&world_raycast>("raycast($self, ox, oy, oz, dx, dy, dz)",
                                "Raycast against all body AABBs.\nReturns (handle, distance) pairs sorted nearest-first.")
        .repr<&world_repr>();
    m.add_class(Class<World>::type_object());
}

}  // namespace qx::bindings
