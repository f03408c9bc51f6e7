/*
 * Reads the driver's byte arrays as typed spans, with the length and buffer-size checks between
 * the reads, then hands off to the typed fluid kernels of the same names. The order of reads and
 * checks in each entry decides which error a caller with several faults gets.
 */
#include "fluid/caller_entries.hpp"

#include "fluid/checks.hpp"

namespace qx::fluid {

namespace {

// A written array must hold at least `factor` times the bytes of the array defining N.
void require_bytes(std::size_t have, std::size_t defining, std::size_t factor, const char* message) {
    // Divides rather than multiplies, so a huge defining size cannot overflow; for example, 7
    // bytes of positions against 4 of mass with factor 2 gives 3 < 4 and fails.
    require(have / factor >= defining, message);
}

}  // namespace

void pbf_iter(CallerBytesMut pos_xy, CallerBytes mass_bytes, CallerBytes i_idx, CallerBytes j_idx,
              const DensityParams& params, const GroupedPairs* listed) {
    const auto mass = mass_bytes.as<float>();
    const auto ii = i_idx.as<int64_t>();
    const auto jj = j_idx.as<int64_t>();
    require_pair_lengths(ii.size(), jj.size());
    // Two f32 coordinates per f32 mass, so positions need twice the mass bytes.
    require_bytes(pos_xy.size(), mass_bytes.size(), 2, "pos buffer too small");
    // The builder's table answers for the lists only when it is a table of these particles:
    // otherwise the lists are checked against N as any caller's are.
    if (listed && listed->particles() == mass.size() && listed->size() == ii.size()) {
        pbf_iter(pos_xy.as<float>(), mass, *listed, params);
        return;
    }
    // Any other case takes the list path, whose check_and_group checks every index against the
    // mass count.
    pbf_iter(pos_xy.as<float>(), mass, ii, jj, params);
}

void friction_pass(CallerBytesMut pos_xy, const FrictionBytes& b, CallerBytes i_idx, CallerBytes j_idx,
                   const FrictionParams& params) {
    FrictionInputs in;
    in.prev = b.prev_pos_xy.as<float>();
    in.inv_mass = b.inv_mass.as<float>();
    in.mu_lookup = b.mu_lookup.as<float>();
    const auto ii = i_idx.as<int64_t>();
    const auto jj = j_idx.as<int64_t>();
    in.material_id = b.material_id.as<uint8_t>();
    in.is_granular = b.is_granular.as<uint8_t>();
    require_pair_lengths(ii.size(), jj.size());
    // inv_mass defines N here: one float per particle against two per position.
    require_bytes(pos_xy.size(), b.inv_mass.size(), 2, "pos buffer too small");
    friction_pass(pos_xy.as<float>(), in, ii, jj, params);
}

ThermalTables read_thermal_tables(const ThermalTableBytes& b) {
    ThermalTables t;
    t.cond = b.cond.as<float>();
    t.ambient = b.ambient.as<float>();
    t.melt_t = b.melt_t.as<float>();
    t.freeze_t = b.freeze_t.as<float>();
    t.melt_to = b.melt_to.as<int32_t>();
    t.freeze_to = b.freeze_to.as<int32_t>();
    return t;
}

uint32_t thermal_step(CallerBytesMut temperature, CallerBytesMut material_id, CallerBytes mass_bytes,
                      CallerBytes i_idx, CallerBytes j_idx, const ThermalTableBytes& table_bytes,
                      const ThermalParams& params) {
    const auto mass = mass_bytes.as<float>();
    const auto ii = i_idx.as<int64_t>();
    const auto jj = j_idx.as<int64_t>();
    const ThermalTables tables = read_thermal_tables(table_bytes);
    require_pair_lengths(ii.size(), jj.size());
    // Factor 1: one f32 temperature per particle, as for the f32 mass.
    require_bytes(temperature.size(), mass_bytes.size(), 1, "temperature buffer too small");
    const auto temp = temperature.as<float>();
    return thermal_step(temp, material_id.as<uint8_t>(), mass, ii, jj, tables, params);
}

}  // namespace qx::fluid
