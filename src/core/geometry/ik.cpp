#include "geometry/ik.hpp"

#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace qx::geometry {
namespace {

// The smallest divisor a bone direction is scaled by: coincident joints give a zero
// direction rather than a division by zero.
constexpr float kEpsilon = 1.1920929e-7f;

float norm(float x, float y) { return std::sqrt(x * x + y * y); }

// The point at distance `length` from `from`, along `v` (a vector starting at `from`).
Vec2 place(Vec2 from, float vx, float vy, float length) {
    const float k = length / std::fmax(norm(vx, vy), kEpsilon);
    return {from.x + vx * k, from.y + vy * k};
}

}  // namespace

std::vector<float> compute_bone_lengths(std::span<const Vec2> joints) {
    std::vector<float> lengths;
    if (joints.size() < 2) return lengths;
    lengths.reserve(joints.size() - 1);
    for (std::size_t i = 0; i + 1 < joints.size(); ++i)
        lengths.push_back(norm(joints[i + 1].x - joints[i].x, joints[i + 1].y - joints[i].y));
    return lengths;
}

void solve_ik(std::span<Vec2> p, Vec2 target, std::span<const float> lengths, uint32_t max_iter, float tolerance) {
    const std::size_t n = p.size();
    if (n < 2) return;
    if (lengths.size() != n - 1) {
        throw InvalidArgument("lengths must have exactly " + std::to_string(n - 1) + " element(s) for a chain of " +
                              std::to_string(n) + " joints, got " + std::to_string(lengths.size()));
    }
    float total = 0.0f;
    for (float l : lengths) total += l;
    const Vec2 root = p[0];
    const float reach = norm(root.x - target.x, root.y - target.y);

    if (reach >= total) {
        // Out of reach (or exactly at full stretch): aim each bone at the target from the
        // joint just placed.
        for (std::size_t i = 1; i < n; ++i) p[i] = place(p[i - 1], target.x - p[i - 1].x, target.y - p[i - 1].y, lengths[i - 1]);
        return;
    }
    if (max_iter == 0) return;
    for (uint32_t iter = 0; iter < max_iter;) {
        check_interrupt();
        p[n - 1] = target;
        for (std::size_t j = n - 1; j-- > 0;) p[j] = place(p[j + 1], p[j].x - p[j + 1].x, p[j].y - p[j + 1].y, lengths[j]);
        p[0] = root;
        for (std::size_t j = 1; j < n; ++j) p[j] = place(p[j - 1], p[j].x - p[j - 1].x, p[j].y - p[j - 1].y, lengths[j - 1]);
        ++iter;
        if (norm(p[n - 1].x - target.x, p[n - 1].y - target.y) < tolerance) break;
    }
}

}  // namespace qx::geometry
