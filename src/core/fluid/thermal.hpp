#pragma once
// Heat exchange between neighbours (conduction that never overshoots equal temperatures),
// implicit relaxation towards each material's ambient temperature, and phase changes.
// Sequential: the accumulation into the temperature buffer follows table order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qx::fluid {

struct ThermalTables {
    std::span<const float> cond;
    std::span<const float> ambient;
    std::span<const float> melt_t;
    std::span<const float> freeze_t;
    std::span<const int32_t> melt_to;    // negative: no transition
    std::span<const int32_t> freeze_to;  // negative: no transition
};

struct ThermalParams {
    float sub_dt = 0.0f;
    float diffusion_rate = 0.0f;
    float ambient_rate = 0.0f;
};

// Scratch (the start temperatures), kept by the fused step across substeps.
class ThermalStepper {
public:
    // temperature and material_id hold exactly N entries, N = mass.size(). Stored indices
    // and material ids are checked when looked up; on failure earlier updates stay.
    // Returns the number of particles that changed material.
    uint32_t step(std::span<float> temperature, std::span<uint8_t> material_id,
                  std::span<const float> mass, std::span<const int64_t> i_idx,
                  std::span<const int64_t> j_idx, const ThermalTables& tables,
                  const ThermalParams& params);

private:
    std::vector<float> t0_;
};

// The standalone kernel: length checks in their documented order, then the step on the
// first N entries (entries beyond N are never written).
uint32_t thermal_step(std::span<float> temperature, std::span<uint8_t> material_id,
                      std::span<const float> mass, std::span<const int64_t> i_idx,
                      std::span<const int64_t> j_idx, const ThermalTables& tables,
                      const ThermalParams& params);

}  // namespace qx::fluid
