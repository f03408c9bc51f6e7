#pragma once
// Where a reader stopped, as the 1-based line and column people see in an editor.
#include <cstddef>
#include <string>
#include <string_view>

namespace qx::material {

struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};

// Position of the byte at `offset` (clamped to the text's end): lines split at '\n'; the
// column counts characters (UTF-8 code points), not bytes.
TextPosition position_of(std::string_view text, std::size_t offset);

// " at line {} column {}".
std::string at_position(TextPosition p);

}  // namespace qx::material
