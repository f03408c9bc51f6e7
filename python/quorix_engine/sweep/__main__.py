"""Command line of the sweep: python -m quorix_engine.sweep --help"""

import argparse
import os
import pathlib
import sys
import time

from ..demo import SCENES
from ..demo.__main__ import default_out, parse_size, positive
from ..demo.batch import scene_parameters
from .driver import Progress, finish, run_on_cluster, run_serial
from .grid import expand, parse_assignment


def build_parser():
    p = argparse.ArgumentParser(
        prog="python -m quorix_engine.sweep",
        description="Runs a scene of the demo over a grid of parameters and seeds, one Dask task per run.",
        epilog="Parameters per scene: " + "; ".join(
            f"{s}: {', '.join(scene_parameters(s))}" for s in SCENES))
    p.add_argument("--scene", default="dam_break", choices=SCENES, help="scene to run (default: dam_break)")
    p.add_argument("--set", action="append", default=[], metavar="NAME=V1,V2,...",
                   help="values of one parameter (repeat for more parameters; every combination runs)")
    p.add_argument("--seeds", type=positive, metavar="N",
                   help="run every combination from N perturbed starts (seeds 1..N); "
                        "default: once, from the scene's own start (seed 0)")
    p.add_argument("--frames", type=positive, help="frames per run (default: the scene's own)")
    p.add_argument("--size", type=parse_size, default=(640, 360), metavar="WxH",
                   help="image size in pixels (default: 640x360)")
    p.add_argument("--every", type=positive, default=1, metavar="K",
                   help="write every K-th frame of a run as PNG (default: 1; the last frame always)")
    p.add_argument("--out", type=pathlib.Path, default=None,
                   help="output folder, seen by every worker under the same path "
                        "(default: out/sweep in the repository, or in the current folder)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786 "
                        "(default: a LocalCluster on this machine)")
    p.add_argument("--workers", type=positive, metavar="N",
                   help="worker processes of the LocalCluster (default: one per core)")
    p.add_argument("--retries", type=int, default=3, metavar="N",
                   help="how often a run is started again when its worker is lost (default: 3)")
    p.add_argument("--serial", action="store_true",
                   help="run everything one after the other in this process, without Dask")
    return p


def local_cluster(workers, retries):
    import dask
    from distributed import LocalCluster

    # A run whose worker dies is started again on another worker this many times.
    dask.config.set({"distributed.scheduler.allowed-failures": retries})
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        assignments = [parse_assignment(args.scene, a) for a in args.set]
        seeds = range(1, args.seeds + 1) if args.seeds else (0,)
        jobs = expand(args.scene, assignments, seeds, args.frames, args.size, args.every)
    except ValueError as e:
        parser.error(str(e))
    if args.retries < 0:
        parser.error("--retries must be at least 0")
    out = (args.out if args.out is not None else default_out() / "sweep").resolve()
    out.mkdir(parents=True, exist_ok=True)
    print(f"sweep: {len(jobs)} runs of {args.scene}, {jobs[0].frames} frames each, "
          f"{args.size[0]}x{args.size[1]}, into {out}", file=sys.stderr)
    t0 = time.perf_counter()
    if args.serial:
        results = run_serial(jobs, out, Progress(len(jobs)))
    else:
        from distributed import Client

        cluster = None
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = local_cluster(args.workers or len(os.sched_getaffinity(0)), args.retries)
            client = Client(cluster)
        try:
            threads = client.nthreads()
            print(f"sweep: {len(threads)} workers, {sum(threads.values())} threads, "
                  f"scheduler {client.scheduler_info()['address']} (connected in {time.perf_counter() - t0:.1f} s)",
                  file=sys.stderr)
            # The clock of the time left starts once the workers are there.
            results = run_on_cluster(jobs, out, client, args.retries, Progress(len(jobs)))
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    records = finish(out, results)
    wall = time.perf_counter() - t0
    failed = [r for r in records if r["status"] != "ok"]
    print(f"sweep: {len(records) - len(failed)} runs done, {len(failed)} failed, {wall:.1f} s; "
          f"results {out / 'results.csv'}, last frames {out / 'overview.png'}", file=sys.stderr)
    for r in failed:
        print(f"  failed: {r['run']}: {r['error']}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
