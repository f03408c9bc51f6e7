#include "rigid/raycast.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numeric.hpp"

namespace qx::rigid {
namespace {

// One slab; false when the ray misses the cube already.
inline bool clip_axis(float o, float d, float p, float& t_near, float& t_far) {
    const float lo = p - 0.5f, hi = p + 0.5f;
    if (std::fabs(d) < 1e-8f) return !(o < lo || o > hi);
    const float inv = 1.0f / d;
    const float t1 = (lo - o) * inv;
    const float t2 = inv * (hi - o);
    t_near = nan_max(t_near, nan_min(t1, t2));
    t_far = nan_min(t_far, nan_max(t1, t2));
    return !(t_near > t_far);
}

}  // namespace

bool ray_hits_cube(const Float3& o, const Float3& d, const Float3& p, float& distance) {
    float t_near = -std::numeric_limits<float>::infinity();
    float t_far = std::numeric_limits<float>::infinity();
    if (!clip_axis(o.x, d.x, p.x, t_near, t_far) || !clip_axis(o.y, d.y, p.y, t_near, t_far) ||
        !clip_axis(o.z, d.z, p.z, t_near, t_far))
        return false;
    if (t_far < 0.0f) return false;
    distance = t_near >= 0.0f ? t_near : t_far;
    return true;
}

std::vector<RayHit> raycast(std::span<const Body> bodies, const Float3& origin, const Float3& direction) {
    std::vector<RayHit> hits;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        float t;
        if (ray_hits_cube(origin, direction, bodies[k].position, t)) hits.push_back(RayHit{uint32_t(k), t});
    }
    // NaN placed after every number keeps the order strict and weak (a plain < with a NaN
    // is not), and a NaN never moves ahead of anything.
    std::stable_sort(hits.begin(), hits.end(), [](const RayHit& a, const RayHit& b) {
        return !std::isnan(a.distance) && (std::isnan(b.distance) || a.distance < b.distance);
    });
    return hits;
}

}  // namespace qx::rigid
