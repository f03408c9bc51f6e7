// The node graph compiler on arbitrary JSON text. Properties:
//  - the same document compiles to the same text, or fails with the same message, twice in a
//    row (the compiler keeps per-thread scratch between calls, which must not leak state);
//  - a failure is a ValueError-kind error with one of the three documented message shapes;
//  - a success starts with the fixed prologue and ends with the fixed epilogue;
//  - round trip: the graph as read, written back as canonical JSON, compiles to the same text
//    (or fails the same way), and so does compiling the graph the reader returned.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/errors.hpp"
#include "fuzz_check.hpp"
#include "material/node_compiler.hpp"
#include "material/node_graph.hpp"

using namespace qx::material;

namespace {

struct Outcome {
    bool ok = false;
    std::string text;  // the shader, or the error message
    bool operator==(const Outcome&) const = default;
};

template <class Compile>
Outcome run(Compile&& compile) {
    try {
        return {true, compile()};
    } catch (const qx::InvalidArgument& e) {
        return {false, e.what()};
    }
}

bool ends_with_position(std::string_view m) {
    // "... at line N column M"
    const std::size_t at = m.rfind(" at line ");
    if (at == std::string_view::npos) return false;
    std::string_view rest = m.substr(at + 9);
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 0 || rest.substr(i, 8) != " column ") return false;
    rest.remove_prefix(i + 8);
    return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

void string_value(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;  // the reader validated UTF-8
        }
    }
    out += '"';
}

// A parameter as read is the f32 of the document's double; that f32 written exactly as a
// double reads back as itself. An infinity (a double beyond the f32 range) is written as a
// double that rounds to it again.
void number_value(std::string& out, float v) {
    if (std::isinf(v)) {
        out += v > 0 ? "1e300" : "-1e300";
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, double(v));
    out.append(buf, r.ptr);
}

std::string canonical(const NodeGraph& g) {
    std::string out = "{\"nodes\": [";
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        const GraphNode& n = g.nodes[i];
        if (i) out += ", ";
        out += "{\"id\": ";
        string_value(out, n.id);
        out += ", \"type\": ";
        string_value(out, n.type);
        out += ", \"params\": {";
        bool first = true;
        const auto member = [&](const char* name) {
            if (!first) out += ", ";
            first = false;
            out += '"';
            out += name;
            out += "\": ";
        };
        const std::pair<const char*, const std::optional<float>*> numbers[] = {
            {"min", &n.params.min}, {"max", &n.params.max}, {"strength", &n.params.strength}, {"radius", &n.params.radius}};
        for (const auto& [name, value] : numbers) {
            if (!*value) continue;
            member(name);
            number_value(out, **value);
        }
        if (n.params.channel) {
            member("channel");
            string_value(out, *n.params.channel);
        }
        out += "}}";
    }
    out += "], \"edges\": [";
    for (std::size_t i = 0; i < g.edges.size(); ++i) {
        const GraphEdge& e = g.edges[i];
        if (i) out += ", ";
        // Records as arrays: the other form the reader accepts.
        out += '[';
        string_value(out, e.from_node);
        out += ", ";
        string_value(out, e.from_port);
        out += ", ";
        string_value(out, e.to_node);
        out += ", ";
        string_value(out, e.to_port);
        out += ']';
    }
    out += "]}";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    const Outcome first = run([&] { return compile_node_graph(json); });
    const Outcome second = run([&] { return compile_node_graph(json); });
    QX_FUZZ_REQUIRE(first == second, "the same document compiled twice gave different outcomes");

    NodeGraph graph;
    const Outcome read = run([&] {
        graph = read_node_graph(json);
        return std::string();
    });
    if (!first.ok) {
        const std::string& m = first.text;
        const bool compile_error = m == "Node graph contains a cycle" || m.starts_with("Unknown node type: ");
        QX_FUZZ_REQUIRE(compile_error || ends_with_position(m), "an error message without its position: " + m);
        QX_FUZZ_REQUIRE(read.ok == compile_error, "the reader and the compiler disagree on whether the document reads");
        if (!read.ok) {
            QX_FUZZ_REQUIRE(read.text == m, "the reader's message differs from the compiler's");
            return 0;
        }
    } else {
        const std::string& s = first.text;
        QX_FUZZ_REQUIRE(read.ok, "a compiled document that the reader refuses");
        QX_FUZZ_REQUIRE(s.starts_with(shader_prologue) && s.ends_with(shader_epilogue), "prologue or epilogue missing");
    }

    const Outcome from_graph = run([&] { return compile_node_graph(graph); });
    QX_FUZZ_REQUIRE(from_graph == first, "compiling the graph as read differs from compiling the text");
    const std::string rewritten = canonical(graph);
    const Outcome again = run([&] { return compile_node_graph(rewritten); });
    QX_FUZZ_REQUIRE(again == first, "the graph written back as canonical JSON compiles differently:\n" + rewritten);
    return 0;
}
