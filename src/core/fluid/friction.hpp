#pragma once
// Granular Coulomb friction between touching particles. Corrections are applied pair after
// pair in table order, so a later pair reads the positions an earlier one corrected; the
// pass is sequential by nature and must stay so.
#include <cstddef>
#include <cstdint>
#include <span>

namespace qx::fluid {

struct FrictionParams {
    float contact_radius = 0.0f;
    float eps = 0.0f;
    float tan_eps = 0.0f;
    float dt_scale = 0.0f;
    float normal_proxy_floor_factor = 0.0f;
};

struct FrictionInputs {
    std::span<const float> prev;         // substep start positions, (N, 2)
    std::span<const float> inv_mass;     // N values; defines N
    std::span<const uint8_t> material_id;  // N bytes
    std::span<const uint8_t> is_granular;  // per material
    std::span<const float> mu_lookup;      // per material
};

// The pass over the table. Sizes have been checked (pos and prev hold 2N values,
// material_id N bytes); stored indices and material ids are checked as they are looked up,
// so on failure the corrections of earlier pairs stay applied.
void friction_pairs(std::span<float> pos, const FrictionInputs& in,
                    std::span<const int64_t> i_idx, std::span<const int64_t> j_idx,
                    const FrictionParams& params);

// The standalone kernel: length checks in their documented order, then the pass.
void friction_pass(std::span<float> pos, const FrictionInputs& in,
                   std::span<const int64_t> i_idx, std::span<const int64_t> j_idx,
                   const FrictionParams& params);

}  // namespace qx::fluid
