#pragma once
// Element types of array arguments: their names in messages and the struct-format type
// characters a buffer may report for them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/caller_bytes.hpp"

namespace qx::py {

template <class T>
struct Element {
    static constexpr std::string_view name = qx::element_name<T>();
};

// Whether a buffer's struct format (nullptr: none given, which counts as "B") denotes T on
// this little-endian platform. Accepted: one type character, optionally after '@', '=' or
// '<'. Native "L" is 8 bytes here, so "L" matches u32 only with an explicit standard size.
template <class T>
bool format_denotes(const char* format) {
    std::string_view f = format == nullptr ? std::string_view("B") : std::string_view(format);
    char order = '@';
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<' || f[0] == '>' || f[0] == '!')) {
        order = f[0];
        f.remove_prefix(1);
    }
    if (order == '>' || order == '!' || f.size() != 1) return false;
    const char c = f[0];
    const bool standard = order == '=' || order == '<';
    if constexpr (std::is_same_v<T, float>) return c == 'f';
    if constexpr (std::is_same_v<T, double>) return c == 'd';
    if constexpr (std::is_same_v<T, uint32_t>) return c == 'I' || (c == 'L' && standard);
    if constexpr (std::is_same_v<T, int32_t>) return c == 'i' || (c == 'l' && standard);
    if constexpr (std::is_same_v<T, int64_t>) return c == 'q' || (c == 'l' && !standard);
    if constexpr (std::is_same_v<T, uint8_t>) return c == 'B' || c == 'c';
    return false;
}

}  // namespace qx::py
