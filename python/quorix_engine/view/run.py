"""The simulation thread: one scene stepped and rendered frame after frame by the demo's own
code, controlled by commands that run between two frames.

The thread never waits for a viewer: each finished frame is handed to `publish` (which only
replaces the newest frame of each client) and the next one starts. Commands arrive from the
event loop through a queue and run on this thread, so the scene's arrays are only ever touched
by one thread and a command never lands in the middle of a frame.
"""

import queue
import threading
import time
from dataclasses import dataclass, field

from quorix_engine.demo.runtime import Stages

from .controls import CONTROLS


@dataclass(frozen=True)
class Frame:
    """One rendered frame: its number since the last reset (the first frame is 1, as in the
    demo), its RGB bytes and the time each stage of it took."""
    scene: str
    number: int
    width: int
    height: int
    rgb: bytes
    sim_time: float
    stages_ms: tuple[tuple[str, float], ...]
    describe: str
    stamp: float = field(default_factory=time.time)   # wall clock when the frame was done


class Run:
    def __init__(self, scene, width, height, publish, on_state, count=None, log=print):
        self.width, self.height = width, height
        self.publish, self.on_state, self.log = publish, on_state, log
        self.scene_name = scene
        self.values = CONTROLS[scene].defaults()
        if count is not None:
            self.values["count"] = CONTROLS[scene].param("count").check(count)
        self.playing = True
        self.frame_number = 0
        self.scene = None
        self.fps = 0.0
        self._commands = queue.SimpleQueue()
        self._wake = threading.Event()
        self._stop = False
        self._steps = 0
        self._lock = threading.Lock()     # guards the fields state() reads from other threads
        self._thread = threading.Thread(target=self._main, name="quorix-view-run", daemon=True)

    # --- called from any thread ----------------------------------------------------------------

    def start(self):
        self._thread.start()

    def stop(self, timeout=30.0):
        self._stop = True
        self._wake.set()
        self._thread.join(timeout)

    def submit(self, command, *args):
        """Runs self._<command>(*args) on the simulation thread before its next frame."""
        self._commands.put((command, args))
        self._wake.set()

    def state(self):
        with self._lock:
            controls = CONTROLS[self.scene_name]
            return dict(type="state", scene=self.scene_name, playing=self.playing, frame=self.frame_number,
                        width=self.width, height=self.height, fps=round(self.fps, 2),
                        values=dict(self.values),
                        params=[p.describe() for p in controls.params])

    # --- the simulation thread -----------------------------------------------------------------

    def _main(self):
        try:
            self._reset()
            last = time.perf_counter()
            while not self._stop:
                self._run_commands()
                if self._stop:
                    break
                if self.playing or self._steps:
                    if self._steps:
                        self._steps -= 1
                    self._frame()
                    now = time.perf_counter()
                    dt, last = now - last, now
                    self.fps = 0.8 * self.fps + 0.2 / dt if self.fps else 1.0 / dt
                else:
                    self._wake.wait(0.5)
                    self._wake.clear()
                    last = time.perf_counter()
        except BaseException as error:  # noqa: BLE001 - the viewer must say why its run stopped
            self.log(f"the simulation stopped: {type(error).__name__}: {error}")
            raise

    def _run_commands(self):
        changed = False
        while True:
            try:
                command, args = self._commands.get_nowait()
            except queue.Empty:
                break
            try:
                getattr(self, "_" + command)(*args)
            except ValueError as error:
                # checked against the scene of its time; the scene has changed since
                self.log(f"ignored {command}: {error}")
            changed = True
        if changed:
            self.on_state(self.state())

    def _frame(self):
        stages = Stages()
        stages.start()
        self.scene.step(stages)
        rgb = self.scene.render(stages)
        frame = Frame(scene=self.scene_name, number=self.frame_number + 1, width=self.width,
                      height=self.height, rgb=bytes(rgb), sim_time=self.scene.time,
                      stages_ms=tuple((k, round(1e3 * v, 3)) for k, v in stages.frame.items()),
                      describe=self.scene.describe())
        with self._lock:
            self.frame_number = frame.number
        self.publish(frame)

    # commands

    def _play(self):
        with self._lock:
            self.playing = True

    def _pause(self):
        with self._lock:
            self.playing = False

    def _step(self):
        """One frame more, then paused."""
        with self._lock:
            self.playing = False
        self._steps += 1

    def _set(self, name, value):
        controls = CONTROLS[self.scene_name]
        param = controls.param(name)
        with self._lock:
            self.values[name] = value
        if param.live:
            controls.apply(self.scene, name, value)

    def _scene(self, name):
        with self._lock:
            self.scene_name = name
            self.values = CONTROLS[name].defaults()
        self._reset()

    def _reset(self):
        """A new scene from the current values, and its first frame at once (also when paused,
        so that the picture shows where the run starts)."""
        self.scene = CONTROLS[self.scene_name].build(self.width, self.height, self.values)
        with self._lock:
            self.frame_number = 0
        self.fps = 0.0
        self._steps = 0
        self._frame()
