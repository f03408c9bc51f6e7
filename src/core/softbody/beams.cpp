#include "softbody/beams.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"

namespace qx::softbody {
namespace {

// Geometry of one beam: the vector from a to b and its length, with dx*dx summed first.
struct Segment {
    float dx, dy, len;
};

[[noreturn]] void throw_bad_endpoint(std::size_t beam) {
    throw InternalFailure("beam " + std::to_string(beam) + " has an endpoint outside the node arrays");
}

// Positions are read through this so that a stored index outside the node arrays fails
// instead of reading foreign memory. `nodes` is the node count of pos_xy.
inline bool endpoints_valid(uint32_t a, uint32_t b, std::size_t nodes) { return a < nodes && b < nodes; }

inline Segment segment(std::span<const float> pos, uint32_t a, uint32_t b) {
    const float dx = pos[2 * std::size_t(b)] - pos[2 * std::size_t(a)];
    const float dy = pos[2 * std::size_t(b) + 1] - pos[2 * std::size_t(a) + 1];
    const float dx2 = dx * dx;
    const float dy2 = dy * dy;
    return {dx, dy, std::sqrt(dx2 + dy2)};
}

// Runs body(i) for every beam, on the calling thread below `threshold` beams and one beam
// per work item above it. Each beam writes only its own element.
template <class Body>
void for_each_beam(std::size_t count, std::size_t threshold, const Body& body) {
    if (count < threshold) {
        for (std::size_t i = 0; i < count; ++i) body(i);
    } else {
        par::for_each_index(count, body);
    }
}

// Lowest failing beam index across work items, so the message does not depend on the split.
struct FirstFailure {
    std::atomic<std::size_t> beam{SIZE_MAX};
    void record(std::size_t i) {
        std::size_t cur = beam.load(std::memory_order_relaxed);
        while (i < cur && !beam.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
        }
    }
    void rethrow() const {
        if (beam.load() != SIZE_MAX) throw_bad_endpoint(beam.load());
    }
};

}  // namespace

void compute_distance_corrections(std::span<const float> pos_xy, std::span<const float> inv_mass,
                                  BeamTopology beams, std::span<const float> rest_length,
                                  std::span<const float> stiffness, std::span<const uint8_t> broken,
                                  float sub_dt, float eps, std::span<float> corr_x,
                                  std::span<float> corr_y) {
    const std::size_t count = beams.size();
    const std::size_t nodes = std::min(pos_xy.size() / 2, inv_mass.size());
    const float inv_dt2 = 1.0f / (sub_dt * sub_dt);
    FirstFailure failure;

    auto correct = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            corr_x[i] = 0.0f;
            corr_y[i] = 0.0f;
            if (broken[i] != 0) continue;
            const uint32_t a = beams.node_a[i], b = beams.node_b[i];
            if (!endpoints_valid(a, b, nodes)) {
                failure.record(i);
                continue;
            }
            const Segment s = segment(pos_xy, a, b);
            const float d = s.len > eps ? s.len : eps;
            const float alpha = inv_dt2 / nan_max(stiffness[i], eps);
            const float w = inv_mass[a] + inv_mass[b];
            float den = alpha + w;
            if (den < eps) den = 1.0f;
            const float lambda = -(s.len - rest_length[i]) / den;
            corr_x[i] = (s.dx / d) * lambda;
            corr_y[i] = (s.dy / d) * lambda;
        }
    };
    if (count < kDistanceParallelBeams) {
        correct(0, count);
    } else {
        par::for_chunks(count, par::chunk_length(count), correct);
    }
    failure.rethrow();
}

void scatter_distance_corrections(std::span<float> pos_xy, std::span<const float> inv_mass,
                                  std::span<const float> node_relax, BeamTopology beams,
                                  std::span<const uint8_t> broken, std::span<const float> corr_x,
                                  std::span<const float> corr_y) {
    // Endpoints were validated by the correction pass; the order of these two passes (every
    // a before any b, ascending beams) fixes the rounding where beams share a node.
    const std::size_t count = beams.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (broken[i] != 0) continue;
        const uint32_t a = beams.node_a[i];
        const float s = inv_mass[a] * node_relax[a];
        pos_xy[2 * std::size_t(a)] = pos_xy[2 * std::size_t(a)] - s * corr_x[i];
        pos_xy[2 * std::size_t(a) + 1] = pos_xy[2 * std::size_t(a) + 1] - s * corr_y[i];
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (broken[i] != 0) continue;
        const uint32_t b = beams.node_b[i];
        const float s = inv_mass[b] * node_relax[b];
        pos_xy[2 * std::size_t(b)] = pos_xy[2 * std::size_t(b)] + s * corr_x[i];
        pos_xy[2 * std::size_t(b) + 1] = pos_xy[2 * std::size_t(b) + 1] + s * corr_y[i];
    }
}

void plasticity_stage(std::span<const float> pos_xy, std::span<float> rest_length, BeamTopology beams,
                      std::span<const float> yield_strain, std::span<const float> plasticity_rate,
                      std::span<const uint8_t> broken, float sub_dt, float eps) {
    const std::size_t nodes = pos_xy.size() / 2;
    FirstFailure failure;
    for_each_beam(beams.size(), kPerBeamParallelBeams, [&](std::size_t i) {
        if (broken[i] != 0) return;
        const uint32_t a = beams.node_a[i], b = beams.node_b[i];
        if (!endpoints_valid(a, b, nodes)) {
            failure.record(i);
            return;
        }
        const float len = segment(pos_xy, a, b).len;
        const float r = rest_length[i];
        const float strain = (len - r) / nan_max(r, eps);
        const float yield = yield_strain[i];
        if (std::fabs(strain) <= yield) return;
        const float sign = strain > 0.0f ? 1.0f : (strain < 0.0f ? -1.0f : 0.0f);
        const float target = len / nan_max(1.0f + sign * yield, eps);
        const float k = 1.0f - ::expf(-(plasticity_rate[i] * sub_dt));
        rest_length[i] = target * k + r * (1.0f - k);
    });
    failure.rethrow();
}

void break_stage(std::span<const float> pos_xy, std::span<const float> rest_length, BeamTopology beams,
                 std::span<const float> break_strain, std::span<uint8_t> broken, float eps) {
    const std::size_t nodes = pos_xy.size() / 2;
    FirstFailure failure;
    for_each_beam(beams.size(), kPerBeamParallelBeams, [&](std::size_t i) {
        if (broken[i] != 0) return;
        const uint32_t a = beams.node_a[i], b = beams.node_b[i];
        if (!endpoints_valid(a, b, nodes)) {
            failure.record(i);
            return;
        }
        const float len = segment(pos_xy, a, b).len;
        const float strain = std::fabs(len - rest_length[i]) / nan_max(rest_length[i], eps);
        if (strain > break_strain[i]) broken[i] = 1;
    });
    failure.rethrow();
}

void project_distance_constraints(std::span<float> pos_xy, std::span<const float> inv_mass,
                                  std::span<const uint32_t> node_a, std::span<const uint32_t> node_b,
                                  std::span<const float> rest_length, std::span<const float> stiffness,
                                  std::span<const uint8_t> broken, std::span<const float> node_relax,
                                  float sub_dt, float eps) {
    const std::size_t count = node_a.size();
    if (node_b.size() != count || rest_length.size() != count || stiffness.size() != count ||
        broken.size() != count) {
        throw InvalidArgument("beam arrays must share length");
    }
    if (pos_xy.size() != 2 * inv_mass.size() || node_relax.size() != inv_mass.size()) {
        throw InvalidArgument("node array lengths inconsistent");
    }
    // The correction arrays are kept per thread between calls: fresh multi-megabyte
    // allocations cost a page fault per 4 KiB on every call, more than the kernel itself.
    thread_local std::vector<float> corr_x, corr_y;
    if (corr_x.size() < count) {
        corr_x.resize(count);
        corr_y.resize(count);
    }
    const BeamTopology beams{node_a, node_b};
    const std::span<float> cx(corr_x.data(), count), cy(corr_y.data(), count);
    compute_distance_corrections(pos_xy, inv_mass, beams, rest_length, stiffness, broken, sub_dt, eps, cx, cy);
    scatter_distance_corrections(pos_xy, inv_mass, node_relax, beams, broken, cx, cy);
}

void apply_plasticity(std::span<const float> pos_xy, std::span<float> rest_length,
                      std::span<const uint32_t> node_a, std::span<const uint32_t> node_b,
                      std::span<const float> yield_strain, std::span<const float> plasticity_rate,
                      std::span<const uint8_t> broken, float sub_dt, float eps) {
    const std::size_t count = rest_length.size();
    if (node_a.size() != count || node_b.size() != count || yield_strain.size() != count ||
        plasticity_rate.size() != count || broken.size() != count) {
        throw InvalidArgument("beam arrays must share length");
    }
    plasticity_stage(pos_xy, rest_length, {node_a, node_b}, yield_strain, plasticity_rate, broken, sub_dt,
                     eps);
}

void mark_breaks(std::span<const float> pos_xy, std::span<const float> rest_length,
                 std::span<const uint32_t> node_a, std::span<const uint32_t> node_b,
                 std::span<const float> break_strain, std::span<uint8_t> broken, float eps) {
    const std::size_t count = rest_length.size();
    if (node_a.size() != count || node_b.size() != count || break_strain.size() != count ||
        broken.size() != count) {
        throw InvalidArgument("beam arrays must share length");
    }
    break_stage(pos_xy, rest_length, {node_a, node_b}, break_strain, broken, eps);
}

}  // namespace qx::softbody
