/*
 * Turns a byte offset into the 1-based line and column an editor shows, and formats that pair as
 * the suffix readers append to their error descriptions.
 */
#include "material/text_position.hpp"

#include <algorithm>

namespace qx::material {

TextPosition position_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    TextPosition p;
    p.line = 1 + std::size_t(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    std::size_t characters = 0;
    // Counting only bytes that are not UTF-8 continuation bytes counts code points, so a two-byte
    // "é" adds one column.
    for (std::size_t i = line_start; i < offset; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++characters;  // not a continuation byte
    p.column = characters + 1;
    return p;
}

std::string at_position(TextPosition p) {
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

}  // namespace qx::material
