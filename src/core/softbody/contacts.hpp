#pragma once
// Contact projection: a node pushed out of the sleeve of radius `thickness` around a beam of
// another body, and two nodes pushed apart when their sleeves (radius 2 * thickness)
// overlap. Every pair's correction is computed from the positions at the start of the
// stage; then the corrections are added in separate passes, one per node role, each in
// pair order. That order fixes the sums where a node takes part in several pairs.
#include <cstdint>
#include <span>
#include <vector>

#include "common/parallel.hpp"

#include "softbody/beams.hpp"

namespace qx::softbody {

// Pair count from which the standalone kernels compute corrections on the worker pool.
// The fused step always projects on the calling thread.
inline constexpr std::size_t kContactParallelPairs = 65536;

// Compliance term shared by both contact kinds: 1 / max(dt * (stiffness * dt), eps).
float contact_alpha(float stiffness, float sub_dt, float eps);

// Per-pair temporaries of the active pairs only, kept by the caller so that repeated stages
// reuse their storage. Each work item of the correction pass fills its own list, in pair
// order; the scatter passes walk the lists in order, so they see the pairs in pair order.
struct NodeBeamContact {
    uint64_t node;
    uint32_t end_a, end_c;
    float w_p, w_a, w_c, corr_x, corr_y;
};

struct NodeNodeContact {
    uint64_t node_i, node_j;
    float w_i, w_j, corr_x, corr_y;
};

struct NodeBeamScratch {
    std::vector<std::vector<NodeBeamContact>> chunks;
};

struct NodeNodeScratch {
    std::vector<std::vector<NodeNodeContact>> chunks;
};

// A node-beam pair with the beam's endpoints looked up: what the projection reads per pair.
struct NodeBeamPair {
    uint64_t node;
    uint32_t end_a, end_c;
};

// Checks the (node, beam) lists against `nodes` nodes and the beams and looks up the
// endpoints. A node or beam index (read as unsigned) out of range raises InvalidArgument,
// an endpoint outside the nodes InternalFailure; either is reported for the lowest failing
// pair. Under Schedule::pool uses the pool from kContactParallelPairs pairs on. The fused step resolves its candidate
// lists once per substep and projects them in every iteration.
void resolve_node_beam_pairs(std::size_t nodes, BeamTopology beams, std::span<const int64_t> p_nodes,
                             std::span<const int64_t> b_beams, std::vector<NodeBeamPair>& out,
                             par::Schedule schedule);

// Node-beam projection of resolved pairs (indices below inv_mass.size(); pos_xy holds
// twice as many values). The correction pass follows `schedule` (threshold kContactParallelPairs).
void node_beam_stage(std::span<float> pos_xy, std::span<const float> inv_mass, std::span<const NodeBeamPair> pairs,
                     float thickness, float alpha, float eps, NodeBeamScratch& scratch, par::Schedule schedule);

// The node-beam pairs of one candidate list that can still touch. Inside a substep the
// fused step projects the same candidates in every iteration, and most of them are nodes
// some way off the beam's box that no iteration can bring into contact; projecting them
// anyway is most of a stage. A filtering pass keeps, in list order, the pairs not clearly
// beyond a margin around the sleeve and remembers the positions it saw; as long as no
// coordinate has since moved by more than a quarter of the margin, every pair it dropped is
// still one the projection itself would reject before any arithmetic (see
// node_beam_stage), so projecting the kept pairs gives the same bytes as projecting all.
// Once a coordinate has moved further (or turned NaN), the next selection filters again.
class NodeBeamCulling {
public:
    // Starts over with a new candidate list (`pairs` must outlive the selections).
    void reset(std::span<const NodeBeamPair> pairs, float thickness, float eps);
    // The pairs to project from positions `pos_xy` (indices already resolved against them).
    std::span<const NodeBeamPair> select(std::span<const float> pos_xy);
    // Filtering passes made since construction.
    std::size_t filterings() const { return filterings_; }

private:
    void filter(std::span<const float> pos_xy);

    std::span<const NodeBeamPair> pairs_;
    float thickness_ = 0.0f, margin_ = 0.0f;
    bool enabled_ = false, filtered_ = false;
    std::size_t filterings_ = 0;
    std::vector<float> seen_;  // positions at the last filtering
    std::vector<NodeBeamPair> near_;
};

// Node-node projection. The node count is inv_mass.size(); pos_xy holds twice as many
// values. A pair with a node out of range (read as unsigned) raises InvalidArgument before
// any position is written. The correction pass follows `schedule` (threshold kContactParallelPairs).
void node_node_stage(std::span<float> pos_xy, std::span<const float> inv_mass, std::span<const int64_t> nn_a,
                     std::span<const int64_t> nn_b, float thickness, float alpha, float eps,
                     NodeNodeScratch& scratch, par::Schedule schedule);

// Public kernels: length checks with the user-visible messages, then the stage.
void project_node_beam_contacts(std::span<float> pos_xy, std::span<const float> inv_mass,
                                std::span<const uint32_t> beam_a, std::span<const uint32_t> beam_b,
                                std::span<const int64_t> p_nodes, std::span<const int64_t> b_beams,
                                float thickness, float stiffness, float sub_dt, float eps);

void project_node_node_pairs(std::span<float> pos_xy, std::span<const float> inv_mass,
                             std::span<const int64_t> nn_a, std::span<const int64_t> nn_b, float thickness,
                             float stiffness, float sub_dt, float eps);

}  // namespace qx::softbody
