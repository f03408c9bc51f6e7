#pragma once
// Argument checks shared by the standalone fluid kernels. The binding layer calls the same
// functions between its buffer conversions, so each check runs in its documented place and
// every message is written once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.hpp"

namespace qx::fluid {

inline void require(bool ok, const char* message) {
    if (!ok) throw InvalidArgument(message);
}

inline void require_pair_lengths(std::size_t i_count, std::size_t j_count) {
    require(i_count == j_count, "i_idx/j_idx length mismatch");
}

// A stored particle index must address one of the n particles; negative values are out of
// range as well (compared as unsigned).
inline void require_particle_index(int64_t index, std::size_t n) {
    if (static_cast<uint64_t>(index) >= n) throw InternalFailure("particle index out of range");
}

// A material id read from a particle must address an entry of the per-material table.
inline void require_material_index(uint8_t material, std::size_t table_length, const char* table) {
    if (material >= table_length)
        throw InternalFailure(std::string("material id out of range for ") + table);
}

}  // namespace qx::fluid
