"""Exact single-precision arithmetic for reference implementations in tests.

Each +, -, *, / and sqrt computed in double and rounded once to f32 equals the f32
operation (double has more than twice the f32 precision), so a reference written with
these helpers reproduces the kernels bit for bit when it follows their groupings.
"""

import array
import ctypes
import math

_libm = ctypes.CDLL("libm.so.6")
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]


def f32(x):
    return ctypes.c_float(x).value


def add(a, b):
    return f32(a + b)


def sub(a, b):
    return f32(a - b)


def mul(a, b):
    return f32(a * b)


def div(a, b):
    if b == 0:
        if a == 0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return f32(a / b)


def sqrt(a):
    return f32(math.sqrt(a)) if a >= 0 else math.nan


def expf(a):
    return _libm.expf(a)


def powf(a, b):
    return _libm.powf(a, b)


def fmax(a, b):
    """Maximum that returns the other operand when one is NaN."""
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return max(a, b)


def floats(values):
    return array.array("f", values)
