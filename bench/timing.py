"""Timing shared by the benchmark scripts."""

import time


def best(fn, repeat=5, warm_up=True):
    """The shortest of `repeat` timed calls of fn, after one untimed call unless warm_up is
    false: the minimum is the figure least disturbed by whatever else the machine does."""
    if warm_up:
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)
