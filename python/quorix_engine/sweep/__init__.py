"""Parameter sweeps of the demo's scenes on Dask's distributed scheduler.

    python -m quorix_engine.sweep --scene dam_break --set viscosity=0,0.01,0.05 \\
        --set count=5000,20000 --seeds 3 --frames 120 --out sweeps/viscosity

The grid (every combination of the values, times the seeds) is expanded into runs; each run
is one Dask task on a worker process with one thread (the kernels hold the interpreter
lock). Without --scheduler a LocalCluster on this machine's cores runs them; with
--scheduler ADDRESS the cluster of `dask scheduler` and `dask worker` behind that address
does. Each run writes its frames and contact sheet to OUT/<run name>/ (a folder every
worker sees under the same path) and returns a small record; the driver keeps each record as
its run finishes (OUT/runs.jsonl, synced) and writes OUT/results.csv, OUT/results.parquet,
OUT/overview.png (the last frame of every run) and OUT/summary.png (the figures against the
parameters). The same command run again into the same folder runs only what did not finish.
"""

from .driver import Collector, run_on_cluster, run_serial
from .grid import Run, expand, parse_assignment
from .journal import Journal
from .report import finish
from .runs import TIMING_FIELDS, run

__all__ = ["Collector", "Journal", "Run", "TIMING_FIELDS", "expand", "finish", "parse_assignment", "run",
           "run_on_cluster", "run_serial"]
