"""Seeded, time-boxed fuzzing of the material document entry points (compile_node_graph,
bake_material_constants, and the channel lists of compute_layout and generate_wgsl_struct) with
random and mutated JSON and YAML. Every call must return its kind of result or raise the
ValueError (or argument TypeError) its messages describe; nothing may crash, and the fuzzing's
peak memory may exceed what the process held when it started only by a bounded amount (each
entry point is fuzzed in a fresh interpreter, measured from its own baseline: see
peak_memory.py). The sanitizer stage runs this file too, for the memory errors the calls might
make; the memory bound there would measure the sanitizer's allocator, and is skipped.

Environment: QX_MATERIAL_FUZZ_SECONDS (budget per entry point, default 3), QX_FUZZ_SEED (default
1). The inputs depend only on the seed; the budget only decides where the sequence stops."""

import json
import os
import random
import re
import time

import pytest

from oracles import under_address_sanitizer
from quorix_engine._core import bake_material_constants, compile_node_graph, compute_layout, generate_wgsl_struct

BUDGET = float(os.environ.get("QX_MATERIAL_FUZZ_SECONDS", "3"))
SEED = int(os.environ.get("QX_FUZZ_SEED", "1")) if os.environ.get("QX_FUZZ_SEED", "1").isdigit() else 1
# What the fuzzing may add to a fresh interpreter's memory at its peak: the calls keep nothing,
# and some 20,000 of them add about 1 MB here, so a leak of a few KB a call stands out.
MEMORY_GROWTH_MB = 64

POSITIONED = re.compile(r" at line \d+ column \d+$")

JSON_SEEDS = [
    '{"nodes": [], "edges": []}',
    json.dumps({"nodes": [{"id": "src", "type": "UV"}, {"id": "tex", "type": "SampleTexture"},
                          {"id": "c", "type": "Clamp", "params": {"min": -1, "max": 2.5}},
                          {"id": "ch", "type": "PixelChannel", "params": {"channel": "rgb"}},
                          {"id": "g", "type": "GravityWarp", "params": {"strength": 2, "radius": 0.1}},
                          {"id": "f", "type": "FinalColor"}],
                "edges": [{"from_node": "src", "from_port": "uv", "to_node": "tex", "to_port": "uv"},
                          {"from_node": "tex", "from_port": "color", "to_node": "f", "to_port": "color"}]}),
    '[[["a", "Lerp", {"x": [1, {"y": null}]}], ["b", "Add"]], [["a", "out", "b", "a"]]]',
]

YAML_SEEDS = [
    "nodes:\n  - type: ConstFloatNode\n    params: {value: 0.1}\n  - type: ConstColorNode\n"
    "    params:\n      r: 1\n      g: 0x10\n      b: !!float 2\n      a: .inf\n",
    "defaults: &d {value: 9}\nnodes:\n- &n {type: ConstFloatNode, params: *d}\n- *n\n- {type: Other}\n",
    "%YAML 1.1\n---\nnodes: [{type: 'ConstColorNode', params: {r: \"1\", g: -2e3, b: ~, a: [1]}}]\n...\n",
    "nodes:\n- type: |\n    ConstFloatNode\n  params: !custom\n    value: >-\n      12\n",
]

JSON_POOL = JSON_SEEDS + YAML_SEEDS[:1]
YAML_POOL = YAML_SEEDS + JSON_SEEDS[1:]

TOKENS = ["{", "}", "[", "]", ",", ":", '"', "'", " ", "\n", "\t", "&a ", "*a", "!!int ", "!x ", "- ", "? ", "#",
          "~", "null", "true", "0", "-", "1e999", "1e-999", "0x", "0o", ".inf", ".nan", "\\u", "\\udc00", "---",
          "...", "|", ">", "%YAML 1.2\n", "é", "\u2028", "\x00", '"id"', '"type"', '"nodes"', '"edges"', "nodes",
          "type", "params", "ConstFloatNode", "ConstColorNode", "FinalColor", '"from_node"', "9" * 40]


def mutate(text, rng, pool):
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(7)
        i = rng.randint(0, len(text))
        j = min(len(text), i + rng.randint(0, 12))
        if op == 0:
            text = text[:i] + text[j:]
        elif op == 1:
            text = text[:i] + rng.choice(TOKENS) + text[i:]
        elif op == 2:
            text = text[:i] + text[i:j] * rng.randint(2, 6) + text[j:]
        elif op == 3:
            text = text[:i] + chr(rng.choice([rng.randint(32, 126), rng.randint(0, 31), rng.randint(0xA0, 0xD7FF)])) + text[j:]
        elif op == 4:
            text = text[:i]
        elif op == 5:
            other = rng.choice(pool)
            k = rng.randint(0, len(other))
            text = text[:i] + other[k:k + rng.randint(1, 40)] + text[j:]
        else:  # deep or long runs of one token
            text = text[:i] + rng.choice(["[", "{", "- ", '{"a":', "a: ", "x"]) * rng.randint(50, 400) + text[i:]
    return text


def random_json_value(rng, depth=0):
    r = rng.random()
    if depth > 4 or r < 0.35:
        return rng.choice([None, True, False, 0, -1, 2.5, 1e300, "UV", "x", "Clamp", "", "é\u0000"])
    if r < 0.65:
        return [random_json_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    keys = ["nodes", "edges", "id", "type", "params", "min", "max", "channel", "from_node", "from_port", "to_node",
            "to_port", "value", "r", "other"]
    return {rng.choice(keys): random_json_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


NODE_TYPES = ["UV", "PixelColor", "PixelChannel", "SampleTexture", "Add", "Multiply", "Lerp", "Clamp", "GravityWarp",
              "FinalColor", "Discard", "ConstFloatNode", "ConstColorNode", "uv", ""]


def random_graph(rng):
    """A well-formed graph document (JSON objects or record arrays) with random ids, repeated
    and missing ids, random edges and parameters: it reaches the ordering and the emission."""
    ids = [rng.choice(["a", "b", "c", "n1", "n2", "é", "x_y", ""]) + str(rng.randint(0, 3)) for _ in range(12)]
    nodes = []
    for _ in range(rng.randint(0, 10)):
        params = {k: rng.choice([1, -2.5, "r", None, [], 3e38, 1e-50]) for k in
                  rng.sample(["min", "max", "strength", "radius", "channel", "other"], rng.randint(0, 3))}
        nodes.append((rng.choice(ids), rng.choice(NODE_TYPES), params))
    edges = [(rng.choice(ids), rng.choice(["uv", "out", "color", "val", "out_uv"]), rng.choice(ids),
              rng.choice(["uv", "a", "b", "t", "val", "color"])) for _ in range(rng.randint(0, 14))]
    if rng.random() < 0.5:
        return json.dumps([[list(n) for n in nodes], [list(e) for e in edges]])
    return json.dumps({"nodes": [{"id": i, "type": t, "params": p} for i, t, p in nodes],
                       "edges": [dict(zip(["from_node", "from_port", "to_node", "to_port"], e)) for e in edges]})


def random_yaml_graph(rng):
    lines = ["nodes:"]
    for _ in range(rng.randint(0, 8)):
        lines.append(f"  - type: {rng.choice(NODE_TYPES) or '~'}")
        if rng.random() < 0.8:
            lines.append("    params:")
            for k in rng.sample(["value", "r", "g", "b", "a", "other"], rng.randint(0, 4)):
                v = rng.choice(["1", "-2.5", "0x1F", "0o7", ".inf", "-.NaN", "'3'", "!!float 4", "!t 5", "~", "yes",
                                "[1, 2]", "{x: 1}", "1e999", "12345678901234567890123", "+.5", "1_0"])
                lines.append(f"      {k}: {v}")
    return "\n".join(lines) + "\n"


def random_document(rng, seeds):
    r = rng.random()
    if r < 0.3:
        doc = random_graph(rng) if seeds is JSON_POOL else random_yaml_graph(rng)
        return mutate(doc, rng, seeds) if rng.random() < 0.3 else doc
    if r < 0.4:
        return json.dumps(random_json_value(rng))
    if r < 0.5:
        return "".join(rng.choice(TOKENS) for _ in range(rng.randint(0, 30)))
    return mutate(rng.choice(seeds), rng, seeds)


def fuzz(entry, seeds, check):
    rng = random.Random(SEED)
    start = time.monotonic()
    calls = 0
    while time.monotonic() - start < BUDGET:
        doc = random_document(rng, seeds)
        try:
            result = entry(doc)
        except ValueError as e:
            assert type(e) is ValueError and check(None, str(e)), (calls, repr(doc)[:300], str(e)[:300])
        else:
            assert check(result, None), (calls, repr(doc)[:300])
        calls += 1
    return calls


def compiled_check():
    prologue = compile_node_graph('{"nodes": [], "edges": []}')[:-len("    return out_color;\n}\n")]

    def check(result, message):
        if message is None:
            return isinstance(result, str) and result.startswith(prologue)
        return (POSITIONED.search(message) is not None or message == "Node graph contains a cycle"
                or message.startswith("Unknown node type: "))

    return check


def baked_check(result, message):
    if message is None:
        return isinstance(result, list) and all(type(v) is float for v in result)
    return message.startswith("bad YAML: ") and POSITIONED.search(message) is not None


def fuzz_in_fresh_interpreter(entry):
    """Runs in a fresh interpreter: the calls made and the MB the fuzzing added at its peak."""
    import peak_memory
    if entry == "compile_node_graph":
        args = compile_node_graph, JSON_POOL, compiled_check()
    else:
        args = bake_material_constants, YAML_POOL, baked_check
    calls, grown_mb = peak_memory.added_mb(lambda: fuzz(*args))
    return {"calls": calls, "grown_mb": grown_mb}


def fuzz_with_bounded_memory(entry):
    import peak_memory
    report = peak_memory.run_fresh("test_material_fuzz", "fuzz_in_fresh_interpreter", entry,
                                   timeout=BUDGET * 10 + 300)
    assert report["calls"] > 20, f"{entry}: only {report['calls']} calls in {BUDGET} s"
    if under_address_sanitizer():
        pytest.skip("the memory bound is about the C library's allocator, which AddressSanitizer replaces "
                    "(its quarantine and redzones grow with the calls); the calls above ran under it")
    assert report["grown_mb"] < MEMORY_GROWTH_MB, \
        f"{entry}: the fuzzing's peak memory grew by {report['grown_mb']:.1f} MB over {report['calls']} calls"


def test_compile_node_graph_fuzz():
    fuzz_with_bounded_memory("compile_node_graph")


def test_bake_material_constants_fuzz():
    fuzz_with_bounded_memory("bake_material_constants")


def test_channel_lists_fuzz():
    rng = random.Random(SEED)
    types = ["f32", "i32", "u32", "vec2f", "vec3f", "vec4f", "vec3", "F32", "", "vec3f ", "é"]
    names = ["a", "b", "stride", "", "x" * 100, "é", "\u0000"]
    start = time.monotonic()
    while time.monotonic() - start < BUDGET:
        channels = [(rng.choice(names), rng.choice(types)) for _ in range(rng.randint(0, 20))]
        if rng.random() < 0.1 and channels:
            channels[rng.randrange(len(channels))] = rng.choice([("a",), ("a", "f32", 1), ["a", "f32"], ("a", 3), "ab"])
        try:
            layout = compute_layout(channels)
            text = generate_wgsl_struct(rng.choice(names), channels)
        except ValueError as e:
            assert type(e) is ValueError and (str(e).startswith("Unknown WGSL type: ") or str(e).startswith("expected tuple"))
        except TypeError as e:
            assert str(e).startswith("argument 'channels': ")
        else:
            assert layout["stride"] % 4 == 0 and text.count("\n") == len(channels) + 1
