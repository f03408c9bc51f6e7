#pragma once
// Point-set algorithms on 2D points: convex hull (Graham scan), bounding box and the edge
// pixels of a thresholded image. All arithmetic is f32.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/vectors.hpp"

namespace qx::geometry {

// Hull vertices starting at the lowest (then leftmost) point, in increasing polar angle
// about it (counter-clockwise with y up); collinear and duplicate points are dropped. Two
// points or fewer come back unchanged. With three or more points, a NaN met by an ordered
// comparison (any NaN coordinate; a NaN cross product or distance in the angular sort)
// throws InternalFailure.
std::vector<Vec2> convex_hull(std::span<const Vec2> points);

// (min_x, min_y, max_x, max_y); NaN coordinates never replace a bound; empty -> all zero.
Aabb bounding_box(std::span<const Vec2> points);

// Active pixels (threshold < value, strictly) that have at least one side neighbour that is
// inactive, missing or outside the image, in row-major order. The value of pixel p is
// data[offset + stride * p], or 0 where that index lies outside `data`. Pixel p = y*width + x
// exists when p < pixel_count.
std::vector<Vec2> pixel_edge_points(std::span<const float> data, uint64_t pixel_count, uint64_t stride,
                                    uint64_t offset, float threshold, uint64_t width);

}  // namespace qx::geometry
