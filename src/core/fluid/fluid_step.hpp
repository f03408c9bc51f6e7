#pragma once
// The whole fluid frame in one call: per substep prediction under gravity, the box clamp,
// a fresh neighbour table, density iterations, granular friction, heat exchange, velocity
// from displacement, XSPH smoothing and a speed limit. Each stage is the same code the
// standalone kernels run, so a driver calling those one by one gets the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/parallel.hpp"
#include "fluid/box.hpp"
#include "fluid/density.hpp"
#include "fluid/friction.hpp"
#include "fluid/thermal.hpp"

namespace qx::fluid {

// Caller-owned particle state, N entries each (two components for vectors).
struct FluidState {
    std::span<float> pos;
    std::span<float> prev_pos;
    std::span<float> vel;
    std::span<float> temperature;
    std::span<uint8_t> material_id;
    std::span<const float> mass;
    std::span<const float> inv_mass;
};

struct MaterialTables {
    std::span<const uint8_t> is_granular;
    std::span<const float> mu;
    ThermalTables thermal;
};

struct StepParams {
    uint64_t n_particles = 0;
    uint64_t substeps = 0;
    uint64_t iters = 0;
    float sub_dt = 0.0f;
    float gravity_x = 0.0f;
    float gravity_y = 0.0f;
    float eps = 0.0f;  // guard of every stage and the minimum speed that is limited
    float max_velocity = 0.0f;
    Box box;
    // Density constraint (its eps is the one above).
    float h = 0.0f;
    float rho0 = 0.0f;
    float relax = 0.0f;
    float k_corr = 0.0f;
    float n_corr = 0.0f;
    float dq_w = 0.0f;
    bool cohesion_on = false;
    float density_floor = 0.0f;
    float visc = 0.0f;
    bool xsph_on = false;
    // Friction (its eps is the one above).
    bool granular_enabled = false;
    float contact_radius = 0.0f;
    float tan_eps = 0.0f;
    float dt_scale = 0.0f;
    float normal_proxy_floor_factor = 0.0f;
    bool thermal_enabled = false;
    float diffusion_rate = 0.0f;
    float ambient_rate = 0.0f;
};

// Keeps positions inside the box; velocities are untouched. The ceiling wins over the
// floor and the right wall over the left one when the bounds are inverted.
void clamp_to_box(std::span<float> pos, const Box& box);

// Returns the number of phase changes over all substeps. N = 0 and substeps = 0 return 0
// without writing; any buffer whose length is not exactly N (2N) is refused first.
uint32_t pbf_step_full(const FluidState& state, const MaterialTables& tables,
                       const StepParams& params, qx::par::Schedule schedule = qx::par::Schedule::pool);

}  // namespace qx::fluid
