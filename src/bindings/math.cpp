// The value classes Vec2, AABB, Vec3, Vec4, Mat4x4 and Quaternion. Each instance holds its
// f32 components inline; methods and operators return new instances and only property
// assignment mutates. Operators take an instance on the left and return NotImplemented for
// any other operand, so Python raises its usual TypeError.
#include "frame/module_builder.hpp"
#include "geometry/vectors.hpp"
#include "registry.hpp"

namespace qx::bindings {
namespace {

using geometry::Aabb;
using geometry::Mat4;
using geometry::Quat;
using geometry::Vec2;
using geometry::Vec3;
using geometry::Vec4;
using py::Class;
using py::InstanceOf;

// A component as a read-write float property.
template <class T, float T::*Field>
float get_field(const T& v) {
    // One instantiation per class and component: Field is a pointer to a float member, so the same
    // getter serves Vec2.x, Quaternion.w and every other component.
    return v.*Field;
}
template <class T, float T::*Field>
void set_field(T& v, float value) {
    v.*Field = value;
}
// The property call needs the template keyword because Class<T> depends on T; add_field lets each
// component take one line in the register functions.
template <class T, float T::*Field>
void add_field(Class<T>& c, const char* name, const char* doc) {
    c.template property<&get_field<T, Field>, &set_field<T, Field>>(name, doc);
}

// These generic adapters turn member calls into free functions the class builder can bind; each
// registered class instantiates only the ones it uses.
template <class T>
std::string repr_of(const T& v) {
    return geometry::repr(v);
}
template <class T>
float length_of(const T& v) {
    return v.length();
}
template <class T>
T normalized(const T& v) {
    return v.normalize();
}
// The second operand is declared as InstanceOf<T>, so it must be an instance of the same class
// rather than a tuple.
template <class T>
float dot_of(const T& a, InstanceOf<T> b) {
    return a.dot(*b.value);
}
// One function backs both Vec3.add and the + slot of Vec2 and Vec3.
template <class T>
T sum(const T& a, InstanceOf<T> b) {
    return a + *b.value;
}
template <class T>
T difference(const T& a, InstanceOf<T> b) {
    return a - *b.value;
}
// Only instance * number works: Vec2(1, 2) * 3 gives Vec2(3, 6), while 3 * Vec2(1, 2) puts the
// number on the left and ends in TypeError.
template <class T>
T scaled(const T& a, float s) {
    return a * s;
}

// Vec2 and AABB.
Vec2 make_vec2(float x, float y) { return {x, y}; }
// The other endpoint must be a Vec2 instance and t arrives as an f32; the result is a new Vec2.
Vec2 vec2_lerp(const Vec2& a, InstanceOf<Vec2> b, float t) { return a.lerp(*b.value, t); }

Aabb make_aabb(float min_x, float min_y, float max_x, float max_y) { return {min_x, min_y, max_x, max_y}; }
// contains takes a Vec2 instance and intersects an AABB instance; both return plain bools.
bool aabb_contains(const Aabb& b, InstanceOf<Vec2> v) { return b.contains(*v.value); }
bool aabb_intersects(const Aabb& b, InstanceOf<Aabb> o) { return b.intersects(*o.value); }
Vec2 aabb_center(const Aabb& b) { return b.center(); }
Vec2 aabb_size(const Aabb& b) { return b.size(); }
// Returns a new box; the receiver is not changed, in line with the rule that only property
// assignment mutates.
Aabb aabb_expand(const Aabb& b, float amount) { return b.expand(amount); }

// Vec3 and Vec4.
Vec3 make_vec3(float x, float y, float z) { return {x, y, z}; }
Vec3 vec3_cross(const Vec3& a, InstanceOf<Vec3> b) { return a.cross(*b.value); }
// Bound to the unary minus slot, so -Vec3(1, 2, 3) gives a new Vec3(-1, -2, -3).
Vec3 vec3_negate(const Vec3& a) { return -a; }

Vec4 make_vec4(float x, float y, float z, float w) { return {x, y, z, w}; }

// Quaternion.
Quat quat_identity() { return Quat::identity(); }
// The axis must be a Vec3 instance; radians arrives as f32.
Quat quat_from_axis_angle(InstanceOf<Vec3> axis, float radians) { return Quat::from_axis_angle(*axis.value, radians); }
// Arguments go through in roll, pitch, yaw order, matching the signature string.
Quat quat_from_euler_xyz(float roll, float pitch, float yaw) { return Quat::from_euler_xyz(roll, pitch, yaw); }
// Bound both as mul and as the * slot, so q1 * q2 and q1.mul(q2) give the same Hamilton product;
// order matters, as the product does not commute.
Quat quat_mul(const Quat& a, InstanceOf<Quat> b) { return a * *b.value; }
Quat quat_conjugate(const Quat& q) { return q.conjugate(); }
Mat4 quat_to_mat4(const Quat& q) { return q.to_mat4(); }

// Mat4x4.
Mat4 mat_identity() { return Mat4::identity(); }
// Static constructors take instances, not tuples: Mat4x4.from_translation(Vec3(1, 2, 3)) works but
// a plain (1, 2, 3) does not.
Mat4 mat_from_translation(InstanceOf<Vec3> v) { return Mat4::from_translation(*v.value); }
Mat4 mat_from_scale(InstanceOf<Vec3> v) { return Mat4::from_scale(*v.value); }
Mat4 mat_from_rotation(InstanceOf<Quat> q) { return Mat4::from_rotation(*q.value); }
Mat4 mat_mul(const Mat4& a, InstanceOf<Mat4> b) { return a * *b.value; }
Vec3 mat_transform_point(const Mat4& m, InstanceOf<Vec3> v) { return m.transform_point(*v.value); }
Vec3 mat_transform_direction(const Mat4& m, InstanceOf<Vec3> v) { return m.transform_direction(*v.value); }
Mat4 mat_transpose(const Mat4& m) { return m.transpose(); }
// Copies the 16 stored floats in storage order, which the class docstring gives as column-major:
// element (row 1, column 2) is data()[4 * 2 + 1] = data()[9].
py::Ref mat_data(const Mat4& m) {
    py::Ref list = py::own(PyList_New(16));
    for (Py_ssize_t i = 0; i < 16; ++i) PyList_SET_ITEM(list.get(), i, py::own(PyFloat_FromDouble(m.m[i])).release());
    return list;
}

}  // namespace

// Each class is defined with its constructor first, then fields, methods and slots are chained on,
// and only the finished type object is added to the module.
void register_math_2d(py::ModuleBuilder& m) {
    // The "Vec2(x, y)\n--\n\n" prefix gives help() a text signature, and the constructor string
    // declares the parameters used for call parsing.
    auto& vec2 = Class<Vec2>::define("Vec2", "Vec2(x, y)\n--\n\nA 2D vector of f32 components.")
                     .constructor<&make_vec2>("Vec2(x, y)");
    add_field<Vec2, &Vec2::x>(vec2, "x", "x component");
    add_field<Vec2, &Vec2::y>(vec2, "y", "y component");
    // Vec2 exposes +, - and * only as operator slots; Vec3 below also offers them as named
    // methods.
    vec2.method<&dot_of<Vec2>>("dot($self, other)", "")
        .method<&length_of<Vec2>>("length($self)", "")
        .method<&normalized<Vec2>>("normalize($self)", "")
        .method<&vec2_lerp>("lerp($self, other, t)", "")
        .binary<&sum<Vec2>>(Py_nb_add)
        .binary<&difference<Vec2>>(Py_nb_subtract)
        .binary<&scaled<Vec2>>(Py_nb_multiply)
        .repr<&repr_of<Vec2>>();
    m.add_class(Class<Vec2>::type_object());

    auto& aabb = Class<Aabb>::define(
                     "AABB", "AABB(min_x, min_y, max_x, max_y)\n--\n\nA 2D axis-aligned box of f32 bounds.")
                     .constructor<&make_aabb>("AABB(min_x, min_y, max_x, max_y)");
    add_field<Aabb, &Aabb::min_x>(aabb, "min_x", "lower x bound");
    add_field<Aabb, &Aabb::min_y>(aabb, "min_y", "lower y bound");
    add_field<Aabb, &Aabb::max_x>(aabb, "max_x", "upper x bound");
    add_field<Aabb, &Aabb::max_y>(aabb, "max_y", "upper y bound");
    aabb.method<&aabb_contains>("contains($self, v)", "")
        .method<&aabb_intersects>("intersects($self, other)", "")
        .method<&aabb_center>("center($self)", "")
        .method<&aabb_size>("size($self)", "")
        .method<&aabb_expand>("expand($self, amount)", "")
        .repr<&repr_of<Aabb>>();
    m.add_class(Class<Aabb>::type_object());
}

void register_math_3d(py::ModuleBuilder& m) {
    auto& vec3 = Class<Vec3>::define("Vec3", "Vec3(x, y, z)\n--\n\nA 3D vector of f32 components.")
                     .constructor<&make_vec3>("Vec3(x, y, z)");
    add_field<Vec3, &Vec3::x>(vec3, "x", "x component");
    add_field<Vec3, &Vec3::y>(vec3, "y", "y component");
    add_field<Vec3, &Vec3::z>(vec3, "z", "z component");
    vec3.method<&dot_of<Vec3>>("dot($self, other)", "")
        .method<&vec3_cross>("cross($self, other)", "")
        .method<&length_of<Vec3>>("length($self)", "")
        .method<&normalized<Vec3>>("normalize($self)", "")
        .method<&sum<Vec3>>("add($self, other)", "")
        .method<&difference<Vec3>>("sub($self, other)", "")
        .method<&scaled<Vec3>>("mul($self, scalar)", "")
        .binary<&sum<Vec3>>(Py_nb_add)
        .binary<&difference<Vec3>>(Py_nb_subtract)
        .binary<&scaled<Vec3>>(Py_nb_multiply)
        .unary<&vec3_negate>(Py_nb_negative)
        .repr<&repr_of<Vec3>>();
    m.add_class(Class<Vec3>::type_object());

    auto& vec4 = Class<Vec4>::define("Vec4", "Vec4(x, y, z, w)\n--\n\nA 4D vector of f32 components.")
                     .constructor<&make_vec4>("Vec4(x, y, z, w)");
    add_field<Vec4, &Vec4::x>(vec4, "x", "x component");
    add_field<Vec4, &Vec4::y>(vec4, "y", "y component");
    add_field<Vec4, &Vec4::z>(vec4, "z", "z component");
    add_field<Vec4, &Vec4::w>(vec4, "w", "w component");
    // Vec4 has no arithmetic: only dot, length, normalize and repr.
    vec4.method<&dot_of<Vec4>>("dot($self, other)", "")
        .method<&length_of<Vec4>>("length($self)", "")
        .method<&normalized<Vec4>>("normalize($self)", "")
        .repr<&repr_of<Vec4>>();
    m.add_class(Class<Vec4>::type_object());

    // Mat4x4 and Quaternion have no constructor; new instances only come from their static methods
    // or from operations on existing ones.
    Class<Mat4>::define("Mat4x4",
                        "A 4×4 f32 matrix stored column-major: element (row r, column c) is data()[4c + r].\n"
                        "Instances come from the static constructors.")
        .static_method<&mat_identity>("identity()", "4×4 identity matrix.")
        .static_method<&mat_from_translation>("from_translation(v)", "Translation matrix: T(v).")
        .static_method<&mat_from_scale>("from_scale(v)", "Non-uniform scale matrix: S(v).")
        .static_method<&mat_from_rotation>("from_rotation(q)", "Rotation matrix from a unit quaternion.")
        .method<&mat_mul>("mul($self, other)", "Matrix multiplication: `self * other`.")
        .method<&mat_transform_point>("transform_point($self, v)",
                                      "Transform a point (applies translation): returns `self * (x,y,z,1)` as Vec3.")
        .method<&mat_transform_direction>(
            "transform_direction($self, v)",
            "Transform a direction (ignores translation): returns `self * (x,y,z,0)` as Vec3.")
        .method<&mat_transpose>("transpose($self)", "Transpose of this matrix.")
        .method<&mat_data>("data($self)", "Flat 16-element list, column-major, ready for GPU upload.")
        .repr<&repr_of<Mat4>>();
    m.add_class(Class<Mat4>::type_object());

    auto& quat = Class<Quat>::define("Quaternion",
                                     "A rotation quaternion with vector part (x, y, z) and scalar part w, f32.\n"
                                     "Instances come from the static constructors.");
    add_field<Quat, &Quat::x>(quat, "x", "x of the vector part");
    add_field<Quat, &Quat::y>(quat, "y", "y of the vector part");
    add_field<Quat, &Quat::z>(quat, "z", "z of the vector part");
    add_field<Quat, &Quat::w>(quat, "w", "scalar part");
    // The * slot accepts only another Quaternion on the right; a number or a Vec3 there gives
    // NotImplemented and so TypeError.
    quat.static_method<&quat_identity>("identity()", "Identity quaternion (no rotation).")
        .static_method<&quat_from_axis_angle>("from_axis_angle(axis, radians)",
                                              "Build a quaternion from an axis-angle rotation.\n"
                                              "`axis` should be a unit vector; `radians` is the rotation angle.")
        .static_method<&quat_from_euler_xyz>(
            "from_euler_xyz(roll, pitch, yaw)",
            "Build a quaternion from Euler angles in radians: a rotation about X by `roll`, then about Y by\n"
            "`pitch`, then about Z by `yaw`, all about the fixed axes (qz(yaw) * qy(pitch) * qx(roll)).")
        .method<&normalized<Quat>>("normalize($self)", "Return a unit-length copy of this quaternion.")
        .method<&quat_mul>("mul($self, other)", "Hamilton product: `self * other`.")
        .method<&quat_conjugate>("conjugate($self)", "Conjugate (inverse rotation for unit quaternions).")
        .method<&quat_to_mat4>("to_mat4($self)", "Convert to a column-major 4×4 rotation matrix.")
        .binary<&quat_mul>(Py_nb_multiply)
        .repr<&repr_of<Quat>>();
    m.add_class(Class<Quat>::type_object());
}

}  // namespace qx::bindings
