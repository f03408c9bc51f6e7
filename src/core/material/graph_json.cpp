// The node graph document read with RapidJSON's SAX reader: its iterative mode never
// recurses, it reports the byte offset where it stopped (for a syntax error or when a handler
// refuses a value), and the handler sees every member name, so a repeated member is caught.
// The handler below is the document's schema: it knows which record it is inside and which
// member or element comes next, and stores only what the compiler reads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/stream.h>
#include <rapidjson/reader.h>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "material/limits.hpp"
#include "material/node_graph.hpp"
#include "material/number_text.hpp"
#include "material/text_position.hpp"

namespace qx::material {
namespace {

enum class Frame : uint8_t {
    graph_object, graph_array, nodes, node_object, node_array, params, edges, edge_object, edge_array, skip
};

// What the next value fills.
enum class Target : uint8_t { graph, nodes, edges, node, edge, node_id, node_type, params, param, edge_member, ignore };

struct FrameState {
    Frame kind;
    int field = -1;       // object frames: the member the pending value belongs to (-1: ignored)
    uint32_t seen = 0;    // record objects: members met so far, one bit each
    std::size_t count = 0;  // arrays: elements so far
};

constexpr const char* graph_members[] = {"nodes", "edges"};
constexpr const char* node_members[] = {"id", "type", "params"};
constexpr const char* edge_members[] = {"from_node", "from_port", "to_node", "to_port"};
// The parameters any node type reads; other names are ignored.
constexpr const char* param_names[] = {"min", "max", "strength", "radius", "channel"};

template <std::size_t N>
int member_index(const char* const (&names)[N], std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
        if (key == names[i]) return int(i);
    return -1;
}

class GraphHandler {
public:
    explicit GraphHandler(NodeGraph& graph) : graph_(graph) {}

    const std::string& error() const { return error_; }

    bool Null() { return scalar("null"); }
    bool Bool(bool b) { return scalar(b ? "boolean `true`" : "boolean `false`"); }
    bool Int(int) { return unreachable(); }
    bool Uint(unsigned) { return unreachable(); }
    bool Int64(int64_t) { return unreachable(); }
    bool Uint64(uint64_t) { return unreachable(); }
    bool Double(double) { return unreachable(); }

    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        if (length > max_number_chars)
            return fail("number too long (" + std::to_string(length) + " characters; the limit is " +
                        std::to_string(max_number_chars) + ")");
        const ParsedNumber n = parse_decimal(std::string_view(text, length));
        if (n.status != NumberStatus::ok) return fail("number out of range");
        const Target t = next_target();
        if (t == Target::param) {
            param_number(n.value);
            return advance();
        }
        if (t == Target::ignore) return advance();
        return invalid_type("number", t);
    }

    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (!check_string(text, length)) return false;
        const Target t = next_target();
        std::string_view s(text, length);
        switch (t) {
            case Target::node_id: graph_.nodes.back().id = s; break;
            case Target::node_type: graph_.nodes.back().type = s; break;
            case Target::edge_member: edge_member(s); break;
            case Target::param: param_string(s); break;
            case Target::ignore: break;
            default: return invalid_type("string", t);
        }
        return advance();
    }

    bool Key(const char* text, rapidjson::SizeType length, bool) {
        interrupt_.tick();
        if (!check_string(text, length)) return false;
        FrameState& top = stack_.back();
        const std::string_view key(text, length);
        switch (top.kind) {
            case Frame::graph_object: return record_member(top, member_index(graph_members, key), key);
            case Frame::node_object: return record_member(top, member_index(node_members, key), key);
            case Frame::edge_object: return record_member(top, member_index(edge_members, key), key);
            case Frame::params: top.field = member_index(param_names, key); return true;
            default: return true;  // skipped object
        }
    }

    bool StartObject() { return start(true); }
    bool StartArray() { return start(false); }

    bool EndObject(rapidjson::SizeType) {
        const FrameState top = stack_.back();
        stack_.pop_back();
        switch (top.kind) {
            case Frame::graph_object: return require(top.seen, graph_members);
            case Frame::node_object: return require(top.seen, {node_members[0], node_members[1]});
            case Frame::edge_object: return require(top.seen, edge_members);
            default: return true;
        }
    }

    bool EndArray(rapidjson::SizeType) {
        const FrameState top = stack_.back();
        stack_.pop_back();
        switch (top.kind) {
            case Frame::graph_array: return require_length(top.count, 2, 2, "a graph record");
            case Frame::node_array: return require_length(top.count, 2, 3, "a node record");
            case Frame::edge_array: return require_length(top.count, 4, 4, "an edge record");
            default: return true;
        }
    }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool unreachable() { return fail("number read without its text"); }

    bool check_string(const char* text, std::size_t length) {
        if (length > max_string_bytes)
            return fail("string too long (" + std::to_string(length) + " bytes; the limit is " +
                        std::to_string(max_string_bytes) + ")");
        // An escaped lone surrogate (\udc00) comes out as the three bytes ED B0 80, which are
        // not UTF-8 and could not become a Python str.
        for (const char* p = static_cast<const char*>(std::memchr(text, '\xED', length)); p != nullptr;
             p = static_cast<const char*>(std::memchr(p + 1, '\xED', std::size_t(text + length - p - 1)))) {
            if (p + 1 < text + length && static_cast<unsigned char>(p[1]) >= 0xA0)
                return fail("lone surrogate in a string escape");
        }
        return true;
    }

    Target next_target() const {
        if (stack_.empty()) return Target::graph;
        const FrameState& top = stack_.back();
        switch (top.kind) {
            case Frame::graph_object:
                return top.field == 0 ? Target::nodes : top.field == 1 ? Target::edges : Target::ignore;
            case Frame::graph_array:
                return top.count == 0 ? Target::nodes : top.count == 1 ? Target::edges : Target::ignore;
            case Frame::nodes: return Target::node;
            case Frame::node_object:
            case Frame::node_array: {
                const int field = top.kind == Frame::node_object ? top.field : int(top.count);
                return field == 0 ? Target::node_id : field == 1 ? Target::node_type
                                                   : field == 2 ? Target::params : Target::ignore;
            }
            case Frame::params: return top.field >= 0 ? Target::param : Target::ignore;
            case Frame::edges: return Target::edge;
            case Frame::edge_object: return top.field >= 0 ? Target::edge_member : Target::ignore;
            case Frame::edge_array: return top.count < 4 ? Target::edge_member : Target::ignore;
            case Frame::skip: return Target::ignore;
        }
        return Target::ignore;
    }

    // After a value (or the start of a container value): the next element, or the next member.
    bool advance() {
        interrupt_.tick();
        if (stack_.empty()) return true;
        FrameState& top = stack_.back();
        switch (top.kind) {
            case Frame::graph_array:
                if (top.count >= 2) return fail("invalid length " + std::to_string(top.count + 1) + ", expected a graph record of 2 elements");
                break;
            case Frame::node_array:
                if (top.count >= 3) return fail("invalid length " + std::to_string(top.count + 1) + ", expected a node record of 2 or 3 elements");
                break;
            case Frame::edge_array:
                if (top.count >= 4) return fail("invalid length " + std::to_string(top.count + 1) + ", expected an edge record of 4 elements");
                break;
            default: break;
        }
        ++top.count;
        top.field = -1;
        return true;
    }

    bool scalar(const char* kind) {
        const Target t = next_target();
        if (t == Target::param) {
            param_other();
            return advance();
        }
        if (t == Target::ignore) return advance();
        return invalid_type(kind, t);
    }

    bool start(bool object) {
        if (stack_.size() + 1 > max_nesting_depth)
            return fail("recursion limit exceeded (nesting deeper than " + std::to_string(max_nesting_depth) + ")");
        const Target t = next_target();
        // An array element or member past a record's end is refused before anything is pushed.
        if (!stack_.empty()) {
            const FrameState& top = stack_.back();
            if ((top.kind == Frame::graph_array && top.count >= 2) || (top.kind == Frame::node_array && top.count >= 3) ||
                (top.kind == Frame::edge_array && top.count >= 4))
                return advance();
        }
        Frame frame = Frame::skip;
        switch (t) {
            case Target::graph: frame = object ? Frame::graph_object : Frame::graph_array; break;
            case Target::nodes:
                if (object) return invalid_type("object", t);
                frame = Frame::nodes;
                break;
            case Target::edges:
                if (object) return invalid_type("object", t);
                frame = Frame::edges;
                break;
            case Target::node:
                graph_.nodes.emplace_back();
                frame = object ? Frame::node_object : Frame::node_array;
                break;
            case Target::edge:
                graph_.edges.emplace_back();
                frame = object ? Frame::edge_object : Frame::edge_array;
                break;
            case Target::params:
                if (!object) return invalid_type("array", t);
                frame = Frame::params;
                break;
            case Target::param:
                param_other();
                break;
            case Target::ignore: break;
            default: return invalid_type(object ? "object" : "array", t);
        }
        if (!advance()) return false;
        stack_.push_back(FrameState{frame});
        return true;
    }

    bool record_member(FrameState& top, int field, std::string_view key) {
        if (field >= 0) {
            if (top.seen & (1u << field)) return fail("duplicate field `" + std::string(key) + "`");
            top.seen |= 1u << field;
        }
        top.field = field;
        return true;
    }

    template <class Names>
    bool require(uint32_t seen, const Names& names) {
        std::size_t i = 0;
        for (const char* name : names) {
            if (!(seen & (1u << i))) return fail("missing field `" + std::string(name) + "`");
            ++i;
        }
        return true;
    }
    bool require(uint32_t seen, std::initializer_list<const char*> names) {
        std::size_t i = 0;
        for (const char* name : names) {
            if (!(seen & (1u << i))) return fail("missing field `" + std::string(name) + "`");
            ++i;
        }
        return true;
    }

    bool require_length(std::size_t count, std::size_t least, std::size_t most, const char* what) {
        if (count >= least) return true;
        const std::string expected = least == most ? std::to_string(least) : std::to_string(least) + " or " + std::to_string(most);
        return fail("invalid length " + std::to_string(count) + ", expected " + what + " of " + expected + " elements");
    }

    bool invalid_type(const char* kind, Target t) {
        const char* expected = "a value";
        switch (t) {
            case Target::graph: expected = "a graph (object or array)"; break;
            case Target::nodes: expected = "an array of nodes"; break;
            case Target::edges: expected = "an array of edges"; break;
            case Target::node: expected = "a node (object or array)"; break;
            case Target::edge: expected = "an edge (object or array)"; break;
            case Target::node_id:
            case Target::node_type:
            case Target::edge_member: expected = "a string"; break;
            case Target::params: expected = "an object of parameters"; break;
            default: break;
        }
        return fail(std::string("invalid type: ") + kind + ", expected " + expected);
    }

    int param_field() const { return stack_.back().field; }

    // A repeated parameter name: the later value counts, as in any JSON object read as a map.
    void param_number(double d) {
        const float v = static_cast<float>(d);
        NodeParams& p = graph_.nodes.back().params;
        switch (param_field()) {
            case 0: p.min = v; break;
            case 1: p.max = v; break;
            case 2: p.strength = v; break;
            case 3: p.radius = v; break;
            default: p.channel.reset(); break;
        }
    }
    void param_string(std::string_view s) {
        NodeParams& p = graph_.nodes.back().params;
        if (param_field() == 4) p.channel = s;
        else param_other();
    }
    void param_other() {
        NodeParams& p = graph_.nodes.back().params;
        switch (param_field()) {
            case 0: p.min.reset(); break;
            case 1: p.max.reset(); break;
            case 2: p.strength.reset(); break;
            case 3: p.radius.reset(); break;
            case 4: p.channel.reset(); break;
            default: break;
        }
    }

    void edge_member(std::string_view s) {
        GraphEdge& e = graph_.edges.back();
        const FrameState& top = stack_.back();
        const int field = top.kind == Frame::edge_object ? top.field : int(top.count);
        std::string_view* members[] = {&e.from_node, &e.from_port, &e.to_node, &e.to_port};
        *members[field] = s;
    }

    NodeGraph& graph_;
    std::vector<FrameState> stack_;
    std::string error_;
    // Every value and key ticks: a document of millions of small records takes seconds.
    InterruptCountdown interrupt_;
};

// RapidJSON's English text without its closing period, so the position can follow it.
std::string reader_description(rapidjson::ParseErrorCode code) {
    std::string text = rapidjson::GetParseError_En(code);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

[[noreturn]] void fail_at(std::string_view json, std::size_t offset, const std::string& description) {
    throw InvalidArgument(description + at_position(position_of(json, offset)));
}

}  // namespace

namespace {

// The copy of the document ends in this many NUL bytes. The reader's UTF-8 check takes every
// continuation byte that a lead byte announces before it looks at any of them, so a string cut
// off after a lead byte (the document "\"\xF0", say) is read up to three bytes past the text;
// with the padding those reads find NULs inside the copy, which the check refuses, and the
// in-place decoding writes back only bytes of the copy.
constexpr std::size_t text_padding = 4;

// Reads `json` into `graph` (cleared first, its arrays' capacity kept), decoding strings in
// place in `text`, which holds a copy of the document followed by text_padding NUL bytes.
void read_into(std::string_view json, char* text, NodeGraph& graph) {
    if (json.size() > max_document_bytes)
        fail_at(json, 0, "document too large (" + std::to_string(json.size()) + " bytes; the limit is " +
                             std::to_string(max_document_bytes) + ")");
    // The reader takes a NUL byte for the end of the input; JSON allows none anywhere.
    if (const void* nul = std::memchr(json.data(), '\0', json.size()))
        fail_at(json, std::size_t(static_cast<const char*>(nul) - json.data()), "control character (\\u0000) in the document");

    graph.nodes.clear();
    graph.edges.clear();
    std::copy(json.begin(), json.end(), text);
    std::fill_n(text + json.size(), text_padding, '\0');
    GraphHandler handler(graph);
    rapidjson::InsituStringStream stream(text);
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                               rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
    const rapidjson::ParseResult result = reader.Parse<flags>(stream, handler);
    if (result.IsError()) {
        const std::string description = result.Code() == rapidjson::kParseErrorTermination && !handler.error().empty()
                                            ? handler.error()
                                            : reader_description(result.Code());
        fail_at(json, result.Offset(), description);
    }
}

}  // namespace

NodeGraph read_node_graph(std::string_view json) {
    // Strings are decoded in place in the graph's copy of the text, and the graph keeps views.
    NodeGraph graph;
    if (json.size() <= max_document_bytes) graph.text.reset(new char[json.size() + text_padding]);
    read_into(json, graph.text.get(), graph);
    return graph;
}

void read_node_graph(std::string_view json, NodeGraph& graph, std::vector<char>& text) {
    if (json.size() <= max_document_bytes && text.size() < json.size() + text_padding)
        text.resize(json.size() + text_padding);
    read_into(json, text.data(), graph);
}

}  // namespace qx::material
