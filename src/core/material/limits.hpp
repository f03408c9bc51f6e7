#pragma once
// Bounds on the material documents (node graph JSON, graph YAML). Both readers stop with a
// ValueError at these limits, so a hostile document costs at most a bounded amount of
// memory and time: the readers never recurse, and nothing they build outgrows the text.
#include <cstddef>

namespace qx::material {

// Whole document text, in UTF-8 bytes.
inline constexpr std::size_t max_document_bytes = std::size_t(64) << 20;
// Nesting of arrays/objects (sequences/mappings), the top level counting as 1.
inline constexpr std::size_t max_nesting_depth = 128;
// One string (or YAML scalar), in UTF-8 bytes after unescaping.
inline constexpr std::size_t max_string_bytes = std::size_t(1) << 20;
// One number literal, in characters: nothing sensible needs more digits than a double holds.
inline constexpr std::size_t max_number_chars = 4096;
// Nodes that YAML aliases may add to the document beyond the ones written out.
inline constexpr std::size_t max_alias_expansion = 1000000;

}  // namespace qx::material
