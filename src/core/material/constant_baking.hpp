#pragma once
// The constant values of a material graph (YAML), in node order: one value per float
// constant node, four (r, g, b, a) per colour constant node, each rounded to f32.
#include <string_view>
#include <vector>

namespace qx::material {

// Throws InvalidArgument "bad YAML: {}" with the reader's description (and position) when
// the text is not YAML or not a graph document.
std::vector<float> bake_material_constants(std::string_view yaml);

}  // namespace qx::material
