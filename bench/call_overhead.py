"""Per-call cost of argument conversion: a 10-argument kernel called with one beam.

Run: PYTHONPATH=python .venv/bin/python bench/call_overhead.py
Reports ns per call for positional and keyword calls, beside the cost of calling a
pure-Python function with the same ten arguments that does nothing (the floor of any
Python-level API).
"""

import array
import timeit

from quorix_engine import _core


def main(number=200_000, repeat=7):
    f, u = (lambda *v: array.array("f", v)), (lambda *v: array.array("I", v))
    args = [f(0, 0, 1, 0), f(1, 1), u(0), u(1), f(1), f(1), bytearray(1), f(1, 1), 0.01, 1e-6]
    names = ["pos_xy", "inv_mass", "node_a", "node_b", "rest_length", "stiffness", "broken", "node_relax",
             "sub_dt", "eps"]
    kwargs = dict(zip(names, args))
    kernel = _core.project_distance_constraints

    def python_noop(pos_xy, inv_mass, node_a, node_b, rest_length, stiffness, broken, node_relax, sub_dt, eps):
        return None

    cases = {
        "project_distance_constraints, positional": lambda: kernel(*args),
        "project_distance_constraints, keywords": lambda: kernel(**kwargs),
        "mark_breaks (7 args), positional": lambda: _core.mark_breaks(args[0], args[4], args[2], args[3], args[4],
                                                                       args[6], 1e-6),
        "pure-Python no-op with the same 10 args": lambda: python_noop(*args),
        "empty lambda (timing loop floor)": lambda: None,
    }
    floor = None
    for label, call in reversed(cases.items()):
        best = min(timeit.repeat(call, number=number, repeat=repeat)) / number * 1e9
        if floor is None:
            floor = best
        print(f"{label:45s} {best:8.1f} ns/call  ({best - floor:7.1f} ns above the loop floor)")


if __name__ == "__main__":
    main()
