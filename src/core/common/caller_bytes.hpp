#pragma once
// A caller's array as the bytes it handed over, read as typed elements only when a kernel's
// check order reaches the step that needs them: the first failure in that order decides what
// the caller sees, so the kernel, not its caller, decides when the bytes are read. No copy is
// made; the view lives as long as the call.
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/errors.hpp"

namespace qx {

// Element names as messages spell them.
template <class T>
constexpr std::string_view element_name() {
    using E = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<E, float>) return "f32";
    else if constexpr (std::is_same_v<E, double>) return "f64";
    else if constexpr (std::is_same_v<E, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<E, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<E, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<E, std::uint8_t> || std::is_same_v<E, std::byte>) return "u8";
    else static_assert(sizeof(E) == 0, "no element name for this type");
}

namespace detail {
template <class R>
concept byte_range = std::ranges::contiguous_range<R> &&
                     (std::is_same_v<std::ranges::range_value_t<R>, std::uint8_t> ||
                      std::is_same_v<std::ranges::range_value_t<R>, std::byte>);

// Views `bytes` as elements of T. Misaligned data or a byte length that leaves a remainder
// cannot be read in place; both are internal failures, not argument errors. An empty array
// is an empty slice whatever address it reports (an emptied bytearray may report an
// unaligned one).
template <class T, class Byte>
std::span<T> elements_of(std::span<Byte> bytes) {
    static_assert(sizeof(Byte) == 1);
    static_assert(std::is_const_v<Byte> <= std::is_const_v<T>);
    if (bytes.empty()) return {};
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) != 0)
        throw InternalFailure("array data is not aligned for " + std::string(element_name<T>()));
    if (bytes.size() % sizeof(T) != 0)
        throw InternalFailure("array of " + std::to_string(bytes.size()) + " bytes leaves a remainder of " +
                              std::to_string(bytes.size() % sizeof(T)) + " bytes for " +
                              std::string(element_name<T>()));
    return std::span<T>(reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T));
}
}  // namespace detail

// Read-only caller bytes.
class CallerBytes {
public:
    CallerBytes() = default;
    // Any contiguous run of bytes (a span, a vector of test data).
    template <detail::byte_range R>
    CallerBytes(const R& bytes)
        : bytes_(reinterpret_cast<const std::uint8_t*>(std::ranges::data(bytes)), std::ranges::size(bytes)) {}
    // Elements that are already typed (tests, benchmarks, other core callers).
    template <std::ranges::contiguous_range R>
        requires(!detail::byte_range<R>)
    explicit CallerBytes(const R& elements)
        : bytes_(reinterpret_cast<const std::uint8_t*>(std::ranges::data(elements)),
                 std::ranges::size(elements) * sizeof(std::ranges::range_value_t<R>)) {}

    template <class T>
    std::span<const T> as() const {
        return detail::elements_of<const T>(bytes_);
    }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
};

// Caller bytes the kernel writes into.
class CallerBytesMut {
public:
    CallerBytesMut() = default;
    template <detail::byte_range R>
        requires(!std::is_const_v<std::remove_reference_t<std::ranges::range_reference_t<R>>>)
    CallerBytesMut(R&& bytes)
        : bytes_(reinterpret_cast<std::uint8_t*>(std::ranges::data(bytes)), std::ranges::size(bytes)) {}
    template <std::ranges::contiguous_range R>
        requires(!detail::byte_range<R> &&
                 !std::is_const_v<std::remove_reference_t<std::ranges::range_reference_t<R>>>)
    explicit CallerBytesMut(R&& elements)
        : bytes_(reinterpret_cast<std::uint8_t*>(std::ranges::data(elements)),
                 std::ranges::size(elements) * sizeof(std::ranges::range_value_t<R>)) {}

    template <class T>
    std::span<T> as() const {
        return detail::elements_of<T>(bytes_);
    }
    std::span<std::uint8_t> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    operator CallerBytes() const { return CallerBytes(std::span<const std::uint8_t>(bytes_)); }

private:
    std::span<std::uint8_t> bytes_;
};

}  // namespace qx
