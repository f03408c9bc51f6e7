// SDF collider records from arbitrary bytes. The input's first 16 bytes are a query point
// and a radius, the rest is loaded as records. Properties:
//  - the record count is the number of complete 48-byte records;
//  - record round trip: each record read into a primitive and serialised again gives the
//    same first 40 bytes (the last 8 are zero in a serialised record);
//  - the distance is the plain reference loop (the smallest per-record distance below the
//    largest f32, NaN never winning), bit for bit; records serialised again, records whose
//    csg_op and smooth_k are zeroed, and records with other trailing bytes give the same bits;
//  - the queries agree with that distance: sphere overlap is d < r, push-out is zero for
//    d >= 0 and normal * |d| otherwise, box overlap is the nine-sample test, and the normal is
//    the normalised central difference or (0, 1, 0).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "sdf/collider.hpp"
#include "sdf/distance.hpp"
#include "sdf/primitive.hpp"

using namespace qx::sdf;

namespace {

float f32_at(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}
uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    const float px = f32_at(data), py = f32_at(data + 4), pz = f32_at(data + 8), r = f32_at(data + 12);
    const std::span<const uint8_t> bytes(data + 16, size - 16);
    const std::size_t count = bytes.size() / kRecordSize;

    Collider collider;
    collider.load_bytes(bytes);
    QX_FUZZ_REQUIRE(collider.prim_count() == count, "record count");

    Scene scene;
    std::vector<Record> records;
    std::vector<uint8_t> plain(bytes.begin(), bytes.end());  // csg_op, smooth_k and the tail cleared
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* b = bytes.data() + i * kRecordSize;
        Primitive p;
        p.center = {f32_at(b), f32_at(b + 4), f32_at(b + 8)};
        p.params = {f32_at(b + 12), f32_at(b + 16), f32_at(b + 20), f32_at(b + 28)};
        p.smooth_k = f32_at(b + 24);
        p.kind = u32_at(b + 32);
        p.csg_op = u32_at(b + 36);
        scene.primitives.push_back(p);
        records.push_back(decode_record(b));
        uint8_t* q = plain.data() + i * kRecordSize;
        std::memset(q + 24, 0, 4);
        std::memset(q + 36, 0, 12);
    }
    const std::vector<uint8_t> serialised = scene.gpu_bytes();
    QX_FUZZ_REQUIRE(serialised.size() == count * kRecordSize, "serialised size");
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* a = bytes.data() + i * kRecordSize;
        const uint8_t* b = serialised.data() + i * kRecordSize;
        QX_FUZZ_REQUIRE(std::memcmp(a, b, 40) == 0, "a record read and serialised again changed");
        QX_FUZZ_REQUIRE(std::all_of(b + 40, b + 48, [](uint8_t v) { return v == 0; }), "the record tail is not zero");
    }

    const auto reference = [&](float x, float y, float z) {
        float best = kFar;
        for (const Record& rec : records) {
            const float d = primitive_distance(rec, x, y, z);
            if (d < best) best = d;
        }
        return best;
    };
    const float d = collider.distance(px, py, pz);
    QX_FUZZ_REQUIRE(same_bits(d, reference(px, py, pz)), "distance differs from the reference loop");
    QX_FUZZ_REQUIRE(!std::isnan(d), "a NaN scene distance");
    if (count == 0) QX_FUZZ_REQUIRE(d == kFar, "an empty scene is not far away");

    for (const std::vector<uint8_t>* other : {&serialised, static_cast<const std::vector<uint8_t>*>(&plain)}) {
        Collider c;
        c.load_bytes(*other);
        QX_FUZZ_REQUIRE(same_bits(c.distance(px, py, pz), d), "csg_op, smooth_k or the record tail changed a distance");
    }
    // Loading again replaces, never appends.
    collider.load_bytes(bytes);
    QX_FUZZ_REQUIRE(collider.prim_count() == count && same_bits(collider.distance(px, py, pz), d), "reload differs");

    QX_FUZZ_REQUIRE(collider.sphere_overlaps(px, py, pz, r) == (d < r), "sphere overlap is not d < r");

    const std::array<float, 3> n = collider.normal(px, py, pz);
    constexpr float h = 0.001f;
    const float gx = reference(px + h, py, pz) - reference(px - h, py, pz);
    const float gy = reference(px, py + h, pz) - reference(px, py - h, pz);
    const float gz = reference(px, py, pz + h) - reference(px, py, pz - h);
    const float len = std::sqrt((gx * gx + gy * gy) + gz * gz);
    const std::array<float, 3> want_n = len > 1e-10f ? std::array<float, 3>{gx / len, gy / len, gz / len}
                                                     : std::array<float, 3>{0.0f, 1.0f, 0.0f};
    for (int i = 0; i < 3; ++i) QX_FUZZ_REQUIRE(same_bits(n[i], want_n[i]), "normal differs from the central difference");

    const std::array<float, 3> push = collider.push_out(px, py, pz);
    for (int i = 0; i < 3; ++i) {
        const float want = d >= 0.0f ? 0.0f : n[i] * std::fabs(d);
        QX_FUZZ_REQUIRE(same_bits(push[i], want), "push-out differs from normal * |d|");
    }

    // The box: the point and the point moved by r on every axis.
    const float qx = px + r, qy = py + r, qz = pz + r;
    bool inside = false;
    for (int corner = 0; corner < 8; ++corner)
        inside = inside || reference(corner & 1 ? qx : px, corner & 2 ? qy : py, corner & 4 ? qz : pz) < 0.0f;
    inside = inside || reference((px + qx) * 0.5f, (py + qy) * 0.5f, (pz + qz) * 0.5f) < 0.0f;
    QX_FUZZ_REQUIRE(collider.aabb_overlaps(px, py, pz, qx, qy, qz) == inside, "box overlap differs from nine samples");
    return 0;
}
