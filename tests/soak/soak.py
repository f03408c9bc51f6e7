"""Soak: long runs whose resident memory must stay flat once warmed up.

1. The dam break at a small size, stepped for many frames (rendered every `--every` frames).
2. A loop that creates and drops renderers, rigid worlds with bodies, SDF colliders, tile
   caches, compiled node graphs, baked YAML constants and LZ4 buffers, each round using them
   once, many times over.

Resident memory (VmRSS from /proc/self/status) is read after a warm-up (a tenth of the
iterations) and at the end of each part; a part fails when it grew by more than the bound,
1 MB by default. After the warm-up 18,000 frames and 9,000 rounds remain, so a leak of about
64 bytes a frame or 128 bytes a round crosses it; both parts grow by less than 0.1 MB
when nothing leaks (once the per-thread scratch and the pool are warm, nothing else should
grow). Prints one summary line per part and a closing 'N passed, N failed' line.

Usage: python tests/soak/soak.py [--frames 20000] [--rounds 10000] [--bound-mb 1]
"""

import argparse
import gc
import json
import sys
import time

from quorix_engine import _core
from quorix_engine._core import (PhysicsWorld, RigidBody, SdfCollider, SdfPrimitive, SdfScene, TileCache,
                                 bake_material_constants, compile_node_graph, lz4_compress, lz4_decompress)
from quorix_engine.demo.dam_break import DamBreak
from quorix_engine.demo.runtime import Stages

Camera3D, RenderScene, Renderer = _core.render.Camera3D, _core.render.RenderScene, _core.render.Renderer


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def measure(name, total, warmup, body, bound_mb):
    """Runs body(i) for i in range(total); reads VmRSS after `warmup` calls and at the end."""
    start = time.monotonic()
    for i in range(warmup):
        body(i)
    gc.collect()
    warm = rss_mb()
    for i in range(warmup, total):
        body(i)
    gc.collect()
    end = rss_mb()
    grew = end - warm
    ok = grew <= bound_mb
    print(f"soak {name}: {total} iterations in {time.monotonic() - start:.1f} s; VmRSS {warm:.1f} MB after "
          f"{warmup} (warm-up), {end:.1f} MB at the end: {grew:+.2f} MB (bound {bound_mb} MB) "
          f"{'ok' if ok else 'GREW'}", flush=True)
    return ok


def dam_break(frames, every, bound_mb):
    scene = DamBreak(96, 54, particles=300)
    stages = Stages()
    stages.start()

    def frame(i):
        scene.step(stages)
        if i % every == 0:
            scene.render(stages)

    return measure("dam break (300 particles, 96x54)", frames, frames // 10, frame, bound_mb)


GRAPH = json.dumps({
    "nodes": [{"id": "src", "type": "UV"}, {"id": "tex", "type": "SampleTexture"},
              {"id": "c", "type": "Clamp", "params": {"min": -1, "max": 2}}, {"id": "final", "type": "FinalColor"}],
    "edges": [{"from_node": "src", "from_port": "uv", "to_node": "tex", "to_port": "uv"},
              {"from_node": "tex", "from_port": "color", "to_node": "final", "to_port": "color"}],
})
YAML = "nodes: [{type: ConstColorNode, params: {r: 1, g: 0.5}}, {type: ConstFloatNode, params: {value: 3}}]"


def objects(rounds, bound_mb):
    scene_bytes = SdfScene()
    scene_bytes.add(SdfPrimitive.sphere(0.0, 0.0, 0.0, 1.0))
    scene_bytes.add(SdfPrimitive.box_(2.0, 0.0, 0.0, 0.5, 0.5, 0.5))
    records = scene_bytes.to_gpu_bytes()
    expected_shader = compile_node_graph(GRAPH)
    payload = bytes(range(256)) * 16
    render_scene = RenderScene()
    render_scene.camera = Camera3D()
    render_scene.add_cube_at((0.0, 0.0, -3.0), 1.0, 0, 0)

    def round_(i):
        renderer = Renderer(8, 8)
        frame = renderer.render_to_rgba(render_scene)
        assert len(frame) == 8 * 8 * 4
        world = PhysicsWorld()
        for k in range(4):
            body = RigidBody(1.0)
            body.set_position(float(k), 0.0, 0.0)
            world.add_body(body)
        world.step(0.016)
        world.raycast(-5.0, 0.0, 0.0, 1.0, 0.0, 0.0)
        collider = SdfCollider()
        collider.load_bytes(records)
        assert collider.prim_count() == 2 and collider.distance(0.0, 2.0, 0.0) == 1.0
        cache = TileCache(4)
        for k in range(6):
            cache.put(k, i, payload)
        assert cache.len() == 4 and cache.get(5, i) is not None
        assert compile_node_graph(GRAPH) == expected_shader
        assert bake_material_constants(YAML) == [1.0, 0.5, 0.0, 1.0, 3.0]
        assert lz4_decompress(bytes(lz4_compress(payload))) == list(payload)

    return measure("create and drop (renderer, world, collider, cache, graph, YAML, LZ4)", rounds, rounds // 10,
                   round_, bound_mb)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--every", type=int, default=500, help="render one frame in this many")
    parser.add_argument("--rounds", type=int, default=10000)
    parser.add_argument("--bound-mb", type=float, default=1.0)
    args = parser.parse_args(argv)
    print(f"soak: module {_core.__file__}", flush=True)
    results = [dam_break(args.frames, args.every, args.bound_mb), objects(args.rounds, args.bound_mb)]
    passed = sum(results)
    print(f"{passed} passed, {len(results) - passed} failed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
