#pragma once
// The fused softbody step: every substep integrates the nodes, rebuilds the contact
// candidates and runs the constraint iterations, plastic flow, breaking and the velocity
// update, all in one call. Each stage is the same function the standalone kernels call, so
// one step gives exactly the numbers of calling those kernels in sequence.
#include <cstdint>
#include <span>

#include "common/caller_bytes.hpp"

namespace qx::softbody {

// The arrays of one step. Those of element size 4 (f32: pos_xy ... break_strain, u32:
// node_a, node_b and the body ids) are read as elements in the order of the checks (see
// quorix_engine_step); the byte arrays need no reinterpretation.
struct StepArrays {
    CallerBytesMut pos_xy, prev_pos_xy, vel_xy, rest_length;
    std::span<uint8_t> broken;
    CallerBytes inv_mass;
    std::span<const uint8_t> fixed;
    CallerBytes damping;
    CallerBytes node_a, node_b;
    CallerBytes stiffness, yield_strain, plasticity_rate, break_strain;
    CallerBytes node_body_id, beam_body_id;
};

struct StepParams {
    uint64_t n_nodes = 0, n_beams = 0, substeps = 0, iters = 0;
    float sub_dt = 0.0f, gravity_x = 0.0f, gravity_y = 0.0f, eps = 0.0f;
    float floor_y = 0.0f, floor_friction = 0.0f;
    bool contact_enabled = false;
    float contact_thickness = 0.0f, contact_stiffness = 0.0f, broadphase_cell_factor = 0.0f;
    bool plasticity_subcycle = false;
};

// Returns at once when n_nodes is 0. Otherwise reads the arrays as elements (the beam arrays only
// when n_beams > 0), checks the node and beam array sizes, then counts beams per node,
// which raises InternalFailure for an endpoint outside the nodes; all before any write.
void quorix_engine_step(const StepArrays& arrays, const StepParams& params);

}  // namespace qx::softbody
