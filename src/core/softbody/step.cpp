#include "softbody/step.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/numeric.hpp"
#include "common/thread_scratch.hpp"
#include "softbody/beams.hpp"
#include "softbody/contact_pairs.hpp"
#include "softbody/contacts.hpp"

namespace qx::softbody {
namespace {

// The step's arrays once resolved and size-checked: node arrays N (positions 2N) long,
// beam arrays B long (empty when B = 0).
struct Scene {
    std::span<float> pos, prev, vel, rest;
    std::span<uint8_t> broken;
    std::span<const float> inv_mass, damping;
    std::span<const uint8_t> fixed;
    std::span<const uint32_t> node_body;
    BeamTopology beams;
    std::span<const float> stiffness, yield_strain, plasticity_rate, break_strain;
    std::span<const uint32_t> beam_body;
};

// Scratch of a step, kept per thread between calls: a scene of a few thousand nodes needs
// megabytes of candidates and temporaries, which a script calling the step in a loop would
// otherwise fault in again on every call.
struct StepScratch {
    std::vector<float> relax, corr_x, corr_y;
    std::vector<uint64_t> degree;
    BroadPhase broad_phase;
    ContactPairs pairs;
    std::vector<NodeBeamPair> resolved;
    NodeBeamCulling culling;
    NodeBeamScratch node_beam;
    NodeNodeScratch node_node;
};


bool holds(std::size_t size, uint64_t n) { return size == n; }
bool holds_pairs(std::size_t size, uint64_t n) { return size % 2 == 0 && size / 2 == n; }

Scene resolve(const StepArrays& a, const StepParams& p) {
    Scene s;
    s.pos = a.pos_xy.as<float>();
    s.prev = a.prev_pos_xy.as<float>();
    s.vel = a.vel_xy.as<float>();
    s.rest = a.rest_length.as<float>();
    s.inv_mass = a.inv_mass.as<float>();
    s.damping = a.damping.as<float>();
    std::span<const uint32_t> node_a, node_b;
    if (p.n_beams > 0) {
        node_a = a.node_a.as<uint32_t>();
        node_b = a.node_b.as<uint32_t>();
        s.stiffness = a.stiffness.as<float>();
        s.yield_strain = a.yield_strain.as<float>();
        s.plasticity_rate = a.plasticity_rate.as<float>();
        s.break_strain = a.break_strain.as<float>();
    }
    s.node_body = a.node_body_id.as<uint32_t>();
    if (p.n_beams > 0) s.beam_body = a.beam_body_id.as<uint32_t>();
    s.fixed = a.fixed;
    s.broken = a.broken;

    const uint64_t n = p.n_nodes;
    if (!holds(s.inv_mass.size(), n) || !holds(s.fixed.size(), n) || !holds(s.damping.size(), n) ||
        !holds(s.node_body.size(), n) || !holds_pairs(s.pos.size(), n) || !holds_pairs(s.prev.size(), n) ||
        !holds_pairs(s.vel.size(), n)) {
        throw InvalidArgument("node array size mismatch");
    }
    const uint64_t b = p.n_beams;
    if (b > 0) {
        for (std::size_t size : {node_a.size(), node_b.size(), s.stiffness.size(), s.yield_strain.size(),
                                 s.plasticity_rate.size(), s.break_strain.size(), s.rest.size(),
                                 s.broken.size(), s.beam_body.size()}) {
            if (!holds(size, b)) throw InvalidArgument("beam array size mismatch");
        }
    } else {
        // Without beams the beam arrays take no part, whatever they hold.
        s.rest = {};
        s.broken = {};
    }
    s.beams = {node_a, node_b};
    return s;
}

// 1 / max(degree, 1) per node; a beam from a node to itself counts twice there.
void node_relaxation(BeamTopology beams, std::size_t n, std::vector<uint64_t>& degree, std::vector<float>& relax) {
    degree.assign(n, 0);
    for (std::size_t l = 0; l < beams.size(); ++l) {
        const uint32_t a = beams.node_a[l], b = beams.node_b[l];
        if (a >= n || b >= n) {
            throw InternalFailure("beam " + std::to_string(l) + " has an endpoint outside the node arrays");
        }
        ++degree[a];
        ++degree[b];
    }
    relax.resize(n);
    for (std::size_t i = 0; i < n; ++i) relax[i] = 1.0f / nan_max(float(degree[i]), 1.0f);
}

void predict(const Scene& s, float dt) {
    for (std::size_t i = 0; i < s.fixed.size(); ++i) {
        if (s.fixed[i] != 0) continue;
        s.pos[2 * i] = dt * s.vel[2 * i] + s.pos[2 * i];
        s.pos[2 * i + 1] = dt * s.vel[2 * i + 1] + s.pos[2 * i + 1];
    }
}

void apply_gravity(const Scene& s, float gx, float gy) {
    for (std::size_t i = 0; i < s.fixed.size(); ++i) {
        if (s.fixed[i] != 0) continue;
        s.pos[2 * i] = gx + s.pos[2 * i];
        s.pos[2 * i + 1] = gy + s.pos[2 * i + 1];
    }
}

// Fixed nodes included: the floor holds everything.
void clamp_to_floor(const Scene& s, float floor_y) {
    for (std::size_t i = 0; i < s.fixed.size(); ++i)
        if (s.pos[2 * i + 1] > floor_y) s.pos[2 * i + 1] = floor_y;
}

void update_velocities(const Scene& s, float dt, float floor_y, float keep) {
    for (std::size_t i = 0; i < s.fixed.size(); ++i) {
        if (s.fixed[i] != 0) {
            s.vel[2 * i] = 0.0f;
            s.vel[2 * i + 1] = 0.0f;
            continue;
        }
        float damp = 1.0f - dt * s.damping[i];
        if (damp < 0.0f) damp = 0.0f;
        if (damp > 1.0f) damp = 1.0f;
        const float x = s.pos[2 * i], y = s.pos[2 * i + 1];
        const float vx = ((x - s.prev[2 * i]) / dt) * damp;
        const float vy = damp * ((y - s.prev[2 * i + 1]) / dt);
        if (y < floor_y) {
            s.vel[2 * i] = vx;
            s.vel[2 * i + 1] = vy;
        } else {
            // On or below the floor (or NaN): friction on x, no velocity away from the floor.
            s.vel[2 * i] = keep * vx;
            s.vel[2 * i + 1] = vy > 0.0f ? 0.0f : vy;
        }
    }
}

}  // namespace

void quorix_engine_step(const StepArrays& arrays, const StepParams& p) {
    if (p.n_nodes == 0) return;
    const Scene s = resolve(arrays, p);
    const std::size_t n = p.n_nodes;
    const std::size_t b = p.n_beams;
    // check_interrupt lets the host run its signal handlers, and one may step another scene
    // on this thread: the lease gives that inner call scratch of its own.
    ScratchLease<StepScratch> lease;
    StepScratch& scratch = lease.get();
    node_relaxation(s.beams, n, scratch.degree, scratch.relax);
    const std::vector<float>& relax = scratch.relax;

    const float dt = p.sub_dt;
    const float h2 = dt * (dt * 0.5f);
    const float gx = p.gravity_x * h2;
    const float gy = h2 * p.gravity_y;
    const float keep = 1.0f - p.floor_friction;
    const float contact_alpha_term = contact_alpha(p.contact_stiffness, dt, p.eps);

    // Scratch shared by all substeps and iterations, and kept for the next call.
    std::vector<float>& corr_x = scratch.corr_x;
    std::vector<float>& corr_y = scratch.corr_y;
    corr_x.resize(b);
    corr_y.resize(b);
    BroadPhase& broad_phase = scratch.broad_phase;
    ContactPairs& pairs = scratch.pairs;
    std::vector<NodeBeamPair>& resolved = scratch.resolved;
    NodeBeamCulling& culling = scratch.culling;
    NodeBeamScratch& node_beam = scratch.node_beam;
    NodeNodeScratch& node_node = scratch.node_node;
    // Inside the step the contact stages always run on the calling thread.
    constexpr par::Schedule kSequential = par::Schedule::calling_thread;

    const BroadPhaseNodes bp_nodes{s.pos, s.node_body};
    const BroadPhaseBeams bp_beams{s.beams.node_a, s.beams.node_b, s.beam_body, s.rest, s.broken};

    for (uint64_t step = 0; step < p.substeps; ++step) {
        check_interrupt();
        // memmove: a caller may pass one bytearray for both.
        std::memmove(s.prev.data(), s.pos.data(), s.pos.size_bytes());
        predict(s, dt);
        apply_gravity(s, gx, gy);
        if (p.contact_enabled) {
            broad_phase.build(bp_nodes, bp_beams, p.contact_thickness, p.broadphase_cell_factor, pairs);
        } else {
            pairs.clear();
        }
        // The candidates stay fixed for the substep: look up their beam endpoints once.
        resolve_node_beam_pairs(n, s.beams, pairs.p_nodes, pairs.b_beams, resolved, kSequential);
        culling.reset(resolved, p.contact_thickness, p.eps);

        if (b == 0) {
            // Without beams there is nothing to iterate: one contact pass, one floor clamp.
            if (p.contact_enabled) {
                node_node_stage(s.pos, s.inv_mass, pairs.nn_a, pairs.nn_b, p.contact_thickness, contact_alpha_term,
                                p.eps, node_node, kSequential);
            }
            clamp_to_floor(s, p.floor_y);
        } else {
            for (uint64_t it = 0; it < p.iters; ++it) {
                check_interrupt();
                if (p.plasticity_subcycle) {
                    plasticity_stage(s.pos, s.rest, s.beams, s.yield_strain, s.plasticity_rate, s.broken, dt, p.eps);
                }
                compute_distance_corrections(s.pos, s.inv_mass, s.beams, s.rest, s.stiffness, s.broken, dt, p.eps,
                                             corr_x, corr_y);
                scatter_distance_corrections(s.pos, s.inv_mass, relax, s.beams, s.broken, corr_x, corr_y);
                if (p.contact_enabled) {
                    if (!resolved.empty()) {
                        // Only the candidates that can touch: the others would be rejected anyway.
                        node_beam_stage(s.pos, s.inv_mass, culling.select(s.pos), p.contact_thickness,
                                        contact_alpha_term, p.eps, node_beam, kSequential);
                    }
                    if (!pairs.nn_a.empty()) {
                        node_node_stage(s.pos, s.inv_mass, pairs.nn_a, pairs.nn_b, p.contact_thickness,
                                        contact_alpha_term, p.eps, node_node, kSequential);
                    }
                }
                clamp_to_floor(s, p.floor_y);
            }
            if (!p.plasticity_subcycle) {
                plasticity_stage(s.pos, s.rest, s.beams, s.yield_strain, s.plasticity_rate, s.broken, dt, p.eps);
            }
            break_stage(s.pos, s.rest, s.beams, s.break_strain, s.broken, p.eps);
        }
        update_velocities(s, dt, p.floor_y, keep);
    }
}

}  // namespace qx::softbody
