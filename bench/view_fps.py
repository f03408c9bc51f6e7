"""Frames per second the live viewer delivers to one client, against the demo's own frame rate
measured in the same run, and the time a frame takes from the end of its rendering on the
server to its drawing in a browser for each way a frame can travel.

    python bench/view_fps.py [--scene dam_break] [--size 1280x720] [--seconds 8] [--rounds 8]
                             [--formats rgb,jpeg,png,webp] [--no-browser]

The demo's rate is the scene stepped and rendered in this process, as the demo does it (no
PNG writing). The viewer runs in a child process (python -m quorix_engine.view) and a client
on this machine reads its WebSocket as fast as it can. Short windows alternate demo and
viewer (the viewer paused while the demo runs), so both see the same load on a shared
machine; the ratio of the totals is the figure, not the rates. The CPU time per frame (this
process for the demo; the server and its simulation process for the viewer) is printed too:
it shows the viewer's own cost per frame whatever else the machine does.

While the client reads, a second task asks for /status every 50 ms: the time those answers
take shows whether the server's event loop stays responsive while the simulation runs (the
kernels hold the interpreter lock from entry to return; on a thread of the server's process,
the loop would wait behind each call; the simulation's own process keeps it free). The
/status requests add a little CPU to the viewer's figure.

The browser part opens the page in headless Chromium (Debian's chromium and chromedriver) once
per transport and reports, from the page's own numbers, the frames it drew per second and the
median and 90th percentile of the frame latency.
"""

import argparse
import asyncio
import json
import os
import pathlib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import aiohttp  # noqa: E402
from view_harness import chromium, viewer  # noqa: E402

from quorix_engine.demo import scene_class  # noqa: E402
from quorix_engine.demo.__main__ import parse_size  # noqa: E402
from quorix_engine.demo.runtime import Stages  # noqa: E402
from quorix_engine.view.wire import Frame, encode, frame_message  # noqa: E402


def demo_frames(scene, seconds):
    """Frames of the demo's loop in this process for `seconds`: (frames, wall s, CPU s)."""
    stages = Stages()
    frames, t0, c0 = 0, time.perf_counter(), time.process_time()
    while time.perf_counter() - t0 < seconds:
        stages.start()
        scene.step(stages)
        scene.render(stages)
        frames += 1
    return frames, time.perf_counter() - t0, time.process_time() - c0


def cpu_seconds(pids):
    """User and system CPU time of these processes so far."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / tick


def server_pids(v):
    children = pathlib.Path(f"/proc/{v.proc.pid}/task/{v.proc.pid}/children").read_text().split()
    return [v.proc.pid] + [int(c) for c in children]


async def client_frames(url, seconds, pids):
    """Frames one client receives in `seconds` (counted from its first frame, so that the
    connection's set-up is excluded): (frames, wall s, server CPU s), and the /status answer
    times (ms) meanwhile."""
    answers = []

    async def poll(session):
        while True:
            t = time.perf_counter()
            async with session.get(url + "status") as r:
                await r.read()
            answers.append(1e3 * (time.perf_counter() - t))
            await asyncio.sleep(0.05)

    async with aiohttp.ClientSession() as session, session.ws_connect(url + "ws", max_msg_size=0) as ws:
        poller = asyncio.create_task(poll(session))
        frames, t0, c0 = -1, 0.0, 0.0
        end = time.monotonic() + 60.0
        while time.monotonic() < end:
            msg = await ws.receive()
            if msg.type == aiohttp.WSMsgType.BINARY:
                frames += 1
                if frames == 0:
                    t0, c0 = time.perf_counter(), cpu_seconds(pids)
                    end = time.monotonic() + seconds
            elif msg.type != aiohttp.WSMsgType.TEXT:
                raise RuntimeError(f"connection ended: {msg}")
        poller.cancel()
        return (frames, time.perf_counter() - t0, cpu_seconds(pids) - c0), answers


def encode_costs(scene, size, formats, repeat=5):
    """Mean encoding time (ms) and size (kB) of the scene's current picture in each format."""
    w, h = size
    frame = Frame.from_message(frame_message(dict(frame=1, width=w, height=h, format="rgb"),
                                             scene.render(Stages())))
    out = {}
    for fmt in formats:
        t = time.perf_counter()
        for _ in range(repeat):
            data = encode(frame, fmt)
        out[fmt] = (1e3 * (time.perf_counter() - t) / repeat, len(data) / 1e3)
    return out


def browser(url, fmt, seconds):
    from selenium import webdriver
    import tempfile
    driver = chromium(webdriver, pathlib.Path(tempfile.mkdtemp()))
    try:
        driver.get(f"{url}?format={fmt}")
        time.sleep(3.0)
        a = driver.execute_script("return [window.qxStats.drawn, window.qxStats.latencies.length]")
        time.sleep(seconds)
        s = driver.execute_script("return window.qxStats")
        lat = s["latencies"][a[1]:] if len(s["latencies"]) > a[1] else s["latencies"][-50:]
        return (s["drawn"] - a[0]) / seconds, statistics.median(lat), sorted(lat)[int(0.9 * (len(lat) - 1))]
    finally:
        driver.quit()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--scene", default="dam_break")
    p.add_argument("--size", type=parse_size, default=(1280, 720))
    p.add_argument("--seconds", type=float, default=8.0, help="length of each window")
    p.add_argument("--rounds", type=int, default=8, help="windows of demo and of viewer, alternating")
    p.add_argument("--formats", default="rgb,jpeg,png,webp")
    p.add_argument("--no-browser", action="store_true")
    args = p.parse_args()
    size_arg = f"{args.size[0]}x{args.size[1]}"
    formats = args.formats.split(",")
    load = open("/proc/loadavg").read().split()[0]
    print(f"{args.scene} at {size_arg}; load average (1 min) at the start: {load}", flush=True)

    scene = scene_class(args.scene)(*args.size)
    demo = [0, 0.0, 0.0]
    viewer_sum = [0, 0.0, 0.0]
    answers = []
    with viewer("--scene", args.scene, "--size", size_arg, "--transport", "rgb") as v:
        pids = server_pids(v)
        for rnd in range(args.rounds):
            asyncio.run(_pause(v.url, True))
            d = demo_frames(scene, args.seconds)
            asyncio.run(_pause(v.url, False))
            c, ans = asyncio.run(client_frames(v.url, args.seconds, pids))
            answers += ans
            for total, part in ((demo, d), (viewer_sum, c)):
                for k in range(3):
                    total[k] += part[k]
            print(f"  window {rnd + 1}: demo {d[0] / d[1]:.2f} frames/s, viewer to one client "
                  f"{c[0] / c[1]:.2f} frames/s (load {open('/proc/loadavg').read().split()[0]})", flush=True)
    d_fps, v_fps = demo[0] / demo[1], viewer_sum[0] / viewer_sum[1]
    d_cpu, v_cpu = 1e3 * demo[2] / demo[0], 1e3 * viewer_sum[2] / viewer_sum[0]
    print(f"demo {d_fps:.2f} frames/s, delivered to one client {v_fps:.2f} frames/s: ratio {v_fps / d_fps:.2f} "
          f"(goal: at least 0.8; {demo[0]} and {viewer_sum[0]} frames over {args.rounds} alternating windows)")
    print(f"CPU per frame: demo {d_cpu:.0f} ms, viewer (server and simulation process) {v_cpu:.0f} ms: "
          f"ratio {d_cpu / v_cpu:.2f}")
    answers.sort()
    print(f"/status answer while running: median {statistics.median(answers):.1f} ms, "
          f"90th percentile {answers[int(0.9 * (len(answers) - 1))]:.1f} ms, max {answers[-1]:.1f} ms "
          f"({len(answers)} requests)")
    print("encoding of one frame (ms, kB): " + ", ".join(
        f"{k} {ms:.1f} ms {kb:.0f} kB" for k, (ms, kb) in encode_costs(scene, args.size, formats).items()))
    if args.no_browser:
        return
    print("in headless Chromium (frames drawn per second; latency from the end of a frame's rendering "
          "to its drawing: median, 90th percentile):")
    with viewer("--scene", args.scene, "--size", size_arg) as v:
        for fmt in formats:
            fps, med, p90 = browser(v.url, fmt, args.seconds)
            print(f"  {fmt:5s}: {fps:5.2f} frames/s, latency {med:6.1f} ms, p90 {p90:6.1f} ms", flush=True)


async def _pause(url, pause):
    async with aiohttp.ClientSession() as session, session.ws_connect(url + "ws") as ws:
        await ws.send_str(json.dumps({"type": "pause" if pause else "play"}))
        while True:
            msg = await ws.receive(timeout=60)
            if msg.type == aiohttp.WSMsgType.TEXT:
                data = json.loads(msg.data)
                if data["type"] == "state" and data["playing"] != pause:
                    return


if __name__ == "__main__":
    main()
