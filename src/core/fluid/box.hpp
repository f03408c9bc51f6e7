#pragma once
// The box the fused fluid step keeps its particles in.

namespace qx::fluid {

// y grows towards the floor: floor_y is the largest allowed y, ceiling_y the smallest.
struct Box {
    float floor_y = 0.0f;
    float wall_x_min = 0.0f;
    float wall_x_max = 0.0f;
    float ceiling_y = 0.0f;
};

// Clamps the particle whose coordinates are at p[0], p[1], in this order: floor, ceiling,
// left wall, right wall. A NaN coordinate stays NaN; with inverted bounds the ceiling and
// the right wall win.
inline void clamp_particle(float* p, const Box& box) {
    float x = p[0], y = p[1];
    if (y > box.floor_y) y = box.floor_y;
    if (box.ceiling_y > y) y = box.ceiling_y;
    if (box.wall_x_min > x) x = box.wall_x_min;
    if (x > box.wall_x_max) x = box.wall_x_max;
    p[0] = x;
    p[1] = y;
}

}  // namespace qx::fluid
