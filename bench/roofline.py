"""How far each per-pixel pass of the dam-break frame is from the memory floor.

    PYTHONPATH=python python bench/roofline.py [--size 1920x1080] [--frames 30] [--repeat 15] [MODULE_FILE]

The demo runs a few frames to get a realistic surface; the last frame's calls to the per-pixel
shading passes (and the tone map) are recorded with their arguments, then each call is
replayed on its own and timed. Besides them, box_blur_rgb and post_process_rgb run on the
frame's 8-bit result.

The floor of a pass is the bytes it must move by its arguments alone (every input plane read
once, every output plane written once; a buffer updated in place counts as read and
written), divided by the bandwidth of a plain copy measured in the same process: numpy's
copyto of a 64 MB array, best of the repeats before and after the passes, counting its bytes
read plus written. The copy runs on one thread; a pass that uses both cores can therefore
come in under 1.0x. The cost per pixel (ns/px) is printed too, so runs at sizes a decade
apart show how the cost grows.

With MODULE_FILE (a _core module built from another checkout) the passes of that build are
timed too, alternating with this checkout's on the same recorded arguments, their outputs
compared byte for byte, and the table gains the earlier build's time and the speed-up.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from quorix_engine import _core  # noqa: E402
import quorix_engine.demo.fluid_render as fluid_render  # noqa: E402
from quorix_engine.demo.dam_break import DamBreak  # noqa: E402

# The per-pixel passes the frame chain calls, in its order. For each: the keyword arguments
# that are read (planes in), written (planes out) and updated in place (both).
PASSES = {
    "surface_base_shade_rs": dict(
        read=("density_grid",),
        write=("col_out", "d_screen_out", "alpha_out", "gx_d_out", "gy_d_out", "nxv_out", "nyv_out", "rim_out")),
    "speed_screen_rs": dict(read=("sp_grid", "density_grid"), write=("sp_screen_out",)),
    "refraction_warp_rs": dict(read=("hdr_in", "density_grid"), write=("hdr_out",)),
    "specular_pass_rs": dict(read=("density_grid",), update=("hdr_rgb",)),
    "turbulence_foam_rs": dict(read=("speed_grid",), update=("hdr_rgb",)),
    "alpha_composite_hdr_rs": dict(read=("col_rgb", "alpha2d"), update=("hdr_rgb",)),
    "godrays_rs": dict(read=("density_grid",), update=("hdr_rgb",)),
    "post_process_hdr_rs": dict(read=("hdr_rgb",), write=("out_u8",)),
}


class Recorder:
    """Stands in for _core inside the frame chain: records each pass's keyword arguments
    (writable buffers as they were before the call) and forwards every call."""

    def __init__(self, core):
        self.core = core
        self.calls = {}

    def __getattr__(self, name):
        fn = getattr(self.core, name)
        if name not in PASSES:
            return fn

        def record(**kwargs):
            self.calls[name] = {k: bytearray(v) if isinstance(v, bytearray) else v for k, v in kwargs.items()}
            return fn(**kwargs)
        return record


def load_build(path):
    loader = importlib.machinery.ExtensionFileLoader("other._core", path)
    location = importlib.util.spec_from_file_location("other._core", path, loader=loader)
    module = importlib.util.module_from_spec(location)
    loader.exec_module(module)
    return module


def copy_bandwidth(repeat):
    """Bytes read plus written per second by numpy's copyto of 64 MB, best of `repeat`."""
    src = np.ones(16 << 20, np.float32)
    dst = np.empty_like(src)
    np.copyto(dst, src)
    best = min(timed(lambda: np.copyto(dst, src)) for _ in range(repeat))
    return 2 * src.nbytes / best


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def replay(fns, kwargs, writable, repeat):
    """Best time of each fn(**kwargs), the functions alternating, each call on fresh copies
    of the writable buffers; and the writable buffers each function left."""
    saved = {k: bytes(kwargs[k]) for k in writable}
    times = [[] for _ in fns]
    results = [None] * len(fns)
    for i in range(repeat + 1):
        for j, fn in enumerate(fns):
            for k in writable:
                kwargs[k][:] = saved[k]
            t = timed(lambda: fn(**kwargs))
            if i:
                times[j].append(t)
            else:
                results[j] = [bytes(kwargs[k]) for k in writable]
    return [min(t) for t in times], results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--frames", type=int, default=30)
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("module", nargs="?")
    args = ap.parse_args()
    width, height = map(int, args.size.split("x"))
    cores = [load_build(args.module), _core] if args.module else [_core]

    scene = DamBreak(width, height)

    class Quiet:
        def lap(self, _):
            pass
    recorder = Recorder(_core)
    for frame in range(args.frames):
        scene.fluid.step()
        if frame == args.frames - 1:
            fluid_render._core = recorder
        scene.render(Quiet())
    fluid_render._core = _core
    rgb = bytearray(scene.renderer.rgb)

    jobs = []
    for name, roles in PASSES.items():
        kwargs = dict(recorder.calls[name])
        read = sum(len(kwargs[k]) for k in roles.get("read", ()))
        write = sum(len(kwargs[k]) for k in roles.get("write", ()))
        update = sum(len(kwargs[k]) for k in roles.get("update", ()))
        writable = [k for k, v in kwargs.items() if isinstance(v, bytearray)]
        jobs.append((name, [getattr(c, name) for c in cores], kwargs, writable, read + update, write + update))
    raster = dict(buffer=rgb, width=width, height=height)
    jobs.append(("box_blur_rgb (radius 4)", [c.box_blur_rgb for c in cores], dict(raster, radius=4), ["buffer"],
                 len(rgb), len(rgb)))
    jobs.append(("post_process_rgb (bloom 4)", [c.post_process_rgb for c in cores],
                 dict(raster, bloom_radius=4, bloom_strength=0.6, bloom_threshold=0.4, exposure=1.1, gamma=2.2),
                 ["buffer"], len(rgb), len(rgb)))

    # The copy is measured before and after the passes and the better figure kept: on a
    # shared machine a single measurement can land in a busy moment.
    bandwidth = copy_bandwidth(args.repeat)
    results = [(job, replay(job[1], job[2], job[3], args.repeat)) for job in jobs]
    bandwidth = max(bandwidth, copy_bandwidth(args.repeat))
    print(f"{width}x{height}, load average {os.getloadavg()[0]:.1f}, "
          f"copy bandwidth {bandwidth / 1e9:.1f} GB/s (read + written, one thread)")
    earlier = f" {'earlier ms':>10} {'speed-up':>8}" if args.module else ""
    print(f"{'pass':28} {'read MB':>8} {'write MB':>8} {'floor ms':>9} {'best ms':>8} {'ns/px':>7} {'x floor':>8}{earlier}")
    for (name, fns, kwargs, writable, read, write), (times, outputs) in results:
        floor = (read + write) / bandwidth
        t = times[-1]
        line = (f"{name:28} {read / 1e6:8.1f} {write / 1e6:8.1f} {floor * 1e3:9.2f} {t * 1e3:8.2f} "
                f"{t * 1e9 / (width * height):7.2f} {t / floor:8.2f}")
        if args.module:
            same = "" if outputs[0] == outputs[1] else "  OUTPUTS DIFFER"
            line += f" {times[0] * 1e3:10.2f} {times[0] / t:7.2f}x{same}"
        print(line)

if __name__ == "__main__":
    main()
