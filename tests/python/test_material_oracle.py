"""The generated WGSL against a real WGSL implementation: Dawn (npm package `webgpu`, null back
end) must create a shader module, and a render pipeline from it, without errors for the output
of compile_node_graph on a table of valid graphs, and for a small module that uses the text of
generate_wgsl_struct as a uniform. The oracle is installed by scripts/bootstrap.sh; when it is
missing these tests fail, they never skip."""

import json
import pathlib
import random
import sys

import pytest

from quorix_engine._core import compile_node_graph, compute_layout, generate_wgsl_struct

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "oracle" / "webgpu"))
import wgsl_oracle  # noqa: E402

FRAGMENT_PIPELINE = {"kind": "render", "vertex": None, "fragment": "fs_main", "targets": ["rgba8unorm"]}


def node(id, type, **params):
    return {"id": id, "type": type, **({"params": params} if params else {})}


def edge(a, pa, b, pb):
    return {"from_node": a, "from_port": pa, "to_node": b, "to_port": pb}


def every_type():
    nodes = [
        node("fin", "FinalColor"), node("prod", "Multiply"), node("sum", "Add"), node("mixed", "Lerp"),
        node("clamped", "Clamp", min=-1, max=2.5), node("ch", "PixelChannel", channel="g"),
        node("base", "PixelColor"), node("tex", "SampleTexture"),
        node("warp", "GravityWarp", strength=2, radius=0.3), node("coords", "UV"),
    ]
    edges = [
        edge("coords", "uv", "warp", "uv"), edge("warp", "out_uv", "tex", "uv"), edge("ch", "val", "clamped", "val"),
        edge("tex", "color", "mixed", "a"), edge("base", "color", "mixed", "b"), edge("clamped", "out", "mixed", "t"),
        edge("mixed", "out", "sum", "a"), edge("base", "color", "sum", "b"), edge("sum", "out", "prod", "a"),
        edge("ch", "val", "prod", "b"), edge("prod", "out", "fin", "color"),
    ]
    return {"nodes": nodes, "edges": edges}


def defaults_of_every_type():
    types = ["UV", "PixelColor", "PixelChannel", "SampleTexture", "Add", "Multiply", "Lerp", "Clamp", "GravityWarp",
             "FinalColor", "Discard"]
    return {"nodes": [node(f"n{i}", t) for i, t in enumerate(types)], "edges": []}


def warp_chain(length):
    nodes = [node("start", "UV")] + [node(f"w{i}", "GravityWarp", strength=i * 0.5 - 3, radius=0.01 * (i + 1))
                                     for i in range(length)]
    nodes += [node("tex", "SampleTexture"), node("out", "FinalColor")]
    edges = [edge("start", "uv", "w0", "uv")] + [edge(f"w{i}", "out_uv", f"w{i + 1}", "uv") for i in range(length - 1)]
    edges += [edge(f"w{length - 1}", "out_uv", "tex", "uv"), edge("tex", "color", "out", "color")]
    random.Random(length).shuffle(nodes)
    return {"nodes": nodes, "edges": edges}


def fan_out(width):
    nodes = [node("src", "PixelColor")] + [node(f"a{i}", "Add") for i in range(width)] + [node("out", "FinalColor")]
    edges = [edge("src", "color", f"a{i}", "a") for i in range(width)]
    edges += [edge(f"a{i}", "out", f"a{i + 1}", "b") for i in range(width - 1)]
    edges.append(edge(f"a{width - 1}", "out", "out", "color"))
    return {"nodes": nodes, "edges": edges}


def parameters():
    nodes = [node("c1", "Clamp", min=1e-7, max=3e38), node("c2", "Clamp", min=-3e38, max=-0.0),
             node("c3", "Clamp", min=0.0078125, max=0.1), node("c4", "Clamp", min="x", max=None),
             node("g1", "GravityWarp", strength=-1e-30, radius=1e30), node("g2", "GravityWarp", strength=[], radius={}),
             node("rgba", "PixelChannel", channel="rgba"), node("rgb", "PixelChannel", channel="rgb"),
             node("xy", "PixelChannel", channel="xy"), node("fin", "FinalColor")]
    return {"nodes": nodes, "edges": [edge("rgba", "val", "fin", "color")]}


def with_discard():
    nodes = [node("ch", "PixelChannel", channel="a"), node("cut", "Discard"), node("col", "PixelColor"),
             node("fin", "FinalColor")]
    return {"nodes": nodes, "edges": [edge("col", "color", "fin", "color")]}


def records_as_arrays():
    return [[["u", "UV"], ["t", "SampleTexture", {}], ["f", "FinalColor"]],
            [["u", "uv", "t", "uv"], ["t", "color", "f", "color"]]]


def random_typed_graph(seed):
    """A random DAG whose connections are type-correct WGSL: ports only take producers of a
    type they accept (vec2 for uv, vec4 for colours, f32 for Clamp and Lerp's t)."""
    rng = random.Random(seed)
    produced = {"vec2": [], "vec4": [], "f32": []}
    nodes, edges = [], []

    def feed(target, port, kind, optional=True):
        if produced[kind] and (not optional or rng.random() < 0.8):
            src, src_port = rng.choice(produced[kind])
            edges.append(edge(src, src_port, target, port))

    for i in range(rng.randint(3, 25)):
        name = f"n{i}"
        t = rng.choice(["UV", "PixelColor", "PixelChannel", "SampleTexture", "Add", "Multiply", "Lerp", "Clamp",
                        "GravityWarp"])
        if t == "UV":
            produced["vec2"].append((name, "uv"))
        elif t == "PixelColor":
            produced["vec4"].append((name, "color"))
        elif t == "PixelChannel":
            produced["f32"].append((name, "val"))
        elif t == "SampleTexture":
            feed(name, "uv", "vec2")
            produced["vec4"].append((name, "color"))
        elif t in ("Add", "Multiply", "Lerp"):
            kind = rng.choice(["vec4", "f32"])
            if produced[kind]:
                feed(name, "a", kind, optional=False)
                # mix() takes no scalar literal beside a vector, so a vec4 Lerp needs its b.
                feed(name, "b", kind, optional=not (t == "Lerp" and kind == "vec4"))
                if t == "Lerp":
                    feed(name, "t", "f32")
                produced[kind].append((name, "out"))
        elif t == "Clamp":
            feed(name, "val", "f32")
            produced["f32"].append((name, "out"))
        elif t == "GravityWarp":
            feed(name, "uv", "vec2")
            produced["vec2"].append((name, "out_uv"))
        nodes.append(node(name, t, **({"min": rng.uniform(-5, 0), "max": rng.uniform(0, 5)} if t == "Clamp" else {})))
    nodes.append(node("fin", "FinalColor"))
    feed("fin", "color", "vec4")
    rng.shuffle(nodes)  # declaration order must not matter for validity
    return {"nodes": nodes, "edges": edges}


GRAPHS = {
    "empty": {"nodes": [], "edges": []},
    "every type": every_type(),
    "defaults of every type": defaults_of_every_type(),
    "warp chain 1": warp_chain(1),
    "warp chain 40": warp_chain(40),
    "fan-out 1 to 30": fan_out(30),
    "parameters": parameters(),
    "discard": with_discard(),
    "records as arrays": records_as_arrays(),
    **{f"random {seed}": random_typed_graph(seed) for seed in range(24)},
}


def uniform_module(name, channels):
    """A fragment shader that reads every member of the generated struct as a uniform."""
    reads = []
    for member, type_name in channels:
        if type_name in ("i32", "u32"):
            reads.append(f"f32(params.{member})")
        elif type_name == "f32":
            reads.append(f"params.{member}")
        else:
            reads.append(f"params.{member}.x")
    total = " + ".join(reads) if reads else "0.0"
    return (generate_wgsl_struct(name, channels) + "\n\n"
            f"@group(0) @binding(0) var<uniform> params: {name};\n\n"
            "@fragment\n"
            "fn fs_main() -> @location(0) vec4<f32> {\n"
            f"    return vec4<f32>({total}, 0.0, 0.0, 1.0);\n"
            "}\n")


def random_channels(seed):
    rng = random.Random(seed)
    types = ["f32", "i32", "u32", "vec2f", "vec3f", "vec4f"]
    return [(f"m{i}", rng.choice(types)) for i in range(rng.randint(1, 12))]


STRUCTS = {
    "one of each": [("a", "f32"), ("b", "i32"), ("c", "u32"), ("d", "vec2f"), ("e", "vec3f"), ("f", "vec4f")],
    "f32 in the vec3f padding": [("a", "vec3f"), ("b", "f32"), ("c", "vec2f")],
    "vec3f after a scalar": [("s", "u32"), ("v", "vec3f"), ("w", "vec3f")],
    **{f"random {seed}": random_channels(seed) for seed in range(12)},
}

# The pass-through vertex stage writes position and uv only; a fragment stage without inputs
# still validates against it.
STRUCT_PIPELINE = {"kind": "render", "vertex": None, "fragment": "fs_main", "targets": ["rgba8unorm"]}


@pytest.fixture(scope="module")
def verdicts():
    modules = [{"name": f"graph {k}", "code": compile_node_graph(json.dumps(g)), "pipeline": FRAGMENT_PIPELINE}
               for k, g in GRAPHS.items()]
    modules += [{"name": f"struct {k}", "code": uniform_module("Params", c), "pipeline": STRUCT_PIPELINE}
                for k, c in STRUCTS.items()]
    # One module that must fail: proves the oracle reports errors at all.
    modules.append({"name": "control", "code": compile_node_graph(json.dumps(
        {"nodes": [node("a", "UV"), node("f", "FinalColor")], "edges": [edge("a", "uv", "f", "color")]}))})
    return {r["name"]: r for r in wgsl_oracle.validate(modules)}


@pytest.mark.parametrize("name", list(GRAPHS))
def test_compiled_graph_is_valid_wgsl(verdicts, name):
    r = verdicts[f"graph {name}"]
    assert r["ok"], (r["messages"], r["errors"])


@pytest.mark.parametrize("name", list(STRUCTS))
def test_generated_struct_is_a_valid_uniform(verdicts, name):
    r = verdicts[f"struct {name}"]
    assert r["ok"], (r["messages"], r["errors"])
    # The layout the struct text documents is the layout compute_layout gives.
    layout = compute_layout(STRUCTS[name])
    for line, (member, type_name) in zip(generate_wgsl_struct("S", STRUCTS[name]).split("\n")[1:], STRUCTS[name]):
        if type_name == "vec3f":
            assert f"// offset {layout[member]}, align 16" in line


def test_oracle_rejects_mistyped_wgsl(verdicts):
    # out_color (vec4) assigned a vec2: Dawn must say so, or the checks above prove nothing.
    r = verdicts["control"]
    assert not r["ok"] and any(m["type"] == "error" for m in r["messages"])
