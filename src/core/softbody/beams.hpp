#pragma once
// Per-beam XPBD kernels: distance projection, plastic flow of rest lengths, breaking.
// The fused softbody step runs these same stages on its own arrays, so they are written as
// stage functions over views; the public kernels add the argument checks around them.
#include <cstdint>
#include <span>
#include <vector>

namespace qx::softbody {

// Node and beam arrays as the beam stages read them. Positions are (N, 2) interleaved.
struct BeamTopology {
    std::span<const uint32_t> node_a;
    std::span<const uint32_t> node_b;
    std::size_t size() const { return node_a.size(); }
};

// Distance projection, split so that the fused step can reuse its scratch arrays.
// Stage 1 computes every live beam's correction from the positions at the start of the call
// (zero for broken beams); stage 2 applies them, all endpoints a first, then all endpoints b,
// each in ascending beam order. Stage 1 throws InternalFailure for an endpoint outside the
// node arrays before anything is written.
void compute_distance_corrections(std::span<const float> pos_xy, std::span<const float> inv_mass,
                                  BeamTopology beams, std::span<const float> rest_length,
                                  std::span<const float> stiffness, std::span<const uint8_t> broken,
                                  float sub_dt, float eps, std::span<float> corr_x,
                                  std::span<float> corr_y);

void scatter_distance_corrections(std::span<float> pos_xy, std::span<const float> inv_mass,
                                  std::span<const float> node_relax, BeamTopology beams,
                                  std::span<const uint8_t> broken, std::span<const float> corr_x,
                                  std::span<const float> corr_y);

// The rest lengths of live beams strained past their yield strain creep toward it.
void plasticity_stage(std::span<const float> pos_xy, std::span<float> rest_length, BeamTopology beams,
                      std::span<const float> yield_strain, std::span<const float> plasticity_rate,
                      std::span<const uint8_t> broken, float sub_dt, float eps);

// Live beams strained past their break strain are flagged 1; flags are never cleared.
void break_stage(std::span<const float> pos_xy, std::span<const float> rest_length, BeamTopology beams,
                 std::span<const float> break_strain, std::span<uint8_t> broken, float eps);

// Public kernels: length checks with the user-visible messages, then the stage.
void project_distance_constraints(std::span<float> pos_xy, std::span<const float> inv_mass,
                                  std::span<const uint32_t> node_a, std::span<const uint32_t> node_b,
                                  std::span<const float> rest_length, std::span<const float> stiffness,
                                  std::span<const uint8_t> broken, std::span<const float> node_relax,
                                  float sub_dt, float eps);

void apply_plasticity(std::span<const float> pos_xy, std::span<float> rest_length,
                      std::span<const uint32_t> node_a, std::span<const uint32_t> node_b,
                      std::span<const float> yield_strain, std::span<const float> plasticity_rate,
                      std::span<const uint8_t> broken, float sub_dt, float eps);

void mark_breaks(std::span<const float> pos_xy, std::span<const float> rest_length,
                 std::span<const uint32_t> node_a, std::span<const uint32_t> node_b,
                 std::span<const float> break_strain, std::span<uint8_t> broken, float eps);

// Beam counts from which the loops above use the worker pool.
inline constexpr std::size_t kDistanceParallelBeams = 32768;
inline constexpr std::size_t kPerBeamParallelBeams = 16384;

}  // namespace qx::softbody
