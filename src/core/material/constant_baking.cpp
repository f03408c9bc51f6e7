/*
 * Reads a material graph from YAML and collects its constant values in node order.
 * bake_material_constants walks the `nodes` sequence, checks the shape of each entry, and asks
 * parameter for each field of a float or colour constant node. parameter turns a numeric scalar
 * into f32 and uses a default for anything missing or non-numeric. describe and fail_at build the
 * error messages, which carry the line and column. Every InvalidArgument raised inside, whether by
 * the reader or by these checks, is rethrown with a "bad YAML: " prefix.
 */
#include "material/constant_baking.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "material/limits.hpp"
#include "material/number_text.hpp"
#include "material/yaml_document.hpp"

namespace qx::material {
namespace {

// Appends the node's line and column so the message points at the offending text; control never
// returns to the caller.
[[noreturn]] void fail_at(const YamlNode& n, const std::string& description) {
    throw InvalidArgument(description + " at line " + std::to_string(n.line) + " column " + std::to_string(n.column));
}

// Names a node's kind for "invalid type" messages; a scalar is classified by resolve_scalar with
// its plainness and tag, the same way values are read.
std::string describe(const YamlDocument& doc, const YamlNode& n) {
    switch (n.kind) {
        case YamlKind::sequence: return "sequence";
        case YamlKind::mapping: return "mapping";
        case YamlKind::scalar: break;
    }
    switch (resolve_scalar(doc.text(n), n.plain, n.tag)) {
        case ScalarType::null: return "null";
        case ScalarType::boolean: return "boolean `" + std::string(doc.text(n)) + "`";
        case ScalarType::integer: return "integer";
        case ScalarType::floating: return "float";
        default: return "string";
    }
}

// The number a scalar stands for, or the default for anything that is not a number.
float parameter(const YamlDocument& doc, uint32_t index, float fallback) {
    if (index == no_node) return fallback;
    const YamlNode& n = doc.node(index);
    if (n.kind != YamlKind::scalar) return fallback;
    std::string_view text = doc.text(n);
    const ScalarType type = resolve_scalar(text, n.plain, n.tag);
    // A scalar whose text cannot satisfy its tag is an error, not a fallback; only its first 64
    // characters are quoted so the message stays bounded.
    if (type == ScalarType::invalid) fail_at(n, "invalid value `" + std::string(text.substr(0, 64)) + "` for its tag");
    // Null, boolean and string scalars fall back silently, just as missing keys do.
    if (type != ScalarType::integer && type != ScalarType::floating) return fallback;
    if (text.size() > max_number_chars)
        fail_at(n, "number too long (" + std::to_string(text.size()) + " characters; the limit is " +
                       std::to_string(max_number_chars) + ")");
    ParsedNumber number;
    std::string_view unsigned_text = text;
    bool negative = false;
    // The sign is stripped only for the infinity test: "-.inf" leaves ".inf" with negative set,
    // which gives negative infinity.
    if (!unsigned_text.empty() && (unsigned_text[0] == '-' || unsigned_text[0] == '+')) {
        negative = unsigned_text[0] == '-';
        unsigned_text.remove_prefix(1);
    }
    if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
        number.value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        number.value = std::numeric_limits<double>::quiet_NaN();
    } else if (text.substr(0, 2) == "0x") {
        number = parse_hex_digits(text.substr(2));
    } else if (text.substr(0, 2) == "0o") {
        number = parse_octal_digits(text.substr(2));
    } else {
        number = parse_decimal(text);
    }
    // Any status other than ok from the digit parsers is reported as out of range.
    if (number.status != NumberStatus::ok) fail_at(n, "number out of range");
    return static_cast<float>(number.value);
}

}  // namespace

std::vector<float> bake_material_constants(std::string_view yaml) {
    try {
        std::vector<float> values;
        const YamlDocument doc = YamlDocument::read(yaml);
        // An input with no document yields no values rather than an error.
        if (doc.empty()) return values;  // no document at all: no nodes
        const YamlNode& root = doc.node(doc.root());
        if (root.kind != YamlKind::mapping) fail_at(root, "invalid type: " + describe(doc, root) + ", expected a mapping");
        const uint32_t nodes_index = doc.lookup(root, YamlKey::nodes);
        // A mapping without `nodes` is a graph with no constants.
        if (nodes_index == no_node) return values;
        const YamlNode& nodes = doc.node(nodes_index);
        if (nodes.kind != YamlKind::sequence)
            fail_at(nodes, "invalid type: " + describe(doc, nodes) + ", expected a sequence");
        // One value per node is only a guess: colour nodes push four values and other nodes push
        // none, so the vector may still grow.
        values.reserve(nodes.count);
        for (std::size_t i = 0; i < nodes.count; ++i) {
            const YamlNode& node = doc.node(doc.child(nodes, i));
            if (node.kind != YamlKind::mapping)
                fail_at(node, "invalid type: " + describe(doc, node) + ", expected a mapping");
            const uint32_t type_index = doc.lookup(node, YamlKey::type);
            // Every node must have a string `type` before non-constant nodes are skipped, so an
            // ill-formed node of any kind fails the whole bake.
            if (type_index == no_node) fail_at(node, "missing field `type`");
            const YamlNode& type = doc.node(type_index);
            if (!doc.is_string(type)) fail_at(type, "invalid type: " + describe(doc, type) + ", expected a string");
            const std::string_view name = doc.text(type);
            const bool is_float = name == "ConstFloatNode", is_color = name == "ConstColorNode";
            if (!is_float && !is_color) continue;
            // `params` that is not a mapping answers every lookup with nothing.
            const uint32_t params_index = doc.lookup(node, YamlKey::params);
            const YamlNode* params = params_index != no_node && doc.node(params_index).kind == YamlKind::mapping
                                         ? &doc.node(params_index)
                                         : nullptr;
            const auto param = [&](YamlKey key, float fallback) {
                return parameter(doc, params ? doc.lookup(*params, key) : no_node, fallback);
            };
            // Missing or non-numeric components default to 0, except alpha, which defaults to 1.
            // For example, a ConstColorNode with params {r: 0.5} gives 0.5, 0, 0, 1.
            if (is_float) {
                values.push_back(param(YamlKey::value, 0.0f));
            } else {
                values.push_back(param(YamlKey::r, 0.0f));
                values.push_back(param(YamlKey::g, 0.0f));
                values.push_back(param(YamlKey::b, 0.0f));
                values.push_back(param(YamlKey::a, 1.0f));
            }
        }
        return values;
    } catch (const InvalidArgument& e) {
        throw InvalidArgument("bad YAML: " + e.message());
    }
}

}  // namespace qx::material
