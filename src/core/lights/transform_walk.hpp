#pragma once
// World matrices of a flat batch of scene nodes given by local transforms and parent
// indices (negative for a root), in any order. Parents are resolved by walking the parent
// chains iteratively, so a chain of a million nodes needs no recursion.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qx::lights {

struct Transform {
    float px = 0.0f, py = 0.0f, pz = 0.0f;
    float rx = 0.0f, ry = 0.0f, rz = 0.0f;  // radians about x, y, z
    float sx = 1.0f, sy = 1.0f, sz = 1.0f;
};

// Row-major 4x4: translation at 3, 7, 11.
using Matrix4 = std::array<float, 16>;

// translation x Rz(rz) Ry(ry) Rx(rx) x scale, in f32.
Matrix4 local_matrix(const Transform& t);

// parent x local, each element ((((l0 * p0) + 0) + l1 * p1) + l2 * p2) + l3 * p3.
Matrix4 compose(const Matrix4& parent, const Matrix4& local);

// One world matrix per node, in input order. Throws InvalidArgument for differing lengths
// or a parent chain that does not reach a root (a cycle), InternalFailure for a parent
// index at or beyond the node count.
std::vector<Matrix4> walk_transforms(std::span<const Transform> locals, std::span<const int32_t> parents);

}  // namespace qx::lights
