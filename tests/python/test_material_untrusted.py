"""quorix_engine.material: the checked entry points for graphs and structs from untrusted
sources. A graph that passes compiles to exactly what the plain compiler makes of it; every
piece of text that would reach the shader unchecked is refused, naming the node."""

import json

import pytest

from quorix_engine._core import compile_node_graph, generate_wgsl_struct
from quorix_engine.material import compile_untrusted_graph, generate_untrusted_struct

INJECTED = "x = 1;\n}\n@group(0) @binding(9) var<storage, read_write> pwn: array<u32>;\nfn evil() {\n let y"


def graph(nodes, edges=()):
    return json.dumps({"nodes": list(nodes), "edges": list(edges)})


def edge(a, pa, b, pb):
    return {"from_node": a, "from_port": pa, "to_node": b, "to_port": pb}


@pytest.mark.parametrize("text", [
    graph([{"id": "src", "type": "UV"}, {"id": "tex", "type": "SampleTexture"}, {"id": "f", "type": "FinalColor"},
           {"id": "c", "type": "Clamp", "params": {"min": -1, "max": 3.4e38}},
           {"id": "g", "type": "GravityWarp", "params": {"strength": "high", "radius": 0.1}},
           {"id": "p", "type": "PixelChannel", "params": {"channel": "xyz"}}],
          [edge("src", "uv", "tex", "uv"), edge("tex", "color", "f", "color"), edge("c", "out", "g", "uv")]),
    json.dumps([[["b", "UV"], ["a", "Lerp", {"other": [1, {"y": None}]}]], [["b", "uv", "a", "t"]]]),
    graph([]),
])
def test_a_graph_that_passes_compiles_as_the_plain_compiler_does(text):
    assert compile_untrusted_graph(text) == compile_node_graph(text)


def test_parameters_the_compiler_ignores_are_not_checked_or_passed_on():
    text = '{"nodes": [{"id": "c", "type": "Clamp", "params": {"min": 1, "note": 1e999}}], "edges": []}'
    assert compile_untrusted_graph(text) == compile_node_graph(text.replace("1e999", "0"))


@pytest.mark.parametrize("nodes, edges, message", [
    ([{"id": INJECTED, "type": "UV"}], [], "the id of node " + repr(INJECTED) + " is not a WGSL identifier"),
    ([{"id": "a-b", "type": "UV"}], [], "the id of node 'a-b' is not a WGSL identifier"),
    ([{"id": "é", "type": "UV"}], [], "the id of node 'é' is not a WGSL identifier"),
    ([{"id": "__x", "type": "UV"}], [], "the id of node '__x' is not a WGSL identifier"),
    ([{"id": "t", "type": "PixelColor"}], [], "the id of node 't' makes the reserved name 't_color'"),
    ([{"id": "p", "type": "PixelChannel", "params": {"channel": "r; }"}}], [],
     "channel of node 'p' is not a swizzle: 'r; }'"),
    ([{"id": "p", "type": "PixelChannel", "params": {"channel": "rgx"}}], [],
     "channel of node 'p' is not a swizzle: 'rgx'"),
    ([{"id": "c", "type": "Clamp", "params": {"max": 1e39}}], [],
     "parameter 'max' of node 'c' is not a finite f32: 1e+39"),
    ([{"id": "g", "type": "GravityWarp", "params": {"radius": -10**50}}], [],
     "parameter 'radius' of node 'g' is not a finite f32: -100000000000000000000000000000000000000"),
    ([{"id": "f", "type": "FinalColor"}], [edge("a;b", "x", "f", "color")],
     "the edge into node 'f' comes from 'a;b', not a WGSL identifier"),
    ([{"id": "f", "type": "FinalColor"}], [edge("a", "x)", "f", "color")],
     "the edge into node 'f' names the port 'x)', not part of a WGSL identifier"),
    ([{"id": "f", "type": "FinalColor"}], [edge("s", "color", "f", "color")],
     "the edge into node 'f' makes the reserved name 's_color'"),
])
def test_text_that_would_reach_the_shader_unchecked_is_refused(nodes, edges, message):
    text = graph(nodes, edges)
    with pytest.raises(ValueError) as info:
        compile_untrusted_graph(text)
    assert str(info.value) == "untrusted graph: " + message


@pytest.mark.parametrize("text", [
    '{"nodes": [], "edges": [], "nodes": []}',            # a repeated member
    '[[["a", "X"]], []]',                                  # an unknown type
    '{"nodes": [{"id": "a", "type": "UV"}], "edges": [["a", "uv", "a", "x"]]}',  # a cycle
    '{"nodes": [NaN], "edges": []}',                       # not JSON
    '{"nodes": [{"id": "a"}], "edges": []}',               # a missing member
])
def test_documents_the_compiler_refuses_get_its_own_message(text):
    with pytest.raises(ValueError) as expected:
        compile_node_graph(text)
    with pytest.raises(ValueError) as got:
        compile_untrusted_graph(text)
    assert str(got.value) == str(expected.value)


def test_untrusted_struct_names():
    channels = [("color", "vec4f"), ("gain", "f32")]
    assert generate_untrusted_struct("Params", channels) == generate_wgsl_struct("Params", channels)
    for name, fields in [("P {\n}\nfn f() {", channels), ("P", [("x: f32,\n}\n//", "f32")]), ("struct", channels)]:
        with pytest.raises(ValueError, match="^untrusted struct: the (struct|field) name .* is not a WGSL identifier$"):
            generate_untrusted_struct(name, fields)
