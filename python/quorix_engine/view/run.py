"""The simulation: one scene stepped and rendered frame after frame by the demo's own code, in
a child process, controlled by commands that run between two frames.

Why a process: every kernel holds the interpreter lock from entry to return, and a fluid
frame at 1280x720 calls kernels that run for tens of milliseconds each. On a thread of the
server's process, the event loop would wait behind each of them (its answers and frames late
by up to the longest kernel call); in a process of its own the simulation uses its own lock,
and the server's loop stays free.

The child never waits for a viewer: each finished frame goes down a pipe that a thread of the
server drains at once, keeping only the newest frame; commands come back up the same pipe and
run between two frames, so they never land in the middle of one.

On the pipe, each message is one byte string: a frame is already the WebSocket message of the
raw transport (see wire.py), so the server forwards it without copying; a state is "QXS1" and
JSON; a log line is "QXL1" and text.
"""

import json
import multiprocessing
import os
import queue
import signal
import threading
import time
from typing import Any

from quorix_engine.demo.runtime import Stages

from . import wire
from .controls import CONTROLS

STATE, LOG = b"QXS1", b"QXL1"
MAX_PENDING = 256                # commands waiting for the pipe; more are refused


class Run:
    """The simulation loop (in the child): a scene, its values, play, pause and step."""

    def __init__(self, scene, width, height, count, publish, on_state, log):
        self.width, self.height = width, height
        self.publish, self.on_state, self.log = publish, on_state, log
        self.scene_name = scene
        self.values = CONTROLS[scene].defaults()
        if count is not None:
            self.values["count"] = CONTROLS[scene].param("count").check(count)
        self.playing = True
        self.frame_number = 0
        self.scene: Any = None         # one of the demo's scene classes, built at the first reset
        self.fps = 0.0
        self.steps = 0
        self.stopped = False
        self.notice = ""                # the outcome of the last save or load, for the page

    def state(self):
        controls = CONTROLS[self.scene_name]
        return dict(type="state", scene=self.scene_name, playing=self.playing, frame=self.frame_number,
                    width=self.width, height=self.height, fps=round(self.fps, 2), values=dict(self.values),
                    params=[p.describe() for p in controls.params], notice=self.notice)

    def main(self, next_command):
        """Runs until a stop command; next_command(timeout) gives (name, args) or None."""
        self._reset()
        self.on_state(self.state())
        last = time.perf_counter()
        while not self.stopped:
            idle = not (self.playing or self.steps)
            changed = False
            while (command := next_command(0.5 if idle and not changed else 0.0)) is not None:
                name, args = command
                try:
                    getattr(self, "_" + name)(*args)
                except ValueError as error:
                    # checked against the scene of its time; the scene has changed since
                    self.log(f"ignored {name}: {error}")
                changed = True
            if changed:
                self.on_state(self.state())
            if self.stopped:
                break
            if self.playing or self.steps:
                if self.steps:
                    self.steps -= 1
                self._frame()
                now = time.perf_counter()
                dt, last = now - last, now
                self.fps = 0.8 * self.fps + 0.2 / dt if self.fps else 1.0 / dt
            elif not changed:
                last = time.perf_counter()

    def _frame(self, step=True):
        stages = Stages()
        stages.start()
        if step:
            self.scene.step(stages)
        rgb = self.scene.render(stages)
        self.frame_number += 1
        meta = dict(scene=self.scene_name, frame=self.frame_number, width=self.width, height=self.height,
                    format="rgb", stamp=time.time() * 1e3, sim_time=self.scene.time,
                    stages=[(k, round(1e3 * v, 3)) for k, v in stages.frame.items()],
                    describe=self.scene.describe(), fps=round(self.fps, 2))
        self.publish(wire.frame_message(meta, rgb))

    # commands

    def _stop(self):
        self.stopped = True

    def _play(self):
        self.playing = True

    def _pause(self):
        self.playing = False

    def _step(self):
        """One frame more, then paused."""
        self.playing = False
        self.steps += 1

    def _set(self, name, value):
        controls = CONTROLS[self.scene_name]
        param = controls.param(name)
        self.values[name] = param.check(value)
        if param.live:
            controls.apply(self.scene, name, self.values[name])

    def _scene(self, name):
        self.scene_name = name
        self.values = CONTROLS[name].defaults()
        self._reset()

    def _save(self, folder):
        """A checkpoint of the scene after the frame shown, written atomically into `folder`
        as <scene>_frame_<n>.npz."""
        from quorix_engine.demo import checkpoint
        path = os.path.join(folder, f"{self.scene_name}_frame_{self.frame_number:04d}.npz")
        try:
            params = checkpoint_params(self.scene_name, self.values)
            os.makedirs(folder, exist_ok=True)
            checkpoint.save(self.scene, path, frame=self.frame_number, params=params)
        except (ValueError, OSError) as error:
            self.notice = f"not saved: {error}"
        else:
            self.notice = f"saved frame {self.frame_number} as {os.path.basename(path)}"
        self.log(self.notice)

    def _load(self, path):
        """The run continued from a checkpoint: its frame is shown again (rendered from the
        saved state) and the next step is the frame after it, as in the run that saved it."""
        from quorix_engine.demo import checkpoint
        name = os.path.basename(path)
        try:
            saved = checkpoint.load(path)
            size = checkpoint.scene_size(saved.scene)
            if size != (self.width, self.height):
                raise ValueError(f"it was saved at {size[0]}x{size[1]}, this viewer shows "
                                 f"{self.width}x{self.height}")
        except (ValueError, OSError) as error:
            self.notice = f"not loaded: {name}: {error}"
            self.log(self.notice)
            return
        self.scene_name = saved.scene.name
        controls = CONTROLS[self.scene_name]
        self.values = controls.defaults()
        names = {p.name for p in controls.params}
        self.values.update({k: v for k, v in saved.params.items() if k in names})
        self.scene = saved.scene
        if self.scene_name == "softbodies":
            self.scene.scene_stuff = list(self.scene.beam_stuff)
        self.frame_number = saved.frame - 1
        self.fps = 0.0
        self.steps = 0
        self._frame(step=False)
        self.notice = f"loaded {name} at frame {saved.frame}"

    def _reset(self):
        """A new scene from the current values, and its first frame at once (also when paused,
        so that the picture shows where the run starts)."""
        self.scene = CONTROLS[self.scene_name].build(self.width, self.height, self.values)
        self.frame_number = 0
        self.fps = 0.0
        self.steps = 0
        self._frame()


def checkpoint_params(scene, values):
    """The build parameters of a checkpoint for a run with these values (a checkpoint rebuilds
    its scene from them), or ValueError for a value the scene cannot be built with."""
    controls = CONTROLS[scene]
    params = {}
    for p in controls.params:
        value = values[p.name]
        if p.name == "count" or value != p.default:
            if p.live and p.name not in ("viscosity", "cohesion"):
                raise ValueError(f"{p.name} {value} is not the scene's own ({p.default}); "
                                 "a checkpoint keeps only what the scene is built with")
            params[p.name] = value
    return params


def child_main(conn, scene, width, height, count):
    # Ctrl+C reaches the whole process group: the server stops this process with a command,
    # after its clients are closed.
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    def log(text):
        conn.send_bytes(LOG + text.encode())

    def next_command(timeout):
        return conn.recv() if conn.poll(timeout) else None

    run = Run(scene, width, height, count, publish=conn.send_bytes,
              on_state=lambda state: conn.send_bytes(STATE + json.dumps(state).encode()), log=log)
    try:
        run.main(next_command)
    except (EOFError, BrokenPipeError):
        pass            # the server has gone


class RunProcess:
    """The server's side of the child: commands down, frames and states up, newest first.

    on_frame(Frame) and on_state(dict) are called on the reader thread; the server hands them
    on to its event loop."""

    def __init__(self, scene, width, height, count, on_frame, on_state, log):
        self.args = (scene, width, height, count)
        self.on_frame, self.on_state, self.log = on_frame, on_state, log
        self._commands: queue.Queue[tuple[str, tuple]] = queue.Queue(MAX_PENDING)
        self.alive = False
        self._stopping = False

    def start(self):
        ctx = multiprocessing.get_context("spawn")   # no fork of a process with threads
        self._conn, child = ctx.Pipe(duplex=True)
        self._proc = ctx.Process(target=child_main, args=(child, *self.args), name="quorix-view-run",
                                 daemon=True)
        self._proc.start()
        child.close()
        self.alive = True
        threading.Thread(target=self._read, name="quorix-view-frames", daemon=True).start()
        threading.Thread(target=self._write, name="quorix-view-commands", daemon=True).start()

    @property
    def running(self):
        return self.alive and self._proc.is_alive()

    def submit(self, command, *args):
        """Queues a command for the child; False if too many are waiting already."""
        try:
            self._commands.put_nowait((command, args))
            return True
        except queue.Full:
            return False

    def stop(self, timeout=10.0):
        if not self.alive:
            return
        self._stopping = True
        try:
            self._commands.put(("stop", ()), timeout=timeout)
        except queue.Full:
            pass
        self._proc.join(timeout)
        if self._proc.is_alive():
            self._proc.terminate()
            self._proc.join(timeout)
        self.alive = False

    def _write(self):
        while True:
            command = self._commands.get()
            try:
                self._conn.send(command)
            except (OSError, ValueError):
                return
            if command[0] == "stop":
                return

    def _read(self):
        try:
            while True:
                data = self._conn.recv_bytes()
                kind = data[:4]
                if kind == wire.FRAME_MAGIC:
                    self.on_frame(wire.Frame.from_message(data))
                elif kind == STATE:
                    self.on_state(json.loads(data[4:]))
                elif kind == LOG:
                    self.log(data[4:].decode(errors="replace"))
        except (EOFError, OSError):
            pass
        if not self._stopping:
            self._proc.join(5.0)
            self.log(f"the simulation process ended (exit code {self._proc.exitcode})")
