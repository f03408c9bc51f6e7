"""Sweeps on a local Dask cluster of two worker processes: the same records as the runs done
one by one in this process, failed runs reported while the others complete, and a run whose
worker is killed started again elsewhere."""

import csv
import os
import pathlib
import signal
import threading
import time

import pytest

from distributed import Client, LocalCluster

from quorix_engine.sweep import TIMING_FIELDS, Run, expand, finish, parse_assignment, run_on_cluster, run_serial
from quorix_engine.sweep.__main__ import main

SIZE = (96, 54)
# Debian's tornado warns about its own event loop handling under Python 3.11.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as c:
            yield c


def lasting(records):
    return [{k: v for k, v in r.items() if k not in TIMING_FIELDS} for r in records]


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
    with open(tmp_path / "cluster" / "results.csv") as f:
        rows = list(csv.DictReader(f))
    assert [row["run"] for row in rows] == [s.name for s in jobs]
    assert [row["digest"] for row in rows] == [r["digest"] for r in b]
    assert rows[0]["viscosity"] == "0.0" and rows[0]["seed"] == "1" and float(rows[0]["kinetic_energy"]) > 0
    for s in jobs:
        folder = tmp_path / "cluster" / s.name
        assert sorted(p.name for p in folder.glob("*.png")) == \
            ["contact_sheet.png"] + [f"frame_{k:04d}.png" for k in range(1, 13)]
    assert (tmp_path / "cluster" / "overview.png").stat().st_size > 0


def test_a_failing_run_is_reported_and_the_others_complete(client, tmp_path, capsys):
    # A negative substep count is refused by the fluid step: that run fails on its worker.
    code = main(["--scene", "dam_break", "--set", "count=200", "--set", "substeps=2,-1,3", "--frames", "4",
                 "--size", "64x36", "--out", str(tmp_path), "--scheduler", client.scheduler.address])
    assert code == 1
    with open(tmp_path / "results.csv") as f:
        rows = {row["run"]: row for row in csv.DictReader(f)}
    bad = rows.pop("dam_break-count=200-substeps=-1")
    assert bad["status"] == "failed" and bad["error"] and not bad["digest"]
    assert "Traceback" in (tmp_path / "dam_break-count=200-substeps=-1" / "error.txt").read_text()
    assert sorted(rows) == ["dam_break-count=200-substeps=2", "dam_break-count=200-substeps=3"]
    assert all(r["status"] == "ok" and len(r["digest"]) == 64 and r["error"] == "" for r in rows.values())
    err = capsys.readouterr().err
    assert "sweep: 3/3" not in err and "2/3 done, 0 running, 1 failed" in err
    assert "failed: dam_break-count=200-substeps=-1" in err


def test_a_run_whose_worker_is_killed_is_started_again(client, tmp_path):
    jobs = [Run("dam_break", (("count", 1500),), 0, 60, SIZE, 10),
            Run("dam_break", (("count", 300),), 0, 12, SIZE),
            Run("softbodies", (("count", 2),), 0, 12, SIZE)]
    victim = tmp_path / jobs[0].name / "worker.txt"
    killed = []

    def kill_first_worker():
        # The run writes where it executes before it starts simulating.
        deadline = time.monotonic() + 120
        while not victim.exists() or not victim.read_text().endswith("\n"):
            if time.monotonic() > deadline:
                return
            time.sleep(0.005)
        pid = int(victim.read_text().strip().rsplit(":", 1)[1])
        os.kill(pid, signal.SIGKILL)
        killed.append(pid)

    killer = threading.Thread(target=kill_first_worker)
    killer.start()
    results = run_on_cluster(jobs, tmp_path, client, retries=0)
    killer.join()
    assert killed, "the run never started"
    records = [r for r, _ in results]
    assert all(r["status"] == "ok" for r in records), [r.get("error") for r in records]
    assert records[0]["worker"].rsplit(":", 1)[1] != str(killed[0]), "the run finished before its worker was killed"
    reference = [r for r, _ in run_serial(jobs[:1], tmp_path / "serial")]
    assert lasting(records[:1]) == lasting(reference)
    # The nanny has put a new worker in the killed one's place.
    client.wait_for_workers(2, timeout=60)


@pytest.mark.parametrize("scene, text, message", [
    ("dam_break", "viscosty=0.1", "dam_break has no parameter 'viscosty'; it has "),
    ("dam_break", "count=1.5", "count: expected an integer, got '1.5'"),
    ("dam_break", "viscosity=thick", "viscosity: expected a number, got 'thick'"),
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
