"""Command line of the demo: python -m quorix_engine.demo --help"""

import argparse
import os
import pathlib
import sys
import time
import zlib

from . import SCENES, checkpoint, scene_class
from .png import ContactSheet, decode_png, sheet_frames, write_png
from .runtime import Stages

SIM_STAGES = ("simulate",)
DEFAULT_SIZE = (1280, 720)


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
    # --scene and --size default to None so that a resumed run can tell a value the user gave
    # (which must agree with the checkpoint) from one it did not.
    p.add_argument("--scene", default=None, choices=SCENES + ("all",),
                   help="scene to run (default: dam_break; 'all' runs the three one after the other)")
    p.add_argument("--frames", type=positive, help="number of frames (default: the scene's own)")
    p.add_argument("--size", type=parse_size, default=None, metavar="WxH",
                   help="image size in pixels (default: 1280x720)")
    p.add_argument("--count", type=positive,
                   help="particles (fluid scenes) or bodies (softbodies); default: the scene's own")
    p.add_argument("--out", type=pathlib.Path, default=None,
                   help="output root; frames go to OUT/<scene>/ (default: out/ in the repository)")
    p.add_argument("--every", type=positive, default=1, metavar="K",
                   help="write every K-th frame as PNG (default: 1, every frame)")
    p.add_argument("--checkpoint-every", type=positive, default=None, metavar="K",
                   help="write the scene's whole state every K-th frame as OUT/<scene>/checkpoint_NNNN.npz")
    p.add_argument("--resume", type=pathlib.Path, default=None, metavar="FILE",
                   help="continue the run saved in checkpoint FILE (its scene, size and count) up to "
                        "--frames in all, writing the frames after the checkpoint's")
    return p


def checkpoint_path(folder, frame):
    return folder / f"checkpoint_{frame:04d}.npz"


def frame_number(path):
    """The frame of a frame_NNNN.png file, or None for any other name."""
    digits = path.stem[len("frame_"):]
    return int(digits) if path.stem.startswith("frame_") and digits.isdigit() else None


def run_scene(name, args, out_root, log=print, resume=None):
    """Runs a scene from its start, or from `resume` (a checkpoint.Checkpoint) on, and writes
    its frames, contact sheet and, with args.checkpoint_every, its checkpoints."""
    cls = scene_class(name)
    width, height = args.size or DEFAULT_SIZE
    frames = args.frames or cls.default_frames
    start = resume.frame if resume else 0
    folder = out_root / name
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("frame_*.png"):
        # A resumed run keeps the frames up to its checkpoint; they are the run it continues.
        if not resume or (frame_number(old) or 0) > start:
            old.unlink()
    t_setup = time.perf_counter()
    if resume:
        scene, params = resume.scene, resume.params
    else:
        scene = cls(width, height, args.count) if args.count else cls(width, height)
        params = {"count": args.count} if args.count else {}
    log(f"{name}: {scene.count} {scene.unit}, {width}x{height}, {frames} frames "
        f"(set up in {time.perf_counter() - t_setup:.2f} s)")
    stages = Stages()
    sheet = ContactSheet(width, height)
    shown = set(sheet_frames(frames, sheet.slots))
    if resume:
        log(f"  resumed from {args.resume} after frame {start}")
        fill_sheet_from_disk(sheet, sorted(f for f in shown if f <= start), folder, width, height, log)
    every_line = max(1, frames // 20)
    png_s = ckpt_s = 0.0
    written = 0
    for frame in range(start + 1, frames + 1):
        stages.start()
        scene.step(stages)
        rgb = scene.render(stages)
        t = time.perf_counter()
        if frame % args.every == 0 or frame == frames:
            write_png(folder / f"frame_{frame:04d}.png", rgb, width, height)
        if frame in shown:
            sheet.add(rgb)
        png_s += time.perf_counter() - t
        if args.checkpoint_every and frame % args.checkpoint_every == 0:
            # After the frame's PNG: a checkpoint on disk means its frames are on disk too.
            t = time.perf_counter()
            path = checkpoint_path(folder, frame)
            try:
                checkpoint.save(scene, path, frame=frame, params=params)
            except OSError as e:
                raise SystemExit(f"error: cannot write the checkpoint {path}: {e}") from None
            ckpt_s += time.perf_counter() - t
            written += 1
        if frame % every_line == 0 or frame in (start + 1, frames):
            sim = stages.frame_ms(SIM_STAGES)
            total = stages.frame_ms()
            log(f"  frame {frame:4d}/{frames}  t = {scene.time:6.3f} s  {total:6.1f} ms/frame "
                f"(simulate {sim:5.1f}, render {total - sim:5.1f})  {scene.count} {scene.unit}  "
                f"{scene.describe()}")
    sheet_path = folder / "contact_sheet.png"
    sheet.save(sheet_path)
    ran = frames - start
    rows = stages.summary(ran)
    per_frame = sum(r[1] for r in rows)
    sim = sum(r[1] for r in rows if r[0] in SIM_STAGES)
    log(f"{name}: {ran} frames, {scene.time:.3f} s simulated, {per_frame:.1f} ms/frame "
        f"({1e3 / per_frame if per_frame else 0.0:.1f} frames/s; simulate {sim:.1f}, render {per_frame - sim:.1f}), "
        f"PNG writing {1e3 * png_s / ran:.1f} ms/frame")
    log("  stages: " + ", ".join(f"{k} {ms:.1f} ms ({100 * share:.0f}%)" for k, ms, share in rows))
    if args.checkpoint_every:
        log(f"  checkpoints: {written} written, {1e3 * ckpt_s / max(written, 1):.1f} ms each, "
            f"{folder}{os.sep}checkpoint_*.npz")
    log(f"  frames: {folder}{os.sep}frame_*.png   contact sheet: {sheet_path}")
    return dict(scene=scene, ms_per_frame=per_frame, stages=rows, sheet=sheet_path, folder=folder)


def fill_sheet_from_disk(sheet, frames, folder, width, height, log):
    """Puts the thumbnails of frames the resumed run does not render on the contact sheet,
    from their PNG files as the earlier run wrote them. A frame whose file is missing (not
    written because of --every) or of another size leaves its slot empty."""
    missing = []
    for frame in frames:
        try:
            w, h, rgb = decode_png((folder / f"frame_{frame:04d}.png").read_bytes())
        except (OSError, ValueError, zlib.error):
            w = h = 0
        if (w, h) == (width, height):
            sheet.add(rgb)
        else:
            sheet.skip()
            missing.append(frame)
    if missing:
        log(f"  contact sheet: frames {', '.join(map(str, missing))} are not on disk at {width}x{height}; "
            "their slots stay empty")


def resume_from(parser, args):
    """The checkpoint of --resume, checked against the other options; any fault is a
    command-line error, raised before anything on disk is touched."""
    if args.scene == "all":
        parser.error("--resume continues one scene's run; it cannot be combined with --scene all")
    try:
        resumed = checkpoint.load(args.resume, expect_scene=args.scene)
    except (checkpoint.CheckpointError, OSError) as e:
        parser.error(f"cannot resume: {e}")
    scene = resumed.scene
    size = checkpoint.scene_size(scene)
    if args.size is not None and args.size != size:
        parser.error(f"--size {args.size[0]}x{args.size[1]} differs from the checkpoint's {size[0]}x{size[1]}")
    if args.count is not None and resumed.params.get("count") != args.count:
        parser.error(f"--count {args.count} differs from the checkpoint's count "
                     f"({resumed.params.get('count', 'the scene default')})")
    frames = args.frames or scene_class(scene.name).default_frames
    if frames <= resumed.frame:
        parser.error(f"the checkpoint is at frame {resumed.frame}: --frames must be larger to continue "
                     f"(it is {frames})")
    args.size = size
    return resumed


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    out_root = args.out if args.out is not None else default_out()
    if args.resume is not None:
        resumed = resume_from(parser, args)
        run_scene(resumed.scene.name, args, out_root, resume=resumed)
        return 0
    names = SCENES if args.scene == "all" else (args.scene or "dam_break",)
    for name in names:
        run_scene(name, args, out_root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
