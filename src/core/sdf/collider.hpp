#pragma once
// Point, sphere and box queries against a scene given as 48-byte records (normally the
// output of Scene::gpu_bytes). The records are decoded once when loaded; a partial trailing
// record is ignored. Every query runs on the calling thread.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sdf/distance.hpp"

namespace qx::sdf {

class Collider {
public:
    // Replaces the stored records with the complete records of `bytes`.
    void load_bytes(std::span<const uint8_t> bytes);
    std::size_t prim_count() const { return records_.size(); }

    float distance(float px, float py, float pz) const;
    // Central differences with h = 0.001 (not divided by 2h), normalised; (0, 1, 0) when
    // their length is not above 1e-10 or is NaN.
    std::array<float, 3> normal(float px, float py, float pz) const;
    // True at the first of the eight corners and the centre whose distance is negative.
    bool aabb_overlaps(float min_x, float min_y, float min_z, float max_x, float max_y, float max_z) const;
    // True when the distance at the centre is below r.
    bool sphere_overlaps(float cx, float cy, float cz, float r) const;
    // normal * |d| for a point inside (d < 0, or NaN); (0, 0, 0) when d >= 0.
    std::array<float, 3> push_out(float px, float py, float pz) const;

private:
    std::vector<Record> records_;
};

}  // namespace qx::sdf
