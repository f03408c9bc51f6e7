"""Command line of the demo: python -m quorix_engine.demo --help"""

import argparse
import os
import pathlib
import sys
import time

from . import SCENES, scene_class
from .png import ContactSheet, sheet_frames, write_png
from .runtime import Stages

SIM_STAGES = ("simulate",)


def default_out():
    """out/ in the repository when running from a checkout, else out/ in the current folder."""
    here = pathlib.Path(__file__).resolve()
    for parent in here.parents:
        if (parent / "CMakeLists.txt").exists() and (parent / "python" / "quorix_engine").is_dir():
            return parent / "out"
    return pathlib.Path.cwd() / "out"


def parse_size(text):
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, got {text!r}") from None
    if not (16 <= w <= 8192 and 16 <= h <= 8192):
        raise argparse.ArgumentTypeError("width and height must lie between 16 and 8192")
    return w, h


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def build_parser():
    p = argparse.ArgumentParser(
        prog="python -m quorix_engine.demo",
        description="Runs a scene of quorix_engine's kernels and writes its frames as PNG images.")
    p.add_argument("--scene", default="dam_break", choices=SCENES + ("all",),
                   help="scene to run (default: dam_break; 'all' runs the three one after the other)")
    p.add_argument("--frames", type=positive, help="number of frames (default: the scene's own)")
    p.add_argument("--size", type=parse_size, default=(1280, 720), metavar="WxH",
                   help="image size in pixels (default: 1280x720)")
    p.add_argument("--count", type=positive,
                   help="particles (fluid scenes) or bodies (softbodies); default: the scene's own")
    p.add_argument("--out", type=pathlib.Path, default=None,
                   help="output root; frames go to OUT/<scene>/ (default: out/ in the repository)")
    p.add_argument("--every", type=positive, default=1, metavar="K",
                   help="write every K-th frame as PNG (default: 1, every frame)")
    return p


def run_scene(name, args, out_root, log=print):
    cls = scene_class(name)
    width, height = args.size
    frames = args.frames or cls.default_frames
    folder = out_root / name
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("frame_*.png"):
        old.unlink()
    t_setup = time.perf_counter()
    scene = cls(width, height, args.count) if args.count else cls(width, height)
    log(f"{name}: {scene.count} {scene.unit}, {width}x{height}, {frames} frames "
        f"(set up in {time.perf_counter() - t_setup:.2f} s)")
    stages = Stages()
    sheet = ContactSheet(width, height)
    shown = set(sheet_frames(frames, sheet.slots))
    every_line = max(1, frames // 20)
    png_s = 0.0
    for frame in range(1, frames + 1):
        stages.start()
        scene.step(stages)
        rgb = scene.render(stages)
        t = time.perf_counter()
        if frame % args.every == 0 or frame == frames:
            write_png(folder / f"frame_{frame:04d}.png", rgb, width, height)
        if frame in shown:
            sheet.add(rgb)
        png_s += time.perf_counter() - t
        if frame % every_line == 0 or frame in (1, frames):
            sim = stages.frame_ms(SIM_STAGES)
            total = stages.frame_ms()
            log(f"  frame {frame:4d}/{frames}  t = {scene.time:6.3f} s  {total:6.1f} ms/frame "
                f"(simulate {sim:5.1f}, render {total - sim:5.1f})  {scene.count} {scene.unit}  "
                f"{scene.describe()}")
    sheet_path = folder / "contact_sheet.png"
    sheet.save(sheet_path)
    rows = stages.summary(frames)
    per_frame = sum(r[1] for r in rows)
    sim = sum(r[1] for r in rows if r[0] in SIM_STAGES)
    log(f"{name}: {frames} frames, {scene.time:.3f} s simulated, {per_frame:.1f} ms/frame "
        f"({1e3 / per_frame if per_frame else 0.0:.1f} frames/s; simulate {sim:.1f}, render {per_frame - sim:.1f}), "
        f"PNG writing {1e3 * png_s / frames:.1f} ms/frame")
    log("  stages: " + ", ".join(f"{k} {ms:.1f} ms ({100 * share:.0f}%)" for k, ms, share in rows))
    log(f"  frames: {folder}{os.sep}frame_*.png   contact sheet: {sheet_path}")
    return dict(scene=scene, ms_per_frame=per_frame, stages=rows, sheet=sheet_path, folder=folder)


def main(argv=None):
    args = build_parser().parse_args(argv)
    out_root = args.out if args.out is not None else default_out()
    names = SCENES if args.scene == "all" else (args.scene,)
    for name in names:
        run_scene(name, args, out_root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
