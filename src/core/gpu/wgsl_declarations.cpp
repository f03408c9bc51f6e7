/*
 * Reads the top-level declarations of WGSL shader source: structs, resource and private variables,
 * function signatures, and the names of constants. Function bodies are not parsed; only the
 * identifiers inside them are recorded. The source is first split into tokens, which the Parser
 * walks once to fill the module's lists. check() then rejects duplicate names, unknown or
 * self-containing structs, bad bindings and malformed entry-point interfaces. Once checked, the
 * module answers queries for uniform buffer layout, the flattened inputs and outputs of an entry
 * point, and the bound globals an entry point can reach through its calls.
 */
#include "gpu/wgsl_declarations.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace qx::gpu {
namespace {

// One lexical token; line is the 1-based source line where the token starts, and is used for every
// error message.
struct Token {
    enum Kind { Ident, Number, Punct, End } kind;
    std::string text;
    int line;
};

// Every parse and check error leaves through this throw, so no partial result is returned to the
// caller.
[[noreturn]] void fail(int line, const std::string& message) {
    throw WgslError("WGSL line " + std::to_string(line) + ": " + message);
}

// Produces Ident, Number and Punct tokens and always ends with a single End token, so the parser
// can peek without bounds checks. Comments and whitespace are dropped, but newlines inside them
// still advance the line count.
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    int line = 1;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            const int start = line;
            int depth = 0;
            do {
                if (i >= s.size()) fail(start, "unterminated block comment");
                if (s.compare(i, 2, "/*") == 0) {
                    ++depth;
                    i += 2;
                } else if (s.compare(i, 2, "*/") == 0) {
                    --depth;
                    i += 2;
                } else {
                    if (s[i] == '\n') ++line;
                    ++i;
                }
            } while (depth > 0);
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
            out.push_back({Token::Ident, std::string(s.substr(i, j - i)), line});
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            std::size_t j = i;
            while (j < s.size()) {
                const char d = s[j];
                // A sign continues the number only after an exponent letter in a decimal literal.
                // In hex, 'e' is a digit, so "0x1e-2" stops before the '-'. j is past i whenever d
                // can be a sign, so s[j - 1] stays in range.
                const bool exponent_sign = (d == '-' || d == '+') && (s[j - 1] == 'e' || s[j - 1] == 'E') &&
                                           !(s.compare(i, 2, "0x") == 0);
                if (std::isalnum(static_cast<unsigned char>(d)) || d == '.' || exponent_sign) ++j;
                else break;
            }
            out.push_back({Token::Number, std::string(s.substr(i, j - i)), line});
            i = j;
        } else {
            // ">>" is deliberately absent, so the end of a nested generic like array<vec4<f32>>
            // arrives as two separate '>' tokens that type() can close one at a time.
            static constexpr std::string_view pairs[] = {"->", "&&", "||", "==", "!=", "<=", ">=", "+=", "-=",
                                                         "*=", "/=", "++", "--"};
            std::size_t len = 1;
            for (std::string_view p : pairs)
                if (s.compare(i, 2, p) == 0) len = 2;
            // Only the first character is checked against the allowed set; a matched two-character
            // pair starts with an allowed character anyway.
            if (std::string_view("{}()[]<>;:,.@=+-*/%!&|^~?").find(c) == std::string_view::npos)
                fail(line, std::string("unexpected character '") + c + "'");
            out.push_back({Token::Punct, std::string(s.substr(i, len)), line});
            i += len;
        }
    }
    out.push_back({Token::End, "", line});
    return out;
}

// Predeclared types and their shorthand aliases.
bool predeclared(const std::string& name, std::vector<std::string> args, WgslType& t) {
    // Built once on first use. It maps shorthand names to a base and a scalar, for example "vec3f"
    // to {"vec3", "f32"} and "mat4x4h" to {"mat4x4", "f16"}.
    static const std::map<std::string, std::pair<std::string, std::string>> aliases = [] {
        std::map<std::string, std::pair<std::string, std::string>> m;
        for (const char* base : {"vec2", "vec3", "vec4", "mat2x2", "mat2x3", "mat2x4", "mat3x2", "mat3x3", "mat3x4",
                                 "mat4x2", "mat4x3", "mat4x4"}) {
            for (char suffix : std::string("fhiu")) {
                // Matrices get only float and half aliases, so "mat2x2i" is not an alias and falls
                // through to be treated as a struct name.
                if (base[0] == 'm' && (suffix == 'i' || suffix == 'u')) continue;
                const char* scalar = suffix == 'f' ? "f32" : suffix == 'h' ? "f16" : suffix == 'i' ? "i32" : "u32";
                m[std::string(base) + suffix] = {base, scalar};
            }
        }
        return m;
    }();
    std::string base = name;
    // An alias is expanded only when written without template arguments. args is a by-value copy,
    // so the rewrite stays local.
    if (auto it = aliases.find(name); it != aliases.end() && args.empty()) {
        base = it->second.first;
        args = {it->second.second};
    }
    auto scalar_of = [](const std::string& s) -> char {
        if (s == "f32") return 'f';
        if (s == "f16") return 'h';
        if (s == "i32") return 'i';
        if (s == "u32") return 'u';
        if (s == "bool") return 'b';
        return 0;
    };
    if (args.empty() && scalar_of(base) != 0) {
        t.kind = WgslType::Kind::Scalar;
        t.scalar = scalar_of(base);
        t.text = base;
        return true;
    }
    // vecN<T> with N from 2 to 4. rows holds N. The result is false when T is not one of the five
    // scalars, and type() then reports the type as unknown.
    if (args.size() == 1 && base.size() == 4 && base.compare(0, 3, "vec") == 0 && base[3] >= '2' && base[3] <= '4') {
        t.kind = WgslType::Kind::Vector;
        t.scalar = scalar_of(args[0]);
        t.rows = uint32_t(base[3] - '0');
        t.text = base + "<" + args[0] + ">";
        return t.scalar != 0;
    }
    // matCxR<T>: the first digit is the column count and the last is the row count, so mat3x2
    // gives columns 3, rows 2.
    if (args.size() == 1 && base.size() == 6 && base.compare(0, 3, "mat") == 0 && base[4] == 'x' &&
        base[3] >= '2' && base[3] <= '4' && base[5] >= '2' && base[5] <= '4') {
        t.kind = WgslType::Kind::Matrix;
        t.scalar = scalar_of(args[0]);
        t.columns = uint32_t(base[3] - '0');
        t.rows = uint32_t(base[5] - '0');
        t.text = base + "<" + args[0] + ">";
        // Matrices accept only f32 or f16 elements.
        return t.scalar == 'f' || t.scalar == 'h';
    }
    // The element type and the optional count are kept only in text, for example "array<f32, 4>";
    // the layout code does not look inside arrays.
    if (base == "array" && !args.empty()) {
        t.kind = WgslType::Kind::Array;
        t.text = "array<" + args[0] + (args.size() > 1 ? ", " + args[1] : "") + ">";
        return true;
    }
    // Any name starting with "texture" matches, and template arguments are dropped from the text,
    // so texture_2d<f32> becomes "texture_2d".
    if (base == "sampler" || base.compare(0, 7, "texture") == 0 || base == "atomic" || base == "ptr") {
        t.kind = WgslType::Kind::Other;
        t.text = base;
        return true;
    }
    // A false result with no template arguments makes type() treat the name as a struct to be
    // resolved in check().
    return false;
}

// Recursive-descent reader over the token vector. pos_ only moves forward and stops at the End
// token.
class Parser {
public:
    explicit Parser(std::string_view source) : tokens_(tokenize(source)) {}

    // Declarations are appended to the caller's vectors in source order. The first unexpected
    // token aborts the parse by throwing.
    void parse_module(std::vector<WgslStruct>& structs, std::vector<WgslGlobal>& globals,
                      std::vector<WgslFunction>& functions, std::vector<std::string>& constants) {
        while (peek().kind != Token::End) {
            // Attributes are read before every declaration but passed only to var and fn; on
            // struct and const they are consumed and discarded.
            std::vector<std::pair<std::string, std::string>> attrs = attributes();
            const Token& t = peek();
            if (t.text == ";" && t.kind == Token::Punct) {
                next();
            } else if (is("struct")) {
                structs.push_back(struct_decl());
            } else if (is("var")) {
                globals.push_back(var_decl(attrs));
            } else if (is("const") || is("override") || is("alias")) {
                next();
                constants.push_back(ident("a name"));
                skip_to(";");
            } else if (is("fn")) {
                functions.push_back(function(attrs));
            } else if (is("enable") || is("requires") || is("diagnostic")) {
                skip_to(";");
            } else {
                fail(t.line, "expected a declaration, found '" + t.text + "'");
            }
        }
    }

    // A type as written; struct names are resolved later.
    WgslType type() {
        // Template arguments are read recursively, and each one is kept as its normalised text.
        // For example, array<vec4f, 8> yields the args "vec4<f32>" and "8".
        const int line = peek().line;
        const std::string name = ident("a type");
        std::vector<std::string> args;
        if (peek().text == "<") {
            next();
            for (;;) {
                if (peek().kind == Token::Number) args.push_back(next().text);
                else args.push_back(type().text);
                if (peek().text == ",") {
                    next();
                    continue;
                }
                expect(">");
                break;
            }
        }
        WgslType t;
        // On a false result t may already be partly filled in, but it is either overwritten below
        // or discarded by fail.
        if (predeclared(name, args, t)) return t;
        if (!args.empty()) fail(line, "unknown type '" + name + "<...>'");
        t.kind = WgslType::Kind::Struct;
        t.struct_name = name;
        t.text = name;
        return t;
    }

private:
    const Token& peek() const { return tokens_[pos_]; }
    // At End it returns the End token without advancing, so loops that call next() until End
    // always terminate.
    const Token& next() {
        const Token& t = tokens_[pos_];
        if (t.kind != Token::End) ++pos_;
        return t;
    }
    bool is(const char* keyword) const { return peek().kind == Token::Ident && peek().text == keyword; }
    void expect(const char* punct) {
        // The End check keeps an empty punct string from ever matching the End token's empty text.
        if (peek().text != punct || peek().kind == Token::End)
            fail(peek().line, std::string("expected '") + punct + "', found '" + peek().text + "'");
        next();
    }
    std::string ident(const char* what) {
        if (peek().kind != Token::Ident) fail(peek().line, std::string("expected ") + what + ", found '" + peek().text + "'");
        return next().text;
    }
    // If the terminator never appears, expect() fails at End instead of looping.
    void skip_to(const char* punct) {
        while (peek().kind != Token::End && peek().text != punct) next();
        expect(punct);
    }

    // Each attribute becomes (name, joined argument text). Commas at the outer level are dropped
    // and everything else is concatenated, so @builtin(position) gives "position",
    // @workgroup_size(8, 4) gives "84", and commas inside nested parentheses are kept.
    std::vector<std::pair<std::string, std::string>> attributes() {
        std::vector<std::pair<std::string, std::string>> out;
        while (peek().text == "@") {
            next();
            std::string name = ident("an attribute name");
            std::string arg;
            if (peek().text == "(") {
                next();
                int depth = 1;
                while (depth > 0) {
                    const Token& t = next();
                    if (t.kind == Token::End) fail(t.line, "unterminated attribute");
                    if (t.text == "(") ++depth;
                    if (t.text == ")" && --depth == 0) break;
                    if (t.text != "," || depth > 1) arg += t.text;
                }
            }
            out.emplace_back(std::move(name), std::move(arg));
        }
        return out;
    }

    // Accepts a decimal literal with an optional single u or i suffix, for example "3u" becomes 3.
    // Hex text, a leftover suffix or a value above the uint32_t range all fail.
    static uint32_t number(const std::string& text, int line) {
        uint32_t v = 0;
        std::string digits = text;
        if (!digits.empty() && (digits.back() == 'u' || digits.back() == 'i')) digits.pop_back();
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) fail(line, "expected an integer, found '" + text + "'");
        return v;
    }

    // Collects the @location and @builtin of a member, parameter or result. interpolate,
    // invariant, align and size are accepted and ignored, and any other attribute fails. A
    // repeated @location overwrites the earlier one.
    static IoAttributes io_of(const std::vector<std::pair<std::string, std::string>>& attrs, int line) {
        IoAttributes io;
        for (const auto& [name, arg] : attrs) {
            if (name == "location") io.location = number(arg, line);
            else if (name == "builtin") io.builtin = arg;
            else if (name != "interpolate" && name != "invariant" && name != "align" && name != "size")
                fail(line, "attribute '@" + name + "' is not valid here");
        }
        if (io.location && io.builtin) fail(line, "both @location and @builtin on one declaration");
        return io;
    }

    // Consumes "struct Name { member: type, ... }". A trailing comma and a ';' after the closing
    // brace are both optional. line is taken from the struct keyword.
    WgslStruct struct_decl() {
        WgslStruct s;
        s.line = next().line;
        s.name = ident("a struct name");
        expect("{");
        while (peek().text != "}") {
            const int line = peek().line;
            auto attrs = attributes();
            WgslMember m;
            m.name = ident("a member name");
            expect(":");
            m.type = type();
            m.io = io_of(attrs, line);
            s.members.push_back(std::move(m));
            // A comma after the last member is allowed, because the loop condition checks for '}'
            // again before reading another member.
            if (peek().text == ",") next();
            else if (peek().text != "}") fail(peek().line, "expected ',' or '}', found '" + peek().text + "'");
        }
        expect("}");
        if (peek().text == ";") next();
        if (s.members.empty()) fail(s.line, "struct '" + s.name + "' has no members");
        return s;
    }

    // Reads var<space, access> name : type and records the address space but not the access mode.
    // Anything after the type, such as an initializer, is skipped up to ';'.
    WgslGlobal var_decl(const std::vector<std::pair<std::string, std::string>>& attrs) {
        WgslGlobal g;
        g.line = next().line;
        if (peek().text == "<") {
            next();
            g.address_space = ident("an address space");
            if (peek().text == ",") {
                next();
                ident("an access mode");
            }
            expect(">");
        }
        g.name = ident("a variable name");
        expect(":");
        g.type = type();
        // Only @group and @binding are accepted; whether they are required depends on the address
        // space and is decided in check().
        for (const auto& [name, arg] : attrs) {
            if (name == "group") g.group = number(arg, g.line);
            else if (name == "binding") g.binding = number(arg, g.line);
            else fail(g.line, "attribute '@" + name + "' is not valid on a variable");
        }
        skip_to(";");
        return g;
    }

    // Records the stage, parameters, result and body identifiers of one function. At most one of
    // vertex, fragment or compute may be given; workgroup_size and must_use are accepted and
    // ignored.
    WgslFunction function(const std::vector<std::pair<std::string, std::string>>& attrs) {
        WgslFunction f;
        f.line = next().line;
        for (const auto& [name, arg] : attrs) {
            if (name == "vertex" || name == "fragment" || name == "compute") {
                if (!f.stage.empty()) fail(f.line, "more than one stage attribute");
                f.stage = name;
            } else if (name != "workgroup_size" && name != "must_use") {
                fail(f.line, "attribute '@" + name + "' is not valid on a function");
            }
        }
        f.name = ident("a function name");
        expect("(");
        while (peek().text != ")") {
            const int line = peek().line;
            auto pattrs = attributes();
            WgslParameter p;
            p.name = ident("a parameter name");
            expect(":");
            p.type = type();
            p.io = io_of(pattrs, line);
            f.parameters.push_back(std::move(p));
            if (peek().text == ",") next();
            else if (peek().text != ")") fail(peek().line, "expected ',' or ')', found '" + peek().text + "'");
        }
        expect(")");
        if (peek().text == "->") {
            next();
            const int line = peek().line;
            auto rattrs = attributes();
            f.result = type();
            f.result_io = io_of(rattrs, line);
        }
        const int open_line = peek().line;
        expect("{");
        // The body is skipped by counting braces. Every identifier token is added to referenced,
        // whatever its scope, so local names, built-in functions and called functions all land in
        // the same set.
        int depth = 1;
        while (depth > 0) {
            const Token& t = next();
            if (t.kind == Token::End) fail(open_line, "function '" + f.name + "' has no closing brace");
            if (t.kind == Token::Punct && t.text == "{") ++depth;
            else if (t.kind == Token::Punct && t.text == "}") --depth;
            else if (t.kind == Token::Ident) f.referenced.insert(t.text);
        }
        return f;
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

// Types that can carry an @location: numeric scalars and vectors. bool, matrices, arrays and
// structs are excluded.
bool is_io_type(const WgslType& t) {
    return (t.kind == WgslType::Kind::Scalar || t.kind == WgslType::Kind::Vector) && t.scalar != 'b';
}

}  // namespace

// Parse and check run together, so any module returned here has already passed check(); otherwise
// WgslError is thrown.
WgslModule WgslModule::parse(std::string_view source) {
    WgslModule m;
    Parser(source).parse_module(m.structs_, m.globals_, m.functions_, m.constants_);
    m.check();
    return m;
}

// Linear search, returning the first match; check() guarantees struct names are unique.
const WgslStruct* WgslModule::find_struct(std::string_view name) const {
    for (const auto& s : structs_)
        if (s.name == name) return &s;
    return nullptr;
}

const WgslFunction* WgslModule::find_function(std::string_view name) const {
    for (const auto& f : functions_)
        if (f.name == name) return &f;
    return nullptr;
}

namespace {

// Struct layouts are remembered by name for one query: a struct whose members are two of the
// same struct, nested a few dozen levels, would otherwise be walked 2^levels times.
using LayoutMemo = std::map<std::string, WgslLayout, std::less<>>;

// Returns {size, align} in bytes. For example, vec3<f32> gives size 12 and align 16, and
// mat3x3<f32> has 16-byte columns, so size 48 and align 16.
WgslLayout layout_of(const WgslModule& m, const WgslType& t, LayoutMemo& memo) {
    // f16 elements are 2 bytes. Every other scalar, bool included, is counted as 4.
    const uint64_t scalar_size = t.scalar == 'h' ? 2 : 4;
    switch (t.kind) {
        case WgslType::Kind::Scalar: return {scalar_size, scalar_size};
        case WgslType::Kind::Vector: {
            const uint64_t align = t.rows == 2 ? 2 * scalar_size : 4 * scalar_size;
            return {t.rows * scalar_size, align};
        }
        case WgslType::Kind::Matrix: {
            const uint64_t column_align = t.rows == 2 ? 2 * scalar_size : 4 * scalar_size;
            return {t.columns * column_align, column_align};
        }
        case WgslType::Kind::Struct: {
            if (const auto known = memo.find(t.struct_name); known != memo.end()) return known->second;
            const WgslStruct* s = m.find_struct(t.struct_name);
            WgslLayout l{0, 16};  // structs in the uniform address space align to 16
            if (s == nullptr) return l;
            for (const auto& member : s->members) {
                const WgslLayout ml = layout_of(m, member.type, memo);
                // Each member is placed at the offset rounded up to its alignment. For struct {a:
                // f32, b: vec3<f32>}: a takes 0..4; b's offset 4 rounds up to 16, so the size
                // becomes 28 with align 16.
                l.size = (l.size + ml.align - 1) / ml.align * ml.align + ml.size;
                l.align = std::max(l.align, ml.align);
            }
            // The total is rounded up to the struct alignment, so the example above ends with size
            // 32.
            l.size = (l.size + l.align - 1) / l.align * l.align;
            memo.emplace(t.struct_name, l);
            return l;
        }
        // Arrays and opaque types such as textures give size 0 with align 16.
        default: return {0, 16};
    }
}

}  // namespace

// Terminates because a parsed module has no struct that contains itself (check()).
WgslLayout WgslModule::uniform_layout(const WgslType& t) const {
    LayoutMemo memo;
    return layout_of(*this, t, memo);
}

// A struct-typed parameter is flattened into its members, one level deep, so each member appears
// with its own io attributes. Other parameters are passed through as they are.
std::vector<WgslInterfaceVariable> WgslModule::inputs(const WgslFunction& entry) const {
    std::vector<WgslInterfaceVariable> out;
    for (const auto& p : entry.parameters) {
        if (p.type.kind == WgslType::Kind::Struct) {
            if (const WgslStruct* s = find_struct(p.type.struct_name))
                for (const auto& m : s->members) out.push_back({m.name, m.type, m.io});
        } else {
            out.push_back({p.name, p.type, p.io});
        }
    }
    return out;
}

std::vector<WgslInterfaceVariable> WgslModule::outputs(const WgslFunction& entry) const {
    std::vector<WgslInterfaceVariable> out;
    // A function without "->" has no outputs.
    if (!entry.result) return out;
    if (entry.result->kind == WgslType::Kind::Struct) {
        if (const WgslStruct* s = find_struct(entry.result->struct_name))
            for (const auto& m : s->members) out.push_back({m.name, m.type, m.io});
    } else {
        // A non-struct result has no name, so it is reported with an empty name.
        out.push_back({"", *entry.result, entry.result_io});
    }
    return out;
}

// Walks the call graph from entry with a worklist. Any referenced name that is a function is
// visited once, which also copes with recursion. Any referenced name that is a global with
// @binding is added in discovery order, without duplicates.
std::vector<const WgslGlobal*> WgslModule::used_resources(const WgslFunction& entry) const {
    // The entry point is marked seen up front, so a reference to its own name does not queue it
    // again.
    std::set<std::string> seen{entry.name};
    std::vector<const WgslFunction*> todo{&entry};
    std::vector<const WgslGlobal*> out;
    while (!todo.empty()) {
        const WgslFunction* f = todo.back();
        todo.pop_back();
        for (const std::string& name : f->referenced) {
            if (const WgslFunction* callee = find_function(name); callee != nullptr && seen.insert(name).second)
                todo.push_back(callee);
            for (const auto& g : globals_)
                if (g.name == name && g.binding && std::find(out.begin(), out.end(), &g) == out.end())
                    out.push_back(&g);
        }
    }
    return out;
}

// The checks run in this order: unique names, then struct members, then struct cycles, then
// globals, then function signatures and entry-point interfaces. Later steps rely on earlier ones,
// for example the cycle walk needs every member struct to exist.
void WgslModule::check() const {
    std::set<std::string> names;
    auto declare = [&](const std::string& name, int line) {
        if (!names.insert(name).second) fail(line, "'" + name + "' is declared more than once");
    };
    for (const auto& s : structs_) declare(s.name, s.line);
    for (const auto& g : globals_) declare(g.name, g.line);
    for (const auto& f : functions_) declare(f.name, f.line);
    for (const auto& c : constants_) declare(c, 0);

    auto resolve = [&](const WgslType& t, int line) {
        if (t.kind == WgslType::Kind::Struct && find_struct(t.struct_name) == nullptr)
            fail(line, "unknown type '" + t.struct_name + "'");
    };
    for (const auto& s : structs_) {
        std::set<std::string> members;
        for (const auto& m : s.members) {
            resolve(m.type, s.line);
            if (!members.insert(m.name).second) fail(s.line, "member '" + m.name + "' of '" + s.name + "' repeats");
            if (m.type.kind == WgslType::Kind::Struct && m.type.struct_name == s.name)
                fail(s.line, "struct '" + s.name + "' contains itself");
        }
    }
    // Nor through other structs (A holds a B that holds an A): the size would be infinite and
    // the layout walk would never end. One depth-first walk over which struct holds which,
    // kept on the heap so that a long chain of structs cannot exhaust the stack; names are
    // unique and every member's struct exists by now.
    {
        // Maps each struct name to its index. Names are unique, so emplace never drops one.
        std::map<std::string_view, std::size_t> index;
        for (std::size_t i = 0; i < structs_.size(); ++i) index.emplace(structs_[i].name, i);
        enum class Visit : uint8_t { not_yet, open, done };
        std::vector<Visit> visit(structs_.size(), Visit::not_yet);
        // Each entry pairs a struct index with the index of its next member to examine; this
        // vector replaces the call stack of a recursive search.
        std::vector<std::pair<std::size_t, std::size_t>> path;  // struct, its next member
        for (std::size_t root = 0; root < structs_.size(); ++root) {
            if (visit[root] != Visit::not_yet) continue;
            visit[root] = Visit::open;
            path.push_back({root, 0});
            while (!path.empty()) {
                const std::size_t s = path.back().first;
                const std::vector<WgslMember>& members = structs_[s].members;
                // Once all members are examined, the struct is marked done and popped, so later
                // roots skip it.
                if (path.back().second == members.size()) {
                    visit[s] = Visit::done;
                    path.pop_back();
                    continue;
                }
                const WgslType& t = members[path.back().second++].type;
                if (t.kind != WgslType::Kind::Struct) continue;
                // at() cannot throw here, because resolve has already confirmed every struct-typed
                // member exists.
                const std::size_t inner = index.at(t.struct_name);
                // An open struct is on the current path, so reaching it again closes a cycle. For
                // A{b: B} and B{a: A}, the walk from A opens B, then meets A while it is still
                // open, and fails at A's line.
                if (visit[inner] == Visit::open)
                    fail(structs_[inner].line, "struct '" + structs_[inner].name + "' contains itself");
                if (visit[inner] == Visit::not_yet) {
                    visit[inner] = Visit::open;
                    path.push_back({inner, 0});
                }
            }
        }
    }
    std::set<std::pair<uint32_t, uint32_t>> bindings;
    for (const auto& g : globals_) {
        resolve(g.type, g.line);
        // Uniform, storage and variables without an address space (such as textures and samplers)
        // count as bound resources; every other address space must not be bound.
        const bool resource = g.address_space == "uniform" || g.address_space == "storage" || g.address_space.empty();
        if (resource && (!g.group || !g.binding)) fail(g.line, "resource '" + g.name + "' needs @group and @binding");
        if (!resource && (g.group || g.binding)) fail(g.line, "'" + g.name + "' is not a resource but is bound");
        // The group and binding values are present here, because a resource without them has
        // already failed above.
        if (resource && !bindings.insert({*g.group, *g.binding}).second)
            fail(g.line, "two resources at @group(" + std::to_string(*g.group) + ") @binding(" +
                             std::to_string(*g.binding) + ")");
        // A uniform must be a struct, scalar, vector or matrix, which are the kinds uniform_layout
        // can size.
        if (g.address_space == "uniform" &&
            !(g.type.kind == WgslType::Kind::Struct || g.type.kind == WgslType::Kind::Scalar ||
              g.type.kind == WgslType::Kind::Vector || g.type.kind == WgslType::Kind::Matrix))
            fail(g.line, "uniform '" + g.name + "' has a type that cannot be shared with the host");
    }
    for (const auto& f : functions_) {
        for (const auto& p : f.parameters) resolve(p.type, f.line);
        if (f.result) resolve(*f.result, f.line);
        // Only functions with a stage attribute get the interface checks below.
        if (f.stage.empty()) continue;
        // Entry-point interfaces: every value carries exactly one @location or @builtin, and
        // locations are unique on each side.
        for (int side = 0; side < 2; ++side) {
            // Side 0 checks the flattened inputs and side 1 the flattened outputs; locations must
            // be unique within a side but may repeat across sides.
            const auto vars = side == 0 ? inputs(f) : outputs(f);
            std::set<uint32_t> locations;
            for (const auto& v : vars) {
                if (!v.io.location && !v.io.builtin)
                    fail(f.line, "entry point '" + f.name + "': '" + v.name + "' has neither @location nor @builtin");
                if (v.io.location) {
                    if (!is_io_type(v.type))
                        fail(f.line, "entry point '" + f.name + "': @location(" + std::to_string(*v.io.location) +
                                         ") has type " + v.type.text + ", not a numeric scalar or vector");
                    if (!locations.insert(*v.io.location).second)
                        fail(f.line, "entry point '" + f.name + "': @location(" + std::to_string(*v.io.location) +
                                         ") is used twice");
                }
            }
        }
        if (f.stage == "vertex") {
            bool position = false;
            // If several outputs are @builtin(position), the last one decides. Both vec4f and
            // vec4<f32> pass, because predeclared normalises the alias into this text.
            for (const auto& v : outputs(f))
                if (v.io.builtin == "position") position = v.type.text == "vec4<f32>";
            if (!position) fail(f.line, "vertex entry point '" + f.name + "' does not output @builtin(position) vec4<f32>");
        }
    }
}

}  // namespace qx::gpu
