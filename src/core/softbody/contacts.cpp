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

inline void add_scaled(float* p, float w, float cx, float cy) {
    p[0] = w * cx + p[0];
    p[1] = w * cy + p[1];
}

inline void sub_scaled(float* p, float w, float cx, float cy) {
    p[0] = p[0] - w * cx;
    p[1] = p[1] - w * cy;
}

// Runs body(begin, end, out) over the pairs, on the calling thread below
// kContactParallelPairs pairs (under Schedule::pool) and in prescribed chunks on the pool
// above it. Each chunk gets its own output list.
template <class Contact, class Body>
void for_pair_chunks(std::size_t count, par::Schedule schedule, std::vector<std::vector<Contact>>& lists,
                     const Body& body) {
    if (!par::pooled(schedule, count, kContactParallelPairs)) {
        lists.resize(1);
        lists[0].clear();
        body(std::size_t(0), count, lists[0]);
        return;
    }
    const std::size_t chunk = par::chunk_length(count);
    lists.resize((count + chunk - 1) / chunk);
    par::for_chunks(count, chunk, [&](std::size_t begin, std::size_t end) {
        auto& out = lists[begin / chunk];
        out.clear();
        body(begin, end, out);
    });
}

// Sum of the magnitudes the distance arithmetic of a pair works with; its rounding errors
// are bounded relative to it.
inline float apart_scale(float px, float py, float ax, float ay, float cx, float cy, float thickness) {
    return ((std::fabs(px) + std::fabs(ax)) + (std::fabs(cx) + std::fabs(py))) +
           ((std::fabs(ay) + std::fabs(cy)) + std::fabs(thickness));
}

// Whether P lies more than `limit` beyond the bounding box of the segment A-C on some axis.
inline bool beyond_box(float px, float py, float ax, float ay, float cx, float cy, float limit) {
    const float lo_x = ax < cx ? ax : cx, hi_x = ax < cx ? cx : ax;
    const float lo_y = ay < cy ? ay : cy, hi_y = ay < cy ? cy : ay;
    return lo_x - px > limit || px - hi_x > limit || lo_y - py > limit || py - hi_y > limit;
}

// Whether the node P is so far outside the bounding box of the segment A-C, on either axis,
// that the computed distance is certain to reach `thickness`, so the pair is inactive. Most
// broad-phase candidates are, and this test is far cheaper than the projection. The
// computed distance differs from the true one by a few units in the last place of the
// coordinates (the foot point can leave the box by as much), so the slack of 2^-16 times
// their magnitude is ample; the absolute 1e-18 keeps squares of gaps clear of underflow.
// Magnitudes from 2^60 on (NaN and infinities included) are never apart: their products
// may overflow, and an infinite projection term makes a NaN contact that counts as active,
// so such pairs take the full computation.
inline bool clearly_apart(float px, float py, float ax, float ay, float cx, float cy, float thickness) {
    const float scale = apart_scale(px, py, ax, ay, cx, cy, thickness);
    if (!(scale < 0x1p60f)) return false;
    return beyond_box(px, py, ax, ay, cx, cy, thickness + (scale * 0x1p-16f + 1e-18f));
}

// Whether clearly_apart holds for this pair and keeps holding after each of its six
// coordinates has moved by up to margin / 4 (0 < margin <= thickness). The box gap then
// shrinks by at most margin / 2 and the magnitude grows by at most 1.5 * margin, which
// raises clearly_apart's limit by about margin * 2^-15: far inside the margin / 2 this test
// keeps in hand, which with the doubled relative slack (scale * 2^-16 more) and the doubled
// absolute one (1e-18 more) also covers the rounding of both tests, a few units of 2^-24
// relative to the scale. The lower bound on the magnitude leaves room for its growth.
inline bool stays_apart(float px, float py, float ax, float ay, float cx, float cy, float thickness,
                        float margin) {
    const float scale = apart_scale(px, py, ax, ay, cx, cy, thickness);
    if (!(scale < 0x1p58f)) return false;
    return beyond_box(px, py, ax, ay, cx, cy, (thickness + (scale * 0x1p-15f + 2e-18f)) + margin);
}

// Whether every value of `now` is within `drift` of the same value of `then`; NaN is not.
bool within_drift(std::span<const float> now, std::span<const float> then, float drift) {
    const float* a = now.data();
    const float* b = then.data();
    unsigned beyond = 0;
    for (std::size_t k = 0; k < now.size(); ++k) beyond |= unsigned(!(std::fabs(a[k] - b[k]) <= drift));
    return beyond == 0;
}

}  // namespace

float contact_alpha(float stiffness, float sub_dt, float eps) {
    return 1.0f / nan_max(sub_dt * (stiffness * sub_dt), eps);
}

void resolve_node_beam_pairs(std::size_t nodes, BeamTopology beams, std::span<const int64_t> p_nodes,
                             std::span<const int64_t> b_beams, std::vector<NodeBeamPair>& out,
                             par::Schedule schedule) {
    const std::size_t k_count = p_nodes.size();
    const uint64_t n = nodes;
    const uint64_t b = beams.size();
    out.resize(k_count);
    FirstBadPair bad;
    const auto resolve = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const uint64_t p = uint64_t(p_nodes[k]), l = uint64_t(b_beams[k]);
            if (p >= n || l >= b) {
                bad.record(k);
                return;  // pairs after the first bad one cannot matter
            }
            const uint32_t a = beams.node_a[l], c = beams.node_b[l];
            if (a >= n || c >= n) {
                bad.record(k);
                return;
            }
            out[k] = {p, a, c};
        }
    };
    if (!par::pooled(schedule, k_count, kContactParallelPairs)) {
        resolve(0, k_count);
    } else {
        par::for_chunks(k_count, par::chunk_length(k_count), resolve);
    }
    if (bad.any()) {
        const std::size_t k = bad.pair();
        if (uint64_t(p_nodes[k]) >= n || uint64_t(b_beams[k]) >= b) {
            throw InvalidArgument("contact pair index out of range");
        }
        throw InternalFailure("beam " + std::to_string(b_beams[k]) + " of contact pair " + std::to_string(k) +
                              " has an endpoint outside the node arrays");
    }
}

void node_beam_stage(std::span<float> pos_xy, std::span<const float> inv_mass, std::span<const NodeBeamPair> pairs,
                     float thickness, float alpha, float eps, NodeBeamScratch& s, par::Schedule schedule) {
    const float eps2 = eps * eps;
    // With eps * eps = 0 a degenerate segment gives t = 0 / 0 and a NaN contact that counts
    // as active, wherever the node is; only a positive floor makes far pairs inactive.
    const bool reject_far = eps2 > 0.0f;
    const float* pos = pos_xy.data();

    for_pair_chunks(pairs.size(), schedule, s.chunks, [&](std::size_t begin, std::size_t end, auto& out) {
        for (std::size_t k = begin; k < end; ++k) {
            const uint64_t p = pairs[k].node;
            const uint32_t a = pairs[k].end_a, c = pairs[k].end_c;
            const float px = pos[2 * p], py = pos[2 * p + 1];
            const float ax = pos[2 * std::size_t(a)], ay = pos[2 * std::size_t(a) + 1];
            const float cx = pos[2 * std::size_t(c)], cy = pos[2 * std::size_t(c) + 1];
            if (reject_far && clearly_apart(px, py, ax, ay, cx, cy, thickness)) continue;
            const float ex = cx - ax, ey = cy - ay;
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
            out.push_back({p, a, c, w_p, w_a, w_c, (dx / dist) * lambda, (dy / dist) * lambda});
        }
    });

    float* out = pos_xy.data();
    for (const auto& list : s.chunks)
        for (const NodeBeamContact& c : list) add_scaled(out + 2 * c.node, c.w_p, c.corr_x, c.corr_y);
    for (const auto& list : s.chunks)
        for (const NodeBeamContact& c : list) sub_scaled(out + 2 * std::size_t(c.end_a), c.w_a, c.corr_x, c.corr_y);
    for (const auto& list : s.chunks)
        for (const NodeBeamContact& c : list) sub_scaled(out + 2 * std::size_t(c.end_c), c.w_c, c.corr_x, c.corr_y);
}

void NodeBeamCulling::reset(std::span<const NodeBeamPair> pairs, float thickness, float eps) {
    pairs_ = pairs;
    thickness_ = thickness;
    // The projection rejects far pairs only with a positive eps * eps (see node_beam_stage);
    // without a positive, finite thickness nothing is worth tracking.
    enabled_ = eps * eps > 0.0f && thickness > 0.0f && thickness < 0x1p127f;
    // Margin: wide enough that a settling pile moves through several iterations before a
    // new filtering, narrow enough that few far pairs are kept.
    margin_ = thickness;
    filtered_ = false;
}

std::span<const NodeBeamPair> NodeBeamCulling::select(std::span<const float> pos_xy) {
    if (!enabled_) return pairs_;
    if (!filtered_ || !within_drift(pos_xy, seen_, margin_ * 0.25f)) filter(pos_xy);
    return near_;
}

void NodeBeamCulling::filter(std::span<const float> pos_xy) {
    seen_.assign(pos_xy.begin(), pos_xy.end());
    near_.clear();
    const float* pos = pos_xy.data();
    for (const NodeBeamPair& pair : pairs_) {
        const std::size_t p = pair.node, a = pair.end_a, c = pair.end_c;
        if (!stays_apart(pos[2 * p], pos[2 * p + 1], pos[2 * a], pos[2 * a + 1], pos[2 * c], pos[2 * c + 1],
                         thickness_, margin_)) {
            near_.push_back(pair);
        }
    }
    filtered_ = true;
    ++filterings_;
}

void node_node_stage(std::span<float> pos_xy, std::span<const float> inv_mass, std::span<const int64_t> nn_a,
                     std::span<const int64_t> nn_b, float thickness, float alpha, float eps,
                     NodeNodeScratch& s, par::Schedule schedule) {
    const std::size_t k_count = nn_a.size();
    const uint64_t n = inv_mass.size();
    const float radius = thickness * 2.0f;
    const float eps2 = eps * eps;
    const float* pos = pos_xy.data();
    FirstBadPair bad;

    for_pair_chunks(k_count, schedule, s.chunks, [&](std::size_t begin, std::size_t end, auto& out) {
        for (std::size_t k = begin; k < end; ++k) {
            const uint64_t i = uint64_t(nn_a[k]), j = uint64_t(nn_b[k]);
            if (i >= n || j >= n) {
                bad.record(k);
                return;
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
            out.push_back({i, j, w_i, w_j, dx / dist * lambda, dy / dist * lambda});
        }
    });
    if (bad.any()) throw InvalidArgument("node-node pair index out of range");

    float* out = pos_xy.data();
    for (const auto& list : s.chunks)
        for (const NodeNodeContact& c : list) add_scaled(out + 2 * c.node_i, c.w_i, c.corr_x, c.corr_y);
    for (const auto& list : s.chunks)
        for (const NodeNodeContact& c : list) sub_scaled(out + 2 * c.node_j, c.w_j, c.corr_x, c.corr_y);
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
    std::vector<NodeBeamPair> pairs;
    resolve_node_beam_pairs(inv_mass.size(), {beam_a, beam_b}, p_nodes, b_beams, pairs, par::Schedule::pool);
    node_beam_stage(pos_xy, inv_mass, pairs, thickness, contact_alpha(stiffness, sub_dt, eps), eps, scratch,
                    par::Schedule::pool);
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
                    par::Schedule::pool);
}

}  // namespace qx::softbody
