"""Every registered function, called with wrong types, sizes and alignments, raises only the
documented exception types and never writes before failing."""

import array
import inspect
import itertools
import random

import pytest

from quorix_engine import InternalFailure, _core

ALLOWED = (TypeError, OverflowError, BufferError, ValueError, IndexError, InternalFailure)


def misaligned_floats(n):
    raw = bytearray(4 * n + 1)
    return memoryview(raw)[1:].cast("B")


BAD_VALUES = [
    None, "text", 1, -1, 2**64, 1.5, float("nan"), float("inf"), b"", b"\x00" * 10, bytearray(3),
    bytearray(7), array.array("f"), array.array("f", [1.0]), array.array("d", [1.0, 2.0]),
    array.array("I", [2**31, 7]), array.array("B", [1, 2, 3]), memoryview(bytes(8)).cast("f"),
    memoryview(array.array("f", [1, 2, 3, 4]))[::2], misaligned_floats(3), [1.0, 2.0], (1, 2), object(),
]


def registered_functions():
    for name in _core.__all__:
        fn = getattr(_core, name)
        if type(fn).__name__ == "builtin_function_or_method":
            yield name, fn


def valid_args(name):
    """One small valid call per function, the base that bad values are substituted into."""
    f, u = (lambda *v: array.array("f", v)), (lambda *v: array.array("I", v))
    table = {
        "project_distance_constraints": [f(0, 0, 1, 0), f(1, 1), u(0), u(1), f(1), f(1), bytearray(1), f(1, 1), 0.01, 1e-6],
        "apply_plasticity": [f(0, 0, 1, 0), f(1), u(0), u(1), f(0.1), f(1), bytearray(1), 0.01, 1e-6],
        "mark_breaks": [f(0, 0, 1, 0), f(1), u(0), u(1), f(0.5), bytearray(1), 1e-6],
        "convex_hull": [[(0, 0), (1, 0), (0, 1)]],
        "bounding_box": [[(0, 0), (1, 2)]],
        "pixel_edge_points": [[1.0, 0.0, 1.0, 1.0], 4, 1, 0, 0.5, 2],
        "solve_ik": [[(0, 0), (1, 0), (2, 0)], (1, 1), [1.0, 1.0], 10, 0.001],
        "compute_bone_lengths": [[(0, 0), (3, 4)]],
        "rasterize_lines": [bytearray(48), 4, 4, *(f(v).tobytes() for v in (0, 0, 3, 3)), bytes(3), 2],
        "rasterize_circles": [bytearray(48), 4, 4, f(1).tobytes(), f(1).tobytes(), bytes(3), 1],
        "box_blur_rgb": [bytearray(48), 4, 4, 1],
        "post_process_rgb": [bytearray(48), 4, 4, 1, 0.5, 0.1, 1.0, 2.2],
        "alpha_composite_rgb": [bytearray(48), bytes(range(64)), 4, 4],
        "rasterize_textured_triangles": [bytearray(48), 4, 4, f(0, 0, 3, 0, 0, 3).tobytes(), f(0, 0, 1, 0, 0, 1).tobytes(), bytes(12), 2, 2],
    }
    return table.get(name)


def assert_no_export_left(args):
    """A buffer view that was not released keeps its exporter from resizing."""
    for arg in args:
        if isinstance(arg, (bytearray, array.array)):
            arg.append(0)
            arg.pop()


@pytest.mark.parametrize("name, fn", list(registered_functions()))
def test_bad_arguments_raise_documented_exceptions(name, fn):
    base = valid_args(name)
    if base is None:
        pytest.skip(f"no valid call recorded for {name}")
    fn(*base)  # the base call itself succeeds
    params = list(inspect.signature(fn).parameters)
    rng = random.Random(name)
    cases = [(i, v) for i, v in itertools.product(range(len(params)), BAD_VALUES)]
    cases += [(rng.randrange(len(params)), rng.choice(BAD_VALUES)) for _ in range(50)]
    for index, value in cases:
        args = valid_args(name)
        args[index] = value
        writable = [a for a in args if isinstance(a, (bytearray, array.array))]
        before = [bytes(a) for a in writable]
        try:
            fn(*args)
        except InternalFailure:
            pass  # may have updated part of a writable array, as documented
        except ALLOWED:
            assert [bytes(a) for a in writable] == before, (index, value)
        assert_no_export_left(args)
    with pytest.raises(TypeError):
        fn(*base, *base)
