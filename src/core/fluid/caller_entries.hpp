#pragma once
// The standalone fluid kernels as the driver calls them, on the caller's bytes: each array
// is read as elements at the point of the documented check order, with the length checks
// that must come before a read in between (a too-short position buffer is a ValueError
// even when it is also misaligned). The typed kernels they end in are the same ones the
// fused step uses.
#include <cstdint>

#include "common/caller_bytes.hpp"
#include "fluid/density.hpp"
#include "fluid/friction.hpp"
#include "fluid/neighbour_table.hpp"
#include "fluid/thermal.hpp"

namespace qx::fluid {

// `listed`, when given, is the table the two lists hold, as the builder that wrote them
// still has it; the lists are then converted (for the checks of their form) but not read.
void pbf_iter(CallerBytesMut pos_xy, CallerBytes mass, CallerBytes i_idx, CallerBytes j_idx,
              const DensityParams& params, const GroupedPairs* listed = nullptr);

struct FrictionBytes {
    CallerBytes prev_pos_xy, inv_mass, material_id, is_granular, mu_lookup;
};
void friction_pass(CallerBytesMut pos_xy, const FrictionBytes& in, CallerBytes i_idx, CallerBytes j_idx,
                   const FrictionParams& params);

struct ThermalTableBytes {
    CallerBytes cond, ambient, melt_t, freeze_t, melt_to, freeze_to;
};
// The tables read as elements, in this order.
ThermalTables read_thermal_tables(const ThermalTableBytes& b);

uint32_t thermal_step(CallerBytesMut temperature, CallerBytesMut material_id, CallerBytes mass, CallerBytes i_idx,
                      CallerBytes j_idx, const ThermalTableBytes& tables, const ThermalParams& params);

}  // namespace qx::fluid
