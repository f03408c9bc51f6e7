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
#include <unordered_set>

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

// Turns the event stream into a YamlDocument.
class YamlBuilder {
public:
    explicit YamlBuilder(std::string_view source) : source_(source) {}

    YamlDocument build();

private:
    struct Open {
        uint32_t node;
        std::size_t scratch_start;  // its children so far are scratch_[scratch_start..]
        std::size_t expanded;       // nodes it stands for once aliases are expanded
        std::unique_ptr<std::unordered_set<std::string_view>> keys;  // large mappings only
        std::string anchor;  // its anchor's name, if any: the anchor closes with it
    };
    struct Anchor {
        uint32_t node;
        bool open;
    };

    [[noreturn]] void fail(const std::string& description, uint32_t line, uint32_t column) const {
        throw InvalidArgument(description + " at line " + std::to_string(line) + " column " + std::to_string(column));
    }
    [[noreturn]] void fail_reader(const yaml_parser_t& parser) const;

    void start_node(YamlNode node, const yaml_char_t* anchor, std::size_t expanded);
    void add_child(uint32_t index, std::size_t expanded, uint32_t line, uint32_t column);
    void close_container();
    void check_key(Open& map, uint32_t key_index);

    std::string_view source_;
    YamlDocument doc_;
    std::vector<Open> open_;
    std::vector<uint32_t> scratch_;
    std::vector<std::size_t> expanded_of_;  // per node (saturated at the bound)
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

void YamlBuilder::check_key(Open& map, uint32_t key_index) {
    const YamlNode& key = doc_.nodes_[key_index];
    if (!doc_.is_string(key)) return;  // only string keys can be asked for or collide here
    const std::string_view name = doc_.text(key);
    const std::size_t first_key = map.scratch_start;
    const std::size_t keys_so_far = (scratch_.size() - first_key) / 2;
    bool repeated = false;
    if (keys_so_far < 16) {
        for (std::size_t k = first_key; k < scratch_.size(); k += 2) {
            const YamlNode& other = doc_.nodes_[scratch_[k]];
            if (doc_.is_string(other) && doc_.text(other) == name) repeated = true;
        }
    } else {
        if (!map.keys) {
            map.keys = std::make_unique<std::unordered_set<std::string_view>>();
            for (std::size_t k = first_key; k < scratch_.size(); k += 2) {
                const YamlNode& other = doc_.nodes_[scratch_[k]];
                if (doc_.is_string(other)) map.keys->insert(doc_.text(other));
            }
        }
        repeated = !map.keys->insert(name).second;
    }
    if (repeated) fail("duplicate field `" + std::string(name) + "`", key.line, key.column);
}

void YamlBuilder::add_child(uint32_t index, std::size_t expanded, uint32_t line, uint32_t column) {
    if (open_.empty()) {
        if (doc_.root_ != no_node) fail("more than one document in the stream", line, column);
        doc_.root_ = index;
        return;
    }
    Open& parent = open_.back();
    const YamlNode& p = doc_.nodes_[parent.node];
    if (p.kind == YamlKind::mapping) {
        const bool is_key = (scratch_.size() - parent.scratch_start) % 2 == 0;
        if (is_key) {
            check_key(parent, index);
        } else {
            const YamlNode& key = doc_.nodes_[scratch_.back()];
            if (doc_.is_string(key)) {
                const std::string_view name = doc_.text(key);
                for (std::size_t k = 0; k < yaml_key_count; ++k)
                    if (name == key_names[k]) doc_.slots_[p.slots][k] = index;
            }
        }
    }
    scratch_.push_back(index);
    parent.expanded = std::min(parent.expanded + expanded, max_alias_expansion + 1);
}

void YamlBuilder::start_node(YamlNode node, const yaml_char_t* anchor, std::size_t expanded) {
    const uint32_t index = uint32_t(doc_.nodes_.size());
    if (node.kind == YamlKind::mapping) {
        node.slots = uint32_t(doc_.slots_.size());
        std::array<uint32_t, yaml_key_count> empty;
        empty.fill(no_node);
        doc_.slots_.push_back(empty);
    }
    doc_.nodes_.push_back(node);
    expanded_of_.push_back(expanded);
    std::string anchor_name;
    if (anchor != nullptr) {
        anchor_name.assign(as_text(anchor));
        anchors_[anchor_name] = Anchor{index, node.kind != YamlKind::scalar};
    }
    if (node.kind == YamlKind::scalar) {
        add_child(index, 1, node.line, node.column);
    } else {
        if (open_.size() + 1 > max_nesting_depth)
            fail("recursion limit exceeded (nesting deeper than " + number_text(max_nesting_depth) + ")", node.line,
                 node.column);
        open_.push_back(Open{index, scratch_.size(), 1, nullptr, std::move(anchor_name)});
    }
}

void YamlBuilder::close_container() {
    Open top = std::move(open_.back());
    open_.pop_back();
    if ((scratch_.size() - top.scratch_start) % 2 != 0 && doc_.nodes_[top.node].kind == YamlKind::mapping)
        fail("mapping key without a value", last_line_, last_column_);
    YamlNode& node = doc_.nodes_[top.node];
    node.first = uint32_t(doc_.children_.size());
    node.count = uint32_t(scratch_.size() - top.scratch_start);
    if (node.kind == YamlKind::mapping) node.count /= 2;
    doc_.children_.insert(doc_.children_.end(), scratch_.begin() + std::ptrdiff_t(top.scratch_start), scratch_.end());
    scratch_.resize(top.scratch_start);
    expanded_of_[top.node] = top.expanded;
    if (!top.anchor.empty()) {
        const auto found = anchors_.find(top.anchor);
        if (found != anchors_.end() && found->second.node == top.node) found->second.open = false;
    }
    const YamlNode copy = node;
    add_child(top.node, top.expanded, copy.line, copy.column);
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

    doc_.arena_.reserve(source_.size() / 2);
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
                YamlNode node{YamlKind::scalar};
                node.tag = tag_of(event.data.scalar.tag);
                node.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                node.line = line;
                node.column = column;
                node.text = uint32_t(doc_.arena_.size());
                node.text_length = uint32_t(length);
                doc_.arena_.append(reinterpret_cast<const char*>(event.data.scalar.value), length);
                start_node(node, event.data.scalar.anchor, 1);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const bool mapping = event.type == YAML_MAPPING_START_EVENT;
                YamlNode node{mapping ? YamlKind::mapping : YamlKind::sequence};
                node.line = line;
                node.column = column;
                start_node(node, mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor, 1);
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: close_container(); break;
            case YAML_ALIAS_EVENT: {
                const std::string key(as_text(event.data.alias.anchor));
                const auto found = anchors_.find(key);
                if (found == anchors_.end()) fail("unknown anchor `*" + key + "`", line, column);
                if (found->second.open) fail("recursive alias `*" + key + "`", line, column);
                const uint32_t target = found->second.node;
                alias_expansion_ += expanded_of_[target];
                if (alias_expansion_ > max_alias_expansion)
                    fail("alias expansion limit exceeded (aliases stand for more than " +
                             number_text(max_alias_expansion) + " nodes)",
                         line, column);
                add_child(target, expanded_of_[target], line, column);
                break;
            }
            default: break;
        }
    }
    return std::move(doc_);
}

YamlDocument YamlDocument::read(std::string_view text) { return YamlBuilder(text).build(); }

}  // namespace qx::material
