#include "softbody/contacts.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"

namespace qx::softbody {
namespace {

// The lowest failing pair across work items, so that the error a caller sees is the one
// the sequential pass would have met first, whatever the split.
class FirstBadPair {
public:
    void record(std::size_t pair) {
        std::size_t cur = pair_.load(std::memory_order_relaxed);
        while (pair < cur && !pair_.compare_exchange_weak(cur, pair, std::memory_order_relaxed)) {
        }
    }
    std::size_t pair() const { return pair_.load(); }
    bool any() const { return pair() != SIZE_MAX; }

private:
    std::atomic<std::size_t> pair_{SIZE_MAX};
};

template <class Body>
void for_pair_chunks(std::size_t count, std::size_t parallel_from, const Body& body) {
    if (count < parallel_from) {
        body(std::size_t(0), count);
    } else {
        par::for_chunks(count, par::chunk_length(count), body);
    }
}

inline void add_scaled(float* p, float w, float cx, float cy) {
    p[0] = w * cx + p[0];
    p[1] = w * cy + p[1];
}

inline void sub_scaled(float* p, float w, float cx, float cy) {
    p[0] = p[0] - w * cx;
    p[1] = p[1] - w * cy;
}

}  // namespace

float contact_alpha(float stiffness, float sub_dt, float eps) {
    return 1.0f / nan_max(sub_dt * (stiffness * sub_dt), eps);
}

void node_beam_stage(std::span<float> pos_xy, std::span<const float> inv_mass, BeamTopology beams,
                     std::span<const int64_t> p_nodes, std::span<const int64_t> b_beams, float thickness,
                     float alpha, float eps, NodeBeamScratch& s, std::size_t parallel_from) {
    const std::size_t k_count = p_nodes.size();
    const uint64_t n = inv_mass.size();
    const uint64_t b = beams.size();
    for (auto* v : {&s.corr_x, &s.corr_y, &s.w_p, &s.w_a, &s.w_c}) v->resize(k_count);
    s.end_a.resize(k_count);
    s.end_c.resize(k_count);
    s.active.resize(k_count);
    const float eps2 = eps * eps;
    const float* pos = pos_xy.data();
    FirstBadPair bad;

    for_pair_chunks(k_count, parallel_from, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            s.active[k] = 0;
            const uint64_t p = uint64_t(p_nodes[k]), l = uint64_t(b_beams[k]);
            if (p >= n || l >= b) {
                bad.record(k);
                continue;
            }
            const uint32_t a = beams.node_a[l], c = beams.node_b[l];
            if (a >= n || c >= n) {
                bad.record(k);
                continue;
            }
            s.end_a[k] = a;
            s.end_c[k] = c;
            const float px = pos[2 * p], py = pos[2 * p + 1];
            const float ax = pos[2 * std::size_t(a)], ay = pos[2 * std::size_t(a) + 1];
            const float ex = pos[2 * std::size_t(c)] - ax, ey = pos[2 * std::size_t(c) + 1] - ay;
            const float ex2 = ex * ex;
            const float ey2 = ey * ey;
            const float l2 = nan_max(ex2 + ey2, eps2);
            const float along_x = ex * (px - ax);
            const float along_y = ey * (py - ay);
            float t = (along_x + along_y) / l2;
            if (t < 0.0f) t = 0.0f;
            if (t > 1.0f) t = 1.0f;
            const float qx = ax + ex * t, qy = ay + ey * t;
            const float dx = px - qx, dy = py - qy;
            const float dx2 = dx * dx;
            const float dy2 = dy * dy;
            const float dist = std::sqrt(nan_max(dx2 + dy2, eps2));
            if (dist >= thickness) continue;
            const float w_p = inv_mass[p];
            const float w_a = inv_mass[a] * (1.0f - t);
            const float w_c = t * inv_mass[c];
            float den = ((w_p + w_a) + w_c) + alpha;
            if (den < eps) den = 1.0f;
            const float lambda = (thickness - dist) / den;
            s.corr_x[k] = (dx / dist) * lambda;
            s.corr_y[k] = (dy / dist) * lambda;
            s.w_p[k] = w_p;
            s.w_a[k] = w_a;
            s.w_c[k] = w_c;
            s.active[k] = 1;
        }
    });
    if (bad.any()) {
        const std::size_t k = bad.pair();
        if (uint64_t(p_nodes[k]) >= n || uint64_t(b_beams[k]) >= b) {
            throw InvalidArgument("contact pair index out of range");
        }
        throw InternalFailure("beam " + std::to_string(b_beams[k]) + " of contact pair " + std::to_string(k) +
                              " has an endpoint outside the node arrays");
    }

    float* out = pos_xy.data();
    for (std::size_t k = 0; k < k_count; ++k)
        if (s.active[k]) add_scaled(out + 2 * uint64_t(p_nodes[k]), s.w_p[k], s.corr_x[k], s.corr_y[k]);
    for (std::size_t k = 0; k < k_count; ++k)
        if (s.active[k]) sub_scaled(out + 2 * std::size_t(s.end_a[k]), s.w_a[k], s.corr_x[k], s.corr_y[k]);
    for (std::size_t k = 0; k < k_count; ++k)
        if (s.active[k]) sub_scaled(out + 2 * std::size_t(s.end_c[k]), s.w_c[k], s.corr_x[k], s.corr_y[k]);
}

void node_node_stage(std::span<float> pos_xy, std::span<const float> inv_mass, std::span<const int64_t> nn_a,
                     std::span<const int64_t> nn_b, float thickness, float alpha, float eps,
                     NodeNodeScratch& s, std::size_t parallel_from) {
    const std::size_t k_count = nn_a.size();
    const uint64_t n = inv_mass.size();
    for (auto* v : {&s.corr_x, &s.corr_y, &s.w_i, &s.w_j}) v->resize(k_count);
    s.active.resize(k_count);
    const float radius = thickness * 2.0f;
    const float eps2 = eps * eps;
    const float* pos = pos_xy.data();
    FirstBadPair bad;

    for_pair_chunks(k_count, parallel_from, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            s.active[k] = 0;
            const uint64_t i = uint64_t(nn_a[k]), j = uint64_t(nn_b[k]);
            if (i >= n || j >= n) {
                bad.record(k);
                continue;
            }
            const float dx = pos[2 * i] - pos[2 * j];
            const float dy = pos[2 * i + 1] - pos[2 * j + 1];
            const float dx2 = dx * dx;
            const float dy2 = dy * dy;
            const float dist = std::sqrt(nan_max(dx2 + dy2, eps2));
            if (dist >= radius) continue;
            const float w_i = inv_mass[i], w_j = inv_mass[j];
            float den = (w_i + w_j) + alpha;
            if (den < eps) den = 1.0f;
            const float lambda = (radius - dist) / den;
            s.corr_x[k] = dx / dist * lambda;
            s.corr_y[k] = dy / dist * lambda;
            s.w_i[k] = w_i;
            s.w_j[k] = w_j;
            s.active[k] = 1;
        }
    });
    if (bad.any()) throw InvalidArgument("node-node pair index out of range");

    float* out = pos_xy.data();
    for (std::size_t k = 0; k < k_count; ++k)
        if (s.active[k]) add_scaled(out + 2 * uint64_t(nn_a[k]), s.w_i[k], s.corr_x[k], s.corr_y[k]);
    for (std::size_t k = 0; k < k_count; ++k)
        if (s.active[k]) sub_scaled(out + 2 * uint64_t(nn_b[k]), s.w_j[k], s.corr_x[k], s.corr_y[k]);
}

void project_node_beam_contacts(std::span<float> pos_xy, std::span<const float> inv_mass,
                                std::span<const uint32_t> beam_a, std::span<const uint32_t> beam_b,
                                std::span<const int64_t> p_nodes, std::span<const int64_t> b_beams,
                                float thickness, float stiffness, float sub_dt, float eps) {
    if (p_nodes.size() != b_beams.size()) throw InvalidArgument("p_nodes and b_beams must share length");
    if (beam_a.size() != beam_b.size()) throw InvalidArgument("beam_a and beam_b must share length");
    if (p_nodes.empty()) return;
    if (pos_xy.size() % 2 != 0 || pos_xy.size() / 2 != inv_mass.size()) {
        throw InvalidArgument("pos_xy size inconsistent with inv_mass");
    }
    NodeBeamScratch scratch;
    node_beam_stage(pos_xy, inv_mass, {beam_a, beam_b}, p_nodes, b_beams, thickness,
                    contact_alpha(stiffness, sub_dt, eps), eps, scratch, kContactParallelPairs);
}

void project_node_node_pairs(std::span<float> pos_xy, std::span<const float> inv_mass,
                             std::span<const int64_t> nn_a, std::span<const int64_t> nn_b, float thickness,
                             float stiffness, float sub_dt, float eps) {
    if (nn_a.size() != nn_b.size()) throw InvalidArgument("nn_a and nn_b must share length");
    if (nn_a.empty()) return;
    if (pos_xy.size() % 2 != 0 || pos_xy.size() / 2 != inv_mass.size()) {
        throw InvalidArgument("pos_xy size inconsistent with inv_mass");
    }
    NodeNodeScratch scratch;
    node_node_stage(pos_xy, inv_mass, nn_a, nn_b, thickness, contact_alpha(stiffness, sub_dt, eps), eps, scratch,
                    kContactParallelPairs);
}

}  // namespace qx::softbody
