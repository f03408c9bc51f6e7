#pragma once
// Broad phase of the softbody contacts: node-beam candidates from a uniform spatial hash,
// then node-node candidates for the nodes that found no beam. The grid is never stored as
// cells: nodes and beam endpoints sit in two arrays ordered by cell key, found by binary
// search over the distinct keys, so memory stays O(N + B) whatever the extent of the
// scene. The output order is part of the contract: contact projection applies corrections
// in list order.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/caller_bytes.hpp"
#include "common/parallel.hpp"

namespace qx::softbody {

// The four candidate lists: node-beam pairs (p_nodes[k], b_beams[k]) and node-node pairs
// (nn_a[k] < nn_b[k]).
struct ContactPairs {
    std::vector<int64_t> p_nodes, b_beams, nn_a, nn_b;
    void clear() {
        p_nodes.clear();
        b_beams.clear();
        nn_a.clear();
        nn_b.clear();
    }
    bool operator==(const ContactPairs&) const = default;
};

// Node inputs, exactly N long (positions 2N).
struct BroadPhaseNodes {
    std::span<const float> pos_xy;
    std::span<const uint32_t> body;
};

// Beam inputs, exactly B long.
struct BroadPhaseBeams {
    std::span<const uint32_t> node_a, node_b, body;
    std::span<const float> rest_length;
    std::span<const uint8_t> broken;
};

// Node counts (all nodes for the node-beam gather, nodes without a beam candidate for the
// node-node gather) from which the gathers run on the worker pool.
inline constexpr std::size_t kBroadPhaseParallelNodes = 4096;

// The broad phase with its scratch arrays, which are reused from one build to the next
// (the fused step builds once per substep).
class BroadPhase {
public:
    // Under Schedule::pool the gathers use the pool from kBroadPhaseParallelNodes items on.
    explicit BroadPhase(par::Schedule schedule = par::Schedule::pool);
    ~BroadPhase();
    BroadPhase(BroadPhase&&) noexcept;
    BroadPhase& operator=(BroadPhase&&) noexcept;

    // Fills `out` (cleared first). Throws InvalidArgument "beam endpoint index out of range"
    // for a beam, broken or not, whose endpoint is not a node.
    void build(BroadPhaseNodes nodes, BroadPhaseBeams beams, float thickness, float cell_factor,
               ContactPairs& out);

private:
    struct Workspace;
    par::Schedule schedule_;
    std::unique_ptr<Workspace> work_;
};

// The kernel as the driver calls it: checks in order (node positions, node bodies, beam
// arrays, each read as elements just before its size check), then the broad phase over the
// first N nodes and B beams. With n_nodes = 0 nothing else is examined.
ContactPairs build_contact_pairs(CallerBytes node_pos, CallerBytes node_body_id, uint64_t n_nodes,
                                 CallerBytes beam_a, CallerBytes beam_b, CallerBytes beam_body, CallerBytes beam_rest,
                                 std::span<const uint8_t> beam_broken, uint64_t n_beams, float thickness,
                                 float cell_factor);

}  // namespace qx::softbody
