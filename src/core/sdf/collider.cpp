/*
 * Every query here is built from scene_distance over the loaded records, the smallest distance of
 * any record. Normals, overlap tests and push-out call distance several times per query.
 * load_bytes decodes into a fresh vector, then replaces records_.
 */
#include "sdf/collider.hpp"

#include <cmath>

#include "sdf/primitive.hpp"

namespace qx::sdf {

void Collider::load_bytes(std::span<const uint8_t> bytes) {
    // Integer division drops a trailing partial record: 100 bytes give two 48-byte records.
    std::vector<Record> records(bytes.size() / kRecordSize);
    for (std::size_t i = 0; i < records.size(); ++i) records[i] = decode_record(bytes.data() + i * kRecordSize);
    records_ = std::move(records);
}

float Collider::distance(float px, float py, float pz) const { return scene_distance(records_, px, py, pz); }

std::array<float, 3> Collider::normal(float px, float py, float pz) const {
    constexpr float h = 0.001f;
    // The differences are not divided by 2h, since normalising below cancels that scale.
    const float gx = distance(px + h, py, pz) - distance(px - h, py, pz);
    const float gy = distance(px, py + h, pz) - distance(px, py - h, pz);
    const float gz = distance(px, py, pz + h) - distance(px, py, pz - h);
    const float len = std::sqrt((gx * gx + gy * gy) + gz * gz);
    // A NaN length fails this test and falls through to the up vector.
    if (len > 1e-10f) return {gx / len, gy / len, gz / len};
    return {0.0f, 1.0f, 0.0f};
}

bool Collider::aabb_overlaps(float min_x, float min_y, float min_z, float max_x, float max_y, float max_z) const {
    const float corners[8][3] = {
        {min_x, min_y, min_z}, {max_x, min_y, min_z}, {min_x, max_y, min_z}, {max_x, max_y, min_z},
        {min_x, min_y, max_z}, {max_x, min_y, max_z}, {min_x, max_y, max_z}, {max_x, max_y, max_z},
    };
    for (const auto& c : corners)
        if (distance(c[0], c[1], c[2]) < 0.0f) return true;
    // The centre is tested too, because a primitive inside the box may reach no corner.
    return distance((min_x + max_x) * 0.5f, (min_y + max_y) * 0.5f, (min_z + max_z) * 0.5f) < 0.0f;
}

bool Collider::sphere_overlaps(float cx, float cy, float cz, float r) const { return distance(cx, cy, cz) < r; }

std::array<float, 3> Collider::push_out(float px, float py, float pz) const {
    const float d = distance(px, py, pz);
    // A NaN distance fails this test, so it is pushed out like an inside point.
    if (d >= 0.0f) return {0.0f, 0.0f, 0.0f};
    const auto n = normal(px, py, pz);
    const float depth = std::fabs(d);
    return {n[0] * depth, n[1] * depth, n[2] * depth};
}

}  // namespace qx::sdf
