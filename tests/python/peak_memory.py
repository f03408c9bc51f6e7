"""How much memory one call adds at its peak, from a baseline of its own.

A process's all-time peak (ru_maxrss) cannot bound a call: whatever the process held before
(a document built for the call, the peaks of earlier tests) hides as much of the call's own
use. Here the kernel's high-water mark of the process is reset right before the call
(writing 5 to /proc/self/clear_refs), after the C library has handed its free memory back,
so the peak read after the call is the call's own: the resident memory at its start plus
whatever it added. The measurements run in a fresh interpreter (run_fresh), whose memory no
earlier test has shaped."""

import ctypes
import json
import os
import subprocess
import sys

_libc = ctypes.CDLL(None)


def _status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def added_mb(call):
    """(result of call(), MB the call added at its peak over the resident memory at its start)."""
    _libc.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets VmHWM to the current VmRSS
    before = _status_kb("VmRSS")
    if _status_kb("VmHWM") > before + 1024:
        raise RuntimeError("the peak was not reset: this kernel does not support clear_refs 5")
    result = call()
    return result, (_status_kb("VmHWM") - before) / 1024


def run_fresh(module, function, *args, timeout=600):
    """module.function(*args) in a fresh interpreter with this one's search path; its result,
    which must be JSON. A failure in the child (an assertion, a crash) fails the caller with the
    child's own report."""
    code = ("import json, sys\nsys.path[:0] = json.loads(sys.argv[1])\nimport importlib\n"
            "result = getattr(importlib.import_module(sys.argv[2]), sys.argv[3])(*json.loads(sys.argv[4]))\n"
            "print(json.dumps(result))\n")
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", code, json.dumps([here] + sys.path), module, function,
                          json.dumps(list(args))], capture_output=True, text=True, timeout=timeout, cwd=here)
    assert run.returncode == 0, f"{module}.{function}{args} failed in a fresh interpreter:\n{run.stderr[-4000:]}"
    return json.loads(run.stdout.strip().splitlines()[-1])


def sanitizer_reserve_mb():
    """Memory AddressSanitizer keeps resident on its own account, when its runtime is preloaded:
    its quarantine holds freed blocks (256 MB unless ASAN_OPTIONS says otherwise) so that a
    use after free is caught, and a bound must leave room for it. 0 without AddressSanitizer."""
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return 0
    for option in os.environ.get("ASAN_OPTIONS", "").split(":"):
        if option.startswith("quarantine_size_mb="):
            return int(option.split("=", 1)[1])
    return 256


def touched(mb):
    """mb MB written to (a zeroed allocation is not resident until it is written)."""
    return b"\x01" * (mb << 20)


def self_check(earlier_mb, call_mb):
    """What added_mb reports for a call that touches call_mb MB, in a process that peaked at
    earlier_mb MB before (as a document built for the call, or an earlier test, makes it)."""
    earlier = touched(earlier_mb)
    del earlier
    _, added = added_mb(lambda: len(touched(call_mb)))
    return added
