"""The LZ4 codec and the tile cache beside what a Python user would otherwise run.

Run in the project environment (python-lz4 pinned in requirements.lock) after scripts/build.sh:
    PYTHONPATH=python .venv/bin/python bench/util_vs_python.py

LZ4: MB/s of uncompressed data for lz4_compress and lz4_decompress (both return lists of
ints), python-lz4's block functions (which return bytes), and list(bytes) of the same length
as the result: the floor any list-returning codec pays. Tile cache: ns per get and per put
(put replaces an existing tile of 64 bytes, so the cache stays full) at 10^3 and 10^6 tiles,
beside an OrderedDict LRU with the same semantics. Lights and transforms end to end:
cluster_lights on the default grid (ns per light-cell pair) and walk_transforms (ns per node,
building the result lists of 16 floats included). Each figure is the best of several runs;
all ratios come from the same run.
"""

import collections
import os
import random
import sys
import timeit

from quorix_engine._core import TileCache, deferred_cluster, lz4_compress, lz4_decompress, scene_walk

try:
    import lz4.block as pylz4
except ImportError:
    pylz4 = None


def best(stmt, env, number, repeat=5):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number


def lz4_rows():
    rng = random.Random(4)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9))) for _ in range(500)]
    text = b" ".join(rng.choice(words) for _ in range(400_000))
    for name, data in (("text 1 MB", text[: 1 << 20]), ("random 1 MB", os.urandom(1 << 20))):
        packed = bytes(lz4_compress(data))
        env = dict(lz4_compress=lz4_compress, lz4_decompress=lz4_decompress, data=data, packed=packed,
                   pylz4=pylz4, as_list=bytes(len(packed) - 4 if False else len(data)),
                   packed_list=bytes(len(packed)))
        mb = len(data) / 1e6
        row = {
            "compress": mb / best("lz4_compress(data)", env, 5),
            "decompress": mb / best("lz4_decompress(packed)", env, 5),
            "list(bytes) of the compressed length": mb / best("list(packed_list)", env, 5),
            "list(bytes) of the input length": mb / best("list(as_list)", env, 5),
        }
        if pylz4:
            row["python-lz4 compress"] = mb / best("pylz4.compress(data, store_size=True)", env, 5)
            row["python-lz4 decompress"] = mb / best("pylz4.decompress(packed)", env, 5)
        print(f"LZ4 {name} (ratio {len(packed) / len(data):.3f}):")
        for key, value in row.items():
            print(f"  {key:40s} {value:9.1f} MB/s")
        print(f"  compress / list(bytes) of its result    {row['compress'] / row['list(bytes) of the compressed length']:.2f}")
        print(f"  decompress / list(bytes) of its result  {row['decompress'] / row['list(bytes) of the input length']:.2f}")
        if pylz4:
            print(f"  compress / python-lz4                   {row['compress'] / row['python-lz4 compress']:.3f}")
            print(f"  decompress / python-lz4                 {row['decompress'] / row['python-lz4 decompress']:.3f}")


class OrderedDictLru:
    """The same put/get semantics in Python: put returns the evicted key or None."""

    def __init__(self, capacity):
        self.capacity = max(capacity, 1)
        self.tiles = collections.OrderedDict()

    def put(self, x, y, data):
        key = (x, y)
        self.tiles[key] = bytes(data)
        self.tiles.move_to_end(key, last=False)
        if len(self.tiles) > self.capacity:
            return self.tiles.popitem(last=True)[0]
        return None

    def get(self, x, y):
        data = self.tiles.get((x, y))
        if data is None:
            return None
        self.tiles.move_to_end((x, y), last=False)
        return list(data)


def cache_rows():
    payload = bytes(range(64))
    for n in (10**3, 10**6):
        side = int(n**0.5) + 1
        keys = [(i % side, i // side) for i in range(n)]
        rng = random.Random(1)
        probes = [keys[rng.randrange(n)] for _ in range(100_000)]
        for cls in (TileCache, OrderedDictLru):
            cache = cls(n)
            for x, y in keys:
                cache.put(x, y, payload)
            env = dict(cache=cache, probes=probes, payload=payload)
            get = best("for x, y in probes: cache.get(x, y)", env, 1) / len(probes) * 1e9
            put = best("for x, y in probes: cache.put(x, y, payload)", env, 1) / len(probes) * 1e9
            loop = best("for x, y in probes: pass", env, 1) / len(probes) * 1e9
            print(f"{cls.__name__:15s} {n:>8d} tiles: get {get:7.1f} ns  put {put:7.1f} ns  (loop {loop:.1f} ns)")


def lights_rows():
    rng = random.Random(2)
    Light = deferred_cluster.Light
    for n in (10**2, 10**3, 10**4):
        lights = []
        for _ in range(n):
            z = rng.uniform(-190, -1)
            lights.append(Light(rng.uniform(-1, 1) * 1.0264 * -z, rng.uniform(-1, 1) * 0.5774 * -z, z,
                                range=rng.uniform(0.5, 8)))
        env = dict(cl=deferred_cluster.cluster_lights, lights=lights)
        t = best("cl(lights, None, (1920, 1080))", env, 3 if n > 1000 else 20)
        print(f"cluster_lights {n:>6d} lights: {t / (n * 3456) * 1e9:6.2f} ns per light-cell pair")
    T = scene_walk.Transform3D
    for n in (10**3, 10**6):
        transforms = [T(rng.uniform(-1, 1), 0, 0, rng.uniform(-1, 1)) for _ in range(n)]
        parents = [-1] + [rng.randrange(max(0, i - 8), i) for i in range(1, n)]
        env = dict(walk=scene_walk.walk_transforms, transforms=transforms, parents=parents)
        t = best("walk(transforms, parents)", env, 1 if n > 1000 else 50, repeat=3)
        print(f"walk_transforms {n:>8d} nodes: {t / n * 1e9:7.1f} ns per node")


def main():
    print(f"Python {sys.version.split()[0]}, load average {os.getloadavg()[0]:.2f}")
    lz4_rows()
    cache_rows()
    lights_rows()


if __name__ == "__main__":
    main()
