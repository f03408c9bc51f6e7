"""Randomized calls of everything the module registers (the engine is tests/python/fuzz/).

Each run draws a fresh seed and prints it; QX_FUZZ_SEED=<seed> replays a run, QX_FUZZ_SECONDS
sets the budget (default 10), QX_FUZZ_ONLY a substring of the target names to fuzz,
QX_FUZZ_TRACE=1 prints every call. Fails on any undocumented exception, leaked reference or
buffer export, and on any target never called with arguments it accepts (see fuzz/builders.py
for how to give a target valid arguments).
"""

import faulthandler
import gc
import sys
import time

from fuzz import engine
from fuzz.builders import BUILDERS, NEVER_ACCEPTS


def report(text):
    print(f"call fuzzer: {text}", file=sys.__stderr__, flush=True)


def test_randomized_calls_only_raise_documented_exceptions_and_reach_every_target():
    budget, seed, only, trace = engine.settings()
    fuzzer = engine.Fuzzer(seed, builders=BUILDERS, only=only, trace=trace)
    assert fuzzer.targets, "nothing registered to fuzz"
    report(f"seed {seed} (replay with QX_FUZZ_SEED={seed}), budget {budget:g} s, {len(fuzzer.targets)} targets")
    # A call that never returns would otherwise hang the run: dump where it is and stop.
    faulthandler.dump_traceback_later(budget + 300, exit=True, file=sys.__stderr__)
    start = time.monotonic()
    try:
        fuzzer.run(budget)
        if not fuzzer.faults:
            gc.collect()
            fuzzer.check_still_usable()
    finally:
        faulthandler.cancel_dump_traceback_later()
    reached, unreached = fuzzer.reach(NEVER_ACCEPTS)
    report(f"{fuzzer.calls} calls in {time.monotonic() - start:.1f} s; {len(reached)} of {len(fuzzer.selected())} "
           f"targets ran with accepted arguments ({sum(t.builder is not None for t in reached)} through builders)")
    assert not fuzzer.faults, f"seed {seed}:\n" + "\n".join(fuzzer.faults)
    assert not unreached, "targets whose kernels were never run:\n" + "\n".join(unreached)
