"""Timing of the stages of a frame, and the one process setting the demo makes."""

import ctypes
import ctypes.util
import time


def keep_freed_memory():
    """Lets glibc reuse freed blocks of any size instead of unmapping them.

    The kernels allocate their temporaries (neighbour tables, pair terms) per call and the
    driver snapshots a few screen buffers into `bytes` per frame; these are blocks of several
    MB, which glibc serves with a fresh mapping each time by default. On a virtual machine the
    page faults of those fresh mappings cost as much as the kernels themselves. Returns True
    when the setting took effect (glibc only; elsewhere nothing changes)."""
    name = ctypes.util.find_library("c")
    if not name:
        return False
    try:
        libc = ctypes.CDLL(name)
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return False
    m_trim_threshold, m_mmap_threshold = -1, -3
    # 32 MB is the largest mapping threshold glibc accepts; an HDR frame of 1280 x 720 is 11 MB.
    trimmed = mallopt(m_trim_threshold, 1 << 30)
    mapped = mallopt(m_mmap_threshold, 32 << 20)
    return bool(trimmed and mapped)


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
