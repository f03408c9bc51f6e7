"""The driver of a sweep: hands each run to a Dask worker as one task (or runs them one after
the other here), follows them with a progress line, and keeps each record as its run finishes
(Collector)."""

import sys
import time
import uuid

from .report import finish, write_csv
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


def run_serial(jobs, out, progress=None, on_result=None):
    """The runs one after the other in this process, without Dask: the reference a sweep's
    records must equal. on_result(index, record, thumbnail) is called as each run finishes."""
    results, failed = [], 0
    for job in jobs:
        rec, thumb = run(job, out)
        failed += rec["status"] != "ok"
        results.append((rec, thumb))
        if on_result:
            on_result(len(results) - 1, rec, thumb)
        if progress:
            progress.update(len(results) - failed, 0, failed, final=len(results) == len(jobs))
    return results


def run_on_cluster(jobs, out, client, retries=3, progress=None, task=run, poll=0.2, on_result=None):
    """Every run as one task on the client's cluster; returns [(record, thumbnail)] in the
    order of jobs, and calls on_result(index, record, thumbnail) as each finishes. A task that
    errs (its worker died more often than the scheduler allows, or the task could not run at
    all) gives a failed record; the others go on.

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
            if on_result:
                on_result(k, rec, thumb)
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


class Collector:
    """The records of a sweep's runs, in the order of its jobs, kept as they come: each run's
    record goes to the journal (on disk before the run counts as done) and results.csv is
    written again, at most every `interval` seconds, so that it stays cheap for sweeps of many
    thousand runs; finish() writes every output from the runs finished so far."""

    def __init__(self, out, jobs, journal, kept=None, interval=1.0):
        self.out, self.jobs, self.journal, self.interval = out, jobs, journal, interval
        self.results: list = [None] * len(jobs)
        for k, result in (kept or {}).items():
            self.results[k] = result
        self.todo = [k for k, r in enumerate(self.results) if r is None]
        self.last_csv = float("-inf")

    def pending_jobs(self):
        return [self.jobs[k] for k in self.todo]

    def finished(self):
        return [r for r in self.results if r is not None]

    def __call__(self, index, rec, thumb):
        """on_result of run_serial and run_on_cluster, whose jobs are pending_jobs()."""
        k = self.todo[index]
        self.journal.append(self.jobs[k], rec)
        self.results[k] = (rec, thumb)
        now = time.monotonic()
        if now - self.last_csv >= self.interval:
            write_csv(self.out / "results.csv", [r for r, _ in self.finished()])
            self.last_csv = now

    def finish(self):
        return finish(self.out, self.finished())
