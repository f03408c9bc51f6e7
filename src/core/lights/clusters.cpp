#include "lights/clusters.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace qx::lights {
namespace {

struct Slice {
    float near, far, half_width, half_height;
};

// Whether [a0, a1] and [b0, b1] overlap: neither lies entirely beyond the other. Any NaN
// makes both comparisons false, so NaN overlaps everything.
inline bool overlaps(float a0, float a1, float b0, float b1) { return !(a0 > b1) && !(a1 < b0); }

std::vector<Slice> depth_slices(const ClusterCamera& cam, uint32_t cz) {
    std::vector<Slice> slices(cz);
    const float base = cam.far / cam.near;
    const float tan_half = tanf(cam.fov_y / 2.0f);
    const float count = float(cz);
    for (uint32_t k = 0; k < cz; ++k) {
        Slice& s = slices[k];
        s.near = k == 0 ? cam.near : cam.near * powf(base, float(k) / count);
        s.far = cam.near * powf(base, float(k + 1) / count);
        s.half_height = s.far * tan_half;
        s.half_width = cam.aspect * s.half_height;
    }
    return slices;
}

// Appends to `out` the indices i < n whose range [step * i - half, that + step] overlaps
// [lo, hi]. The test is the per-cell one; rows and columns are independent, so a slice costs
// cx + cy tests rather than cx * cy.
void overlapping(std::vector<uint32_t>& out, uint32_t n, float step, float half, float lo, float hi) {
    out.clear();
    for (uint32_t i = 0; i < n; ++i) {
        const float start = step * float(i) - half;
        if (overlaps(start, start + step, lo, hi)) out.push_back(i);
    }
}

}  // namespace

ClusterTable cluster_lights(std::span<const Light> lights, const ClusterCamera& camera, ClusterDims dims) {
    const uint64_t cells = uint64_t(dims.x) * dims.y * dims.z;
    if (cells > std::numeric_limits<uint32_t>::max()) {
        throw InvalidArgument("cluster grid (" + std::to_string(dims.x) + ", " + std::to_string(dims.y) + ", " +
                              std::to_string(dims.z) + ") has more than 4294967295 cells");
    }
    ClusterTable table;
    table.dims = dims;
    table.total_clusters = uint32_t(cells);
    table.light_counts.assign(lights.size(), 0);

    const std::vector<Slice> slices = depth_slices(camera, dims.z);
    // First pass: every (light, cell) assignment, cell by cell in light order.
    std::vector<uint32_t> assigned;
    std::vector<uint32_t> rows, columns;
    // A light may cover every cell of a large grid and many lights may cover nothing, so the
    // countdown counts assignments and lights alike.
    InterruptCountdown interrupt;
    auto add = [&](uint32_t cell) {
        if (assigned.size() == std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
        assigned.push_back(cell);
        interrupt.tick();
    };
    for (std::size_t i = 0; i < lights.size(); ++i) {
        const Light& light = lights[i];
        interrupt.tick();
        uint32_t& count = table.light_counts[i];
        if (light.kind == directional_kind) {
            for (uint32_t c = 0; c < table.total_clusters; ++c) add(c);
            count = table.total_clusters;
            continue;
        }
        const float r = std::fmax(light.range, 0.001f);
        const float rx = light.px - camera.eye[0];
        const float ry = light.py - camera.eye[1];
        const float rz = light.pz - camera.eye[2];
        const float d = -rz;
        for (uint32_t k = 0; k < dims.z; ++k) {
            const Slice& s = slices[k];
            interrupt.tick(dims.x + dims.y);
            if (d + r < s.near || d - r > s.far) continue;
            const float cell_w = (s.half_width + s.half_width) / float(dims.x);
            const float cell_h = (s.half_height + s.half_height) / float(dims.y);
            overlapping(rows, dims.y, cell_h, s.half_height, ry - r, ry + r);
            if (rows.empty()) continue;
            overlapping(columns, dims.x, cell_w, s.half_width, rx - r, rx + r);
            for (uint32_t y : rows) {
                const uint32_t row_start = (k * dims.y + y) * dims.x;
                for (uint32_t x : columns) add(row_start + x);
            }
            count += uint32_t(rows.size() * columns.size());
        }
        if (count == 0) {
            if (table.total_clusters == 0) {
                throw InternalFailure("index out of range: light " + std::to_string(i) +
                                      " falls back to cell 0 of a grid without cells");
            }
            add(0);
            count = 1;
        }
    }

    // Second pass: a stable counting sort of the assignments by cell, so each cell lists its
    // lights in ascending order.
    table.offsets.assign(std::size_t(table.total_clusters) + 1, 0);
    for (uint32_t cell : assigned) {
        ++table.offsets[cell + 1];
        interrupt.tick();
    }
    for (uint32_t c = 0; c < table.total_clusters; ++c) table.offsets[c + 1] += table.offsets[c];
    table.indices.resize(assigned.size());
    std::vector<uint32_t> cursor(table.offsets.begin(), table.offsets.end() - 1);
    std::size_t next = 0;
    for (std::size_t i = 0; i < lights.size(); ++i) {
        for (uint32_t j = 0; j < table.light_counts[i]; ++j) table.indices[cursor[assigned[next++]]++] = uint32_t(i);
        interrupt.tick(std::size_t(table.light_counts[i]) + 1);
    }
    return table;
}

}  // namespace qx::lights
