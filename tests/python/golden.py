"""Golden digests of the demo's scenes: the SHA-256 of every state array and of the rendered
frame, for each scene at a small size, at a few frames. test_golden.py compares a fresh run
with golden_digests.json, so that any change to the bits a scene produces fails and says
which scene, frame and array changed.

When a change is meant to alter the results, refresh the file on purpose and commit it with
the change that explains it:

    python tests/python/golden.py --refresh     # or: bash scripts/refresh_golden.sh
    python tests/python/golden.py --check       # compare only; exit status 1 on a difference
    python tests/python/golden.py --check --threads 1

--threads 1 restricts the process to one CPU before the module is imported, so its worker
pool runs with a single thread: the digests must not change.

The counts are chosen so that the fluid steps and the softbody broad phase cross the sizes at
which their loops go to the worker pool, and the images are tall enough to be cut into
several row bands; otherwise a comparison across thread counts would prove nothing.
The digests hold for the platform the suite runs on (the C library's float functions are
part of the result).
"""

import argparse
import hashlib
import json
import os
import pathlib
import sys

FILE = pathlib.Path(__file__).resolve().parent / "golden_digests.json"
SIZE = (64, 36)
FRAMES = (1, 3, 5)
CASES = {
    "dam_break": {"count": 4400},
    "sand_heat": {"count": 4600},
    "softbodies": {"count": 96},
}


def sha(data):
    return hashlib.sha256(data).hexdigest()


def scene_digests(name, params, size, frames):
    """{frame: {array name: digest, ..., "image": digest}} of a run of the scene."""
    from quorix_engine.demo.batch import build_scene
    from quorix_engine.demo.checkpoint import LAYOUTS
    from quorix_engine.demo.runtime import Stages

    scene = build_scene(name, size[0], size[1], params)
    layout = LAYOUTS[name]
    holder = getattr(scene, layout.holder) if layout.holder else scene
    stages = Stages()
    out = {}
    for frame in range(1, max(frames) + 1):
        scene.step(stages)
        rgb = scene.render(stages)
        if frame in frames:
            row = {a: sha(getattr(holder, a)) for a, _, _ in layout.arrays}
            row["image"] = sha(rgb)
            out[str(frame)] = row
    return out


def compute(size=SIZE, frames=FRAMES, cases=None):
    cases = CASES if cases is None else cases
    return {
        "size": list(size),
        "frames": list(frames),
        "scenes": {name: {"params": params, "digests": scene_digests(name, params, size, frames)}
                   for name, params in cases.items()},
    }


def recompute(golden):
    """A fresh run of what the golden file describes (its size, frames and parameters)."""
    return compute(tuple(golden["size"]), tuple(golden["frames"]),
                   {name: entry["params"] for name, entry in golden["scenes"].items()})


def differences(golden, now):
    """One line per scene, frame and array whose digest differs (or is missing)."""
    lines = []
    for name, entry in golden["scenes"].items():
        got = now["scenes"].get(name, {}).get("digests", {})
        for frame, row in entry["digests"].items():
            for key, digest in row.items():
                new = got.get(frame, {}).get(key)
                if new != digest:
                    what = "the image" if key == "image" else f"array {key!r}"
                    lines.append(f"{name} frame {frame}: {what} changed (golden {digest[:16]}, "
                                 f"now {new[:16] if new else 'missing'})")
    return lines


def read():
    return json.loads(FILE.read_text())


def write(data):
    text = json.dumps(data, indent=1, sort_keys=True) + "\n"
    tmp = FILE.with_suffix(".tmp")
    tmp.write_text(text)
    os.replace(tmp, FILE)


def one_cpu():
    """Restricts this process to one CPU: the worker pool sizes itself by the CPUs the
    process may use, so it starts a single thread (call before the module is imported)."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def threads():
    """Threads of this process now (Linux)."""
    return len(os.listdir("/proc/self/task"))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = p.add_mutually_exclusive_group(required=True)
    mode.add_argument("--refresh", action="store_true", help=f"run the scenes and rewrite {FILE.name}")
    mode.add_argument("--check", action="store_true", help=f"run the scenes and compare with {FILE.name}")
    p.add_argument("--threads", type=int, choices=(1,), help="run on one CPU (one worker thread)")
    args = p.parse_args(argv)
    if args.threads == 1:
        one_cpu()
    if args.refresh:
        write(compute())
        print(f"wrote {FILE}")
        return 0
    golden = read()
    lines = differences(golden, recompute(golden))
    print("\n".join(lines) if lines else f"digests equal (threads in this process: {threads()})")
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main())
