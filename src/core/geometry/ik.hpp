#pragma once
// Planar joint chains: bone lengths and FABRIK inverse kinematics, in f32.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/vectors.hpp"

namespace qx::geometry {

// Distance between consecutive joints; empty for fewer than two joints.
std::vector<float> compute_bone_lengths(std::span<const Vec2> joints);

// Moves the joints in place so that the end joint reaches `target`, keeping the root fixed
// and every bone at its length. A target at or beyond the chain's total length stretches
// the chain straight toward it; otherwise backward/forward passes run until the end joint
// is closer than `tolerance` or `max_iter` passes have run (at least one, unless max_iter
// is 0). Chains of 0 or 1 joints are left alone. Throws InvalidArgument when a chain of N
// >= 2 joints does not come with N - 1 lengths.
void solve_ik(std::span<Vec2> joints, Vec2 target, std::span<const float> lengths, uint32_t max_iter,
              float tolerance);

}  // namespace qx::geometry
