#pragma once
// Reading a caller's raw bytes as a slice of wider elements, without copying. Kernels whose
// checks interleave size tests with this step take raw bytes and call it themselves, so the
// order of their failures stays the documented one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "common/errors.hpp"

namespace qx {

// Views `bytes` as elements of T. Misaligned data or a byte length that leaves a remainder
// cannot be read in place; both are internal failures, not argument errors. The messages
// match the binding layer's own reinterpretation. An empty array is an empty slice whatever
// address it reports (an emptied bytearray may report an unaligned one).
template <class T, class Byte>
auto cast_elements(std::span<Byte> bytes, const char* type_name) {
    static_assert(sizeof(Byte) == 1);
    using Element = std::conditional_t<std::is_const_v<Byte>, const T, T>;
    if (bytes.empty()) return std::span<Element>();
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) != 0)
        throw InternalFailure(std::string("array data is not aligned for ") + type_name);
    if (bytes.size() % sizeof(T) != 0)
        throw InternalFailure("array of " + std::to_string(bytes.size()) +
                              " bytes leaves a remainder of " +
                              std::to_string(bytes.size() % sizeof(T)) + " bytes for " + type_name);
    return std::span<Element>(reinterpret_cast<Element*>(bytes.data()), bytes.size() / sizeof(T));
}

inline std::span<const float> cast_f32(std::span<const std::uint8_t> bytes) {
    return cast_elements<float>(bytes, "f32");
}

}  // namespace qx
