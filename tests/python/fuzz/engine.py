"""The call fuzzer: randomized calls of everything the module registers.

Every function, constructor, static factory, method, slot wrapper and property of
quorix_engine._core, of its submodules and of the frame's test extension is found by
introspection, so a newly registered name is fuzzed without editing this package. Each target is
first calibrated: starting from arbitrary arguments, the fuzzer follows the module's own error
messages (a TypeError names the parameter, a BufferError the element type, a length message the
arrays that disagree) to an argument vector the call accepts, or as far as it gets. Targets whose
checks the messages cannot lead to (a whole scene whose arrays must agree) get their valid
arguments from a builder (builders.py). Fuzzing then draws argument vectors that are mostly valid
(arrays whose lengths are multiples of a small count n, indices below n, plausible floats, or a
builder's arguments) with one or two values replaced by bad ones: wrong types, short, long, empty
and odd-sized arrays, misaligned, read-only and non-contiguous buffers, wrong element formats,
out-of-range stored indices, NaN and infinities, huge and negative integers, objects whose
conversion raises or resizes the other arguments.

Every call must return or raise one of the exception types the module documents, keep no buffer
export and (for functions) no reference to its arguments, and leave the interpreter alive; at
the end every function must still accept its valid arguments, and every target must have been
called with arguments it accepted at least once (else its kernel body was never fuzzed). Under
the sanitized build every call is also checked for memory errors and undefined behaviour.

Settings (the test reads them from the environment, see settings()): QX_FUZZ_SECONDS (time
budget, default 10), QX_FUZZ_SEED (default: a fresh seed per run, printed), QX_FUZZ_ONLY
(substring of target names to fuzz), QX_FUZZ_TRACE=1 (print every call). The sequence of calls
depends only on the seed (the budget only decides where it stops), so a failure, reported with
its seed and the target's call number, replays with the same seed.
"""

import array
import copy
import ctypes
import inspect
import math
import operator
import os
import random
import re
import sys
import time
import types

from oracles import optional_module
from quorix_engine import InternalFailure, _core

# The frame's test extension: its converters and class helpers, fuzzed beside _core. Built with
# the tests; a run that requires it fails when it is missing.
_frame_probe = optional_module("_frame_probe")

DOCUMENTED = (TypeError, OverflowError, BufferError, ValueError, IndexError, RuntimeError, MemoryError,
              InternalFailure) + ((_frame_probe.InternalFailure,) if _frame_probe else ())



def settings(environ=os.environ):
    """Budget in seconds, seed, target-name filter and trace flag. Without QX_FUZZ_SEED (or
    with "random") every run draws its own seed, so CI runs differ; the seed is printed."""
    seed = environ.get("QX_FUZZ_SEED", "random")
    if seed == "random":
        seed = str(random.SystemRandom().randrange(2**32))
    return (float(environ.get("QX_FUZZ_SECONDS", "10")), seed, environ.get("QX_FUZZ_ONLY", ""),
            environ.get("QX_FUZZ_TRACE") == "1")

CALIBRATION_N = 5          # the count the calibrated vector is found at (n, 2n, 3n, 4n, n*n all differ)
# Counts stay small: a count may be an iteration count or a particle count in a fixed box, and
# the kernels' own cost then grows with its square. Parallel paths are the GoogleTest suite's.
CALIBRATION_CALLS = 1200   # per target and pass
MAX_INSTANCES = 6          # per class, for methods and instance arguments


class Sentinel(Exception):
    """Raised by the fuzzer's own hostile objects; it must propagate unchanged."""


# ---------------------------------------------------------------------------------------------
# Valid-looking values. A kind describes how to make a value for a count n; the calibrated
# kinds of a target give a whole argument vector whose lengths agree for every n.

CODES = {"f": "f32", "I": "u32", "i": "i32", "q": "i64", "B": "u8", "d": "f64"}
ELEMENT_CODE = {v: k for k, v in CODES.items()}
SHAPES = [(1, False), (2, False), (3, False), (4, False), (6, False), (1, True), (3, True), (4, True)]


def arr_kind(code, form, mult=1, square=False):
    return ("arr", code, form, mult, square)


ARRAY_KINDS = [arr_kind(c, f, m, s) for f in ("buf", "bytes", "bytearray") for c in "fIiqBd" for m, s in SHAPES]
SCALAR_KINDS = [("float",), ("count",), ("small",), ("bool",), ("str", "json"), ("str", "yaml"), ("str", "name"),
                ("tuple", "f", 2), ("tuple", "f", 3), ("tuple", "f", 4), ("tuple", "i", 3), ("tuple", "i", 2),
                ("none",)] + [("list", item, delta) for item in ("f", "i", "t2", "t3") for delta in (0, -1)]


def array_length(kind, n):
    _, _, _, mult, square = kind
    return mult * (n * n if square else n)


def element_values(code, length, n, rng):
    if code in "fd":
        return [rng.uniform(0.05, 2.0) if rng.random() < 0.7 else rng.uniform(-2.0, 2.0) for _ in range(length)]
    if code == "B":
        return [1 if rng.random() < 0.2 else 0 for _ in range(length)]
    return [rng.randrange(n) if n > 0 else 0 for _ in range(length)]


def make_array(code, form, values):
    data = array.array(code, values)
    if form == "buf":
        return data
    raw = data.tobytes()
    return bytes(raw) if form == "bytes" else bytearray(raw)


def make_value(kind, n, rng, pool):
    tag = kind[0]
    if tag == "arr":
        _, code, form, _, _ = kind
        return make_array(code, form, element_values(code, array_length(kind, n), n, rng))
    if tag == "float":
        return rng.choice([0.5, 1.0, 0.01, 1e-6, 2.0, rng.uniform(0.05, 3.0), rng.uniform(-3.0, 3.0)])
    if tag == "count":
        return n
    if tag == "small":
        return rng.randrange(0, 4)
    if tag == "bool":
        return rng.random() < 0.5
    if tag == "str":
        return {"json": '{"nodes": [], "edges": []}', "yaml": "nodes: []\n", "name": "Material"}[kind[1]]
    if tag == "tuple":
        _, code, size = kind
        if code == "f":
            return tuple(rng.uniform(-2.0, 2.0) for _ in range(size))
        return tuple(rng.randrange(1, 5) for _ in range(size))
    if tag == "list":  # n items, or n - 1 (the segments between n points)
        _, item, delta = kind
        length = max(0, n + delta)
        if item == "f":
            return [rng.uniform(0.1, 2.0) for _ in range(length)]
        if item == "i":
            return [rng.randrange(n) for _ in range(length)]
        width = 2 if item == "t2" else 3
        return [tuple(rng.uniform(-2.0, 2.0) for _ in range(width)) for _ in range(length)]
    if tag == "inst":
        return rng.choice(pool[kind[1]])
    if tag == "list_inst":
        return [rng.choice(pool[kind[1]]) for _ in range(n)]
    return None


# ---------------------------------------------------------------------------------------------
# Bad values. Each entry makes a fresh value for the count n (kernels mutate their arguments).

class HostileNumber:
    """Converts by raising: the caller's own exception must come back unchanged."""

    def __index__(self):
        raise Sentinel("__index__")

    def __float__(self):
        raise Sentinel("__float__")

    def __len__(self):
        raise Sentinel("__len__")

    def __iter__(self):
        raise Sentinel("__iter__")

    def __getitem__(self, i):
        raise Sentinel("__getitem__")


class Witness:
    """Stands for a value and logs when the call converts it (as a buffer, float or index)."""

    log = []

    def __init__(self, index, value):
        self.index, self.value = index, value

    def converting(self):
        Witness.log.append(self.index)

    def __buffer__(self, flags):
        self.converting()
        try:
            return memoryview(self.value)
        except TypeError:  # the interpreter's own message, as for the bare value
            raise TypeError(f"a bytes-like object is required, not '{type(self.value).__name__}'") from None

    def __float__(self):
        self.converting()
        return float(self.value)

    def __index__(self):
        self.converting()
        return operator.index(self.value)


class Saboteur(Witness):
    """Converts like the value it stands for, but first empties every resizable argument of
    the call. A binding that took a pointer into a bytearray before running Python code for a
    later argument would then read freed memory."""

    victims = []

    def converting(self):
        for victim in Saboteur.victims:
            try:
                del victim[:]
            except BufferError:
                pass  # exported for the call: the export rightly pins it


class HugeIndex:
    def __index__(self):
        return 2**70


class CPair(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float)]


class BytesSubclass(bytes):
    pass


class BytearraySubclass(bytearray):
    pass


class TupleSubclass(tuple):
    pass


def misaligned_view(n, code="f"):
    raw = bytearray(4 * n + 1)
    return memoryview(raw)[1:].cast(code)


def shifted_bytearray(n):
    data = bytearray(4 * n + 1)
    del data[:1]  # the storage now starts one byte past an aligned address
    return data


def released_view(n):
    view = memoryview(bytearray(4 * n))
    view.release()
    return view


def float_array_with(value):
    return lambda n: array.array("f", [value] * max(n, 1))


# Integers that fail conversion or are harmless wherever they go.
SAFE_INTS = [-1, -(2**31) - 1, -(2**63) - 1, 2**64, 2**65, -(2**64)]
# Integers that are legal for a count or u32 parameter and would make a kernel run or allocate
# for a very long time where the count is not tied to an array length; drawn only for
# parameters whose calibration showed that the count is checked against the arrays.
HUGE_INTS = [2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**40, 2**62, 2**63 - 1, 2**63, 2**64 - 1]

BAD = [
    lambda n: None, lambda n: "text", lambda n: "", lambda n: b"", lambda n: bytearray(), lambda n: object(),
    lambda n: 0, lambda n: 1, lambda n: 1.5, lambda n: -0.0, lambda n: True, lambda n: 3 + 4j,
    lambda n: math.nan, lambda n: math.inf, lambda n: -math.inf, lambda n: 1e308, lambda n: -1e308, lambda n: 5e-324,
    lambda n: [], lambda n: [1.0], lambda n: ["x"], lambda n: [None] * 3, lambda n: [(1.0, 2.0, 3.0)],
    lambda n: [(0.0, 0.0)] * 10_000, lambda n: [(math.nan, 1.0)] * 7, lambda n: [(1.0, 2.0)] * 3 + [(1.0,)],
    lambda n: (), lambda n: (1.0,), lambda n: (1.0, 2.0, 3.0, 4.0, 5.0), lambda n: ("a", "b"),
    lambda n: TupleSubclass((1.0, 2.0)), lambda n: {"a": 1}, lambda n: HostileNumber(), lambda n: HugeIndex(),
    lambda n: [HostileNumber()], lambda n: (HostileNumber(), 1.0), lambda n: (math.nan, math.inf, -math.inf),
    lambda n: array.array("f"), lambda n: array.array("f", [1.0] * (n + 1)), lambda n: array.array("f", [1.0] * (4 * n + 7)),
    lambda n: array.array("d", [1.0] * n), lambda n: array.array("h", [1] * n), lambda n: array.array("b", [1] * n),
    lambda n: array.array("Q", [1] * n), lambda n: array.array("L", [1] * n), lambda n: array.array("I", [2**32 - 1] * max(n, 1)),
    lambda n: array.array("i", [-1] * max(n, 1)), lambda n: array.array("q", [-(2**63)] * max(n, 1)),
    lambda n: array.array("I", [n, n + 1] * max(n, 1)),
    float_array_with(math.nan), float_array_with(math.inf), float_array_with(-math.inf), float_array_with(3e38),
    float_array_with(-0.0), float_array_with(1e-45),
    lambda n: misaligned_view(n), lambda n: misaligned_view(n, "I"), lambda n: shifted_bytearray(n),
    lambda n: memoryview(bytes(4 * n)).cast("f"), lambda n: memoryview(bytes(4 * n)).cast("I"),
    lambda n: memoryview(array.array("f", [1.0] * (2 * n + 2)))[::2], lambda n: memoryview(bytearray(2 * n + 2))[::2],
    lambda n: memoryview(bytes(max(n, 1))).cast("?"), lambda n: memoryview(bytes(4)).cast("f", shape=[]),
    lambda n: memoryview(bytearray(16 * n + 16)).cast("f", shape=[n + 1, 4]), lambda n: released_view(n),
    lambda n: bytes(4 * n + 1), lambda n: bytes(4 * n + 2), lambda n: bytes(4 * n + 3), lambda n: bytearray(4 * n + 1),
    lambda n: bytearray(4 * n + 2), lambda n: bytearray(8 * n + 5), lambda n: bytes(10_000), lambda n: bytearray(10_000),
    lambda n: (ctypes.c_float * (n + 1))(), lambda n: (ctypes.c_uint32 * (n + 1))(), lambda n: ctypes.c_float(1.0),
    lambda n: (ctypes.c_double * (n + 1))(), lambda n: (ctypes.c_uint8 * (n + 1))(), lambda n: (CPair * (n + 1))(),
    lambda n: array.array("w", "x" * n), lambda n: memoryview(bytearray(2 * n + 2)).cast("e"),
    lambda n: b"\xff" * (4 * n), lambda n: bytearray(b"\xff" * (8 * n)), lambda n: BytesSubclass(4 * n),
    lambda n: BytearraySubclass(4 * n), lambda n: "\udcff", lambda n: "{" * 10_000, lambda n: "\x00",
    lambda n: '{"nodes": [{"id": 1e999}]}', lambda n: "- - - [\n", lambda n: "a: &x [*x]\n",
] + [(lambda v: lambda n: v)(v) for v in SAFE_INTS]


# ---------------------------------------------------------------------------------------------
# Targets.

class Target:
    def __init__(self, name, params, invoke, cls=None, positional_only=False, kind="call"):
        self.name = name
        self.params = params
        self.invoke = invoke          # invoke(args, kwargs, rng) -> result
        self.cls = cls                # class whose instances the target needs, if any
        self.positional_only = positional_only
        self.kind = kind              # "call", "constructor", "setter"
        self.kinds = None             # calibrated kinds, one per parameter
        self.calibrated = False
        self.checked_counts = set()   # parameter indices whose integers are checked against arrays
        self.outcome = None           # how the last calibration ended
        self.calls = 0
        self.accepted = 0             # calls that returned normally
        self.builder = None           # builders.BUILDERS entry, if any
        self.builder_outcome = None   # how the builder's own arguments fared
        self.builder_template = None  # the builder's arguments, copied for every call


def parameters_of(obj):
    """Parameter names and whether they are positional-only, or None when unknown."""
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    names, positional_only = [], False
    for p in sig.parameters.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            return None
        if p.kind == p.POSITIONAL_ONLY:
            positional_only = True
        names.append(p.name)
    return names, positional_only


def modules():
    yield "_core", _core
    # Submodules, whether or not the top level lists them in __all__.
    names = list(getattr(_core, "__all__", [])) + sorted(vars(_core))
    for name in dict.fromkeys(names):
        value = getattr(_core, name, None)
        if isinstance(value, types.ModuleType):
            yield name, value
    if _frame_probe is not None:
        yield "_frame_probe", _frame_probe


def public_names(module):
    names = getattr(module, "__all__", None)
    return list(names) if names is not None else sorted(n for n in vars(module) if not n.startswith("_"))


SKIPPED_SLOTS = {"__new__", "__init__", "__del__", "__getattribute__", "__getattr__", "__setattr__", "__delattr__",
                 "__init_subclass__", "__subclasshook__", "__reduce__", "__reduce_ex__", "__getstate__",
                 "__setstate__", "__dir__", "__sizeof__", "__format__", "__class_getitem__"}


# Callables without an introspectable signature (no text signature, or *args): the fuzzer
# cannot tell how many arguments they take, so it cannot call them; reported as unreached.
UNSIGNED = []


def discover(pool):
    del UNSIGNED[:]
    targets, classes = [], []
    for module_name, module in modules():
        for name in public_names(module):
            value = getattr(module, name)
            if isinstance(value, type):
                classes.append((f"{module_name}.{name}", value))
            elif isinstance(value, types.BuiltinFunctionType):
                signature = parameters_of(value)
                if signature is None:
                    UNSIGNED.append(f"{module_name}.{name}")
                    continue
                targets.append(Target(f"{module_name}.{name}", signature[0], call_function(value), positional_only=signature[1]))
    for qual, cls in classes:
        pool.setdefault(cls, [])
        # Members of an enumeration-like class are its only instances (it has no constructor).
        pool[cls].extend(v for v in vars(cls).values() if isinstance(v, cls))
        signature = parameters_of(cls)
        params, positional_only = signature if signature is not None else ([], False)
        targets.append(Target(f"{qual}()", params, call_function(cls), positional_only=positional_only,
                              kind="constructor"))
        for attr, descriptor in vars(cls).items():
            if attr in SKIPPED_SLOTS:
                continue
            if isinstance(descriptor, (types.MethodDescriptorType, types.WrapperDescriptorType)):
                signature = parameters_of(descriptor)
                if signature is None:
                    UNSIGNED.append(f"{qual}.{attr}")
                    continue
                targets.append(Target(f"{qual}.{attr}", signature[0][1:], call_method(attr), cls=cls,
                                      positional_only=signature[1]))
            elif isinstance(descriptor, (staticmethod, classmethod, types.BuiltinFunctionType,
                                         types.ClassMethodDescriptorType)):
                bound = getattr(cls, attr)  # static and class methods, often factories of instances
                signature = parameters_of(bound)
                if signature is not None:
                    targets.append(Target(f"{qual}.{attr}", signature[0], call_function(bound), positional_only=signature[1],
                                          kind="factory"))
            elif isinstance(descriptor, (types.GetSetDescriptorType, types.MemberDescriptorType)):
                targets.append(Target(f"{qual}.{attr} =", ["value"], set_property(attr), cls=cls, kind="setter"))
    return targets


def call_function(fn):
    return lambda args, kwargs, instance: fn(*args, **kwargs)


def call_method(attr):
    return lambda args, kwargs, instance: getattr(instance, attr)(*args, **kwargs)


def set_property(attr):
    def invoke(args, kwargs, instance):
        getattr(instance, attr)
        setattr(instance, attr, args[0])
        return getattr(instance, attr)
    return invoke


# ---------------------------------------------------------------------------------------------
# Running one call and judging its outcome.

class Fault(AssertionError):
    pass


def outcome_key(exc):
    """The kind of an outcome, with numbers blanked so that sizes do not make it new."""
    if exc is None:
        return "ok"
    return f"{type(exc).__name__}: " + re.sub(r"(?<!\w)-?\d+(\.\d+)?", "#", str(exc))[:200]


def describe(value):
    if isinstance(value, memoryview):
        try:
            return f"memoryview(format={value.format!r}, shape={value.shape}, readonly={value.readonly})"
        except ValueError:
            return "memoryview(released)"
    text = repr(value)
    return text if len(text) < 80 else text[:77] + "..."


def copied(value):
    """A deep copy of builder arguments. Instances of the module's classes cannot be copied;
    they are shared, as no call writes into an instance passed as an argument."""
    try:
        return copy.deepcopy(value)
    except TypeError:
        if isinstance(value, list):
            return [copied(v) for v in value]
        if isinstance(value, tuple):
            return tuple(copied(v) for v in value)
        if isinstance(value, dict):
            return {k: copied(v) for k, v in value.items()}
        return value


class Fuzzer:
    def __init__(self, seed, builders=None, only="", trace=False):
        self.seed = seed
        self.only = only
        self.trace = trace
        self.pool = {}
        self.targets = discover(self.pool)
        self.calls = 0
        self.faults = []
        self.unknown_builders = sorted(set(builders or {}) - {t.name for t in self.targets})
        for target in self.targets:
            target.builder = (builders or {}).get(target.name)

    def selected(self):
        return [t for t in self.targets if self.only in t.name]

    def rng_for(self, target, purpose):
        return random.Random(f"{self.seed}/{target.name}/{purpose}")

    def kinds_available(self):
        kinds = ARRAY_KINDS + SCALAR_KINDS
        for cls, instances in self.pool.items():
            if instances:
                kinds = kinds + [("inst", cls), ("list_inst", cls)]
        return kinds

    def instance_for(self, target, rng):
        if target.cls is None:
            return None
        instances = self.pool.get(target.cls)
        return rng.choice(instances) if instances else None

    def remember(self, result):
        for value in (result if isinstance(result, (tuple, list)) else (result,)):
            cls = type(value)
            if cls in self.pool:
                instances = self.pool[cls]
                if len(instances) < MAX_INSTANCES:
                    instances.append(value)
                else:
                    instances[self.calls % MAX_INSTANCES] = value

    def call(self, target, args, rng, use_keywords=False, note=""):
        """Runs one call and returns its outcome: "ok", the kind of exception it raised, or
        "fault" after recording one."""
        instance = self.instance_for(target, rng)
        if target.cls is not None and instance is None:
            return "no instance"
        kwargs = {}
        if use_keywords and not target.positional_only and args:
            split = rng.randrange(len(args) + 1)
            kwargs = dict(zip(target.params[split:], args[split:]))
            args = args[:split]
        self.calls += 1
        target.calls += 1
        if self.trace:
            print(f"fuzz call {target.calls} {target.name} {[describe(a) for a in args]} {list(kwargs)}",
                  file=sys.__stderr__, flush=True)
        # Functions keep no reference to any argument; methods may store what they are given
        # (a cache keeps its tiles), but never a buffer export.
        containers = (bytes, bytearray, array.array, memoryview, list, tuple) if target.kind == "call" and \
            target.cls is None else (bytearray, array.array, memoryview)
        watched = [a for a in list(args) + list(kwargs.values()) if isinstance(a, containers)]
        Saboteur.victims = [a for a in args if isinstance(a, (bytearray, array.array))]
        before = [sys.getrefcount(a) for a in watched]
        error = None
        try:
            result = target.invoke(list(args), kwargs, instance)
            target.accepted += 1
            self.remember(result)
            del result
        except Sentinel as e:
            error = e
        except DOCUMENTED as e:
            error = e
        except AttributeError as e:
            if target.kind != "setter":  # read-only properties refuse assignment
                self.fault(target, args, kwargs, f"raised an undocumented AttributeError: {e}", note)
                return "fault"
            error = e
        except BaseException as e:  # noqa: B036 - anything else is the fault being looked for
            self.fault(target, args, kwargs, f"raised an undocumented {type(e).__name__}: {e}", note)
            return "fault"
        if error is not None:
            error.__traceback__ = None
            error_key = outcome_key(error)
        else:
            error_key = "ok"
        del error
        after = [sys.getrefcount(a) for a in watched]
        Saboteur.victims = []
        if after != before:
            self.fault(target, args, kwargs, "changed the reference count of an argument", note)
        for a in watched:
            if isinstance(a, (bytearray, array.array)):
                try:  # resizing fails while any buffer export is alive
                    a.frombytes(bytes(a.itemsize)) if isinstance(a, array.array) else a.append(0)
                    a.pop()
                except BufferError:
                    self.fault(target, args, kwargs, "left a buffer export behind", note)
        return error_key

    def fault(self, target, args, kwargs, what, note):
        shown = [describe(a) for a in args] + [f"{k}={describe(v)}" for k, v in kwargs.items()]
        self.faults.append(f"{target.name} {what} (seed {self.seed}, call {target.calls}{note}); "
                           f"arguments: {', '.join(shown)}")

    # -- calibration ---------------------------------------------------------------------------

    def calibrate(self, target):
        rng = self.rng_for(target, "calibrate")
        kinds = [("float",)] * len(target.params)
        available = self.kinds_available()
        seen = set()
        budget = CALIBRATION_CALLS

        def attempt(candidate):
            nonlocal budget
            budget -= 1
            values = [make_value(k, CALIBRATION_N, random.Random(i), self.pool) for i, k in enumerate(candidate)]
            return self.call(target, values, rng, note=", calibrating")

        outcome = attempt(kinds)
        best = (kinds, outcome)  # the furthest point reached, where fuzzing starts from
        while outcome not in ("ok", "no instance", "fault") and budget > 0:
            seen.add(outcome)
            if outcome not in ("no instance", "fault") and rank(outcome) >= rank(best[1]):
                best = (kinds, outcome)
            blamed = None
            named = re.match(r"TypeError: argument '(\w+)'", outcome)
            if named and target.kind == "setter":  # a setter's message names the attribute
                blamed = 0
                candidates = type_error_candidates(outcome, kinds[blamed], available)
            elif named and named.group(1) in target.params:
                blamed = target.params.index(named.group(1))
                candidates = type_error_candidates(outcome, kinds[blamed], available)
            else:
                budget -= 1
                blamed = self.blame(target, kinds, outcome, rng)
                candidates = generic_candidates(outcome, kinds[blamed], available, False) if blamed is not None else []
            moved = False
            for kind in candidates:
                if budget <= 0:
                    break
                trial = kinds[:blamed] + [kind] + kinds[blamed + 1:]
                result = attempt(trial)
                still_blamed = named.group(1) if named and target.kind == "setter" else target.params[blamed]
                if result.startswith(f"TypeError: argument '{still_blamed}'"):
                    continue
                # Progress: the failure moved on to another argument (possibly with the same
                # message, as for two arrays of one kind), or this one now fails differently.
                if result == "ok" or self.blame(target, trial, result, rng) != blamed or result not in seen:
                    kinds, outcome, moved = trial, result, True
                    break
            # Errors raised after every argument was converted (lengths that must agree) blame
            # no single argument: try other shapes and element types, one argument at a time,
            # then two arrays resized together (an image read and an image written), then two
            # arrays retyped together (the index lists of a pair table), then any kind
            # anywhere, keeping a change that gets at least as far somewhere new.
            # Arguments the message names ("nn_a and nn_b must share length") come first.
            mentioned = [i for i, p in enumerate(target.params) if re.search(rf"\b{re.escape(p)}\b", outcome)]
            order = mentioned + [i for i in range(len(kinds)) if i not in mentioned]
            pairs = [(i, j) for i in order for j in order if i != j and kinds[i][0] == kinds[j][0] == "arr"
                     and kinds[i][2] == kinds[j][2] and (i < j or i in mentioned)]
            arrays = [i for i in order if kinds[i][0] == "arr"]
            resized = [(i, j) for i in arrays for j in arrays if i < j or (i in mentioned and j not in mentioned)]
            # An element type named by the message is tried everywhere before anything else.
            hint = re.search(r"\b(f32|u32|i32|i64|u8|f64)\b", outcome)
            hinted = (lambda k: k[0] == "arr" and k[1] == ELEMENT_CODE[hint.group(1)]) if hint else (lambda k: False)
            singles = [{i: k} for i in order for k in generic_candidates(outcome, kinds[i], available, True)]
            doubles = [{i: k, j: k} for i, j in pairs for k in generic_candidates(outcome, kinds[i], available, True)]
            moves = ([m for m in singles if hinted(next(iter(m.values())))]
                     + [m for m in doubles if hinted(next(iter(m.values())))]
                     + [m for m in singles if not hinted(next(iter(m.values())))]
                     + [{i: kinds[i][:3] + shape, j: kinds[j][:3] + shape} for i, j in resized for shape in SHAPES
                        if kinds[i][3:] != shape or kinds[j][3:] != shape]
                     + [m for m in doubles if not hinted(next(iter(m.values())))]
                     + [{i: k} for i in order for k in generic_candidates(outcome, kinds[i], available, False)])
            for move in moves if not moved else []:
                if budget <= 0:
                    break
                trial = list(kinds)
                for i, kind in move.items():
                    trial[i] = kind
                result = attempt(trial)
                if result == "ok" or (result not in seen and rank(result) >= rank(outcome)):
                    kinds, outcome, moved = trial, result, True
                    break
            if not moved:
                break
        if outcome != "ok" and rank(best[1]) > rank(outcome):
            kinds, outcome = best
        target.kinds = kinds if outcome != "no instance" else None
        target.calibrated = outcome == "ok"
        target.outcome = outcome
        if target.calibrated:
            self.classify_counts(target, rng)

    def blame(self, target, kinds, outcome, rng):
        """The argument whose conversion raised `outcome`: the last one the call consumed, seen
        through transparent wrappers that log when their value is converted."""
        values = [make_value(k, CALIBRATION_N, random.Random(i), self.pool) for i, k in enumerate(kinds)]
        Witness.log = []
        wrapped = [Witness(i, v) if k[0] in ("float", "count", "small") or k[:3:2] == ("arr", "buf") else v
                   for i, (k, v) in enumerate(zip(kinds, values))]
        result = self.call(target, wrapped, rng, note=", calibrating")
        log, Witness.log = Witness.log, []
        if not log or result != outcome:
            return None
        # Every argument converted: the error came after conversion and blames none of them.
        if set(log) == {w.index for w in wrapped if isinstance(w, Witness)}:
            return None
        return log[-1]

    def classify_counts(self, target, rng):
        """Integer parameters whose value is checked against the arrays may receive huge values."""
        for index, kind in enumerate(target.kinds):
            if kind[0] != "count":
                continue
            values = [make_value(k, CALIBRATION_N, random.Random(i), self.pool) for i, k in enumerate(target.kinds)]
            values[index] = CALIBRATION_N + 1
            if self.call(target, values, rng, note=", calibrating") not in ("ok", "no instance"):
                target.checked_counts.add(index)

    # -- fuzzing ---------------------------------------------------------------------------------

    def draw(self, target, rng):
        n = CALIBRATION_N if rng.random() < 0.4 else rng.choice([0, 1, 2, 3, 4, 7, 8, 16])
        available = self.kinds_available()
        kinds = list(target.kinds) if target.kinds else [rng.choice(available) for _ in target.params]
        # Bytes-form arrays carry no element format, so calibration may have settled on u32
        # data for an f32 argument: now and then the same bytes hold real floats instead.
        kinds = [k[:1] + ("f" if k[1] == "I" else "I",) + k[2:] if k[0] == "arr" and k[2] != "buf" and k[1] in "fI"
                 and rng.random() < 0.3 else k for k in kinds]
        values = [make_value(k, n, rng, self.pool) for k in kinds]
        convertible = [i for i, k in enumerate(kinds) if k[0] in ("float", "count", "small") or k[:3:2] == ("arr", "buf")]
        if convertible and rng.random() < 0.05:
            i = rng.choice(convertible)
            values[i] = Saboteur(i, values[i])
        if values and rng.random() < 0.85:
            for index in rng.sample(range(len(values)), min(len(values), 1 if rng.random() < 0.7 else 2)):
                values[index] = self.bad_value(target, index, kinds[index], n, rng, available)
        return values

    def bad_value(self, target, index, kind, n, rng, available):
        r = rng.random()
        if r < 0.55:
            return rng.choice(BAD)(n)
        if r < 0.65:
            return make_value(rng.choice(available), n, rng, self.pool)  # a valid value of another kind
        if kind[0] == "arr":
            code, form = kind[1], kind[2]
            length = array_length(kind, n)
            choice = rng.randrange(5)
            if choice == 0:  # one element short or long, or empty
                length = max(0, length + rng.choice([-1, 1, -length, length + 1]))
                return make_array(code, form, element_values(code, length, n, rng))
            if choice == 1 and code in "IiqB":  # stored indices out of range
                values = element_values(code, length, n, rng)
                if values:
                    big = {"I": 2**32 - 1, "i": -1, "q": -1, "B": 255}[code]
                    bad = rng.choice([n, n + 1, big])
                    values[rng.randrange(len(values))] = min(bad, 255) if code == "B" else bad
                return make_array(code, form, values)
            if choice == 2 and code in "fd":  # non-finite and extreme floats
                values = element_values(code, length, n, rng)
                for _ in range(max(1, len(values) // 3)):
                    if values:
                        values[rng.randrange(len(values))] = rng.choice([math.nan, math.inf, -math.inf, 3e38, -3e38, 0.0])
                return make_array(code, form, values)
            raw = make_array(code, "bytes", element_values(code, length, n, rng))
            if choice == 3:  # the same elements read-only, strided or misaligned
                return rng.choice([memoryview(raw).cast(code), memoryview(bytearray(raw)).cast(code)[::2],
                                   memoryview(bytearray(1) + raw)[1:].cast(code)])
            cut = raw[: max(0, len(raw) - rng.randrange(1, 4))]  # an odd byte count
            return bytearray(cut) if form != "bytes" else cut
        if kind[0] in ("count", "small"):
            if index in target.checked_counts and rng.random() < 0.5:
                return rng.choice(HUGE_INTS)
            return rng.choice(SAFE_INTS + [0, n + 1, 2 * n + 3, 64])
        if kind[0] == "float":
            return rng.choice([math.nan, math.inf, -math.inf, 0.0, -0.0, 1e-45, 3.5e38, -3.5e38, 1e308, -1.0])
        if kind[0] == "tuple":
            size = kind[2]
            if kind[1] == "i":
                return tuple(rng.choice([0, -1, 2**32, 2**64, 65]) for _ in range(size))
            return tuple(rng.choice([math.nan, math.inf, -math.inf, 0.0, 1e38]) for _ in range(size))
        return rng.choice(BAD)(n)

    # -- builders --------------------------------------------------------------------------------

    def builder_args(self, target):
        """The builder's valid arguments as a positional list (a dict is keyed by parameter).
        The builder runs once (some build a whole scene); each call gets a deep copy."""
        if target.builder_template is None:
            made = target.builder()
            if isinstance(made, dict):
                unknown = set(made) - set(target.params)
                assert not unknown, f"builder for {target.name} names unknown parameters {sorted(unknown)}"
                made = [made[p] for p in target.params if p in made]
            target.builder_template = list(made)
        return copied(target.builder_template)

    def try_builder(self, target, note=", builder"):
        values = self.builder_args(target)
        target.builder_outcome = self.call(target, values, self.rng_for(target, "builder"), note=note)
        return target.builder_outcome

    def draw_from_builder(self, target, rng):
        values = self.builder_args(target)
        if values and rng.random() < 0.9:
            for index in rng.sample(range(len(values)), min(len(values), 1 if rng.random() < 0.7 else 2)):
                values[index] = spoil(values[index], rng)
        return values

    def fuzz_once(self, target, rng):
        if target.kinds is None and target.cls is not None and self.pool.get(target.cls):
            self.calibrate(target)  # the first instance of its class has just appeared
        if target.builder is not None and (not target.calibrated or rng.random() < 0.5):
            values = self.draw_from_builder(target, rng)
        else:
            values = self.draw(target, rng)
        r = rng.random()
        if r < 0.03 and values:
            values = values[:-1]  # a missing argument
        elif r < 0.05:
            values = values + [0]  # one too many
        self.call(target, values, rng, use_keywords=rng.random() < 0.15)
        if target.kind == "setter" and rng.random() < 0.1:
            instance = self.instance_for(target, rng)
            if instance is not None:
                attr = target.name.split(".")[-1].rstrip(" =")
                try:
                    delattr(instance, attr)
                    self.fault(target, [], {}, "allowed deleting the attribute", "")
                except AttributeError:
                    pass
                except BaseException as e:  # noqa: B036
                    self.fault(target, [], {}, f"raised {type(e).__name__} on deletion: {e}", "")

    def replay_regressions(self):
        by_name = {t.name: t for t in self.targets}
        for name, make_args in REGRESSIONS:
            target = by_name.get(name)
            if target is not None:
                self.call(target, make_args(CALIBRATION_N), random.Random(0), note=", regression case")

    def run(self, budget_seconds):
        start = time.monotonic()
        self.replay_regressions()
        selected = self.selected()
        # Constructors and static factories first (all of them, even when a filter selects a
        # few targets), so that methods and instance arguments have instances to use.
        first = ("constructor", "factory")
        ordered = [t for t in self.targets if t.kind in first] + [t for t in selected if t.kind not in first]
        # A second pass retries what the first could not call: instances made by later
        # targets may be what an earlier one needed. A builder's arguments are tried first.
        for _ in range(2):
            for target in ordered:
                if target.builder is not None and target.builder_outcome in (None, "no instance"):
                    self.try_builder(target)
                if not target.calibrated:
                    self.calibrate(target)
                if self.faults:
                    return
        rngs = {t.name: self.rng_for(t, "fuzz") for t in selected}
        schedule = random.Random(f"{self.seed}/schedule")
        while selected and time.monotonic() - start < budget_seconds and not self.faults:
            for target in schedule.sample(selected, len(selected)):
                for _ in range(20):
                    self.fuzz_once(target, rngs[target.name])
                if self.faults:
                    return

    def check_still_usable(self):
        """After every bad call, each function still accepts its valid arguments."""
        for target in self.targets:
            if target.calibrated and target.cls is None and target.kind != "constructor" and self.only in target.name:
                values = [make_value(k, CALIBRATION_N, random.Random(i), self.pool) for i, k in enumerate(target.kinds)]
                outcome = self.call(target, values, random.Random(0), note=", final check")
                if outcome != "ok":
                    self.fault(target, values, {}, f"no longer accepts valid arguments: {outcome}", ", final check")
            if target.builder is not None and target.cls is None and target.builder_outcome == "ok" \
                    and self.only in target.name:
                outcome = self.try_builder(target, note=", final check")
                if outcome != "ok":
                    self.fault(target, [], {}, f"no longer accepts its builder's arguments: {outcome}", ", final check")

    def reach(self, never_accepts=()):
        """(reached, problems): the selected targets that ran with accepted arguments, and one
        message for every target that never did (or that accepted although it never should)."""
        reached, problems = [], []
        for name in self.unknown_builders:
            problems.append(f"{name}: a builder is registered for it, but no such target exists (renamed?)")
        for name in UNSIGNED:
            if self.only in name:
                problems.append(f"{name}: has no text signature, so the fuzzer cannot call it; give its declaration "
                                f"a signature such as \"name(a, b)\"")
        for t in self.selected():
            if t.accepted:
                reached.append(t)
                if t.name in never_accepts:
                    problems.append(f"{t.name}: listed in NEVER_ACCEPTS, yet a call returned normally; "
                                    f"remove it from that list")
                continue
            if t.name in never_accepts or (t.kind == "constructor" and (t.outcome or "").startswith(
                    "TypeError: No constructor defined")):
                continue  # raises by design; classes without a constructor refuse every call
            if t.outcome == "no instance" and t.builder is None:
                problems.append(f"{t.name}: no instance of {t.cls.__name__} could be made to call it on. Add a builder "
                                f"for its constructor or a factory to BUILDERS in {BUILDERS_FILE}, e.g. "
                                f"BUILDERS[{t.name.rsplit('.', 1)[0] + '()'!r}] = lambda: [arg, ...]")
            elif t.builder is not None:
                problems.append(f"{t.name}: its builder's arguments are rejected ({t.builder_outcome}); fix the "
                                f"builder in {BUILDERS_FILE}")
            else:
                problems.append(f"{t.name}: never called with arguments it accepts (calibration got as far as: "
                                f"{t.outcome}). Add a builder of valid arguments to BUILDERS in {BUILDERS_FILE}, "
                                f"e.g. BUILDERS[{t.name!r}] = lambda: [arg, ...] (or a dict keyed by parameter "
                                f"name; reuse the fixtures of its test file)")
        return reached, problems


BUILDERS_FILE = "tests/python/fuzz/builders.py"


def spoil(value, rng):
    """A bad variant of one valid argument, by its type: the rest of the call stays valid, so
    the kernel's own checks and body see it."""
    if rng.random() < 0.35 or value is None:
        return rng.choice(BAD)(CALIBRATION_N)
    if isinstance(value, bool):
        return rng.choice([not value, 1, 0, None])
    if isinstance(value, int):
        # Small changes only: an iteration count made huge would run for hours.
        return rng.choice(SAFE_INTS + [0, 1, value + 1, max(0, value - 1), 2 * value + 3])
    if isinstance(value, float):
        return rng.choice([math.nan, math.inf, -math.inf, 0.0, -0.0, 1e-45, 3.5e38, -3.5e38, 1e308, -1.0, -value,
                           value * 1e6])
    if isinstance(value, (bytes, bytearray, array.array)):
        code = value.typecode if isinstance(value, array.array) else None
        raw = bytearray(value.tobytes() if code else value)
        choice = rng.randrange(5)
        if choice == 0:  # short or empty
            raw = raw[: max(0, len(raw) - rng.choice([1, 2, 4, 8, len(raw)]))]
        elif choice == 1:  # long, odd or whole extra elements
            raw += bytes(rng.choice([1, 3, 4, 8, len(raw) + 4]))
        elif choice == 2 and len(raw) >= 4:  # an element of all ones: an index out of range, a NaN
            at = 4 * rng.randrange(len(raw) // 4)
            raw[at:at + 4] = b"\xff\xff\xff\xff"
        elif choice == 3 and len(raw) >= 4:  # a non-finite or extreme float
            at = 4 * rng.randrange(len(raw) // 4)
            raw[at:at + 4] = array.array("f", [rng.choice([math.nan, math.inf, -math.inf, 3e38, -0.0])]).tobytes()
        elif choice == 4:  # the same bytes in another container
            return rng.choice([bytes(raw), bytearray(raw), memoryview(bytes(raw)), memoryview(bytearray(raw))[::2],
                               shifted_copy(raw)])
        if code:
            return array.array(code, bytes(raw)) if len(raw) % value.itemsize == 0 else bytes(raw)
        return bytes(raw) if isinstance(value, bytes) else type(value)(raw)
    if isinstance(value, tuple) and value:
        items = list(value)
        items[rng.randrange(len(items))] = rng.choice([math.nan, math.inf, -1, 2**64, None])
        return tuple(items) if rng.random() < 0.8 else tuple(items[:-1])
    if isinstance(value, list):
        if value and rng.random() < 0.5:
            items = list(value)
            items[rng.randrange(len(items))] = rng.choice(BAD)(CALIBRATION_N)
            return items
        return rng.choice([[], value[:-1], value + value[-1:]])
    return rng.choice(BAD)(CALIBRATION_N)


def shifted_copy(raw):
    """A bytearray with the given contents whose storage starts one byte past an aligned address."""
    data = bytearray(1) + raw
    del data[:1]
    return data


def rank(outcome):
    """How far a call got: rejected while converting, rejected by the kernel, or accepted."""
    if outcome == "ok":
        return 2
    if outcome.split(":")[0] in ("TypeError", "BufferError", "OverflowError"):
        return 0
    # Bytes that cannot be read as an element type (a remainder, a misaligned start) are
    # conversion failures too, whatever exception reports them.
    return 0 if re.search(r"\b(f32|u32|i32|i64|u8|f64)\b", outcome) else 1


def type_error_candidates(outcome, current, available):
    """Kinds to try for a parameter that a TypeError named, the likely ones first."""
    def where(pred):
        return [k for k in available if pred(k)]
    target = re.search(r"cannot be converted to '(\w+)'", outcome)
    name = target.group(1) if target else ""
    # Small u32 indices read as f32 are tiny finite floats, so u32 data suits both kinds of
    # bytes-form arrays; fuzzing swaps in real floats later.
    if name == "PyBytes":
        first = sorted(where(lambda k: k[0] == "arr" and k[2] == "bytes"), key=lambda k: k[1] != "I")
    elif name == "PyByteArray":
        first = sorted(where(lambda k: k[0] == "arr" and k[2] == "bytearray"), key=lambda k: k[1] != "I")
    elif name == "PyBool":
        first = [("bool",)]
    elif name == "PyTuple" and current[0] == "list":  # the items of a list must be tuples
        first = where(lambda k: k[0] == "list" and k[1] in ("t2", "t3"))
    elif name == "PyTuple":
        first = where(lambda k: k[0] == "tuple")
    elif name == "Sequence" or "list" in outcome:
        first = where(lambda k: k[0] in ("list", "list_inst"))
    elif name:
        first = where(lambda k: k[0] in ("inst", "list_inst") and k[1].__name__ == name)
    elif "integer" in outcome:
        first = [("count",), ("small",)]
    elif "real number" in outcome or "float" in outcome:
        first = [("float",)]
    elif "str" in outcome:
        first = where(lambda k: k[0] == "str")
    else:
        first = []
    return first + [k for k in available if k not in first]


def generic_candidates(outcome, current, available, restricted):
    """Kinds to try at one parameter for an error that names no parameter."""
    def where(pred):
        return [k for k in available if pred(k) and k != current]
    element = re.search(r"compatible with (\w+)", outcome)
    if element and element.group(1) in ELEMENT_CODE:
        code = ELEMENT_CODE[element.group(1)]
        if current[0] == "arr" and current[1] == code and current[2] == "buf":
            return []
        same_shape = [arr_kind(code, "buf", current[3], current[4])] if current[0] == "arr" else []
        return same_shape + where(lambda k: k[0] == "arr" and k[1] == code and k[2] == "buf" and k not in same_shape)
    if "bytes-like object" in outcome or "buffer protocol" in outcome:
        if current[0] == "arr":
            return []
        return where(lambda k: k[0] == "arr" and k[2] == "buf")
    if "writable" in outcome:
        if current[0] == "arr" and current[2] == "bytes":
            return [arr_kind(current[1], "buf", current[3], current[4])]
        return []
    if restricted:
        if current[0] == "arr":
            # An element type named by the message ("a remainder of 2 bytes for i64") comes
            # first, then the current one in other shapes, then the other element types.
            hint = re.search(r"\b(f32|u32|i32|i64|u8|f64)\b", outcome)
            hinted = ELEMENT_CODE[hint.group(1)] if hint else current[1]
            return sorted(where(lambda k: k[0] == "arr" and k[2] == current[2]),
                          key=lambda k: (k[1] != hinted, k[1] != current[1]))
        if current[0] in ("count", "small", "float", "bool"):
            return where(lambda k: k[0] in ("count", "small", "float", "bool"))
        return []
    return where(lambda k: True)


# ---------------------------------------------------------------------------------------------
# Regression cases: calls that once broke a kernel or the frame, replayed first on every run
# and judged like any other call. Each entry: the target's name as the fuzzer reports it, and a
# function of n that makes the arguments.

REGRESSIONS = []
