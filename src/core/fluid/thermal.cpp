/*
 * Advances particle temperatures and materials by one substep: conduction across the neighbour
 * pairs, then implicit relaxation towards each material's ambient temperature, then phase changes,
 * always in that order, so the phase tests see temperatures after both earlier stages.
 * ThermalStepper::step does the work and keeps the start temperatures in t0_, so every conduction
 * flux reads the same snapshot while the updates accumulate pair by pair in table order.
 * thermal_step checks the pair and buffer lengths, then runs a fresh stepper on the first N
 * entries.
 */
#include "fluid/thermal.hpp"

#include <cmath>

#include "common/numeric.hpp"
#include "fluid/checks.hpp"

namespace qx::fluid {

namespace {
// Floor for the conductivity sum and the masses, so the divisions below stay finite when either is
// zero.
constexpr float kGuard = 1e-9f;
}

uint32_t ThermalStepper::step(std::span<float> temperature, std::span<uint8_t> material_id,
                              std::span<const float> mass, std::span<const int64_t> i_idx,
                              std::span<const int64_t> j_idx, const ThermalTables& tables,
                              const ThermalParams& params) {
    const std::size_t n = mass.size();

    // Conduction. Fluxes come from the start temperatures; only the accumulation follows
    // the table, one pair at a time, and both directions of a pair exchange heat.
    if (!i_idx.empty()) {
        // Snapshot of the start temperatures: a particle that appears in many pairs has each of
        // its fluxes computed from this value, not from a temperature already changed by earlier
        // pairs.
        t0_.assign(temperature.begin(), temperature.begin() + static_cast<std::ptrdiff_t>(n));
        const float k_d = params.sub_dt * params.diffusion_rate;
        for (std::size_t p = 0; p < i_idx.size(); ++p) {
            require_particle_index(i_idx[p], n);
            const auto i = static_cast<std::size_t>(i_idx[p]);
            require_material_index(material_id[i], tables.cond.size(), "cond_lookup");
            const float k_i = tables.cond[material_id[i]];
            require_particle_index(j_idx[p], n);
            const auto j = static_cast<std::size_t>(j_idx[p]);
            require_material_index(material_id[j], tables.cond.size(), "cond_lookup");
            const float k_j = tables.cond[material_id[j]];
            if (!(k_i > 0.0f && k_j > 0.0f)) continue;

            // Harmonic mean of the two conductivities, 2*k_i*k_j/(k_i+k_j); for example, k_i = 1
            // and k_j = 3 give 6/4 = 1.5.
            const float k_ij = ((k_i + k_i) * k_j) / nan_max(k_i + k_j, kGuard);
            const float dT = t0_[i] - t0_[j];
            float q = k_d * (k_ij * dT);
            const float m_a = nan_max(mass[i], kGuard);
            const float m_b = nan_max(mass[j], kGuard);
            // The heat that brings both particles to one temperature. With m_a = m_b = 1 and dT =
            // 4, q_max = 2, and moving 2 leaves both at the mean. The clamp below keeps q at the
            // sign of dT and no larger than this.
            const float q_max = dT * (1.0f / (1.0f / m_a + 1.0f / m_b));
            if (q_max >= 0.0f) {
                q = nan_min(nan_max(q, 0.0f), q_max);
            } else {
                q = nan_max(nan_min(q, 0.0f), q_max);
            }
            temperature[i] = temperature[i] - q / m_a;
            temperature[j] = temperature[j] + q / m_b;
        }
    }

    // Implicit relaxation towards ambient: unconditionally stable for any rate.
    if (params.sub_dt > 0.0f && params.ambient_rate > 0.0f && n > 0) {
        const float a = params.sub_dt * params.ambient_rate;
        // Backward Euler step T' = (T + a*T_amb)/(1 + a). With a = 1, T = 10 and T_amb = 0, T' =
        // 5.
        const float r = 1.0f / (a + 1.0f);
        for (std::size_t k = 0; k < n; ++k) {
            const uint8_t m = material_id[k];
            require_material_index(m, tables.ambient.size(), "ambient_lookup");
            temperature[k] = r * (temperature[k] + a * tables.ambient[m]);
        }
    }

    // Phase changes: at most one per particle, melting tested first.
    uint32_t changes = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const uint8_t m = material_id[k];
        require_material_index(m, tables.melt_to.size(), "melt_to_lookup");
        require_material_index(m, tables.freeze_to.size(), "freeze_to_lookup");
        const int32_t melt_to = tables.melt_to[m];
        const int32_t freeze_to = tables.freeze_to[m];
        const float t = temperature[k];
        if (melt_to >= 0) {
            require_material_index(m, tables.melt_t.size(), "melt_t_lookup");
            if (t > tables.melt_t[m]) {
                material_id[k] = static_cast<uint8_t>(melt_to);
                ++changes;
                // Skipping the freeze test stops a particle that just melted from changing a
                // second time in the same step.
                continue;
            }
        }
        if (freeze_to >= 0) {
            require_material_index(m, tables.freeze_t.size(), "freeze_t_lookup");
            if (t < tables.freeze_t[m]) {
                material_id[k] = static_cast<uint8_t>(freeze_to);
                ++changes;
            }
        }
    }
    return changes;
}

uint32_t thermal_step(std::span<float> temperature, std::span<uint8_t> material_id,
                      std::span<const float> mass, std::span<const int64_t> i_idx,
                      std::span<const int64_t> j_idx, const ThermalTables& tables,
                      const ThermalParams& params) {
    const std::size_t n = mass.size();
    // Pair lengths are checked first, then the temperature buffer, then the material_id buffer.
    require_pair_lengths(i_idx.size(), j_idx.size());
    require(temperature.size() >= n, "temperature buffer too small");
    require(material_id.size() >= n, "material_id buffer too small");
    ThermalStepper stepper;
    return stepper.step(temperature.first(n), material_id.first(n), mass, i_idx, j_idx, tables,
                        params);
}

}  // namespace qx::fluid
