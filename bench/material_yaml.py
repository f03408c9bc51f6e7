"""bake_material_constants throughput (MB/s) on a 1 MB graph document, against PyYAML's
`safe_load` of the same text, measured in the same run. Run in the project environment after
scripts/build.sh: `PYTHONPATH=python .venv/bin/python bench/material_yaml.py`."""

import os
import random
import sys
import time

import quorix_engine._core as core


def graph_document(target_bytes, seed=1):
    rng = random.Random(seed)
    parts = ["# material graph\nname: bench\nnodes:\n"]
    size = len(parts[0])
    i = 0
    while size < target_bytes:
        kind = rng.random()
        if kind < 0.4:
            item = f"  - id: n{i}\n    type: ConstFloatNode\n    params: {{value: {rng.uniform(-10, 10):.6f}}}\n"
        elif kind < 0.8:
            r, g, b, a = (rng.random() for _ in range(4))
            item = (f"  - id: n{i}\n    type: ConstColorNode\n    params:\n      r: {r:.5f}\n      g: {g:.5f}\n"
                    f"      b: {b:.5f}\n      a: {a:.3f}\n")
        else:
            item = f"  - id: n{i}\n    type: Multiply\n    inputs: [n{i - 1}, n{i - 2}]\n    label: \"step {i}\"\n"
        parts.append(item)
        size += len(item)
        i += 1
    return "".join(parts), i


def best_seconds(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    text, nodes = graph_document(1 << 20)
    mb = len(text.encode()) / 1e6
    ours = best_seconds(lambda: core.bake_material_constants(text), 7)
    print(f"document: {mb:.2f} MB, {nodes} nodes; load average {os.getloadavg()[0]:.2f}")
    print(f"bake_material_constants: {mb / ours:8.1f} MB/s ({ours * 1e3:.1f} ms)")
    try:
        import yaml
    except ImportError:
        print("PyYAML is not importable here: run in the project environment (.venv) for the comparison")
        return
    theirs = best_seconds(lambda: yaml.safe_load(text), 2)
    print(f"yaml.safe_load (PyYAML {yaml.__version__}): {mb / theirs:8.2f} MB/s ({theirs * 1e3:.0f} ms)")
    print(f"ratio: {theirs / ours:.1f}x faster")
    # The same values both ways (safe_load reads YAML 1.1, which agrees on this document).
    loaded = yaml.safe_load(text)
    import struct
    f32 = lambda v: struct.unpack("f", struct.pack("f", float(v)))[0]
    expected = []
    for n in loaded["nodes"]:
        p = n.get("params") or {}
        if n["type"] == "ConstFloatNode":
            expected.append(f32(p.get("value", 0.0)))
        elif n["type"] == "ConstColorNode":
            expected += [f32(p.get(k, d)) for k, d in (("r", 0.0), ("g", 0.0), ("b", 0.0), ("a", 1.0))]
    assert core.bake_material_constants(text) == expected, "results differ from safe_load's"


if __name__ == "__main__":
    sys.exit(main())
