/*
 * Implements the out-of-line quaternion and matrix operations and the repr text of every geometry
 * type. A quaternion is built from an axis and angle or from three Euler angles, and turns into a
 * column-major rotation matrix after normalising. The matrix product works through the columns of
 * the right operand. Each repr appends numbers to one growing string through the shared float-text
 * helpers.
 */
#include "geometry/vectors.hpp"

#include <cmath>

#include "common/float_text.hpp"

namespace qx::geometry {

// Example: axis (0, 0, 2) with radians pi gives half = pi/2, n = (0, 0, 1) and about (0, 0, 1, 0).
// A zero axis keeps n at zero, so the result is (0, 0, 0, cos(half)), which is not a unit
// quaternion.
Quat Quat::from_axis_angle(const Vec3& axis, float radians) {
    const float half = radians * 0.5f;
    const float s = std::sin(half);
    const float c = std::cos(half);
    const float d = (axis.x * axis.x + axis.y * axis.y) + axis.z * axis.z;
    Vec3 n{0.0f, 0.0f, 0.0f};
    if (d != 0.0f) {
        const float len = std::sqrt(d);
        n = {axis.x / len, axis.y / len, axis.z / len};
    }
    return {n.x * s, n.y * s, n.z * s, c};
}

Quat Quat::from_euler_xyz(float roll, float pitch, float yaw) {
    const float sr = std::sin(roll * 0.5f), cr = std::cos(roll * 0.5f);
    const float sp = std::sin(pitch * 0.5f), cp = std::cos(pitch * 0.5f);
    const float sy = std::sin(yaw * 0.5f), cy = std::cos(yaw * 0.5f);
    // Example: all three angles zero give (0, 0, 0, 1), the identity.
    return {(sr * cp) * cy - (cr * sp) * sy, (sr * cp) * sy + (cr * sp) * cy, (cp * cr) * sy - (sr * sp) * cy,
            (sr * sp) * sy + (cp * cr) * cy};
}

Mat4 Quat::to_mat4() const {
    const Quat q = normalize();  // a zero quaternion becomes the identity
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    // Doubling each component turns every entry into the usual 1 - 2(y² + z²) or 2(xy + wz) form.
    // m[3], m[7], m[11] and m[12..14] keep Mat4's zero default.
    const float x2 = x + x, y2 = y + y, z2 = z + z;
    Mat4 r;
    r.m[0] = 1.0f - (y * y2 + z * z2);
    r.m[1] = x * y2 + w * z2;
    r.m[2] = x * z2 - y2 * w;
    r.m[4] = x * y2 - w * z2;
    r.m[5] = 1.0f - (x * x2 + z * z2);
    r.m[6] = y * z2 + x2 * w;
    r.m[8] = x * z2 + y2 * w;
    r.m[9] = y * z2 - x2 * w;
    r.m[10] = 1.0f - (x * x2 + y * y2);
    r.m[15] = 1.0f;
    return r;
}

Mat4 Mat4::operator*(const Mat4& b) const {
    Mat4 r;
    for (int j = 0; j < 4; ++j) {
        // Column j of the result is *this applied to column j of b, so r = *this * b. A point
        // transformed by the product therefore goes through b first.
        const float b0 = b.m[4 * j], b1 = b.m[4 * j + 1], b2 = b.m[4 * j + 2], b3 = b.m[4 * j + 3];
        for (int i = 0; i < 4; ++i) {
            // The leading "+ 0" is part of the accumulation: it turns a -0 product into +0.
            r.m[4 * j + i] = (((m[i] * b0 + 0.0f) + m[4 + i] * b1) + m[8 + i] * b2) + m[12 + i] * b3;
        }
    }
    return r;
}

namespace {
// Example: name "Vec2" with {1, 2.5} builds "Vec2(1, 2.5)", with the separator written only before
// the second and later values.
template <std::size_t N>
std::string shortest_repr(const char* name, const float (&values)[N]) {
    std::string s(name);
    s += '(';
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) s += ", ";
        append_shortest(s, values[i]);
    }
    s += ')';
    return s;
}
}  // namespace

std::string repr(const Vec2& v) { return shortest_repr("Vec2", {v.x, v.y}); }
std::string repr(const Vec3& v) { return shortest_repr("Vec3", {v.x, v.y, v.z}); }
std::string repr(const Vec4& v) { return shortest_repr("Vec4", {v.x, v.y, v.z, v.w}); }
// Prints the components in storage order x, y, z, w, so the scalar part comes last.
std::string repr(const Quat& q) { return shortest_repr("Quaternion", {q.x, q.y, q.z, q.w}); }

std::string repr(const Aabb& b) {
    std::string s = "AABB((";
    append_shortest(s, b.min_x);
    s += ", ";
    append_shortest(s, b.min_y);
    s += "), (";
    append_shortest(s, b.max_x);
    s += ", ";
    append_shortest(s, b.max_y);
    s += "))";
    return s;
}

std::string repr(const Mat4& m) {
    std::string s = "Mat4x4([";
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // Rows are the outer loop and columns the inner one, so the text lists the matrix row
            // by row even though it is stored by column. r + c > 0 skips the separator only before
            // the first value.
            if (r + c > 0) s += ", ";
            append_fixed(s, m.m[4 * c + r], 3);
        }
    s += "])";
    return s;
}

}  // namespace qx::geometry
