"""The driver of a sweep: hands each run to a Dask worker as one task, follows them with a
progress line, and collects the records into OUT/results.csv and the last frames into
OUT/overview.png."""

import csv
import math
import sys
import time
import uuid

from ..demo.png import write_png
from .runs import failed_record, run


class Progress:
    """One line of counts and the time left; rewritten in place on a terminal, printed when it
    changes (at most every few seconds) otherwise."""

    def __init__(self, total, stream=None, interval=5.0):
        self.total, self.stream = total, stream if stream is not None else sys.stderr
        self.tty = getattr(self.stream, "isatty", lambda: False)()
        self.start = time.perf_counter()
        self.interval, self.last_text, self.last_time = interval, None, 0.0

    def line(self, done, running, failed):
        elapsed = time.perf_counter() - self.start
        finished = done + failed
        if finished == self.total:
            left = "finished"
        elif finished:
            left = f"about {clock(elapsed / finished * (self.total - finished))} left"
        else:
            left = "time left not known yet"
        return (f"sweep: {done}/{self.total} done, {running} running, {failed} failed, "
                f"{clock(elapsed)} elapsed, {left}")

    def update(self, done, running, failed, final=False):
        text = self.line(done, running, failed)
        now = time.perf_counter()
        counts = text.split(",")[:3]
        if self.tty:
            self.stream.write("\r" + text.ljust(len(self.last_text or "")) + ("\n" if final else ""))
        elif final or (counts != (self.last_text or "").split(",")[:3] and now - self.last_time >= self.interval):
            self.stream.write(text + "\n")
            self.last_time = now
        else:
            return
        self.last_text = text
        self.stream.flush()


def clock(seconds):
    s = int(round(seconds))
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


def run_serial(jobs, out, progress=None):
    """The runs one after the other in this process, without Dask: the reference a sweep's
    records must equal."""
    results, failed = [], 0
    for job in jobs:
        rec, thumb = run(job, out)
        failed += rec["status"] != "ok"
        results.append((rec, thumb))
        if progress:
            progress.update(len(results) - failed, 0, failed, final=len(results) == len(jobs))
    return results


def run_on_cluster(jobs, out, client, retries=3, progress=None, task=run, poll=0.2):
    """Every run as one task on the client's cluster; returns [(record, thumbnail)] in the
    order of jobs. A task that errs (its worker died more often than the scheduler allows,
    or the task could not run at all) gives a failed record; the others go on.

    retries: how often Dask runs a task again after it erred; runs whose worker is lost are
    restarted by the scheduler (up to its allowed-failures setting) in any case. A scene
    that raises is reported by the task itself and not retried, since it would raise again."""
    token = uuid.uuid4().hex[:8]
    futures = [client.submit(task, job, str(out), key=f"{job.name}-{token}", pure=False, retries=retries)
               for job in jobs]
    index = {f.key: k for k, f in enumerate(futures)}
    results: list = [None] * len(jobs)
    pending = set(futures)
    done = failed = 0
    while pending:
        finished = {f for f in pending if f.done()}
        if not finished:
            time.sleep(poll)
            finished = {f for f in pending if f.done()}
        pending -= finished
        for f in finished:
            k = index[f.key]
            if f.status == "finished":
                rec, thumb = f.result()
            else:
                exc = f.exception() if f.status == "error" else None
                error = f"{type(exc).__name__}: {exc}" if exc is not None else f"task {f.status}"
                rec, thumb = failed_record(jobs[k], error), None
            f.release()  # the workers need not keep a result the driver has
            results[k] = (rec, thumb)
            if rec["status"] == "ok":
                done += 1
            else:
                failed += 1
        if progress:
            progress.update(done, running_count(client, pending), failed, final=not pending)
    return results


def running_count(client, pending):
    """How many of the pending tasks are executing: those the scheduler has handed to a
    worker, at most one per worker thread."""
    if not pending:
        return 0
    keys = {f.key for f in pending}
    try:
        processing = client.processing()
        threads = sum(client.nthreads().values())
    except Exception:  # a scheduler that went away: the wait above reports it
        return 0
    return min(threads, sum(1 for ks in processing.values() for key in ks if key in keys))


def write_csv(path, records):
    """One row per run; the columns are every field of any record, in the order they first
    appear (parameters after the run's name and scene, figures after the digests)."""
    columns = []
    for rec in records:
        columns += [c for c in rec if c not in columns]
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=columns)
        w.writeheader()
        for rec in records:
            w.writerow({c: (repr(v) if isinstance(v, float) else v) for c, v in rec.items()})
    return columns


def overview(path, thumbnails, gap=4, background=(16, 18, 24), failed=(70, 20, 24)):
    """The last frame of every run on one sheet, in the order of results.csv, row by row;
    a run without a frame (it failed) is a dark red tile."""
    sizes = {(t[1], t[2]) for t in thumbnails if t is not None}
    if not sizes:
        return None
    tw, th = max(sizes)
    n = len(thumbnails)
    columns = max(1, math.ceil(math.sqrt(n * th / tw * 16 / 9)))
    rows = math.ceil(n / columns)
    width, height = columns * tw + (columns + 1) * gap, rows * th + (rows + 1) * gap
    image = bytearray(bytes(background) * (width * height))
    for k, t in enumerate(thumbnails):
        x0 = gap + (k % columns) * (tw + gap)
        y0 = gap + (k // columns) * (th + gap)
        rgb, w, h = t if t is not None else (bytes(failed) * (tw * th), tw, th)
        for y in range(min(h, th)):
            dst = 3 * ((y0 + y) * width + x0)
            image[dst:dst + 3 * min(w, tw)] = rgb[3 * w * y:3 * w * y + 3 * min(w, tw)]
    write_png(path, image, width, height, level=6)
    return path


def finish(out, results):
    """Writes OUT/results.csv and OUT/overview.png; returns the records."""
    records = [r for r, _ in results]
    write_csv(out / "results.csv", records)
    overview(out / "overview.png", [t for _, t in results])
    return records
