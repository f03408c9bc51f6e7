#pragma once
// Single-precision value types: 2D/3D/4D vectors, a 2D axis-aligned box, a rotation
// quaternion and a column-major 4x4 matrix. Every operation returns a new value.
//
// The arithmetic is written in the exact groupings callers can rely on bit for bit: each
// product and sum is rounded on its own (the build disables contraction), sums accumulate
// left to right, and normalising a zero-length value gives a fixed fallback instead of
// dividing by zero.
#include <array>
#include <cmath>
#include <string>

namespace qx::geometry {

struct Vec2 {
    float x = 0.0f, y = 0.0f;

    float dot(const Vec2& o) const { return x * o.x + y * o.y; }
    float length() const { return std::sqrt(x * x + y * y); }
    Vec2 normalize() const {
        const float d = x * x + y * y;
        if (d == 0.0f) return {0.0f, 0.0f};
        const float n = std::sqrt(d);
        return {x / n, y / n};
    }
    Vec2 lerp(const Vec2& o, float t) const { return {x + (o.x - x) * t, y + (o.y - y) * t}; }
    Vec2 operator+(const Vec2& o) const { return {x + o.x, y + o.y}; }
    Vec2 operator-(const Vec2& o) const { return {x - o.x, y - o.y}; }
    Vec2 operator*(float s) const { return {x * s, y * s}; }
};

// No invariant: min may lie above max.
struct Aabb {
    float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;

    // Borders count as inside.
    bool contains(const Vec2& v) const { return v.x >= min_x && v.x <= max_x && v.y >= min_y && v.y <= max_y; }
    // Boxes that only touch intersect.
    bool intersects(const Aabb& o) const {
        return o.max_x >= min_x && o.min_x <= max_x && o.max_y >= min_y && o.min_y <= max_y;
    }
    Vec2 center() const { return {(min_x + max_x) * 0.5f, (min_y + max_y) * 0.5f}; }
    Vec2 size() const { return {max_x - min_x, max_y - min_y}; }
    Aabb expand(float a) const { return {min_x - a, min_y - a, max_x + a, max_y + a}; }
};

struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;

    float dot(const Vec3& o) const { return (x * o.x + y * o.y) + z * o.z; }
    Vec3 cross(const Vec3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    float length() const { return std::sqrt((x * x + y * y) + z * z); }
    Vec3 normalize() const {
        const float d = (x * x + y * y) + z * z;
        if (d == 0.0f) return {0.0f, 0.0f, 0.0f};
        const float n = std::sqrt(d);
        return {x / n, y / n, z / n};
    }
    Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
    Vec3 operator-() const { return {-x, -y, -z}; }
};

struct Vec4 {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;

    float dot(const Vec4& o) const { return ((x * o.x + y * o.y) + z * o.z) + w * o.w; }
    float length() const { return std::sqrt(((x * x + y * y) + z * z) + w * w); }
    Vec4 normalize() const {
        const float d = ((x * x + y * y) + z * z) + w * w;
        if (d == 0.0f) return {0.0f, 0.0f, 0.0f, 0.0f};
        const float n = std::sqrt(d);
        return {x / n, y / n, z / n, w / n};
    }
};

struct Mat4;

// Vector part (x, y, z), scalar part w. Need not be unit length.
struct Quat {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;

    static Quat identity() { return {0.0f, 0.0f, 0.0f, 1.0f}; }
    // The axis is normalised here even though callers are expected to pass a unit vector.
    static Quat from_axis_angle(const Vec3& axis, float radians);
    // Rotation about X by roll, then about Y by pitch, then about Z by yaw (fixed axes):
    // qz(yaw) * qy(pitch) * qx(roll).
    static Quat from_euler_xyz(float roll, float pitch, float yaw);

    Quat normalize() const {
        const float d = ((x * x + y * y) + z * z) + w * w;
        if (d == 0.0f) return identity();
        const float n = std::sqrt(d);
        return {x / n, y / n, z / n, w / n};
    }
    // Hamilton product *this * o, each component accumulated left to right.
    Quat operator*(const Quat& o) const {
        return {((w * o.x + x * o.w) + y * o.z) - z * o.y, ((w * o.y - x * o.z) + y * o.w) + z * o.x,
                ((w * o.z + x * o.y) - y * o.x) + z * o.w, ((w * o.w - x * o.x) - y * o.y) - z * o.z};
    }
    Quat conjugate() const { return {-x, -y, -z, w}; }
    Mat4 to_mat4() const;
};

// Column-major: element (row r, column c) is m[4c + r].
struct Mat4 {
    std::array<float, 16> m{};

    static Mat4 identity() {
        Mat4 r;
        r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0f;
        return r;
    }
    static Mat4 from_translation(const Vec3& v) {
        Mat4 r = identity();
        r.m[12] = v.x;
        r.m[13] = v.y;
        r.m[14] = v.z;
        return r;
    }
    static Mat4 from_scale(const Vec3& v) {
        Mat4 r;
        r.m[0] = v.x;
        r.m[5] = v.y;
        r.m[10] = v.z;
        r.m[15] = 1.0f;
        return r;
    }
    static Mat4 from_rotation(const Quat& q) { return q.to_mat4(); }

    Mat4 operator*(const Mat4& b) const;
    // *this * (x, y, z, 1), first three rows; no division by the fourth.
    Vec3 transform_point(const Vec3& v) const {
        return {m[12] + ((v.x * m[0] + v.y * m[4]) + v.z * m[8]), m[13] + ((v.x * m[1] + v.y * m[5]) + v.z * m[9]),
                m[14] + ((v.x * m[2] + v.y * m[6]) + v.z * m[10])};
    }
    // *this * (x, y, z, 0), first three rows.
    Vec3 transform_direction(const Vec3& v) const {
        return {(v.x * m[0] + v.y * m[4]) + v.z * m[8], (v.x * m[1] + v.y * m[5]) + v.z * m[9],
                (v.x * m[2] + v.y * m[6]) + v.z * m[10]};
    }
    Mat4 transpose() const {
        Mat4 r;
        for (int c = 0; c < 4; ++c)
            for (int row = 0; row < 4; ++row) r.m[4 * row + c] = m[4 * c + row];
        return r;
    }
};

// Repr text: "Vec2(1, 2.5)", "AABB((0, 0), (1, 1))", "Mat4x4([1.000, 0.000, ...])" (matrix
// values in row order with three decimals; the other types print shortest round-trip text).
std::string repr(const Vec2& v);
std::string repr(const Aabb& b);
std::string repr(const Vec3& v);
std::string repr(const Vec4& v);
std::string repr(const Quat& q);
std::string repr(const Mat4& m);

}  // namespace qx::geometry
