// The YAML reader is libyaml's event parser: a streaming state machine without recursion
// that reports every event's line and column, each node's tag (handles resolved) and scalar
// style, and aliases by anchor name, which lets the builder below share aliased nodes instead
// of expanding them. Scalar resolution (the YAML 1.2 core schema) is done here, as are the
// checks the event stream leaves to its user: repeated keys, nesting depth, aliases to unknown
// or unfinished anchors, and the expansion bound.
#include "material/yaml_document.hpp"

#include <yaml.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "material/limits.hpp"

namespace qx::material {

namespace {

constexpr std::string_view key_names[yaml_key_count] = {"nodes", "type", "params", "value", "r", "g", "b", "a"};

bool is_digits(std::string_view s, bool (*digit)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), digit);
}
bool decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool octal_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) { return decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool is_bool(std::string_view s) {
    return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}
bool is_int(std::string_view s) {
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return is_digits(s.substr(2), octal_digit);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return is_digits(s.substr(2), hex_digit);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return is_digits(s, decimal_digit);
}
// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, or the infinities and NaNs.
bool is_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && decimal_digit(s[i])) ++i;
        return i - start;
    };
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    } else {
        if (digits() == 0) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            digits();
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

YamlTag tag_of(const yaml_char_t* tag_text) {
    if (tag_text == nullptr) return YamlTag::none;
    const std::string_view tag(reinterpret_cast<const char*>(tag_text));
    constexpr std::string_view core = "tag:yaml.org,2002:";
    if (tag == "!") return YamlTag::non_specific;
    if (tag.substr(0, core.size()) == core) {
        const std::string_view name = tag.substr(core.size());
        if (name == "str") return YamlTag::str;
        if (name == "int") return YamlTag::int_;
        if (name == "float") return YamlTag::float_;
        if (name == "bool") return YamlTag::bool_;
        if (name == "null") return YamlTag::null;
    }
    return YamlTag::none;  // a custom tag: the value reads as untagged
}

std::string_view as_text(const yaml_char_t* p) { return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view(); }

std::string number_text(std::size_t n) { return std::to_string(n); }

}  // namespace

ScalarType resolve_scalar(std::string_view s, bool plain, YamlTag tag) {
    switch (tag) {
        case YamlTag::str:
        case YamlTag::non_specific: return ScalarType::string;
        case YamlTag::null: return is_null(s) ? ScalarType::null : ScalarType::invalid;
        case YamlTag::bool_: return is_bool(s) ? ScalarType::boolean : ScalarType::invalid;
        case YamlTag::int_: return is_int(s) ? ScalarType::integer : ScalarType::invalid;
        case YamlTag::float_:
            return is_float(s) || is_int(s) ? ScalarType::floating : ScalarType::invalid;
        case YamlTag::none: break;
    }
    if (!plain) return ScalarType::string;
    if (is_null(s)) return ScalarType::null;
    if (is_bool(s)) return ScalarType::boolean;
    if (is_int(s)) return ScalarType::integer;
    if (is_float(s)) return ScalarType::floating;
    return ScalarType::string;
}

bool YamlDocument::is_string(const YamlNode& n) const {
    return n.kind == YamlKind::scalar && resolve_scalar(text(n), n.plain, n.tag) == ScalarType::string;
}

// Turns the event stream into a YamlDocument, keeping only what the baker can read.
//
// The baker reads a fixed set of places: the top-level mapping, its `nodes` sequence, each
// element of that, an element's `type` and `params`, and the parameters under `params`. Every
// node gets a role on arrival, from its parent's role and its key; a node outside those places
// (the role `skip`) is checked as it streams past (nesting, repeated keys, aliases) but leaves
// no record, so a large part of the document the baker ignores costs nothing to hold. An
// anchored node may be aliased into any place later, so it and everything under it are kept
// whole. Records of kept containers are made when they start, so every reported position is
// the node's own, as if the whole document had been kept.
class YamlBuilder {
public:
    explicit YamlBuilder(std::string_view source) : source_(source) {}

    YamlDocument build();

private:
    enum class Role : uint8_t { skip, whole, root, nodes, node, params, leaf };

    // The string keys of the open mappings, for the repeated-key check: their texts back to
    // back in key_text_, one (offset, length) entry each, the entries of a mapping contiguous
    // from its `first_key`. A mapping with many keys also gets a hash table of its entries.
    struct KeyEntry {
        uint32_t offset, length;
    };
    struct Open {
        uint32_t node;            // its record, or no_node for a skipped container
        Role role;
        bool mapping;
        std::size_t items = 0;    // children so far (mappings: keys and values)
        int pending_key = -1;     // mappings: the name (key_names index) of the key awaiting its value
        std::size_t scratch_start;  // kept sequences: their kept children are scratch_[scratch_start..]
        std::size_t expanded = 1;   // nodes it stands for once aliases are expanded
        std::size_t first_key;      // its keys are key_entries_[first_key..]
        std::vector<uint32_t> key_table;  // large mappings only: 1 + entry index, 0 for empty
        std::string anchor;       // its anchor's name, if any: the anchor closes with it
    };
    struct Anchor {
        uint32_t node;
        bool open;
        std::size_t expanded;
    };
    // A key or value as it reaches its parent.
    struct Child {
        uint32_t node;  // its record, or no_node
        std::size_t expanded;
        bool string;  // a scalar that reads as a string
        std::string_view text;  // its text, when `string`
        uint32_t line, column;  // where a repeated key is reported
    };

    [[noreturn]] void fail(const std::string& description, uint32_t line, uint32_t column) const {
        throw InvalidArgument(description + " at line " + std::to_string(line) + " column " + std::to_string(column));
    }
    [[noreturn]] void fail_reader(const yaml_parser_t& parser) const;

    Role next_role(bool anchored) const;
    uint32_t record(YamlNode node);
    void add_child(const Child& child);
    void check_key(Open& map, const Child& key);
    void open_container(bool mapping, Role role, uint32_t line, uint32_t column, const yaml_char_t* anchor);
    void close_container();

    std::string_view source_;
    YamlDocument doc_;
    std::vector<Open> open_;
    std::vector<uint32_t> scratch_;
    std::string key_text_;
    std::vector<KeyEntry> key_entries_;
    std::unordered_map<std::string, Anchor> anchors_;
    std::size_t alias_expansion_ = 0;
    uint32_t last_line_ = 1, last_column_ = 1;
};

void YamlBuilder::fail_reader(const yaml_parser_t& parser) const {
    std::string description = parser.problem ? parser.problem : "invalid YAML";
    if (parser.context) description += std::string(" ") + parser.context;
    if (parser.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    fail(description, uint32_t(parser.problem_mark.line) + 1, uint32_t(parser.problem_mark.column) + 1);
}

// The role of the node that arrives next.
YamlBuilder::Role YamlBuilder::next_role(bool anchored) const {
    if (open_.empty()) return Role::root;
    const Open& parent = open_.back();
    if (anchored || parent.role == Role::whole) return Role::whole;
    const bool is_key = parent.mapping && parent.items % 2 == 0;
    if (is_key) return Role::skip;
    const int key = parent.pending_key;
    switch (parent.role) {
        case Role::root:
            return parent.mapping && key == int(YamlKey::nodes) ? Role::nodes : Role::skip;
        case Role::nodes: return parent.mapping ? Role::skip : Role::node;
        case Role::node:
            if (!parent.mapping) return Role::skip;
            return key == int(YamlKey::type) ? Role::leaf : key == int(YamlKey::params) ? Role::params : Role::skip;
        case Role::params:
            return parent.mapping && key >= int(YamlKey::value) ? Role::leaf : Role::skip;
        case Role::skip:
        case Role::whole:
        case Role::leaf: break;
    }
    return Role::skip;
}

uint32_t YamlBuilder::record(YamlNode node) {
    const uint32_t index = uint32_t(doc_.nodes_.size());
    doc_.nodes_.push_back(node);
    return index;
}

void YamlBuilder::check_key(Open& map, const Child& key) {
    map.pending_key = -1;
    if (!key.string) return;  // only string keys can be asked for or collide here
    const std::string_view name = key.text;
    const auto text_of = [&](const KeyEntry& e) { return std::string_view(key_text_).substr(e.offset, e.length); };
    const std::size_t keys_so_far = key_entries_.size() - map.first_key;
    const auto hash_of = [](std::string_view s) { return std::hash<std::string_view>{}(s); };
    bool repeated = false;
    if (keys_so_far < 16) {
        for (std::size_t k = map.first_key; k < key_entries_.size() && !repeated; ++k)
            repeated = text_of(key_entries_[k]) == name;
    } else {
        // Open addressing in a power-of-two table at most half full, rebuilt at twice the
        // size when it would fill further.
        if (map.key_table.size() < 2 * (keys_so_far + 1)) {
            std::size_t capacity = 64;
            while (capacity < 4 * (keys_so_far + 1)) capacity <<= 1;
            std::vector<uint32_t> table(capacity, 0);
            const std::size_t mask = table.size() - 1;
            for (std::size_t k = map.first_key; k < key_entries_.size(); ++k) {
                std::size_t h = hash_of(text_of(key_entries_[k])) & mask;
                while (table[h] != 0) h = (h + 1) & mask;
                table[h] = uint32_t(k - map.first_key + 1);
            }
            map.key_table = std::move(table);
        }
        const std::size_t mask = map.key_table.size() - 1;
        std::size_t h = hash_of(name) & mask;
        for (; map.key_table[h] != 0; h = (h + 1) & mask) {
            if (text_of(key_entries_[map.first_key + map.key_table[h] - 1]) == name) {
                repeated = true;
                break;
            }
        }
        if (!repeated) map.key_table[h] = uint32_t(keys_so_far + 1);
    }
    if (repeated) fail("duplicate field `" + std::string(name) + "`", key.line, key.column);
    key_entries_.push_back(KeyEntry{uint32_t(key_text_.size()), uint32_t(name.size())});
    key_text_.append(name);
    for (std::size_t k = 0; k < yaml_key_count; ++k)
        if (name == key_names[k]) map.pending_key = int(k);
}

void YamlBuilder::add_child(const Child& child) {
    if (open_.empty()) {
        if (doc_.root_ != no_node) fail("more than one document in the stream", child.line, child.column);
        doc_.root_ = child.node;
        return;
    }
    Open& parent = open_.back();
    if (parent.mapping) {
        if (parent.items % 2 == 0) {
            check_key(parent, child);
        } else {
            if (parent.node != no_node && child.node != no_node && parent.pending_key >= 0) {
                // Most mappings have none of the keys asked for, and so no slots.
                YamlNode& map = doc_.nodes_[parent.node];
                if (map.first == no_node) {
                    map.first = uint32_t(doc_.slots_.size());
                    std::array<uint32_t, yaml_key_count> empty;
                    empty.fill(no_node);
                    doc_.slots_.push_back(empty);
                }
                doc_.slots_[map.first][std::size_t(parent.pending_key)] = child.node;
            }
            parent.pending_key = -1;
        }
    } else if (parent.node != no_node && child.node != no_node) {
        scratch_.push_back(child.node);
    }
    ++parent.items;
    parent.expanded = std::min(parent.expanded + child.expanded, max_alias_expansion + 1);
}

void YamlBuilder::open_container(bool mapping, Role role, uint32_t line, uint32_t column, const yaml_char_t* anchor) {
    uint32_t index = no_node;
    if (role != Role::skip) {
        YamlNode node{mapping ? YamlKind::mapping : YamlKind::sequence};
        node.line = line;
        node.column = column;
        if (mapping) node.first = no_node;  // no key slots yet
        index = record(node);
    }
    std::string anchor_name;
    if (anchor != nullptr) {
        anchor_name.assign(as_text(anchor));
        anchors_[anchor_name] = Anchor{index, true, 1};
    }
    if (open_.size() + 1 > max_nesting_depth)
        fail("recursion limit exceeded (nesting deeper than " + number_text(max_nesting_depth) + ")", line, column);
    // A leaf container is read for its kind and position only.
    open_.push_back(Open{index, role == Role::leaf ? Role::skip : role, mapping, 0, -1, scratch_.size(), 1,
                         key_entries_.size(), {}, std::move(anchor_name)});
}

void YamlBuilder::close_container() {
    Open top = std::move(open_.back());
    open_.pop_back();
    if (top.mapping && top.items % 2 != 0) fail("mapping key without a value", last_line_, last_column_);
    key_entries_.resize(top.first_key);
    key_text_.resize(key_entries_.empty() ? 0 : key_entries_.back().offset + key_entries_.back().length);
    Child child{top.node, top.expanded, false, {}, 1, 1};
    if (top.node != no_node) {
        YamlNode& node = doc_.nodes_[top.node];
        if (!top.mapping) {
            node.first = uint32_t(doc_.children_.size());
            node.count = uint32_t(scratch_.size() - top.scratch_start);
            doc_.children_.insert(doc_.children_.end(), scratch_.begin() + std::ptrdiff_t(top.scratch_start),
                                  scratch_.end());
        }
        child.line = node.line;
        child.column = node.column;
    }
    scratch_.resize(top.scratch_start);
    if (!top.anchor.empty()) {
        const auto found = anchors_.find(top.anchor);
        if (found != anchors_.end() && found->second.node == top.node) {
            found->second.open = false;
            found->second.expanded = top.expanded;
        }
    }
    add_child(child);
}

YamlDocument YamlBuilder::build() {
    if (source_.size() > max_document_bytes)
        fail("document too large (" + number_text(source_.size()) + " bytes; the limit is " +
                 number_text(max_document_bytes) + ")",
             1, 1);

    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> parser_guard(&parser, &yaml_parser_delete);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(source_.data()), source_.size());

    bool document_seen = false;
    // Tens of millions of events take many seconds; one tick per event.
    InterruptCountdown interrupt;
    for (bool done = false; !done;) {
        interrupt.tick();
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) fail_reader(parser);
        std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> event_guard(&event, &yaml_event_delete);
        const uint32_t line = uint32_t(event.start_mark.line) + 1, column = uint32_t(event.start_mark.column) + 1;
        last_line_ = line;
        last_column_ = column;
        switch (event.type) {
            case YAML_STREAM_END_EVENT: done = true; break;
            case YAML_DOCUMENT_START_EVENT:
                if (document_seen) fail("more than one document in the stream", line, column);
                document_seen = true;
                break;
            case YAML_SCALAR_EVENT: {
                const std::size_t length = event.data.scalar.length;
                if (length > max_string_bytes)
                    fail("scalar too long (" + number_text(length) + " bytes; the limit is " +
                             number_text(max_string_bytes) + ")",
                         line, column);
                const yaml_char_t* anchor = event.data.scalar.anchor;
                const std::string_view text(reinterpret_cast<const char*>(event.data.scalar.value), length);
                const YamlTag tag = tag_of(event.data.scalar.tag);
                const bool plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                Child child{no_node, 1, resolve_scalar(text, plain, tag) == ScalarType::string, text, line, column};
                if (next_role(anchor != nullptr) != Role::skip) {
                    YamlNode node{YamlKind::scalar};
                    node.tag = tag;
                    node.plain = plain;
                    node.line = line;
                    node.column = column;
                    node.first = uint32_t(doc_.arena_.size());
                    node.count = uint32_t(length);
                    doc_.arena_.append(text);
                    child.node = record(node);
                }
                if (anchor != nullptr) anchors_[std::string(as_text(anchor))] = Anchor{child.node, false, 1};
                add_child(child);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const bool mapping = event.type == YAML_MAPPING_START_EVENT;
                const yaml_char_t* anchor = mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
                open_container(mapping, next_role(anchor != nullptr), line, column, anchor);
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: close_container(); break;
            case YAML_ALIAS_EVENT: {
                const std::string key(as_text(event.data.alias.anchor));
                const auto found = anchors_.find(key);
                if (found == anchors_.end()) fail("unknown anchor `*" + key + "`", line, column);
                if (found->second.open) fail("recursive alias `*" + key + "`", line, column);
                const Anchor& target = found->second;
                alias_expansion_ += target.expanded;
                if (alias_expansion_ > max_alias_expansion)
                    fail("alias expansion limit exceeded (aliases stand for more than " +
                             number_text(max_alias_expansion) + " nodes)",
                         line, column);
                // An anchored node is always kept whole, so the alias can stand for its record.
                const YamlNode& n = doc_.nodes_[target.node];
                const bool string = doc_.is_string(n);
                add_child(Child{target.node, target.expanded, string, string ? doc_.text(n) : std::string_view(),
                                n.line, n.column});
                break;
            }
            default: break;
        }
    }
    return std::move(doc_);
}

YamlDocument YamlDocument::read(std::string_view text) { return YamlBuilder(text).build(); }

}  // namespace qx::material
