"""What a sweep has finished, kept on disk as it happens: OUT/runs.jsonl holds one line per
finished run (its settings and its record), appended, flushed and synced before the sweep
counts the run as done. An interrupted sweep, or one whose driver machine went down, loses
no finished run, and the same command run again into the same folder takes the runs that
finished from here and runs only the rest."""

import dataclasses
import json
import os
import pathlib
import tempfile

from .runs import kept_thumbnail

NAME = "runs.jsonl"


class SettingsConflict(ValueError):
    """The folder holds a run of the same name made with other settings: running it again
    would overwrite those results."""


def settings(job):
    """A run's settings as JSON values; two runs with equal settings give equal records. How
    often a run saves its state does not change what comes out, so it is not one of them."""
    d = dataclasses.asdict(job)
    del d["checkpoint_every"]
    d["params"] = [list(p) for p in job.params]
    d["size"] = list(job.size)
    return d


def describe(s):
    """The settings a run's name does not show."""
    try:
        return f"{s['frames']} frames, {s['size'][0]}x{s['size'][1]}, every {s['every']}"
    except (KeyError, IndexError, TypeError):
        return "other settings"


class Journal:
    def __init__(self, out):
        self.path = pathlib.Path(out) / NAME
        self.entries: dict[str, dict] = {}  # run name -> its latest line
        if self.path.exists():
            self._read()

    def _read(self):
        with open(self.path, "rb") as f:
            data = f.read()
        for line in data.splitlines():
            try:
                entry = json.loads(line)
                name = entry["record"]["run"]
            except (ValueError, KeyError, TypeError):
                continue  # a line cut short when the machine went down: that run is not finished
            self.entries[name] = entry
        if data and not data.endswith(b"\n"):
            # The next line must not be glued to the torn one.
            with open(self.path, "ab") as f:
                f.write(b"\n")
                f.flush()
                os.fsync(f.fileno())

    def finished(self, jobs, out):
        """{index in jobs: (record, thumbnail)} of the runs that finished earlier: the same
        settings, status ok, and the last frame the record describes still in the run's
        folder. Raises SettingsConflict for a run whose folder holds other settings' results."""
        kept = {}
        for k, job in enumerate(jobs):
            entry = self.entries.get(job.name)
            if entry is None:
                continue
            ours = settings(job)
            if entry.get("settings") != ours:
                raise SettingsConflict(
                    f"{out} already holds run {job.name} with {describe(entry.get('settings'))} "
                    f"(this sweep: {describe(ours)}); choose another --out, or remove that folder")
            rec = entry["record"]
            if rec.get("status") != "ok":
                continue
            thumb = kept_thumbnail(job, out, rec)
            if thumb is not None:
                kept[k] = (rec, thumb)
        return kept

    def append(self, job, record):
        """Adds a finished run, on disk before this returns."""
        line = json.dumps({"settings": settings(job), "record": record}, allow_nan=True) + "\n"
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()
            os.fsync(f.fileno())
        self.entries[record["run"]] = {"settings": settings(job), "record": record}


def replace_atomically(path, write):
    """Calls write(file) on a temporary file beside path, syncs it and puts it in path's place,
    so a reader (or an interrupted sweep) sees the old file or the new one, never a part."""
    path = pathlib.Path(path)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        pathlib.Path(tmp).unlink(missing_ok=True)
        raise
