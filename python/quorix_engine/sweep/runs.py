"""One run of a sweep, as a worker executes it: the scene for its frames, its images written
under OUT/<run name>/, and a small record of what came out."""

import ctypes
import hashlib
import os
import pathlib
import socket
import time
import traceback
import zlib

from .. import InternalFailure
from ..demo import scene_class
from ..demo.batch import run_frames, scene_parameters, thumbnail_factor
from ..demo.png import decode_png, downscale

# Fields that differ between two executions of the same run (who ran it, how fast); every
# other field of a record is a function of the run alone.
TIMING_FIELDS = ("ms_per_frame", "simulate_ms_per_frame", "seconds", "cpu_seconds", "worker", "resumed_from")
# Fields of a record that say which run it is and how it went, not what came out.
BOOKKEEPING_FIELDS = frozenset(("run", "scene", "seed", "status", "error", "frames", "simulated_s",
                                "digest", "image_digest", "summary") + TIMING_FIELDS)


def base_record(job):
    rec = {"run": job.name, "scene": job.scene}
    rec.update(job.params)
    rec["seed"] = job.seed
    return rec


def failed_record(job, error):
    rec = base_record(job)
    rec.update(status="failed", error=error)
    return rec


def keep_large_buffers_on_the_heap():
    """Dask starts its worker processes with MALLOC_TRIM_THRESHOLD_ set, which also fixes
    glibc's mmap threshold at 128 KiB: every frame buffer and kernel scratch block is then
    mapped and unmapped again on each use, and the page faults make a frame three times
    slower. Where that setting is in force, this process goes back to glibc's own limits
    (buffers up to 32 MiB come from the heap, which keeps up to 64 MiB free at its top)."""
    if "MALLOC_TRIM_THRESHOLD_" not in os.environ:
        return
    try:
        libc = ctypes.CDLL(None)
        mallopt = libc.mallopt
    except (OSError, AttributeError):  # not glibc
        return
    M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
    mallopt(M_MMAP_THRESHOLD, 32 << 20)
    mallopt(M_TRIM_THRESHOLD, 64 << 20)


def run(job, out_root):
    """Executes one run and returns (record, thumbnail). The thumbnail is the last frame,
    (rgb bytes, width, height), or None when the run failed. A scene that raises, or a run
    folder that cannot be written, gives a failed record with the error (and the traceback
    in OUT/<run>/error.txt where that folder can take it), never an exception: the sweep
    goes on."""
    keep_large_buffers_on_the_heap()
    folder = pathlib.Path(out_root) / job.name
    worker = f"{socket.gethostname()}:{os.getpid()}"
    t0, cpu0 = time.perf_counter(), time.process_time()
    try:
        folder.mkdir(parents=True, exist_ok=True)
        # Written first, so that whoever watches the folder sees where the run is executing.
        (folder / "worker.txt").write_text(worker + "\n")
        (folder / "error.txt").unlink(missing_ok=True)
        resume = latest_checkpoint(job, folder)
        out = run_frames(job.scene, job.frames, job.size, dict(job.params), job.seed,
                         folder=folder, every=job.every, checkpoint_every=job.checkpoint_every, resume=resume)
    except (Exception, InternalFailure) as e:
        try:
            (folder / "error.txt").write_text(traceback.format_exc())
        except OSError:  # the folder itself is what failed; the record says why
            pass
        rec = failed_record(job, f"{type(e).__name__}: {e}")
        rec.update(seconds=time.perf_counter() - t0, cpu_seconds=time.process_time() - cpu0, worker=worker)
        return rec, None
    rec = base_record(job)
    rec.update(status="ok", error="", frames=out["frames"], **{out["unit"]: out["count"]},
               simulated_s=out["simulated_s"], digest=out["digest"], image_digest=out["image_digest"])
    rec.update(out["figures"])
    rec.update(summary=out["summary"], ms_per_frame=out["ms_per_frame"],
               simulate_ms_per_frame=out["simulate_ms_per_frame"],
               seconds=time.perf_counter() - t0, cpu_seconds=time.process_time() - cpu0, worker=worker,
               resumed_from=resume.frame if resume is not None else 0)
    return rec, out["thumbnail"]


def latest_checkpoint(job, folder):
    """The last checkpoint in the run's folder that this run can go on from (one of its own
    frames before the last, of the same scene, parameters, seed and size, and readable), or
    None. An earlier attempt of the run that was interrupted, or whose worker was lost,
    left it there."""
    from ..demo import checkpoint

    found = []
    for path in folder.glob("checkpoint_*.npz"):
        digits = path.stem[len("checkpoint_"):]
        if digits.isdigit() and int(digits) < job.frames:
            found.append((int(digits), path))
    for frame, path in sorted(found, reverse=True):
        try:
            saved = checkpoint.load(path, expect_scene=job.scene)
        except (checkpoint.CheckpointError, OSError):
            continue  # damaged, or of another run: an older one may serve
        if (saved.frame, saved.params, saved.seed, checkpoint.scene_size(saved.scene)) == \
                (frame, dict(job.params), job.seed, tuple(job.size)):
            return saved
    return None


def last_frame_path(job, out_root):
    return pathlib.Path(out_root) / job.name / f"frame_{job.frames:04d}.png"


def kept_thumbnail(job, out_root, rec):
    """The thumbnail of a run that finished earlier, made again from the last frame in its
    folder, or None when that frame is missing or is not the one the record describes (the
    folder was changed since): such a run is not finished."""
    try:
        width, height, rgb = decode_png(last_frame_path(job, out_root).read_bytes())
    except (OSError, ValueError, zlib.error):
        return None
    if (width, height) != tuple(job.size) or hashlib.sha256(rgb).hexdigest() != rec.get("image_digest"):
        return None
    thumb, tw, th = downscale(rgb, width, height, thumbnail_factor(width))
    return bytes(thumb), tw, th


def figure_names(records):
    """The fields of the records that are figures of a run's outcome, in the order they first
    appear: the numbers of the finished runs that are neither the run's parameters, its
    bookkeeping, its size (particles, nodes) nor its timing."""
    names: list[str] = []
    for rec in records:
        if rec.get("status") != "ok":
            continue
        params = set(scene_parameters(rec["scene"]))
        unit = scene_class(rec["scene"]).unit
        for k, v in rec.items():
            if (k not in names and k not in params and k not in BOOKKEEPING_FIELDS and k != unit
                    and isinstance(v, (int, float)) and not isinstance(v, bool)):
                names.append(k)
    return names
