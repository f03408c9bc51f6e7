#pragma once
// A YAML document read into a compact tree for the material baker. Only the places the baker
// reads are kept (the top-level mapping, its `nodes`, their `type` and `params`, the parameters),
// plus every anchored node whole; everything else is checked as it is read and dropped, so a
// document mostly made of things the baker ignores costs little to hold. Aliases are not
// copied: an alias is a second reference to the anchored node, so a document that repeats a
// large node through aliases costs nothing extra to hold; how much it would expand to is still
// bounded (limits.hpp). Mappings remember where the few keys the baker asks for are.
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qx::material {

enum class YamlKind : uint8_t { scalar, sequence, mapping };

// What a scalar's tag says about its type. Custom tags are dropped: the tagged value is read
// as if it had none.
enum class YamlTag : uint8_t { none, non_specific, str, int_, float_, bool_, null };

// The string keys a mapping can be asked for.
enum class YamlKey : uint8_t { nodes, type, params, value, r, g, b, a };
inline constexpr std::size_t yaml_key_count = 8;

struct YamlNode {
    YamlKind kind;
    YamlTag tag = YamlTag::none;
    bool plain = false;           // scalars: written without quotes or block style
    uint32_t line = 1, column = 1;  // 1-based start of the node
    // Scalars: their text in the document's arena (under 4 GiB by the size bound); kept
    // sequences: their kept children; mappings: `first` indexes their key slots (UINT32_MAX:
    // none). One pair serves all three, as a document may keep tens of millions of records.
    uint32_t first = 0, count = 0;
};

inline constexpr uint32_t no_node = UINT32_MAX;

class YamlDocument {
public:
    // Throws InvalidArgument "{description} at line {} column {}" when the reader rejects
    // the text, for more than one document, a repeated mapping key, a recursive or unknown
    // alias, or a document beyond the limits.
    static YamlDocument read(std::string_view text);

    bool empty() const { return root_ == no_node; }  // a stream without a document
    uint32_t root() const { return root_; }
    const YamlNode& node(uint32_t i) const { return nodes_[i]; }
    std::string_view text(const YamlNode& n) const { return std::string_view(arena_).substr(n.first, n.count); }
    uint32_t child(const YamlNode& n, std::size_t i) const { return children_[n.first + i]; }
    // The value stored under a string key, or no_node.
    uint32_t lookup(const YamlNode& mapping, YamlKey key) const {
        return mapping.first == no_node ? no_node : slots_[mapping.first][std::size_t(key)];
    }

    // Whether a scalar reads as a string under the YAML 1.2 core schema (after its tag).
    bool is_string(const YamlNode& n) const;

private:
    friend class YamlBuilder;
    // In blocks rather than one array: growing it never copies the records it holds, so its
    // peak is its size rather than up to three times that.
    std::deque<YamlNode> nodes_;
    std::vector<uint32_t> children_;
    std::deque<std::array<uint32_t, yaml_key_count>> slots_;
    std::string arena_;
    uint32_t root_ = no_node;
};

// A scalar resolved by the YAML 1.2 core schema: null, boolean, integer, float or string.
// `invalid`: an explicit core tag (!!int, !!float, !!bool, !!null) on text that does not fit it.
enum class ScalarType : uint8_t { null, boolean, integer, floating, string, invalid };
ScalarType resolve_scalar(std::string_view text, bool plain, YamlTag tag);

}  // namespace qx::material
