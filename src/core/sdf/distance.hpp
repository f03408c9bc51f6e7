#pragma once
// Signed distance of one decoded record and of a scene (the union: the smallest distance).
// Every evaluation is f32 in the groupings below; max and min ignore a NaN operand.
#include <array>
#include <cstdint>
#include <span>

namespace qx::sdf {

// The largest f32: the distance of an empty scene and of a record of unknown kind.
inline constexpr float kFar = 3.4028235e38f;

// The fields of a 48-byte record that distances read. csg_op and smooth_k are not among
// them: every primitive joins the union.
struct Record {
    std::array<float, 3> center;
    std::array<float, 4> params;
    int32_t kind;        // read as signed; any value outside 0 ... 7 never wins the minimum
    float sin_a, cos_a;  // sinf, cosf of params[1], decoded once for cones
};

// Reads the record at `bytes` (48 bytes, little-endian).
Record decode_record(const uint8_t* bytes);

float primitive_distance(const Record& r, float px, float py, float pz);

// Starts from kFar and takes each record's distance that is below the running value, in
// record order (a NaN distance never is).
float scene_distance(std::span<const Record> records, float px, float py, float pz);

}  // namespace qx::sdf
