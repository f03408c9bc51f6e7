#pragma once
// A material node graph as the compiler reads it: nodes and edges in declaration order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::material {

// The parameters a node type reads, as found in its `params` object. A parameter that was
// absent, or present with a JSON type the compiler does not use, stays empty.
struct NodeParams {
    std::optional<double> min, max, strength, radius;  // numbers
    std::optional<std::string> channel;                // a string
};

struct GraphNode {
    std::string id;
    std::string type;
    NodeParams params;
};

struct GraphEdge {
    std::string from_node, from_port, to_node, to_port;
};

struct NodeGraph {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
};

// Reads a node graph document (JSON). Throws InvalidArgument with the reader's description
// followed by " at line {} column {}" for malformed JSON, a member of the wrong type, a missing
// or repeated member, a record array of the wrong length, or a document beyond the limits.
NodeGraph read_node_graph(std::string_view json);

}  // namespace qx::material
