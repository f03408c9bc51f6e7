#pragma once
// Ray against the unit cubes of the bodies: the slab test per body, hits nearest first.
#include <cstdint>
#include <span>
#include <vector>

#include "rigid/body.hpp"

namespace qx::rigid {

struct RayHit {
    uint32_t index;  // storage index of the body
    float distance;  // ray parameter, in units of the direction's length
};

// The entry distance of the ray o + t d into the cube [p - 0.5, p + 0.5], or the exit
// distance when o lies inside; false for a miss. An axis with |d| < 1e-8 is parallel and
// only checks that o lies within the slab. A ray with a non-finite origin or direction hits
// nothing, and a hit always has a finite distance (so a direction parallel on every axis,
// such as (1e-9, 0, 0), hits nothing either).
bool ray_hits_cube(const Float3& o, const Float3& d, const Float3& p, float& distance);

// Every hit in storage order, then stably sorted by ascending distance: equal distances keep
// their storage order, and a NaN distance goes after every number.
std::vector<RayHit> raycast(std::span<const Body> bodies, const Float3& origin, const Float3& direction);

}  // namespace qx::rigid
