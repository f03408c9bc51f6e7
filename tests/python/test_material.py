"""Material node graphs: the JSON-to-WGSL compiler, the uniform layout and struct text, and the
YAML constant baker; exact text, exact messages, and what hostile documents end in."""

import json
import os
import random
import subprocess
import sys

import pytest

from oracles import under_address_sanitizer

from f32 import f32
from quorix_engine._core import bake_material_constants, compile_node_graph, compute_layout, generate_wgsl_struct

PROLOGUE = (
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
    "    var out_color = vec4<f32>(0.0, 0.0, 0.0, 1.0);\n"
)
EPILOGUE = "    return out_color;\n}\n"


def node(id, type, **params):
    return {"id": id, "type": type, **({"params": params} if params else {})}


def edge(a, pa, b, pb):
    return {"from_node": a, "from_port": pa, "to_node": b, "to_port": pb}


def lines_of(nodes, edges=()):
    text = compile_node_graph(json.dumps({"nodes": list(nodes), "edges": list(edges)}))
    assert text.startswith(PROLOGUE) and text.endswith(EPILOGUE)
    body = text[len(PROLOGUE):-len(EPILOGUE)]
    return body.split("\n")[:-1] if body else []


# --- compile_node_graph -------------------------------------------------------------------------

def test_empty_graph_is_prologue_and_epilogue():
    assert len(PROLOGUE.encode()) == 587
    assert compile_node_graph('{"nodes": [], "edges": []}') == PROLOGUE + EPILOGUE


def test_chain_in_topological_order_whatever_the_declaration_order():
    nodes = [node("final", "FinalColor"), node("tex", "SampleTexture"), node("src", "UV")]
    edges = [edge("src", "uv", "tex", "uv"), edge("tex", "color", "final", "color")]
    expected = ["    let src_uv = in.uv;", "    let tex_color = textureSample(t_color, s_color, src_uv);",
                "    out_color = tex_color;"]
    for order in ([0, 1, 2], [2, 1, 0], [1, 0, 2]):
        assert lines_of([nodes[i] for i in order], edges) == expected


@pytest.mark.parametrize(
    "n, line",
    [
        (node("u", "UV"), "    let u_uv = in.uv;"),
        (node("p", "PixelColor"), "    let p_color = textureSample(t_color, s_color, in.uv);"),
        (node("ch", "PixelChannel"), "    let ch_val = textureSample(t_color, s_color, in.uv).r;"),
        (node("ch", "PixelChannel", channel="rgb"), "    let ch_val = textureSample(t_color, s_color, in.uv).rgb;"),
        (node("ch", "PixelChannel", channel=3), "    let ch_val = textureSample(t_color, s_color, in.uv).r;"),
        (node("s", "SampleTexture"), "    let s_color = textureSample(t_color, s_color, in.uv);"),
        (node("a", "Add"), "    let a_out = 0.0 + 0.0;"),
        (node("m", "Multiply"), "    let m_out = 1.0 * 1.0;"),
        (node("m", "Lerp"), "    let m_out = mix(0.0, 1.0, 0.5);"),
        (node("c", "Clamp"), "    let c_out = clamp(0.0, 0.000000f, 1.000000f);"),
        (node("c", "Clamp", min=-1, max=2), "    let c_out = clamp(0.0, -1.000000f, 2.000000f);"),
        # f32 first, then six decimals of its exact value: 0.1f is 0.100000001490116...
        (node("c", "Clamp", min=0.1, max=1e10), "    let c_out = clamp(0.0, 0.100000f, 10000000000.000000f);"),
        (node("c", "Clamp", min=-0.0, max=0.0078125), "    let c_out = clamp(0.0, -0.000000f, 0.007812f);"),
        (node("c", "Clamp", min=None, max=[1]), "    let c_out = clamp(0.0, 0.000000f, 1.000000f);"),
        (node("g", "GravityWarp", strength="high"), "    let g_out_uv = warp_uv(in.uv, 1.000000f, 0.100000f);"),
        (node("g", "GravityWarp", strength=2.5, radius=0.25), "    let g_out_uv = warp_uv(in.uv, 2.500000f, 0.250000f);"),
        (node("f", "FinalColor"), "    out_color = vec4<f32>(0.0, 0.0, 0.0, 1.0);"),
        (node("d", "Discard"), "    discard;"),
    ],
)
def test_node_lines(n, line):
    assert lines_of([n]) == [line]


def test_inputs_use_the_first_matching_edge_and_unverified_producers():
    nodes = [node("x", "UV"), node("m", "Lerp")]
    edges = [edge("x", "uv", "m", "b"), edge("ghost", "p", "m", "t"), edge("x", "other", "m", "b")]
    with pytest.raises(ValueError, match="^Node graph contains a cycle$"):
        lines_of(nodes, edges)  # "ghost" names no node: the order misses it
    # A repeated id and an edge into an id without a node balance out; the repeated id emits its
    # last node once, and the id without a node emits nothing.
    nodes = [node("x", "Add"), node("m", "Lerp"), node("x", "UV")]
    edges = [edge("x", "uv", "m", "b"), edge("x", "unused", "m", "b"), edge("m", "out", "nowhere", "p")]
    assert lines_of(nodes, edges) == ["    let x_uv = in.uv;", "    let m_out = mix(0.0, x_uv, 0.5);"]


def test_ties_break_by_declaration_order():
    assert lines_of([node("b", "UV"), node("a", "UV")]) == ["    let b_uv = in.uv;", "    let a_uv = in.uv;"]
    # root's successors become ready together: declaration order (z, y), not edge order (y, z).
    nodes = [node("root", "UV"), node("z", "UV"), node("y", "UV")]
    edges = [edge("root", "uv", "y", "uv"), edge("root", "uv", "z", "uv")]
    assert [l.split()[1] for l in lines_of(nodes, edges)] == ["root_uv", "z_uv", "y_uv"]
    # First in, first out: w (ready at the start) comes before the successors of root.
    nodes = [node("root", "UV"), node("s", "UV"), node("w", "UV")]
    assert [l.split()[1] for l in lines_of(nodes, [edge("root", "uv", "s", "uv")])] == ["root_uv", "w_uv", "s_uv"]


def kahn_reference(nodes, edges):
    """A plain transcription of the ordering, for random graphs with repeated and missing ids."""
    ids = [n["id"] for n in nodes]
    count = {i: 0 for i in ids}
    succ = {}
    for e in edges:
        count[e["to_node"]] = count.get(e["to_node"], 0) + 1
        succ.setdefault(e["from_node"], []).append(e["to_node"])
    pos = {i: k for k, i in enumerate(ids)}
    rank = lambda i: pos.get(i, len(ids))
    queue = sorted((i for i, c in count.items() if c == 0), key=rank)
    order = []
    while queue:
        i = queue.pop(0)
        order.append(i)
        for s in sorted(succ.get(i, []), key=rank):
            count[s] -= 1
            if count[s] == 0:
                queue.append(s)
    if len(order) != len(nodes):
        return None
    last = {n["id"]: n for n in nodes}
    return [f"    let {i}_uv = in.uv;" for i in order if i in last]


def test_order_matches_reference_on_random_graphs():
    rng = random.Random(5)
    outcomes = set()
    for _ in range(400):
        k = rng.randint(1, 9)
        names = [f"n{i}" for i in range(k + 2)]
        nodes = [node(rng.choice(names[:k]) if rng.random() < 0.15 else names[i], "UV") for i in range(k)]
        edges = []
        for _ in range(rng.randint(0, 2 * k)):
            a, b = rng.randrange(k + 2), rng.randrange(k + 2)
            if rng.random() < 0.9 and a >= b:
                a, b = b, a + 1  # mostly forward edges, so most graphs have an order
            edges.append(edge(names[min(a, k + 1)], "uv", names[min(b, k + 1)], "p"))
        expected = kahn_reference(nodes, edges)
        outcomes.add(expected is None)
        if expected is None:
            with pytest.raises(ValueError, match="^Node graph contains a cycle$"):
                lines_of(nodes, edges)
        else:
            assert lines_of(nodes, edges) == expected
    assert outcomes == {True, False}


@pytest.mark.parametrize(
    "doc, message",
    [
        ({"nodes": [node("a", "UV"), node("b", "UV")], "edges": [edge("a", "uv", "b", "p"), edge("b", "uv", "a", "p")]},
         "Node graph contains a cycle"),
        ({"nodes": [node("a", "UV")], "edges": [edge("a", "uv", "zz", "p")]}, "Node graph contains a cycle"),
        ({"nodes": [node("a", "UV"), node("a", "UV")], "edges": []}, "Node graph contains a cycle"),
        ({"nodes": [node("a", "uv")], "edges": []}, "Unknown node type: uv"),
        # the cycle check comes first
        ({"nodes": [node("q", "Nope"), node("a", "UV"), node("b", "UV")],
          "edges": [edge("a", "uv", "b", "p"), edge("b", "uv", "a", "p")]}, "Node graph contains a cycle"),
        # the type is checked when the order reaches the node: the earlier unknown type is reported
        ({"nodes": [node("b", "Later"), node("a", "First")], "edges": [edge("a", "x", "b", "y")]},
         "Unknown node type: First"),
    ],
)
def test_graph_errors(doc, message):
    with pytest.raises(ValueError) as info:
        compile_node_graph(json.dumps(doc))
    assert str(info.value) == message


def test_records_as_arrays_and_ignored_members():
    doc = [[["src", "UV"], ["out", "FinalColor", {"version": 2}]], [["src", "uv", "out", "color"]]]
    assert lines_of_text(json.dumps(doc)) == ["    let src_uv = in.uv;", "    out_color = src_uv;"]
    extra = {"version": 3, "nodes": [dict(node("c", "Clamp", max=3), note=1)],
             "edges": [dict(edge("c", "out", "c2", "val"), weight=2)][:0]}
    assert lines_of_text(json.dumps(extra)) == ["    let c_out = clamp(0.0, 0.000000f, 3.000000f);"]
    # A repeated parameter name: the later value counts, even when it is not a number.
    assert lines_of_text('{"nodes":[{"id":"c","type":"Clamp","params":{"max":3,"max":"x"}}],"edges":[]}') == [
        "    let c_out = clamp(0.0, 0.000000f, 1.000000f);"]


def lines_of_text(text):
    return compile_node_graph(text)[len(PROLOGUE):-len(EPILOGUE)].split("\n")[:-1]


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"nodes": [], "edges": [], "nodes": []}', "duplicate field `nodes` at line 1 column 35"),
        ('{"edges": []}', "missing field `nodes` at line 1 column 13"),
        ('{"nodes": [{"id": "a", "type": "UV", "id": "b"}], "edges": []}', "duplicate field `id` at line 1 column 42"),
        ('{"nodes": [{"id": "a"}],\n "edges": []}', "missing field `type` at line 1 column 22"),
        ('{"nodes": [], "edges": [{"from_node": "a", "from_port": "b", "to_node": "c"}]}',
         "missing field `to_port` at line 1 column 76"),
        ('{"nodes": [\n  {"id": 5, "type": "UV"}], "edges": []}', "invalid type: number, expected a string at line 2 column 10"),
        ('{"nodes": {}, "edges": []}', "invalid type: object, expected an array of nodes at line 1 column 11"),
        ('{"nodes": [{"id": "a", "type": "UV", "params": []}], "edges": []}',
         "invalid type: array, expected an object of parameters at line 1 column 48"),
        ('[[["a"]], []]', "invalid length 1, expected a node record of 2 or 3 elements at line 1 column 7"),
        ('[[["a", "UV", {}, 4]], []]', "invalid length 4, expected a node record of 2 or 3 elements at line 1 column 19"),
        ('[[], [["a", "b", "c"]]]', "invalid length 3, expected an edge record of 4 elements at line 1 column 21"),
        ('[[]]', "invalid length 1, expected a graph record of 2 elements at line 1 column 4"),
        ('"graph"', "invalid type: string, expected a graph (object or array) at line 1 column 8"),
        ('{"nodes": [], "edges": []', "Missing a comma or '}' after an object member at line 1 column 26"),
        ('{"nodes": [],\n  "edges": [] } x', "The document root must not be followed by other values at line 2 column 17"),
        ('', "The document is empty at line 1 column 1"),
        ('{"nodes": [{"id": "é", "type": "UV"}], "edges": [}', "Invalid value at line 1 column 50"),
        ('{"nodes": [], "edges": []}\x00', "control character (\\u0000) in the document at line 1 column 27"),
    ],
)
def test_document_errors_name_the_member_and_position(text, message):
    with pytest.raises(ValueError) as info:
        compile_node_graph(text)
    assert str(info.value) == message


def test_unicode_ids_pass_through():
    lines = lines_of([node("noeud_é", "UV"), node("f", "FinalColor")], [edge("noeud_é", "uv", "f", "color")])
    assert lines == ["    let noeud_é_uv = in.uv;", "    out_color = noeud_é_uv;"]


def test_argument_types():
    with pytest.raises(TypeError) as info:
        compile_node_graph(b"{}")
    assert str(info.value) == "argument 'node_graph_json': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as info:
        bake_material_constants(None)
    assert str(info.value) == "argument 'graph_yaml': 'NoneType' object cannot be converted to 'PyString'"
    with pytest.raises(ValueError):  # a str without a UTF-8 form
        compile_node_graph('{"nodes": [{"id": "\ud800"}]}')


# --- compute_layout, generate_wgsl_struct --------------------------------------------------------

@pytest.mark.parametrize(
    "channels, layout",
    [
        ([], {"stride": 0}),
        ([("x", "f32")], {"x": 0, "stride": 4}),
        ([("v", "vec3f")], {"v": 0, "stride": 16}),
        ([("s", "f32"), ("v", "vec4f")], {"s": 0, "v": 16, "stride": 32}),
        ([("a", "vec3f"), ("b", "f32"), ("c", "vec2f")], {"a": 0, "b": 12, "c": 16, "stride": 32}),
        ([("a", "u32"), ("b", "vec2f"), ("c", "i32")], {"a": 0, "b": 8, "c": 16, "stride": 24}),
        ([("a", "f32"), ("a", "vec3f")], {"a": 16, "stride": 32}),  # both take space; the later offset stays
        ([("stride", "f32"), ("b", "f32")], {"stride": 8, "b": 4}),
    ],
)
def test_compute_layout(channels, layout):
    assert compute_layout(channels) == layout
    assert compute_layout(tuple(list(c) and tuple(c) for c in channels)) == layout


def test_generate_wgsl_struct():
    assert generate_wgsl_struct("S", []) == "struct S {\n};"
    assert generate_wgsl_struct("Params", [("a", "vec3f"), ("b", "f32"), ("c", "vec2f")]) == (
        "struct Params {\n    a: vec3f,  // offset 0, align 16, size 16 (padded)\n    b: f32,\n    c: vec2f,\n};")
    assert generate_wgsl_struct("P", [("s", "u32"), ("v", "vec3f")]).split("\n")[2] == (
        "    v: vec3f,  // offset 16, align 16, size 16 (padded)")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: compute_layout([("a", "vec2<f32>")]), ValueError, "Unknown WGSL type: vec2<f32>"),
        (lambda: generate_wgsl_struct("S", [("a", "f32"), ("b", "F32")]), ValueError, "Unknown WGSL type: F32"),
        (lambda: compute_layout("f32"), TypeError, "argument 'channels': a 'str' object cannot be extracted to a list"),
        (lambda: compute_layout([("a", "f32", 1)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (lambda: compute_layout([["a", "f32"]]), TypeError, "argument 'channels': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: compute_layout([("a", 4)]), TypeError, "argument 'channels': 'int' object cannot be converted to 'PyString'"),
        (lambda: generate_wgsl_struct(1, []), TypeError, "argument 'struct_name': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_layout_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message


# --- bake_material_constants ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, values",
    [
        ("{}", []),
        ("nodes: []", []),
        ("", []),
        ("# only a comment\n", []),
        ("nodes:\n  - type: ConstColorNode\n", [0.0, 0.0, 0.0, 1.0]),
        ("nodes: [{type: ConstFloatNode, params: {value: 3}}]", [3.0]),
        ("nodes: [{type: ConstFloatNode, params: {value: '3'}}]", [0.0]),
        ("nodes: [{type: ConstFloatNode, params: {value: 0.1}}]", [0.10000000149011612]),
        ("nodes: [{type: ConstColorNode, params: {r: 1, g: 0.5, b: -2}}]", [1.0, 0.5, -2.0, 1.0]),
        ("nodes: [{type: ConstFloat}, {type: constfloatnode}, {type: Other, params: 5}]", []),
        ("nodes:\n- {type: ConstFloatNode, params: {value: 1}}\n- {type: ConstColorNode, params: {a: 0}}\n"
         "- {type: ConstFloatNode, params: {value: 2}}\n", [1.0, 0.0, 0.0, 0.0, 0.0, 2.0]),
        # YAML 1.2 core schema: these are strings, booleans or null, so the default
        ("nodes: [{type: ConstFloatNode, params: {value: yes}}, {type: ConstFloatNode, params: {value: true}},"
         " {type: ConstFloatNode, params: {value: ~}}, {type: ConstFloatNode, params: {value: 1_000}},"
         " {type: ConstFloatNode, params: {value: [1]}}, {type: ConstFloatNode, params: {value: !!str 4}}]",
         [0.0] * 6),
        # ...and these are numbers
        ("nodes: [{type: ConstColorNode, params: {r: 0x10, g: 0o17, b: +.5e1, a: -0.0}}]", [16.0, 15.0, 5.0, -0.0]),
        ("nodes: [{type: ConstColorNode, params: {r: .inf, g: -.Inf, b: 1e40, a: 16777217}}]",
         [float("inf"), float("-inf"), float("inf"), 16777216.0]),
        ("nodes: [{type: ConstColorNode, params: {r: 1e-400, g: 0777, b: 18446744073709551617, a: 0x1ffffffffffffffffff}}]",
         [0.0, 777.0, f32(2.0**64), f32(2.0**73)]),
        # tags give way to the tagged value; !!float reads integers too
        ("nodes: [{type: ConstColorNode, params: {r: !custom 2, g: !!float 3, b: !!int 4, a: !<x> '5'}}]",
         [2.0, 3.0, 4.0, 1.0]),
        ("nodes: [{type: !t ConstFloatNode, params: !p {value: 7}}]", [7.0]),
        # params that is not a mapping, or null: every parameter takes its default
        ("nodes: [{type: ConstColorNode, params: [1, 2]}, {type: ConstFloatNode, params: null}]", [0.0, 0.0, 0.0, 1.0, 0.0]),
        # anchors and aliases, other keys ignored
        ("defaults: &d {value: 9}\nnodes:\n- &n {type: ConstFloatNode, params: *d, note: x}\n- *n\n", [9.0, 9.0]),
        ('{"nodes": [{"type": "ConstFloatNode", "params": {"value": 2.5}}]}', [2.5]),
    ],
)
def test_bake(text, values):
    got = bake_material_constants(text)
    assert [v.hex() for v in got] == [float(v).hex() for v in values]


def test_bake_nan():
    (v,) = bake_material_constants("nodes: [{type: ConstFloatNode, params: {value: .nan}}]")
    assert v != v


@pytest.mark.parametrize(
    "text, message",
    [
        ("nodes:\n  - params: {}\n", "bad YAML: missing field `type` at line 2 column 5"),
        ("nodes:\n  - {type: ConstFloatNode, type: ConstFloatNode}\n", "bad YAML: duplicate field `type` at line 2 column 28"),
        ("nodes: []\nnodes: []\n", "bad YAML: duplicate field `nodes` at line 2 column 1"),
        ("nodes: [{type: ConstFloatNode, params: {value: 1, value: 2}}]",
         "bad YAML: duplicate field `value` at line 1 column 51"),
        ("nodes: {}", "bad YAML: invalid type: mapping, expected a sequence at line 1 column 8"),
        ("nodes: [3]", "bad YAML: invalid type: integer, expected a mapping at line 1 column 9"),
        ("nodes: [{type: 3}]", "bad YAML: invalid type: integer, expected a string at line 1 column 16"),
        ("nodes: [{type: null}]", "bad YAML: invalid type: null, expected a string at line 1 column 16"),
        ("- a\n- b\n", "bad YAML: invalid type: sequence, expected a mapping at line 1 column 1"),
        ("~", "bad YAML: invalid type: null, expected a mapping at line 1 column 1"),
        ("a: [1, 2\nb: 3\n", "bad YAML: did not find expected ',' or ']' while parsing a flow sequence at line 2 column 2"),
        ("a: 1\n---\nb: 2\n", "bad YAML: more than one document in the stream at line 2 column 1"),
        ("nodes: [{type: ConstFloatNode, params: {value: !!int x}}]",
         "bad YAML: invalid value `x` for its tag at line 1 column 48"),
        ("a: *nothing", "bad YAML: unknown anchor `*nothing` at line 1 column 4"),
    ],
)
def test_bake_errors(text, message):
    with pytest.raises(ValueError) as info:
        bake_material_constants(text)
    assert str(info.value) == message


def many_keys(n, repeat=None):
    """A flow mapping of n distinct keys k0..k{n-1}, then the key `repeat` once more."""
    return "{" + ", ".join([f"k{i}: {i}" for i in range(n)] + ([f"{repeat}: x"] if repeat else [])) + "}"


def column_of_last(text, key):
    return text.rindex(f", {key}: x") + 3


@pytest.mark.parametrize(
    "text, message",
    [
        # Past a handful of keys a mapping checks repetition by hashing; the position is the
        # repeated key's, whether the baker reads the mapping or skips it.
        (t := "skipped: " + many_keys(40, "k17") + "\nnodes: []\n",
         f"bad YAML: duplicate field `k17` at line 1 column {column_of_last(t, 'k17')}"),
        (t := "nodes: [{type: ConstFloatNode, params: " + many_keys(300, "k299") + "}]",
         f"bad YAML: duplicate field `k299` at line 1 column {column_of_last(t, 'k299')}"),
        (t := "a: [" + many_keys(20) + ", " + many_keys(20, "k3") + "]",
         f"bad YAML: duplicate field `k3` at line 1 column {column_of_last(t, 'k3')}"),
        # A key repeated only through an alias is reported where its anchor stands.
        ("a: [&t type]\nnodes: [{type: X, *t : Y}]\n", "bad YAML: duplicate field `type` at line 1 column 5"),
        # Errors deep inside parts the baker never reads are still the document's errors.
        ("a: {b: [{c: {d: 1, d: 2}}]}\nnodes: []\n", "bad YAML: duplicate field `d` at line 1 column 20"),
        ("a: [[[*x]]]\n", "bad YAML: unknown anchor `*x` at line 1 column 7"),
    ],
)
def test_bake_errors_in_large_and_ignored_parts(text, message):
    with pytest.raises(ValueError) as info:
        bake_material_constants(text)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "text, values",
    [
        # Anchors in parts the baker ignores, aliased into every place it reads.
        ("lib: [&n {type: ConstFloatNode, params: {value: 2}}, &p {r: 3}, &v 4, &t ConstColorNode, &s [*n]]\n"
         "nodes: [*n, {type: *t, params: *p}, {type: ConstFloatNode, params: {value: *v}}]\n", [2.0, 3.0, 0.0, 0.0, 1.0, 4.0]),
        ("x: {y: [&all [{type: ConstFloatNode, params: {value: 5}}, {type: Other}]]}\nnodes: *all\n", [5.0]),
        # An anchor inside a read place, used again from another one.
        ("nodes: [{type: ConstColorNode, params: &p {a: 0.5, b: &b 7}}, {type: ConstColorNode, params: *p},"
         " {type: ConstFloatNode, params: {value: *b}}]", [0.0, 0.0, 7.0, 0.5, 0.0, 0.0, 7.0, 0.5, 7.0]),
        # A redefined anchor: an alias takes the latest definition.
        ("a: &v 1\nb: &v 2\nnodes: [{type: ConstFloatNode, params: {value: *v}}]\n", [2.0]),
        # Keys the baker reads, in places where it does not read them.
        ("type: ConstFloatNode\nparams: {value: 1}\nvalue: 2\nnodes: [{type: ConstFloatNode, value: 3,"
         " params: {params: {value: 4}, nodes: 5}}]\n", [0.0]),
    ],
)
def test_bake_anchors_and_ignored_parts(text, values):
    assert bake_material_constants(text) == values


# --- hostile documents ---------------------------------------------------------------------------

def alias_bomb(levels=12):
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    for i in range(1, levels):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]")
    return "\n".join(lines) + "\nnodes: []\n"


HOSTILE = {
    # name: (entry point, document builder, start of the ValueError message)
    "json 1e5 deep arrays": ("json", lambda: '{"extra": ' + "[" * 100000 + "]" * 100000 + "}", "recursion limit exceeded"),
    "json 1e5 deep objects": ("json", lambda: '{"a":' * 100000 + "1" + "}" * 100000, "recursion limit exceeded"),
    "json 1e5 deep params": ("json", lambda: '{"nodes":[{"id":"a","type":"UV","params":{"x":' + "[" * 100000,
                             "recursion limit exceeded"),
    "json 100 MB string": ("json", lambda: '{"nodes": [{"id": "' + "x" * 100_000_000 + '"}]}', "document too large"),
    "json 8 MB string": ("json", lambda: '{"nodes": [{"id": "' + "x" * 8_000_000 + '"}]}', "string too long"),
    "json 1e5-digit integer": ("json", lambda: '{"nodes": [{"id": "c", "type": "Clamp", "params": {"min": 1'
                               + "0" * 100000 + "}}]}", "Number too big to be stored in double"),
    "json 1e5-digit fraction": ("json", lambda: '{"nodes": [{"id": "c", "type": "Clamp", "params": {"min": 0.'
                                + "3" * 100000 + "}}]}", "number too long"),
    "yaml 1e5 deep flow": ("yaml", lambda: "a: " + "[" * 100000 + "]" * 100000, "bad YAML: recursion limit exceeded"),
    "yaml 1e5 deep block": ("yaml", lambda: "- " * 100000 + "1\n", "bad YAML: recursion limit exceeded"),
    "yaml alias bomb": ("yaml", alias_bomb, "bad YAML: alias expansion limit exceeded"),
    "yaml cyclic alias": ("yaml", lambda: "a: &a [1, *a]\nnodes: []\n", "bad YAML: recursive alias `*a`"),
    "yaml cyclic alias in mapping": ("yaml", lambda: "nodes: &n [{type: ConstFloatNode, params: *n}]\n",
                                     "bad YAML: recursive alias `*n`"),
    "yaml 100 MB string": ("yaml", lambda: "a: " + "x" * 100_000_000, "bad YAML: document too large"),
    "yaml 8 MB string": ("yaml", lambda: "a: '" + "x" * 8_000_000 + "'", "bad YAML: scalar too long"),
    "yaml 1e5-digit integer": ("yaml", lambda: "nodes: [{type: ConstFloatNode, params: {value: " + "9" * 100000 + "}}]",
                               "bad YAML: number too long"),
    "yaml 1e5-digit float": ("yaml", lambda: "nodes: [{type: ConstFloatNode, params: {value: 0." + "1" * 100000 + "}}]",
                             "bad YAML: number too long"),
}

# Peak memory the call may add beyond the document it is given: less than one copy of the
# largest document, which a refusal for size must not make. The readers add under 16 MB here.
# (AddressSanitizer's quarantine comes on top: see peak_memory.sanitizer_reserve_mb.)
MEMORY_ALLOWANCE_MB = 64

# The cases whose documents are large run each in a fresh interpreter of its own; the small
# ones share one. Every call is measured from its own baseline, taken after its document is
# built (see peak_memory.py): neither the document's construction nor an earlier case's peak
# can hide what the call adds.
HOSTILE_GROUPS = [[n for n in HOSTILE if " MB " not in n]] + [[n] for n in HOSTILE if " MB " in n]


def hostile_run(names):
    """Runs in a fresh interpreter: each case's outcome, time and added peak memory."""
    import time

    import peak_memory
    reports = {}
    for name in names:
        kind, build, expected = HOSTILE[name]
        doc = build()
        entry = compile_node_graph if kind == "json" else bake_material_constants

        def call():
            try:
                entry(doc)
                return "returned"
            except ValueError as e:
                return "ValueError: " + str(e)[:300]

        start = time.perf_counter()
        outcome, added = peak_memory.added_mb(call)
        reports[name] = {"outcome": outcome, "seconds": time.perf_counter() - start, "added_mb": added,
                         "document_mb": len(doc) / 2**20}
        del doc
    return reports


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: compile_node_graph('[[["a","X\\u0000Y"]],[]]'), "Unknown node type: X\\x00Y"),
        (lambda: compile_node_graph('[[["a","X\\u0007\\u007fY"]],[]]'), "Unknown node type: X\\x07\\x7fY"),
        (lambda: bake_material_constants('{"a\\0b": 1, "a\\0b": 2}'),
         "bad YAML: duplicate field `a\\x00b` at line 1 column 13"),
        (lambda: compute_layout([("a", "f3\x002")]), "Unknown WGSL type: f3\\x002"),
        (lambda: generate_wgsl_struct("S", [("a", "f\x00\n\t")]), "Unknown WGSL type: f\\x00\n\t"),
    ],
)
def test_messages_carry_caller_text_whole_with_control_characters_escaped(call, message):
    # A NUL used to end the message (and drop the YAML position after it).
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.fixture(scope="module")
def hostile_reports():
    import peak_memory
    reports = {}
    for names in HOSTILE_GROUPS:
        reports.update(peak_memory.run_fresh("test_material", "hostile_run", names))
    return reports


def test_peak_measurement_sees_a_call_under_an_earlier_larger_peak():
    # The measurement the bounds rely on: a call touching 60 MB in a process that peaked at
    # 300 MB just before reports its 60 MB (an all-time peak would report nothing).
    import peak_memory
    added = peak_memory.run_fresh("peak_memory", "self_check", 300, 60)
    assert 55 <= added < 90, f"a call touching 60 MB after a 300 MB peak measured as adding {added:.1f} MB"


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_documents_end_in_value_error_with_bounded_memory(hostile_reports, name):
    report = hostile_reports[name]
    assert report["outcome"].startswith("ValueError: " + HOSTILE[name][2]), f"{name}: {report}"
    import peak_memory
    assert report["added_mb"] < MEMORY_ALLOWANCE_MB + peak_memory.sanitizer_reserve_mb(), f"{name}: {report}"


# What the readers promise for any document: nothing they build outgrows the text, so a call's
# peak stays within READER_BOUND times the document's size above what the process held before
# it (the document itself not counted). These documents are mostly parts the baker never reads,
# three bytes of text per node. Each runs in a fresh interpreter under an address-space limit a
# little above the bound, so a reader that outgrows it fails fast instead of taking the
# machine's memory. About 5 s in all.
READER_BOUND = 4
BOUND_DOCUMENTS = {
    "yaml 7e6 empty mappings": lambda: "a: [" + "{}," * 7_000_000 + "]\nnodes: []\n",
    "yaml 1e7 integers": lambda: "a: [" + "1," * 10_000_000 + "]\nnodes: []\n",
}


def bounded_run(name):
    """Runs in a fresh interpreter: the call's outcome and the MB it added at its peak."""
    import resource

    import peak_memory
    doc = BOUND_DOCUMENTS[name]()
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
    limit = mapped + READER_BOUND * len(doc) + (256 << 20) + (peak_memory.sanitizer_reserve_mb() << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    def call():
        try:
            return "returned " + repr(bake_material_constants(doc))
        except (ValueError, MemoryError) as e:
            return f"{type(e).__name__}: {str(e)[:300]}"

    outcome, added = peak_memory.added_mb(call)
    return {"outcome": outcome, "added_mb": added, "document_mb": len(doc) / 2**20}


@pytest.mark.parametrize("name", list(BOUND_DOCUMENTS))
def test_reader_peak_memory_within_a_small_multiple_of_the_document(name):
    import peak_memory
    report = peak_memory.run_fresh("test_material", "bounded_run", name)
    assert report["outcome"] == "returned []", f"{name}: {report}"
    if under_address_sanitizer():
        pytest.skip("the bound is about the C library's allocator, which AddressSanitizer replaces (its "
                    "quarantine keeps every freed event of the stream); the reading above ran under it")
    assert report["added_mb"] < READER_BOUND * report["document_mb"], f"{name}: {report}"
