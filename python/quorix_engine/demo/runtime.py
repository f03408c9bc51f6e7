"""Timing of the stages of a frame."""

import time


class Stages:
    """Accumulates wall time per named stage: call lap(name) at the end of each stage."""

    def __init__(self):
        self.total = {}
        self.frame = {}
        self._last = time.perf_counter()

    def start(self):
        self.frame = {}
        self._last = time.perf_counter()

    def lap(self, name):
        now = time.perf_counter()
        dt = now - self._last
        self._last = now
        self.frame[name] = self.frame.get(name, 0.0) + dt
        self.total[name] = self.total.get(name, 0.0) + dt
        return dt

    def frame_ms(self, names=None):
        return 1e3 * sum(v for k, v in self.frame.items() if names is None or k in names)

    def summary(self, frames):
        """[(name, ms per frame, share)] sorted by cost, largest first."""
        total = sum(self.total.values()) or 1.0
        rows = [(k, 1e3 * v / max(frames, 1), v / total) for k, v in self.total.items()]
        return sorted(rows, key=lambda r: -r[1])
