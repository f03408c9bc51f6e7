#pragma once
// A material node graph as the compiler reads it: nodes and edges in declaration order. The
// names are views into the graph's own copy of the document text (the reader decodes strings
// in place there), so a graph of 10^5 nodes is a few flat arrays, not a million small strings.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::material {

// The parameters a node type reads, as found in its `params` object. A parameter that was
// absent, or present with a JSON type the compiler does not use, stays empty.
// Numbers are kept as the f32 they are written with (the document's double rounded once).
struct NodeParams {
    std::optional<float> min, max, strength, radius;  // numbers
    std::optional<std::string_view> channel;          // a string
};

struct GraphNode {
    std::string_view id;
    std::string_view type;
    NodeParams params;
};

struct GraphEdge {
    std::string_view from_node, from_port, to_node, to_port;
};

struct NodeGraph {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    std::unique_ptr<char[]> text;  // what the views point into (empty for a graph built in code)
};

// Reads a node graph document (JSON). Throws InvalidArgument with the reader's description
// followed by " at line {} column {}" for malformed JSON, a member of the wrong type, a missing
// or repeated member, a record array of the wrong length, or a document beyond the limits.
NodeGraph read_node_graph(std::string_view json);

}  // namespace qx::material
