"""One run of a sweep, as a worker executes it: the scene for its frames, its images written
under OUT/<run name>/, and a small record of what came out."""

import ctypes
import os
import pathlib
import socket
import time
import traceback

from .. import InternalFailure
from ..demo.batch import run_frames

# Fields that differ between two executions of the same run (who ran it, how fast); every
# other field of a record is a function of the run alone.
TIMING_FIELDS = ("ms_per_frame", "simulate_ms_per_frame", "seconds", "cpu_seconds", "worker")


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
    (rgb bytes, width, height), or None when the run failed. A scene that raises gives a
    failed record with the error (and the traceback in OUT/<run>/error.txt), never an
    exception: the sweep goes on."""
    keep_large_buffers_on_the_heap()
    folder = pathlib.Path(out_root) / job.name
    folder.mkdir(parents=True, exist_ok=True)
    worker = f"{socket.gethostname()}:{os.getpid()}"
    # Written first, so that whoever watches the folder sees where the run is executing.
    (folder / "worker.txt").write_text(worker + "\n")
    (folder / "error.txt").unlink(missing_ok=True)
    t0, cpu0 = time.perf_counter(), time.process_time()
    try:
        out = run_frames(job.scene, job.frames, job.size, dict(job.params), job.seed,
                         folder=folder, every=job.every)
    except (Exception, InternalFailure) as e:
        (folder / "error.txt").write_text(traceback.format_exc())
        rec = failed_record(job, f"{type(e).__name__}: {e}")
        rec.update(seconds=time.perf_counter() - t0, cpu_seconds=time.process_time() - cpu0, worker=worker)
        return rec, None
    rec = base_record(job)
    rec.update(status="ok", error="", frames=out["frames"], **{out["unit"]: out["count"]},
               simulated_s=out["simulated_s"], digest=out["digest"], image_digest=out["image_digest"])
    rec.update(out["figures"])
    rec.update(summary=out["summary"], ms_per_frame=out["ms_per_frame"],
               simulate_ms_per_frame=out["simulate_ms_per_frame"],
               seconds=time.perf_counter() - t0, cpu_seconds=time.process_time() - cpu0, worker=worker)
    return rec, out["thumbnail"]
