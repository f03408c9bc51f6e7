// Core pieces of the material readers and compiler that the Python suite cannot reach cheaply:
// number text beyond 64 bits, character columns, and graphs far larger than any test document.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>

#include "material/constant_baking.hpp"
#include "material/node_compiler.hpp"
#include "material/number_text.hpp"
#include "material/text_position.hpp"
#include "testing.hpp"

namespace qx::material {
namespace {

TEST(MaterialNumberText, WideIntegersRoundOnceAndRangeIsReported) {
    // 2^64 + 1 and 2^68 + 2^15 + 1: the first rounds to 2^64, the second just above the halfway
    // point between two doubles, so it must round up (rounding in steps would lose the 1).
    EXPECT_EQ(parse_hex_digits("10000000000000001").value, std::ldexp(1.0, 64));
    EXPECT_EQ(parse_hex_digits("100000000000008001").value, std::ldexp(1.0, 68) + std::ldexp(1.0, 16));
    EXPECT_EQ(parse_octal_digits("2000000000000000000001").value, std::ldexp(1.0, 64));  // 2^64 + 1 in octal
    EXPECT_EQ(parse_octal_digits("17").value, 15.0);
    EXPECT_EQ(parse_octal_digits("0000").value, 0.0);
    EXPECT_EQ(parse_hex_digits(std::string(300, 'f')).status, NumberStatus::out_of_range);
    EXPECT_EQ(parse_decimal("-1e-400").value, 0.0);
    EXPECT_TRUE(std::signbit(parse_decimal("-1e-400").value));
    EXPECT_EQ(parse_decimal("0.000001e-330").value, 0.0);
    EXPECT_EQ(parse_decimal("1e309").status, NumberStatus::out_of_range);
    EXPECT_EQ(parse_decimal("0.01e311").status, NumberStatus::out_of_range);
    EXPECT_EQ(parse_decimal("+.5").value, 0.5);
    EXPECT_EQ(parse_decimal("5.").value, 5.0);
}

TEST(MaterialTextPosition, ColumnsCountCharactersNotBytes) {
    const std::string text = "ab\n\xC3\xA9\xE2\x82\xAC" "x\n";  // "é€x" on line 2
    EXPECT_EQ(at_position(position_of(text, 0)), " at line 1 column 1");
    EXPECT_EQ(at_position(position_of(text, 3)), " at line 2 column 1");
    EXPECT_EQ(at_position(position_of(text, 8)), " at line 2 column 3");  // the 'x'
    EXPECT_EQ(at_position(position_of(text, 1000)), " at line 3 column 1");
}

// A graph built in code views its names; they live here for the test's duration.
std::deque<std::string> names;
std::string_view id(int i) {
    std::string s = "n";
    s += std::to_string(i);  // appended, not concatenated: GCC 12 warns wrongly about the latter
    return names.emplace_back(std::move(s));
}

// 10^5 nodes declared in reverse order of a chain, plus one hub feeding all of them: no
// recursion anywhere, and the order follows the edges.
TEST(MaterialCompiler, LongReverseChainWithHub) {
    constexpr int n = 100000;
    NodeGraph graph;
    for (int i = n - 1; i >= 0; --i) graph.nodes.push_back({id(i), "Add", {}});
    graph.nodes.push_back({"hub", "UV", {}});
    for (int i = 0; i + 1 < n; ++i) graph.edges.push_back({id(i), "out", id(i + 1), "a"});
    for (int i = n - 1; i >= 0; --i) graph.edges.push_back({"hub", "uv", id(i), "b"});
    const std::string text = compile_node_graph(graph);
    const std::string body = text.substr(shader_prologue.size(), text.size() - shader_prologue.size() - shader_epilogue.size());
    EXPECT_EQ(body.substr(0, 55), "    let hub_uv = in.uv;\n    let n0_out = 0.0 + hub_uv;\n");
    const std::string last = "    let n99999_out = n99998_out + hub_uv;\n";
    EXPECT_EQ(body.substr(body.size() - last.size()), last);

    graph.edges.push_back({id(99999), "out", id(0), "a"});
    EXPECT_EQ(testing::invalid_argument_of([&] { compile_node_graph(graph); }), "Node graph contains a cycle");
}

// A document that ends inside a string just after a UTF-8 lead byte: the reader's encoding
// check takes the announced continuation bytes before judging them, past the end of the text.
// Only C++ callers can hand over such bytes (a Python str is always valid UTF-8); under the
// address sanitizer a read past the reader's copy of the text fails here. Both reading
// paths (owned text and per-thread scratch) are covered: the first keeps the copy exact-size.
TEST(MaterialCompiler, StringCutAfterALeadByteAtTheEndOfTheDocument) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"\xC3", "Invalid encoding in string at line 1 column 2"},
        {"\"&\xEC", "Invalid encoding in string at line 1 column 3"},
        {"\"\xF0\x90\x80", "Invalid encoding in string at line 1 column 2"},
        {"{\"nodes\": [{\"id\": \"\xF0", "Invalid encoding in string at line 1 column 20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::invalid_argument_of([&] { read_node_graph(c.first); }), c.second);
        EXPECT_EQ(testing::invalid_argument_of([&] { compile_node_graph(c.first); }), c.second);
    }
}

TEST(MaterialBaking, DeepButAllowedNestingAndPositions) {
    // 127 nested sequences under the top-level mapping: exactly at the limit.
    std::string deep = "a: ";
    deep.append(127, '[').append(127, ']').append("\nnodes: [{type: ConstFloatNode, params: {value: 2}}]\n");
    EXPECT_EQ(bake_material_constants(deep), std::vector<float>{2.0f});
    std::string deeper = "a: ";
    deeper.append(128, '[').append(128, ']');
    EXPECT_EQ(testing::invalid_argument_of([&] { bake_material_constants(deeper); }),
              "bad YAML: recursion limit exceeded (nesting deeper than 128) at line 1 column 131");
}

}  // namespace
}  // namespace qx::material
