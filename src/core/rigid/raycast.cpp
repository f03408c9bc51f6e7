#include "rigid/raycast.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numeric.hpp"

namespace qx::rigid {
namespace {

// One axis of the ray: whether it runs parallel to the slabs, and 1 / d otherwise. The same
// for every body, so computed once per ray.
struct RayAxis {
    float o, inv;
    bool parallel;
    RayAxis(float origin, float d) : o(origin), inv(0.0f), parallel(std::fabs(d) < 1e-8f) {
        if (!parallel) inv = 1.0f / d;
    }
};

// One slab; false when the ray misses the cube already.
inline bool clip_axis(const RayAxis& r, float p, float& t_near, float& t_far) {
    const float lo = p - 0.5f, hi = p + 0.5f;
    if (r.parallel) return !(r.o < lo || r.o > hi);
    const float t1 = (lo - r.o) * r.inv;
    const float t2 = r.inv * (hi - r.o);
    t_near = nan_max(t_near, nan_min(t1, t2));
    t_far = nan_min(t_far, nan_max(t1, t2));
    return !(t_near > t_far);
}

inline bool hits_cube(const RayAxis (&ray)[3], const Float3& p, float& distance) {
    float t_near = -std::numeric_limits<float>::infinity();
    float t_far = std::numeric_limits<float>::infinity();
    if (!clip_axis(ray[0], p.x, t_near, t_far) || !clip_axis(ray[1], p.y, t_near, t_far) ||
        !clip_axis(ray[2], p.z, t_near, t_far))
        return false;
    if (t_far < 0.0f) return false;
    distance = t_near >= 0.0f ? t_near : t_far;
    // A hit is a point on the ray. An infinite or NaN parameter is none: a direction
    // parallel on every axis leaves t_far at infinity, a cube at an infinite position
    // gives infinite or NaN slab bounds.
    return std::isfinite(distance);
}

// A ray from a non-finite origin, or along a non-finite direction, is no ray: 1 / inf is 0,
// which would put every slab at t = 0, and NaN fails every comparison that could miss.
inline bool finite_ray(const Float3& o, const Float3& d) {
    return std::isfinite(o.x) && std::isfinite(o.y) && std::isfinite(o.z) && std::isfinite(d.x) &&
           std::isfinite(d.y) && std::isfinite(d.z);
}

}  // namespace

bool ray_hits_cube(const Float3& o, const Float3& d, const Float3& p, float& distance) {
    if (!finite_ray(o, d)) return false;
    const RayAxis ray[3] = {{o.x, d.x}, {o.y, d.y}, {o.z, d.z}};
    return hits_cube(ray, p, distance);
}

std::vector<RayHit> raycast(std::span<const Body> bodies, const Float3& origin, const Float3& direction) {
    const RayAxis ray[3] = {{origin.x, direction.x}, {origin.y, direction.y}, {origin.z, direction.z}};
    std::vector<RayHit> hits;
    if (!finite_ray(origin, direction)) return hits;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        float t;
        if (hits_cube(ray, bodies[k].position, t)) hits.push_back(RayHit{uint32_t(k), t});
    }
    // NaN placed after every number keeps the order strict and weak (a plain < with a NaN
    // is not), and a NaN never moves ahead of anything.
    std::stable_sort(hits.begin(), hits.end(), [](const RayHit& a, const RayHit& b) {
        return !std::isnan(a.distance) && (std::isnan(b.distance) || a.distance < b.distance);
    });
    return hits;
}

}  // namespace qx::rigid
