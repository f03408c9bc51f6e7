#include "material/node_compiler.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <functional>
#include <vector>

#include "common/errors.hpp"
#include "common/float_text.hpp"
#include "common/interrupt.hpp"
#include "common/thread_scratch.hpp"

namespace qx::material {

const std::string_view shader_prologue =
    "struct VertexOutput {\n"
    "    @builtin(position) pos: vec4<f32>,\n"
    "    @location(0) uv: vec2<f32>,\n"
    "}\n"
    "\n"
    "@group(0) @binding(0) var t_color: texture_2d<f32>;\n"
    "@group(0) @binding(1) var s_color: sampler;\n"
    "\n"
    "fn warp_uv(uv: vec2<f32>, strength: f32, radius: f32) -> vec2<f32> {\n"
    "    let center = vec2<f32>(0.5, 0.5);\n"
    "    let delta = uv - center;\n"
    "    let dist = length(delta);\n"
    "    let warp = strength * exp(-dist / max(radius, 0.001));\n"
    "    return uv + normalize(delta) * warp * dist;\n"
    "}\n"
    "\n"
    "@fragment\n"
    "fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {\n"
    "    var out_color = vec4<f32>(0.0, 0.0, 0.0, 1.0);\n";

const std::string_view shader_epilogue = "    return out_color;\n}\n";

namespace {

enum class Kind : uint8_t { uv, pixel_color, pixel_channel, sample_texture, add, multiply, lerp, clamp, gravity_warp, final_color, discard };

struct Input {
    std::string_view port;
    std::string_view literal;  // used when no edge feeds the port
};

struct NodeType {
    std::string_view name;
    Kind kind;
    std::string_view output;  // empty: the node defines no variable
    Input inputs[3];
    int input_count;
};

const NodeType node_types[] = {
    {"UV", Kind::uv, "uv", {}, 0},
    {"PixelColor", Kind::pixel_color, "color", {}, 0},
    {"PixelChannel", Kind::pixel_channel, "val", {}, 0},
    {"SampleTexture", Kind::sample_texture, "color", {{"uv", "in.uv"}}, 1},
    {"Add", Kind::add, "out", {{"a", "0.0"}, {"b", "0.0"}}, 2},
    {"Multiply", Kind::multiply, "out", {{"a", "1.0"}, {"b", "1.0"}}, 2},
    {"Lerp", Kind::lerp, "out", {{"a", "0.0"}, {"b", "1.0"}, {"t", "0.5"}}, 3},
    {"Clamp", Kind::clamp, "out", {{"val", "0.0"}}, 1},
    {"GravityWarp", Kind::gravity_warp, "out_uv", {{"uv", "in.uv"}}, 1},
    {"FinalColor", Kind::final_color, "", {{"color", "vec4<f32>(0.0, 0.0, 0.0, 1.0)"}}, 1},
    {"Discard", Kind::discard, "", {}, 0},
};

const NodeType* find_type(std::string_view name) {
    for (const NodeType& t : node_types)
        if (t.name == name) return &t;
    return nullptr;
}

// Every distinct id named by a node or an edge gets a dense index; the tables of the
// ordering are arrays over those indices. Open addressing in one flat array: the number of
// distinct ids is bounded by the names the graph holds, so the table is sized once, at most
// half full, and never rehashes.
class Ids {
public:
    // Empties the table for at most `most` distinct ids, keeping the storage of earlier calls.
    void reset(std::size_t most) {
        std::size_t capacity = 16;
        while (capacity < 2 * most) capacity <<= 1;
        slots_.assign(capacity, 0);
        keys_.clear();
        keys_.reserve(most);
    }
    uint32_t intern(std::string_view id) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t h = std::hash<std::string_view>{}(id) & mask;; h = (h + 1) & mask) {
            const uint32_t slot = slots_[h];
            if (slot == 0) {
                keys_.push_back(id);
                slots_[h] = uint32_t(keys_.size());
                return slot_index(keys_.size());
            }
            if (keys_[slot - 1] == id) return slot - 1;
        }
    }
    std::size_t size() const { return keys_.size(); }

private:
    static uint32_t slot_index(std::size_t count) { return uint32_t(count - 1); }
    std::vector<uint32_t> slots_;  // 1 + index into keys_, 0 for an empty slot
    std::vector<std::string_view> keys_;
};

// One line ready to be written: its node and the edge (or none) feeding each input.
struct Line {
    const GraphNode* node;
    const NodeType* type;
    const GraphEdge* inputs[3];
};

void append_number(std::string& out, const std::optional<float>& value, float fallback) {
    append_fixed(out, value ? *value : fallback, 6);
    out += 'f';
}

void append_input(std::string& out, const Line& line, int i) {
    if (const GraphEdge* e = line.inputs[i]) {
        out += e->from_node;
        out += '_';
        out += e->from_port;
    } else {
        out += line.type->inputs[i].literal;
    }
}

void append_line(std::string& out, const Line& line) {
    const GraphNode& node = *line.node;
    const NodeType& type = *line.type;
    if (!type.output.empty()) {
        out += "    let ";
        out += node.id;
        out += '_';
        out += type.output;
        out += " = ";
    }
    switch (type.kind) {
        case Kind::uv: out += "in.uv;"; break;
        case Kind::pixel_color: out += "textureSample(t_color, s_color, in.uv);"; break;
        case Kind::pixel_channel:
            out += "textureSample(t_color, s_color, in.uv).";
            out += node.params.channel ? *node.params.channel : std::string_view("r");
            out += ';';
            break;
        case Kind::sample_texture:
            out += "textureSample(t_color, s_color, ";
            append_input(out, line, 0);
            out += ");";
            break;
        case Kind::add:
        case Kind::multiply:
            append_input(out, line, 0);
            out += type.kind == Kind::add ? " + " : " * ";
            append_input(out, line, 1);
            out += ';';
            break;
        case Kind::lerp:
            out += "mix(";
            append_input(out, line, 0);
            out += ", ";
            append_input(out, line, 1);
            out += ", ";
            append_input(out, line, 2);
            out += ");";
            break;
        case Kind::clamp:
            out += "clamp(";
            append_input(out, line, 0);
            out += ", ";
            append_number(out, node.params.min, 0.0f);
            out += ", ";
            append_number(out, node.params.max, 1.0f);
            out += ");";
            break;
        case Kind::gravity_warp:
            out += "warp_uv(";
            append_input(out, line, 0);
            out += ", ";
            append_number(out, node.params.strength, 1.0f);
            out += ", ";
            append_number(out, node.params.radius, 0.1f);
            out += ");";
            break;
        case Kind::final_color:
            out += "    out_color = ";
            append_input(out, line, 0);
            out += ';';
            break;
        case Kind::discard: out += "    discard;"; break;
    }
    out += '\n';
}

// Longest text of one formatted f32 parameter with its suffix: sign, 39 integral digits,
// point, 6 decimals, 'f'.
constexpr std::size_t max_number_text = 48;

std::size_t line_bound(const Line& line) {
    std::size_t n = 64 + line.node->id.size();  // the longest fixed text of any line is under 64
    for (int i = 0; i < line.type->input_count; ++i)
        n += line.inputs[i] ? line.inputs[i]->from_node.size() + 1 + line.inputs[i]->from_port.size()
                            : line.type->inputs[i].literal.size();
    if (line.node->params.channel) n += line.node->params.channel->size();
    return n + 2 * max_number_text;
}

// The temporaries of one compilation, some tens of megabytes at 10^5 nodes. They live in
// per-thread scratch so that a caller compiling in a loop reuses pages already mapped instead
// of faulting fresh ones in on every call.
struct Tables {
    Ids ids;
    std::vector<uint32_t> node_id, edge_from, edge_to, position, count;
    std::vector<uint32_t> succ_start, in_start, succ_fill, in_fill, successors, in_edges, queue;
    std::vector<uint64_t> ready;
    std::vector<Line> lines;
};

struct ReadScratch {
    NodeGraph graph;
    std::vector<char> text;
};

std::string compile(const NodeGraph& graph, Tables& t) {
    const std::vector<GraphNode>& nodes = graph.nodes;
    const std::vector<GraphEdge>& edges = graph.edges;

    // Millions of nodes take seconds; each loop below ticks once per node or edge.
    InterruptCountdown interrupt;
    Ids& ids = t.ids;
    ids.reset(nodes.size() + 2 * edges.size());
    std::vector<uint32_t>& node_id = t.node_id;
    node_id.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        node_id[i] = ids.intern(nodes[i].id);
        interrupt.tick();
    }
    std::vector<uint32_t>& edge_from = t.edge_from;
    std::vector<uint32_t>& edge_to = t.edge_to;
    edge_from.resize(edges.size());
    edge_to.resize(edges.size());
    for (std::size_t k = 0; k < edges.size(); ++k) {
        edge_from[k] = ids.intern(edges[k].from_node);
        edge_to[k] = ids.intern(edges[k].to_node);
        interrupt.tick(2);
    }
    const std::size_t id_count = ids.size();

    // Declaration position: the index of the last node with the id; an id that names no node
    // ranks after every node (all such ids tie, and the order keeps their list order).
    const uint32_t no_node = uint32_t(nodes.size());
    std::vector<uint32_t>& position = t.position;
    position.assign(id_count, no_node);
    for (std::size_t i = 0; i < nodes.size(); ++i) position[node_id[i]] = uint32_t(i);

    // In-degrees, and the successor and in-edge lists in edge order (compressed rows). An
    // in-degree never exceeds the edge count, which fits 32 bits.
    std::vector<uint32_t>& count = t.count;
    std::vector<uint32_t>& succ_start = t.succ_start;
    std::vector<uint32_t>& in_start = t.in_start;
    count.assign(id_count, 0);
    succ_start.assign(id_count + 1, 0);
    in_start.assign(id_count + 1, 0);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        ++count[edge_to[k]];
        ++succ_start[edge_from[k] + 1];
        ++in_start[edge_to[k] + 1];
    }
    for (std::size_t s = 0; s < id_count; ++s) {
        succ_start[s + 1] += succ_start[s];
        in_start[s + 1] += in_start[s];
    }
    std::vector<uint32_t>& successors = t.successors;
    std::vector<uint32_t>& in_edges = t.in_edges;
    successors.resize(edges.size());
    in_edges.resize(edges.size());
    {
        std::vector<uint32_t>& succ_fill = t.succ_fill;
        std::vector<uint32_t>& in_fill = t.in_fill;
        succ_fill.assign(succ_start.begin(), succ_start.end() - 1);
        in_fill.assign(in_start.begin(), in_start.end() - 1);
        for (std::size_t k = 0; k < edges.size(); ++k) {
            successors[succ_fill[edge_from[k]]++] = edge_to[k];
            in_edges[in_fill[edge_to[k]]++] = uint32_t(k);
        }
    }

    // Kahn's algorithm. The initial queue is every node id with no incoming edge, in
    // declaration order (ids whose count table entry exists only through an edge start at 1).
    std::vector<uint32_t>& queue = t.queue;  // grows at the back; `head` is the front
    queue.clear();
    queue.reserve(id_count);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const uint32_t s = node_id[i];
        if (position[s] == i && count[s] == 0) queue.push_back(s);
    }
    // Each successor list is visited in declaration position order, equal positions in list
    // order: the key is the position above the index in the list, so a plain (allocation-free)
    // sort gives the stable order.
    std::vector<uint64_t>& ready = t.ready;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const uint32_t s = queue[head];
        const uint32_t first = succ_start[s], last = succ_start[s + 1];
        interrupt.tick(std::size_t(last - first) + 1);
        ready.clear();
        for (uint32_t j = first; j < last; ++j) ready.push_back(uint64_t(position[successors[j]]) << 32 | (j - first));
        std::sort(ready.begin(), ready.end());
        for (const uint64_t key : ready) {
            const uint32_t u = successors[first + uint32_t(key)];
            if (--count[u] == 0) queue.push_back(u);
        }
    }
    // A repeated id counts once in the order, an edge into an id that names no node adds one:
    // only a complete order of exactly as many entries as nodes goes on.
    if (queue.size() != nodes.size()) throw InvalidArgument("Node graph contains a cycle");

    std::vector<Line>& lines = t.lines;
    lines.clear();
    lines.reserve(queue.size());
    std::size_t total = shader_prologue.size() + shader_epilogue.size();
    for (const uint32_t s : queue) {
        interrupt.tick();
        if (position[s] == no_node) continue;  // an id without a node emits nothing
        const GraphNode& node = nodes[position[s]];
        const NodeType* type = find_type(node.type);
        if (type == nullptr) throw InvalidArgument("Unknown node type: " + std::string(node.type));
        Line line{&node, type, {nullptr, nullptr, nullptr}};
        for (int i = 0; i < type->input_count; ++i) {
            for (uint32_t j = in_start[s]; j < in_start[s + 1]; ++j) {
                const GraphEdge& e = edges[in_edges[j]];
                if (e.to_port == type->inputs[i].port) {
                    line.inputs[i] = &e;
                    break;
                }
            }
        }
        total += line_bound(line);
        lines.push_back(line);
    }

    std::string out;
    out.reserve(total);
    out += shader_prologue;
    for (const Line& line : lines) {
        append_line(out, line);
        interrupt.tick();
    }
    out += shader_epilogue;
    return out;
}

}  // namespace

// The scratch is leased: a signal handler run by an interrupt check may compile another graph
// on this thread.
std::string compile_node_graph(const NodeGraph& graph) {
    ScratchLease<Tables> tables;
    return compile(graph, tables.get());
}

std::string compile_node_graph(std::string_view json) {
    ScratchLease<ReadScratch> lease;
    ReadScratch& read = lease.get();
    read_node_graph(json, read.graph, read.text);
    ScratchLease<Tables> tables;
    return compile(read.graph, tables.get());
}

}  // namespace qx::material
