"""Writes the seed corpora under tests/fuzz/corpus/ (run by hand after changing a case; the
files are committed). Small valid documents and the hostile cases of the Python suites, scaled
down to a few kilobytes so that a corpus replay stays quick."""

import hashlib
import json
import pathlib
import re
import struct
import sys

import lz4.block

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent


def node(id, type, **params):
    return {"id": id, "type": type, **({"params": params} if params else {})}


def edge(a, pa, b, pb):
    return {"from_node": a, "from_port": pa, "to_node": b, "to_port": pb}


def graph(nodes, edges=()):
    return json.dumps({"nodes": list(nodes), "edges": list(edges)})


JSON = [
    '{"nodes": [], "edges": []}',
    graph([node("final", "FinalColor"), node("tex", "SampleTexture"), node("src", "UV")],
          [edge("src", "uv", "tex", "uv"), edge("tex", "color", "final", "color")]),
    graph([node("u", "UV"), node("p", "PixelColor"), node("ch", "PixelChannel", channel="rgb"),
           node("a", "Add"), node("m", "Multiply"), node("l", "Lerp"), node("c", "Clamp", min=-1, max=2),
           node("g", "GravityWarp", strength=0.5, radius="high"), node("d", "Discard")],
          [edge("u", "uv", "g", "uv"), edge("a", "out", "l", "t"), edge("m", "out", "c", "val")]),
    graph([node("a", "UV"), node("b", "UV")], [edge("a", "uv", "b", "x"), edge("b", "uv", "a", "x")]),
    graph([node("a", "uv")]),
    graph([node("a", "UV"), node("a", "UV")], [edge("z", "q", "a", "b")]),
    graph([node("noeud_é", "UV"), node("f", "FinalColor")], [edge("noeud_é", "uv", "f", "color")]),
    '[[["a", "UV"], ["b", "Add", {"min": 1e38}]], [["a", "uv", "b", "a"]]]',
    '{"version": 3, "nodes": [{"id": "c", "type": "Clamp", "params": {"max": 3, "max": "x", "min": 1e-46}}], "edges": []}',
    '{"nodes": [{"id": "a\\u0000b\\n\\"", "type": "PixelChannel", "params": {"channel": "\\ud83d\\ude00"}}], "edges": []}',
    '{"nodes": [], "edges": [], "nodes": []}',
    '{"edges": []}',
    '{"nodes": [{"id": "a"}],\n "edges": []}',
    '{"nodes": [\n  {"id": 5, "type": "UV"}], "edges": []}',
    '{"nodes": {}, "edges": []}',
    '[[["a", "UV", {}, 4]], []]',
    '[[], [["a", "b", "c"]]]',
    '{"nodes": [], "edges": []',
    '{"nodes": [],\n  "edges": [] } x',
    '',
    '{"nodes": [{"id": "\\udc00", "type": "UV"}], "edges": []}',
    '{"extra": ' + "[" * 200 + "]" * 200 + ', "nodes": [], "edges": []}',
    '{"nodes": [{"id": "c", "type": "Clamp", "params": {"min": 1' + "0" * 400 + '}}], "edges": []}',
    '{"nodes": [{"id": "c", "type": "Clamp", "params": {"min": 1e400}}], "edges": []}',
]

YAML = [
    "{}", "nodes: []", "nodes:\n  - type: ConstColorNode\n",
    "nodes: [{type: ConstFloatNode, params: {value: 3}}]",
    "nodes: [{type: ConstFloatNode, params: {value: '3'}}]",
    "nodes: [{type: ConstColorNode, params: {r: 1, g: 0.5, b: -2}}]",
    "nodes: [{type: ConstFloat}, {type: constfloatnode}, {type: Other, params: 5}]",
    "nodes:\n- {type: ConstFloatNode, params: {value: 1}}\n- {type: ConstColorNode, params: {a: 0}}\n"
    "- {type: ConstFloatNode, params: {value: 2}}\n",
    "nodes: [{type: ConstFloatNode, params: {value: yes}}, {type: ConstFloatNode, params: {value: ~}},"
    " {type: ConstFloatNode, params: {value: 1_000}}, {type: ConstFloatNode, params: {value: !!str 4}}]",
    "nodes: [{type: ConstColorNode, params: {r: 0x10, g: 0o17, b: +.5e1, a: -0.0}}]",
    "nodes: [{type: ConstColorNode, params: {r: .inf, g: -.Inf, b: 1e40, a: .nan}}]",
    "nodes: [{type: ConstColorNode, params: {r: 1e-400, g: 0777, b: 18446744073709551617, a: 0x1ffffffffffffffffff}}]",
    "nodes: [{type: ConstColorNode, params: {r: !custom 2, g: !!float 3, b: !!int 4, a: !<x> '5'}}]",
    "nodes: [{type: !t ConstFloatNode, params: !p {value: 7}}]",
    "defaults: &d {value: 9}\nnodes:\n- &n {type: ConstFloatNode, params: *d, note: x}\n- *n\n",
    '{"nodes": [{"type": "ConstFloatNode", "params": {"value": 2.5}}]}',
    "nodes:\n  - params: {}\n",
    "nodes:\n  - {type: ConstFloatNode, type: ConstFloatNode}\n",
    "nodes: []\nnodes: []\n",
    "nodes: {}", "nodes: [3]", "nodes: [{type: null}]", "- a\n- b\n", "~",
    "a: [1, 2\nb: 3\n", "a: 1\n---\nb: 2\n",
    "nodes: [{type: ConstFloatNode, params: {value: !!int x}}]",
    "a: *nothing", "a: &a [1, *a]\nnodes: []\n",
    "nodes: &n [{type: ConstFloatNode, params: *n}]\n",
    "a0: &a0 [x, x, x]\na1: &a1 [*a0, *a0, *a0]\na2: &a2 [*a1, *a1, *a1]\nnodes: []\n",
    "a: " + "[" * 130 + "]" * 130,
    "- " * 130 + "1\n",
    "nodes: [{type: ConstFloatNode, params: {value: 0." + "1" * 500 + "}}]",
    "%YAML 1.2\n---\nnodes: [{type: \"Const\\x46loatNode\", params: {value: 1}}]\n...\n",
    "nodes:\n- type: ConstFloatNode\n  params:\n    ? value\n    : 4\n",
]

WGSL_EXTRA = [
    "struct S { a: f32 }",
    "struct A { b: B }\nstruct B { x: vec3<f32>, y: f32 }\n@group(0) @binding(0) var<uniform> u: A;",
    "@group(0) @binding(0) var t: texture_2d<f32>;\n@group(0) @binding(1) var s: sampler;\n"
    "@fragment fn main(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> { return textureSample(t, s, uv); }",
    "@vertex fn v(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> { /* nested /* */ */ return vec4f(); }",
    "const k = 1.5e-3; override o: f32; alias T = mat4x4<f32>; enable f16; var<private> p: array<f32, 4>;",
    "fn f() { let x = 0x1Fu + 2i; if (x >= 3 && x != 4) { } }",
    "struct S { @location(0) a: vec4<f32>, @location(0) b: f32 }\n@fragment fn f(s: S) {}",
    "@group(0) @binding(0) var<storage, read_write> d: array<u32>;\n@compute @workgroup_size(64) fn c() { d[0] = 1u; }",
    "/* unterminated",
    "struct S {}",
    # Once failed: containment through another struct, and nesting shared many times over.
    "struct A { b: B }\nstruct B { a: A }",
    "struct S0 { x: f32 }\n" + "".join(f"struct S{i} {{ a: S{i - 1}, b: S{i - 1} }}\n" for i in range(1, 41))
    + "@group(0) @binding(0) var<uniform> u: S40;",
]


def wgsl_from_sources():
    text = (ROOT / "src/core/gpu/shaders.cpp").read_text()
    return re.findall(r'R"wgsl\((.*?)\)wgsl"', text, re.S)


def f32s(*values):
    return struct.pack(f"<{len(values)}f", *values)


def record(kind, center, params, smooth_k=0.0, csg_op=0, tail=b"\0" * 8):
    return (f32s(*center, *params[:3], smooth_k, params[3]) + struct.pack("<II", kind, csg_op) + tail)


def sdf_seeds():
    query = f32s(2.0, 0.0, 0.0, 0.5)
    prims = [
        record(0, (0, 0, 0), (1, 0, 0, 0)),
        record(1, (1, 2, 3), (0.5, 0.5, 0.5, 0)),
        record(2, (0, 1, 0), (1, 0.25, 0, 0)),
        record(3, (0, 1, 0), (0, 2, 0, 0.25)),
        record(4, (0, 0, 0), (1, 0.5, 0, 0)),
        record(5, (0, 0, 0), (1, 0.25, 0, 0)),
        record(6, (0, 2, 0), (0, 0, 0, 0)),
        record(7, (0, 0, 0), (1, 1, 1, 0.1), smooth_k=0.5, csg_op=3, tail=b"\xff" * 8),
        record(9, (0, 0, 0), (1, 0, 0, 0)),
        record(0xFFFFFFFF, (float("nan"), 0, 0), (float("inf"), 0, 0, 0)),
    ]
    yield query + b"".join(prims)
    for p in prims:
        yield query + p
    yield f32s(0.5, 0, 0, 0) + prims[0] + b"\x01"  # 49 bytes of records: one
    yield f32s(0, 0, 0, 1) + prims[0][:47]


def lz4_seeds():
    def prefix(n):
        return struct.pack("<I", n)

    for data in [b"", b"a", b"hello world, hello world", bytes(range(256)) * 4, b"\0" * 1000]:
        yield lz4.block.compress(data, store_size=True)
    packed = lz4.block.compress(b"hello world, hello world", store_size=True)
    yield prefix(1000) + packed[4:]
    yield prefix(5) + packed[4:]
    yield from [b"", b"\x00\x00\x00", b"\x00\x00\x00\x00", b"\xff\xff\xff\xff", prefix(2**31) + b"\x00",
                prefix(2113929217) + b"\x00", prefix(2**31 - 1) + b"\x00", prefix(10) + b"\xf0", prefix(10) + b"\x00\x00"]


def binary_seeds(count, length, salt):
    for i in range(count):
        yield hashlib.shake_256(f"{salt}{i}".encode()).digest(length)


def uniform_seeds():
    # FuzzedDataProvider takes strings from the front (a backslash doubles a character, a lone
    # one ends the string) and the choice bits from the back; random bytes cover both.
    yield b"Params\\ a\\ \x01b\\ \x00c\\ \x03"
    yield from binary_seeds(6, 64, "layout")


def main():
    corpora = {
        # Inputs that once failed stay in the corpus: a document cut after a UTF-8 lead byte.
        "node_graph_json": [s.encode() for s in JSON] + [b'"&\xec', b'{"nodes": [{"id": "\xf0'],
        "yaml_bake": [b"\0" + s.encode() for s in YAML] + [b"\1" + s for s in binary_seeds(8, 96, "yaml")],
        "wgsl_declarations": [s.encode() for s in wgsl_from_sources() + WGSL_EXTRA],
        "lz4_block": list(lz4_seeds()),
        "sdf_collider": list(sdf_seeds()),
        "tile_cache": list(binary_seeds(8, 256, "tiles")),
        "uniform_layout": list(uniform_seeds()),
        "array_views": list(binary_seeds(6, 48, "views")),
    }
    for name, seeds in corpora.items():
        folder = HERE / "corpus" / name
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for data in seeds:
            (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)
        print(f"{name}: {len(seeds)} seeds", file=sys.stderr)


if __name__ == "__main__":
    main()
