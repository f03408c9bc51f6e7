#pragma once
// Material node graph to WGSL fragment shader: the nodes in topological order (Kahn's
// algorithm, first-in first-out, ties broken by declaration order), one line each, between
// a fixed prologue and epilogue. The compiler is textual: it checks node types and cycles,
// not WGSL.
#include <string>
#include <string_view>

#include "material/node_graph.hpp"

namespace qx::material {

// The fixed text before the node lines (587 bytes) and after them.
extern const std::string_view shader_prologue;
extern const std::string_view shader_epilogue;

// Throws InvalidArgument "Node graph contains a cycle" when the order does not cover every
// node, "Unknown node type: {}" for a type outside the node table.
std::string compile_node_graph(const NodeGraph& graph);

// Reads the JSON document, then compiles it.
std::string compile_node_graph(std::string_view json);

}  // namespace qx::material
