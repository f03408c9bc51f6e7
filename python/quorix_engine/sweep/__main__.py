"""Command line of the sweep: python -m quorix_engine.sweep --help"""

import argparse
import asyncio
import math
import os
import pathlib
import socket
import sys
import tempfile
import time
import urllib.parse

from ..demo import SCENES
from ..demo.__main__ import default_out, parse_size, positive
from ..demo.batch import scene_parameters
from .driver import Collector, Progress, run_on_cluster, run_serial
from .grid import expand, parse_assignment
from .journal import NAME as JOURNAL, Journal, SettingsConflict

# Exit status of a sweep stopped by Ctrl-C, as a shell reports a process that SIGINT ended.
INTERRUPTED = 128 + 2


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds above 0, got {text!r}")
    return value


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
    p.add_argument("--checkpoint-every", type=positive, default=0, metavar="K",
                   help="save each run's state every K frames in its folder, so that a run that is "
                        "interrupted or whose worker is lost goes on from there (default: never)")
    p.add_argument("--out", type=pathlib.Path, default=None,
                   help="output folder, seen by every worker under the same path "
                        "(default: out/sweep in the repository, or in the current folder); "
                        "a sweep run again into the same folder keeps the runs that finished there")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786 "
                        "(default: a LocalCluster on this machine)")
    p.add_argument("--connect-timeout", type=seconds, default=10.0, metavar="SECONDS",
                   help="how long to wait for the scheduler given by --scheduler to answer (default: 10)")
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
    # The scheduler, the workers and the dashboard listen on loopback only: nothing outside
    # this machine has a reason to reach a LocalCluster.
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address="127.0.0.1:0")


def prepare_out(parser, out):
    """The output folder, made where it is missing; a path that cannot be one (a file, a path
    under a file, a place this process may not write) is a command-line error, found before
    any run starts."""
    if out.exists() and not out.is_dir():
        parser.error(f"--out {out}: is a file, not a folder")
    try:
        out.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=out):
            pass
    except OSError as e:
        parser.error(f"--out {out}: {e.strerror or e}")
    if (out / "results.csv").exists() and not (out / JOURNAL).exists():
        # Results of a sweep that kept no journal: this one could neither resume them nor
        # write its own without overwriting them.
        parser.error(f"--out {out}: holds results.csv of an earlier sweep but no {JOURNAL} to resume it by; "
                     "choose another folder")


def refused_at_once(address, timeout):
    """Why a TCP scheduler address cannot be reached when that is clear at once (nothing
    listens there, the host name is unknown), else None; waiting for an address that does
    not answer is left to the client's own timeout."""
    parts = urllib.parse.urlsplit(address if "://" in address else "tcp://" + address)
    if parts.scheme != "tcp":
        return None
    try:
        host, port = parts.hostname, parts.port
    except ValueError:
        return None
    if not host or port is None:
        return None
    try:
        socket.create_connection((host, port), timeout=timeout).close()
    except ConnectionRefusedError:
        return "connection refused: nothing listens there"
    except socket.gaierror as e:
        return f"unknown host {host!r} ({e.strerror})"
    except OSError:
        return None
    return None


def handshake(address, timeout):
    """Connects to the address and waits for the scheduler's greeting, all within the timeout.
    The client's own timeout bounds the connection but not the greeting: a port that accepts
    and then says nothing (another program, a scheduler that hangs) would keep it waiting
    for ever."""
    from distributed.comm import connect as open_comm

    async def greet():
        comm = await open_comm(address, timeout=timeout)
        await comm.close()

    asyncio.run(asyncio.wait_for(greet(), timeout))


def connect(parser, address, timeout):
    from distributed import Client

    why = refused_at_once(address, timeout)
    if why is None:
        try:
            handshake(address, timeout)
            return Client(address, timeout=timeout)
        except OSError as e:  # TimeoutError, or the connection's "Timed out trying to connect"
            timed_out = isinstance(e, TimeoutError) or "timed out" in str(e).lower()
            why = f"no answer within {timeout:g} s" if timed_out else f"{type(e).__name__}: {e}"
        except ValueError as e:  # an address the client cannot read
            why = str(e)
    parser.error(f"--scheduler {address}: cannot reach a Dask scheduler: {why}")


def dashboard(client):
    """The address of the cluster's dashboard, or why there is none."""
    try:
        link = client.dashboard_link
    except (KeyError, AttributeError, OSError):
        link = None
    return link or "none (the scheduler serves no dashboard; it needs bokeh)"


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        assignments = [parse_assignment(args.scene, a) for a in args.set]
        seeds = range(1, args.seeds + 1) if args.seeds else (0,)
        jobs = expand(args.scene, assignments, seeds, args.frames, args.size, args.every, args.checkpoint_every)
    except ValueError as e:
        parser.error(str(e))
    if args.retries < 0:
        parser.error("--retries must be at least 0")
    out = (args.out if args.out is not None else default_out() / "sweep").resolve()
    prepare_out(parser, out)
    journal = Journal(out)
    try:
        collector = Collector(out, jobs, journal, journal.finished(jobs, out))
    except SettingsConflict as e:
        parser.error(str(e))
    todo = collector.pending_jobs()
    print(f"sweep: {len(jobs)} runs of {args.scene}, {jobs[0].frames} frames each, "
          f"{args.size[0]}x{args.size[1]}, into {out}", file=sys.stderr)
    if len(todo) < len(jobs):
        print(f"sweep: {len(jobs) - len(todo)} runs finished earlier in this folder and are kept; "
              f"{len(todo)} to run", file=sys.stderr)
    t0 = time.perf_counter()
    interrupted = False
    try:
        if not todo:
            pass
        elif args.serial:
            run_serial(todo, out, Progress(len(todo)), on_result=collector)
        else:
            cluster = None
            if args.scheduler:
                client = connect(parser, args.scheduler, args.connect_timeout)
            else:
                from distributed import Client

                cluster = local_cluster(args.workers or len(os.sched_getaffinity(0)), args.retries)
                client = Client(cluster)
            try:
                threads = client.nthreads()
                print(f"sweep: {len(threads)} workers, {sum(threads.values())} threads, "
                      f"scheduler {client.scheduler_info()['address']} (connected in {time.perf_counter() - t0:.1f} s)",
                      file=sys.stderr)
                print(f"sweep: dashboard {dashboard(client)}", file=sys.stderr, flush=True)
                # The clock of the time left starts once the workers are there.
                run_on_cluster(todo, out, client, args.retries, Progress(len(todo)), on_result=collector)
            finally:
                client.close()
                if cluster is not None:
                    cluster.close()
    except KeyboardInterrupt:
        interrupted = True
    records = collector.finish()
    wall = time.perf_counter() - t0
    failed = [r for r in records if r["status"] != "ok"]
    if interrupted:
        print(f"\nsweep: interrupted after {wall:.1f} s; {len(records)} of {len(jobs)} runs finished and are kept "
              f"in {out / 'results.csv'}; the same command goes on with the others", file=sys.stderr)
        return INTERRUPTED
    print(f"sweep: {len(records) - len(failed)} runs done, {len(failed)} failed, {wall:.1f} s; "
          f"results {out / 'results.csv'} and {out / 'results.parquet'}, last frames {out / 'overview.png'}, "
          f"figures {out / 'summary.png'}", file=sys.stderr)
    for r in failed:
        print(f"  failed: {r['run']}: {r['error']}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
