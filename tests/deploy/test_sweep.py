"""Sweeps on a Dask cluster of separate processes on loopback (a `dask scheduler` and two
`dask worker` processes, as on a real cluster): the same records as the runs done one by one
in this process, failed runs reported while the others complete, a worker killed mid-sweep
without a run lost, records kept when a sweep is interrupted and a sweep resumed into the
same folder, and the command line's errors."""

import csv
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest
import pyarrow.parquet as pq
from matplotlib.collections import PathCollection
from PIL import Image

from distributed import Client

import quorix_engine
from quorix_engine.sweep import TIMING_FIELDS, Run, expand, finish, parse_assignment, run, run_on_cluster, run_serial
from quorix_engine.sweep.__main__ import main
from quorix_engine.sweep.report import summary_figure, tile_boxes

SIZE = (96, 54)
# Where the workers find the package this test imports: the installed wheel in CI, the
# source tree in a checkout.
PACKAGE_ROOT = str(pathlib.Path(quorix_engine.__file__).resolve().parents[1])


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout} s")
        time.sleep(0.02)


class LoopbackCluster:
    """A scheduler and workers started as processes of their own (each in a session of its
    own, so that a worker and the process its nanny runs go together) with this interpreter,
    so that they import the same quorix_engine as the test."""

    def __init__(self, folder):
        self.folder, self.workers = folder, []
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [PACKAGE_ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
        info = folder / "scheduler.json"
        self.scheduler = self._start("scheduler", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                     "--port", "0", "--dashboard-address", "127.0.0.1:0",
                                     "--scheduler-file", str(info))
        wait_for(lambda: info.exists() and info.stat().st_size > 0 and self.scheduler.poll() is None, 60,
                 "the scheduler's address")
        self.address = json.loads(info.read_text())["address"]
        assert self.address.startswith("tcp://127.0.0.1:")
        self.client = Client(self.address, timeout=30)

    def _start(self, name, module, *args):
        log = open(self.folder / f"{name}.log", "wb")
        return subprocess.Popen([sys.executable, "-m", module, *args], stdout=log, stderr=subprocess.STDOUT,
                                env=self.env, start_new_session=True)

    def add_worker(self):
        self.workers.append(self._start(f"worker{len(self.workers)}", "distributed.cli.dask_worker", self.address,
                                        "--host", "127.0.0.1", "--nthreads", "1", "--nworkers", "1",
                                        "--no-dashboard", "--death-timeout", "60"))

    def ensure_workers(self, n):
        alive = [p for p in self.workers if p.poll() is None]
        for _ in range(n - len(alive)):
            self.add_worker()
        self.client.wait_for_workers(n, timeout=90)

    def kill_worker_running(self, pid):
        """Kills the `dask worker` process (nanny and worker) whose worker has this pid."""
        group = os.getpgid(pid)
        (proc,) = [p for p in self.workers if p.pid == group]
        os.killpg(group, signal.SIGKILL)
        proc.wait(timeout=30)

    def close(self):
        self.client.close()
        for proc in self.workers + [self.scheduler]:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
        for proc in self.workers + [self.scheduler]:
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=15)


@pytest.fixture(scope="module")
def loopback(tmp_path_factory):
    cluster = LoopbackCluster(tmp_path_factory.mktemp("cluster"))
    try:
        cluster.ensure_workers(2)
        # The workers run the package under test, not another copy.
        files = cluster.client.run(lambda: __import__("quorix_engine").__file__)
        assert set(files.values()) == {quorix_engine.__file__}, files
        yield cluster
    finally:
        cluster.close()


@pytest.fixture
def client(loopback):
    loopback.ensure_workers(2)
    return loopback.client


def lasting(records):
    return [{k: v for k, v in r.items() if k not in TIMING_FIELDS} for r in records]


def check_overview(out, jobs, records):
    """overview.png holds, at each run's tile, the last frame in that run's folder (the runs
    here are small enough to keep their frames' full size), a dark red tile for a failed run,
    and the background everywhere else; the tiles do not overlap."""
    (width, height), boxes = tile_boxes(len(jobs), *SIZE)
    expected = Image.new("RGB", (width, height), (16, 18, 24))
    for k, ((x, y), job, rec) in enumerate(zip(boxes, jobs, records)):
        assert 0 <= x and x + SIZE[0] <= width and 0 <= y and y + SIZE[1] <= height
        assert all(abs(x - a) >= SIZE[0] or abs(y - b) >= SIZE[1] for a, b in boxes[:k])
        if rec["status"] == "ok":
            tile = Image.open(out / job.name / f"frame_{job.frames:04d}.png").convert("RGB")
        else:
            tile = Image.new("RGB", SIZE, (70, 20, 24))
        assert tile.size == SIZE
        expected.paste(tile, (x, y))
    with Image.open(out / "overview.png") as image:
        assert image.size == (width, height)
        assert image.convert("RGB").tobytes() == expected.tobytes()


def read_csv(path):
    with open(path) as f:
        return list(csv.DictReader(f))


def test_cluster_records_equal_the_runs_done_one_by_one(client, tmp_path):
    jobs = expand("dam_break", [("count", [300]), ("viscosity", [0.0, 0.05])], seeds=(1, 2), frames=12, size=SIZE)
    jobs += expand("softbodies", [("count", [2])], seeds=(0, 3), frames=12, size=SIZE)
    assert len(jobs) == 6
    on_cluster = run_on_cluster(jobs, tmp_path / "cluster", client)
    serial = run_serial(jobs, tmp_path / "serial")
    a, b = finish(tmp_path / "cluster", on_cluster), [r for r, _ in serial]
    assert all(r["status"] == "ok" for r in a), [r.get("error") for r in a]
    assert lasting(a) == lasting(b)
    assert [t for _, t in on_cluster] == [t for _, t in serial]
    # The work was shared, and every parameter and seed changed the outcome.
    assert len({r["worker"] for r in a}) == 2
    assert len({r["digest"] for r in a}) == len(jobs)
    rows = read_csv(tmp_path / "cluster" / "results.csv")
    assert [row["run"] for row in rows] == [s.name for s in jobs]
    assert [row["digest"] for row in rows] == [r["digest"] for r in b]
    assert rows[0]["viscosity"] == "0.0" and rows[0]["seed"] == "1" and float(rows[0]["kinetic_energy"]) > 0
    # The parquet file holds the same rows with their types; a field a run lacks is null.
    columns = list(rows[0])
    assert pq.read_table(tmp_path / "cluster" / "results.parquet").to_pylist() == \
        [{c: r.get(c) for c in columns} for r in a]
    for s in jobs:
        folder = tmp_path / "cluster" / s.name
        assert sorted(p.name for p in folder.glob("*.png")) == \
            ["contact_sheet.png"] + [f"frame_{k:04d}.png" for k in range(1, 13)]
    check_overview(tmp_path / "cluster", jobs, a)


@pytest.mark.parametrize("mode", ["serial", "cluster"])
def test_failing_runs_are_reported_and_the_others_complete(mode, request, tmp_path, capsys):
    # A negative substep count is refused by the fluid step; a run folder that is a file
    # cannot take the run's frames. Both runs fail; the sweep goes on with the third.
    blocked = tmp_path / "dam_break-count=200-substeps=3"
    blocked.write_text("not a folder\n")
    where = ["--serial"] if mode == "serial" else ["--scheduler", request.getfixturevalue("client").scheduler.address]
    code = main(["--scene", "dam_break", "--set", "count=200", "--set", "substeps=2,-1,3", "--frames", "4",
                 "--size", "96x54", "--out", str(tmp_path), *where])
    assert code == 1
    rows = {row["run"]: row for row in read_csv(tmp_path / "results.csv")}
    bad = rows.pop("dam_break-count=200-substeps=-1")
    assert bad["status"] == "failed" and bad["error"] and not bad["digest"]
    assert "Traceback" in (tmp_path / "dam_break-count=200-substeps=-1" / "error.txt").read_text()
    lost = rows.pop("dam_break-count=200-substeps=3")
    assert lost["status"] == "failed" and lost["error"].startswith("FileExistsError: ")
    assert blocked.read_text() == "not a folder\n"
    assert rows["dam_break-count=200-substeps=2"]["status"] == "ok"
    assert len(rows["dam_break-count=200-substeps=2"]["digest"]) == 64
    err = capsys.readouterr().err
    assert "1/3 done, 0 running, 2 failed" in err and "sweep: 3/3" not in err
    assert "failed: dam_break-count=200-substeps=-1" in err and "failed: dam_break-count=200-substeps=3" in err
    jobs = expand("dam_break", [("count", [200]), ("substeps", [2, -1, 3])], frames=4, size=SIZE)
    check_overview(tmp_path, jobs, [{"status": "ok"}, {"status": "failed"}, {"status": "failed"}])


def test_a_worker_killed_mid_sweep_loses_no_run(loopback, client, tmp_path):
    """The command line against the cluster: it names the dashboard, and when the `dask worker`
    running the long run is killed, that run is done again on the other worker."""
    out = tmp_path / "sweep"
    argv = ["--scene", "dam_break", "--set", "count=1500,300", "--frames", "30", "--every", "10",
            "--size", "96x54", "--out", str(out), "--scheduler", loopback.address, "--connect-timeout", "30"]
    jobs = expand("dam_break", [("count", [1500, 300])], frames=30, size=SIZE, every=10)
    victim = out / jobs[0].name / "worker.txt"
    sweep = subprocess.Popen([sys.executable, "-m", "quorix_engine.sweep", *argv], env=loopback.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The run writes where it executes before it starts simulating.
        wait_for(lambda: victim.exists() and victim.read_text().endswith("\n") or sweep.poll() is not None, 120,
                 "the long run's start")
        assert sweep.poll() is None, sweep.communicate()[1]
        killed = int(victim.read_text().strip().rsplit(":", 1)[1])
        loopback.kill_worker_running(killed)
        _, err = sweep.communicate(timeout=300)
    finally:
        if sweep.poll() is None:
            sweep.kill()
            sweep.wait(timeout=30)
    assert sweep.returncode == 0, err
    records = pq.read_table(out / "results.parquet").to_pylist()
    assert [r["status"] for r in records] == ["ok", "ok"], [r["error"] for r in records]
    assert records[0]["worker"].rsplit(":", 1)[1] != str(killed), "the run finished before its worker was killed"
    reference = [r for r, _ in run_serial(jobs, tmp_path / "serial")]
    assert lasting(records) == lasting(reference)
    assert [row["digest"] for row in read_csv(out / "results.csv")] == [r["digest"] for r in reference]
    check_overview(out, jobs, records)
    with Image.open(out / "summary.png") as image:
        assert image.format == "PNG" and min(image.size) > 100
    # While it ran, the sweep named the dashboard the scheduler serves (on loopback).
    (link,) = [line.split()[-1] for line in err.splitlines() if line.startswith("sweep: dashboard ")]
    assert link.startswith("http://127.0.0.1:"), link
    with urllib.request.urlopen(link, timeout=30) as page:
        assert page.status == 200


def test_an_interrupted_sweep_keeps_its_finished_runs_and_resumes(tmp_path, capsys):
    out = tmp_path / "sweep"
    # Three small runs, then three large ones: Ctrl-C arrives while the first large one runs.
    argv = ["--serial", "--scene", "dam_break", "--set", "count=100,1500", "--seeds", "3", "--frames", "6",
            "--size", "96x54", "--out", str(out)]
    jobs = expand("dam_break", [("count", [100, 1500])], seeds=(1, 2, 3), frames=6, size=SIZE)
    sweep = subprocess.Popen([sys.executable, "-m", "quorix_engine.sweep", *argv],
                             env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        started = out / jobs[3].name / "worker.txt"
        wait_for(lambda: started.exists() or sweep.poll() is not None, 120, "the fourth run's start")
        sweep.send_signal(signal.SIGINT)
        _, err = sweep.communicate(timeout=120)
    finally:
        if sweep.poll() is None:
            sweep.kill()
            sweep.wait(timeout=30)
    assert sweep.returncode == 130, err
    assert "Traceback" not in err and "3 of 6 runs finished and are kept" in err
    kept = read_csv(out / "results.csv")
    assert [(r["run"], r["status"]) for r in kept] == [(j.name, "ok") for j in jobs[:3]]
    check_overview(out, jobs[:3], kept)

    # Other settings for the same runs would overwrite their results: refused.
    with pytest.raises(SystemExit) as e:
        main(argv[:-2] + ["--frames", "7", "--out", str(out)])
    assert e.value.code == 2
    assert f"already holds run {jobs[0].name} with 6 frames, 96x54, every 1 (this sweep: 7 frames" in \
        capsys.readouterr().err

    # A run whose last frame is gone is not finished; a journal line cut short by a crash
    # loses nothing else.
    (out / jobs[0].name / "frame_0006.png").unlink()
    with open(out / "runs.jsonl", "a") as f:
        f.write('{"settings": {"scene": "dam_')
    again = [(out / j.name / "worker.txt").read_text() for j in jobs[1:3]]
    assert main(argv) == 0
    assert "2 runs finished earlier in this folder and are kept; 4 to run" in capsys.readouterr().err
    assert [(out / j.name / "worker.txt").read_text() for j in jobs[1:3]] == again
    records = pq.read_table(out / "results.parquet").to_pylist()
    assert [(r["run"], r["status"]) for r in records] == [(j.name, "ok") for j in jobs]
    # The records kept from the journal are those the runs give when done now.
    reference = [r for r, _ in run_serial(jobs[:3], tmp_path / "serial")]
    assert lasting(records[:3]) == lasting(reference)
    assert [r["run"] for r in read_csv(out / "results.csv")] == [j.name for j in jobs]
    check_overview(out, jobs, records)


@pytest.mark.parametrize("scene, count", [("dam_break", 300), ("sand_heat", 300), ("softbodies", 2)])
def test_a_run_goes_on_from_its_last_checkpoint(scene, count, tmp_path):
    job = Run(scene, (("count", count),), 2, 12, SIZE, every=1, checkpoint_every=5)
    rec, thumb = run(job, tmp_path / "whole")
    whole = tmp_path / "whole" / job.name
    assert sorted(p.name for p in whole.glob("checkpoint_*")) == ["checkpoint_0005.npz", "checkpoint_0010.npz"]
    # What an attempt killed during frame 11 leaves: the frames up to 10 and their
    # checkpoints; and a damaged checkpoint after them, which is passed over.
    cut = tmp_path / "cut" / job.name
    cut.mkdir(parents=True)
    for k in range(1, 11):
        (cut / f"frame_{k:04d}.png").write_bytes((whole / f"frame_{k:04d}.png").read_bytes())
    for k in (5, 10):
        (cut / f"checkpoint_{k:04d}.npz").write_bytes((whole / f"checkpoint_{k:04d}.npz").read_bytes())
    (cut / "checkpoint_0011.npz").write_bytes(b"PK\x03\x04 cut short")
    again, thumb_again = run(job, tmp_path / "cut")
    assert (rec["resumed_from"], again["resumed_from"]) == (0, 10)
    assert lasting([again]) == lasting([rec]) and thumb_again == thumb
    for name in [f"frame_{k:04d}.png" for k in range(1, 13)] + ["contact_sheet.png"]:
        assert (cut / name).read_bytes() == (whole / name).read_bytes(), name


@pytest.fixture
def silent_listener():
    """An address on loopback that accepts connections and never answers."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        yield f"tcp://127.0.0.1:{server.getsockname()[1]}"


def refused_address():
    with socket.create_server(("127.0.0.1", 0)) as s:
        port = s.getsockname()[1]
    return f"tcp://127.0.0.1:{port}"


@pytest.mark.parametrize("args, message", [
    (["--out", "{file}"], "--out {file}: is a file, not a folder"),
    (["--out", "{file}/under"], "--out {file}/under: Not a directory"),
    (["--out", "/sys/qx_sweep_out"], "--out /sys/qx_sweep_out: "),
    (["--scheduler", "{refused}", "--connect-timeout", "30"],
     "--scheduler {refused}: cannot reach a Dask scheduler: connection refused"),
    (["--scheduler", "{silent}", "--connect-timeout", "1"],
     "--scheduler {silent}: cannot reach a Dask scheduler: no answer within 1 s"),
    (["--connect-timeout", "nan"], "argument --connect-timeout: must be a finite number of seconds above 0"),
    (["--connect-timeout", "0"], "argument --connect-timeout: must be a finite number of seconds above 0"),
    (["--set", "viscosity=0.1,nan"], "viscosity: expected a finite number, got 'nan'"),
])
def test_command_line_errors(args, message, tmp_path, capsys, request):
    file = tmp_path / "a_file"
    file.write_text("")
    names = {"file": file, "refused": refused_address()}
    if any("{silent}" in a for a in args):
        names["silent"] = request.getfixturevalue("silent_listener")
    t0 = time.monotonic()
    with pytest.raises(SystemExit) as e:
        main([a.format(**names) for a in args] + ["--out", str(tmp_path / "out")] * ("--out" not in args))
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert f"error: {message.format(**names)}" in err and "Traceback" not in err
    assert time.monotonic() - t0 < 20, "the error took as long as a wait that cannot succeed"
    assert not (tmp_path / "out" / "results.csv").exists()


def test_the_default_cluster_is_on_loopback_and_names_its_dashboard(tmp_path, capsys):
    code = main(["--scene", "softbodies", "--set", "count=1", "--frames", "2", "--size", "64x36", "--workers", "1",
                 "--out", str(tmp_path)])
    assert code == 0
    err = capsys.readouterr().err
    assert "scheduler tcp://127.0.0.1:" in err
    (link,) = [line.split()[-1] for line in err.splitlines() if line.startswith("sweep: dashboard ")]
    assert link.startswith("http://127.0.0.1:") and link.endswith("/status"), link


def test_summary_plots_every_figure_against_every_swept_parameter():
    records = [dict(run=f"r{k}", scene="dam_break", count=count, viscosity=0.01, granular=granular, seed=seed,
                    status="ok", error="", frames=3, particles=count, digest="", kinetic_energy=count + seed + granular,
                    front_x=seed / 10, ms_per_frame=1.0)
               for k, (count, granular, seed) in enumerate(
                   (c, g, s) for c in (100, 200) for g in (False, True) for s in (1, 2, 3))]
    records.append(dict(run="bad", scene="dam_break", count=300, viscosity=0.01, granular=False, seed=1,
                        status="failed", error="ValueError: no"))
    fig = summary_figure(records)
    axes = fig.axes
    # Rows: the figures (not the particle count, the bookkeeping or the timing); columns: the
    # parameters that vary (viscosity does not); the failed run is not drawn.
    assert [(ax.get_ylabel(), ax.get_xlabel()) for ax in axes] == [
        ("kinetic_energy", "count"), ("kinetic_energy", "granular"), ("front_x", "count"), ("front_x", "granular")]
    ok = records[:-1]
    for ax in axes:
        param, name = ax.get_xlabel(), ax.get_ylabel()
        dots = [c for c in ax.collections if isinstance(c, PathCollection)]
        points = sorted((float(x), float(y)) for c in dots for x, y in c.get_offsets())
        assert points == sorted((float(r[param]), float(r[name])) for r in ok)
        # One series per value of the other parameter, each with a line and a band (three seeds).
        assert len(dots) == 2 and len(ax.lines) == 2 and len(ax.collections) == 4
    assert [t.get_text() for t in axes[1].get_xticklabels()] == ["False", "True"]
    assert summary_figure(records[-1:]) is None


@pytest.mark.parametrize("scene, text, message", [
    ("dam_break", "viscosty=0.1", "dam_break has no parameter 'viscosty'; it has "),
    ("dam_break", "count=1.5", "count: expected an integer, got '1.5'"),
    ("dam_break", "viscosity=thick", "viscosity: expected a number, got 'thick'"),
    ("dam_break", "viscosity=inf", "viscosity: expected a finite number, got 'inf'"),
    ("dam_break", "sub_dt=-Infinity", "sub_dt: expected a finite number, got '-Infinity'"),
    ("dam_break", "granular=maybe", "granular: expected true or false, got 'maybe'"),
    ("dam_break", "viscosity", "expected NAME=VALUE[,VALUE...], got 'viscosity'"),
    ("softbodies", "viscosity=0.1", "softbodies has no parameter 'viscosity'; it has count, iters, substeps"),
])
def test_bad_assignments(scene, text, message):
    with pytest.raises(ValueError) as e:
        parse_assignment(scene, text)
    assert str(e.value).startswith(message)


def test_grid_expansion():
    jobs = expand("sand_heat", [parse_assignment("sand_heat", "count=100,200"),
                                 parse_assignment("sand_heat", "granular=true, off")], seeds=(1, 2), size=SIZE)
    assert [s.name for s in jobs][:3] == ["sand_heat-count=100-granular=true-seed=1",
                                           "sand_heat-count=100-granular=true-seed=2",
                                           "sand_heat-count=100-granular=false-seed=1"]
    assert len(jobs) == 8 and {s.frames for s in jobs} == {300}
    with pytest.raises(ValueError, match="run sand_heat-count=100 appears twice"):
        expand("sand_heat", [("count", [100, 100])])
