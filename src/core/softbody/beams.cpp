#include "softbody/beams.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/overlap.hpp"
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

// One scatter pass over one endpoint of every live beam, in beam order. Consecutive beams
// that share the endpoint (lattice order makes that common) keep the node's running
// position in registers instead of a store followed by a reload; the sequence of roundings
// per node is unchanged. Endpoint a moves against the correction, endpoint b along it.
template <bool kSubtract>
void apply_endpoint_pass(std::span<float> pos_xy, std::span<const float> inv_mass,
                         std::span<const float> node_relax, std::span<const uint32_t> endpoint,
                         std::span<const uint8_t> broken, std::span<const float> corr_x,
                         std::span<const float> corr_y) {
    const std::size_t count = endpoint.size();
    uint32_t node = 0;
    bool open = false;
    float x = 0.0f, y = 0.0f, s = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        if (broken[i] != 0) continue;
        const uint32_t e = endpoint[i];
        if (!open || e != node) {
            if (open) {
                pos_xy[2 * std::size_t(node)] = x;
                pos_xy[2 * std::size_t(node) + 1] = y;
            }
            node = e;
            open = true;
            x = pos_xy[2 * std::size_t(e)];
            y = pos_xy[2 * std::size_t(e) + 1];
            s = inv_mass[e] * node_relax[e];
        }
        if constexpr (kSubtract) {
            x = x - s * corr_x[i];
            y = y - s * corr_y[i];
        } else {
            x = x + s * corr_x[i];
            y = y + s * corr_y[i];
        }
    }
    if (open) {
        pos_xy[2 * std::size_t(node)] = x;
        pos_xy[2 * std::size_t(node) + 1] = y;
    }
}

// Runs body(i, len) for every live beam with valid endpoints, on the calling thread below
// the per-beam threshold (or when the written array shares memory with one it reads), one
// beam per work item above it. Each beam writes only its own element. A beam whose
// endpoint lies outside the node arrays is skipped and reported after the loop, naming
// the lowest such beam whatever the split.
template <class Body>
void for_each_live_beam(std::span<const float> pos_xy, BeamTopology beams, std::span<const uint8_t> broken,
                        bool sequential, const Body& body) {
    const std::size_t nodes = pos_xy.size() / 2;
    FirstFailure failure;
    auto one = [&](std::size_t i) {
        if (broken[i] != 0) return;
        const uint32_t a = beams.node_a[i], b = beams.node_b[i];
        if (!endpoints_valid(a, b, nodes)) {
            failure.record(i);
            return;
        }
        body(i, segment(pos_xy, a, b).len);
    };
    if (sequential || beams.size() < kPerBeamParallelBeams) {
        for (std::size_t i = 0; i < beams.size(); ++i) one(i);
    } else {
        par::for_each_index(beams.size(), one);
    }
    failure.rethrow();
}

// The arithmetic of the correction pass over a block of gathered beams: an element-wise
// loop the compiler vectorises (the square root and four divisions dominate). It is built
// twice, for plain SSE2 and for AVX2, and the loader picks the clone this processor runs;
// both perform the same IEEE operations per element, so the bits do not depend on it.
// (Not under ThreadSanitizer: the clone resolver runs before its runtime is ready.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void correction_arithmetic(const float* __restrict dx, const float* __restrict dy, const float* __restrict w,
                           const float* __restrict rest, const float* __restrict stiff, float* __restrict cx,
                           float* __restrict cy, std::size_t n, float inv_dt2, float eps) {
    for (std::size_t k = 0; k < n; ++k) {
        const float dx2 = dx[k] * dx[k];
        const float dy2 = dy[k] * dy[k];
        const float len = std::sqrt(dx2 + dy2);
        const float d = len > eps ? len : eps;
        const float alpha = inv_dt2 / nan_max(stiff[k], eps);
        float den = alpha + w[k];
        den = den < eps ? 1.0f : den;
        const float lambda = -(len - rest[k]) / den;
        cx[k] = (dx[k] / d) * lambda;
        cy[k] = (dy[k] / d) * lambda;
    }
}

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

    // Blocks of beams in two steps: a scalar gather of each beam's geometry and mass into
    // small arrays, then the arithmetic as a vectorised element-wise loop. Same operations,
    // same order per beam, so the results are those of the one-beam-at-a-time formula.
    auto correct = [&](std::size_t begin, std::size_t end) {
        constexpr std::size_t kBlock = 256;
        alignas(64) float dx[kBlock], dy[kBlock], w[kBlock];
        bool live[kBlock];
        for (std::size_t base = begin; base < end; base += kBlock) {
            const std::size_t n = std::min(kBlock, end - base);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = base + k;
                const uint32_t a = beams.node_a[i], b = beams.node_b[i];
                const bool usable = broken[i] == 0 && endpoints_valid(a, b, nodes);
                if (broken[i] == 0 && !usable) failure.record(i);
                live[k] = usable;
                if (usable) {
                    dx[k] = pos_xy[2 * std::size_t(b)] - pos_xy[2 * std::size_t(a)];
                    dy[k] = pos_xy[2 * std::size_t(b) + 1] - pos_xy[2 * std::size_t(a) + 1];
                    w[k] = inv_mass[a] + inv_mass[b];
                } else {
                    dx[k] = dy[k] = w[k] = 0.0f;
                }
            }
            correction_arithmetic(dx, dy, w, rest_length.data() + base, stiffness.data() + base,
                                  corr_x.data() + base, corr_y.data() + base, n, inv_dt2, eps);
            float* cx = corr_x.data() + base;
            float* cy = corr_y.data() + base;
            // Kept out of the loop above: a select there stops it from vectorising.
            for (std::size_t k = 0; k < n; ++k) {
                if (!live[k]) cx[k] = cy[k] = 0.0f;
            }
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
    apply_endpoint_pass<true>(pos_xy, inv_mass, node_relax, beams.node_a, broken, corr_x, corr_y);
    apply_endpoint_pass<false>(pos_xy, inv_mass, node_relax, beams.node_b, broken, corr_x, corr_y);
}

void plasticity_stage(std::span<const float> pos_xy, std::span<float> rest_length, BeamTopology beams,
                      std::span<const float> yield_strain, std::span<const float> plasticity_rate,
                      std::span<const uint8_t> broken, float sub_dt, float eps) {
    const bool aliased = overlaps(rest_length, pos_xy) || overlaps(rest_length, yield_strain) ||
                         overlaps(rest_length, plasticity_rate) || overlaps(rest_length, broken) ||
                         overlaps(rest_length, beams.node_a) || overlaps(rest_length, beams.node_b);
    for_each_live_beam(pos_xy, beams, broken, aliased, [&](std::size_t i, float len) {
        const float r = rest_length[i];
        const float strain = (len - r) / nan_max(r, eps);
        const float yield = yield_strain[i];
        if (std::fabs(strain) <= yield) return;
        const float sign = strain > 0.0f ? 1.0f : (strain < 0.0f ? -1.0f : 0.0f);
        const float target = len / nan_max(1.0f + sign * yield, eps);
        const float k = 1.0f - ::expf(-(plasticity_rate[i] * sub_dt));
        rest_length[i] = target * k + r * (1.0f - k);
    });
}

void break_stage(std::span<const float> pos_xy, std::span<const float> rest_length, BeamTopology beams,
                 std::span<const float> break_strain, std::span<uint8_t> broken, float eps) {
    const bool aliased = overlaps(broken, pos_xy) || overlaps(broken, rest_length) ||
                         overlaps(broken, break_strain) || overlaps(broken, beams.node_a) ||
                         overlaps(broken, beams.node_b);
    for_each_live_beam(pos_xy, beams, broken, aliased, [&](std::size_t i, float len) {
        const float strain = std::fabs(len - rest_length[i]) / nan_max(rest_length[i], eps);
        if (strain > break_strain[i]) broken[i] = 1;
    });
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
