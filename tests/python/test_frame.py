"""The binding frame on its own, through a test-only extension built from the same code."""

import array
import ctypes
import inspect
import sys

import pytest
import weakref

from oracles import require

import _frame_probe as probe
import quorix_engine

# The probe carries its own copy of the frame, hence its own internal-failure class.
InternalFailure = probe.InternalFailure


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.pair(1.0), "pair() missing 1 required positional argument: 'b'"),
        (lambda: probe.pair(), "pair() missing 2 required positional arguments: 'a' and 'b'"),
        (
            lambda: probe.scalars(1.0, 2.0, 3, 4),
            "scalars() missing 3 required positional arguments: 'i32', 'u8', and 'flag'",
        ),
        (lambda: probe.pair(1, 2, 3), "pair() takes 2 positional arguments but 3 were given"),
        (lambda: probe.bytes_f32(b"", b""), "bytes_f32() takes 1 positional arguments but 2 were given"),
        (lambda: probe.defaults(1, 2, 3, 4, 5), "defaults() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: probe.pair(1, c=2), "pair() got an unexpected keyword argument 'c'"),
        (lambda: probe.pair(1, 2, a=3), "pair() got multiple values for argument 'a'"),
        (lambda: probe.pair(b=1), "pair() missing 1 required positional argument: 'a'"),
        (lambda: probe.Counter(), "Counter.__new__() missing 1 required positional argument: 'start'"),
        (lambda: probe.Counter(1).add(), "Counter.add() missing 1 required positional argument: 'n'"),
        (lambda: probe.Counter(1).add(1, 2, 3), "Counter.add() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_call_parsing_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_defaults_and_ellipsis():
    assert probe.pair(b=2, a=1) == (1.0, 2.0)
    assert probe.defaults(1) == (1, 2, 0.5, None)
    assert probe.defaults(1, d=7, c=1) == (1, 2, 1.0, 7)
    assert str(inspect.signature(probe.defaults)) == "(a, b=2, c=0.5, d=Ellipsis)"
    assert probe.pair.__doc__ == "Two f32 values."
    assert probe.pair.__text_signature__ == "(a, b)"


def test_scalar_conversions():
    class Index:
        def __index__(self):
            return 5

    class Real:
        def __float__(self):
            return 0.25

    got = probe.scalars(0.1, Real(), Index(), 2**32 - 1, -(2**31), 255, True)
    assert got == (float(array.array("f", [0.1])[0]), 0.25, 5, 2**32 - 1, -(2**31), 255, True)
    assert probe.scalars(1e300, -1e300, 0, 0, 0, 0, False)[:2] == (float("inf"), -1e300)
    assert probe.scalars(2, 3, 2**64 - 1, 0, 0, 0, False)[:3] == (2.0, 3.0, 2**64 - 1)


@pytest.mark.parametrize(
    "index, value, kind, message",
    [
        (3, -1, OverflowError, "out of range integral type conversion attempted"),
        (3, 2**32, OverflowError, "out of range integral type conversion attempted"),
        (4, 2**31, OverflowError, "out of range integral type conversion attempted"),
        (5, 256, OverflowError, "out of range integral type conversion attempted"),
        (3, 2**64, OverflowError, None),  # the interpreter's own: beyond i64 first
        (2, -1, OverflowError, None),  # the interpreter's own, for counts
        (2, 2**64, OverflowError, None),
        (6, 1, TypeError, "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
        (0, "x", TypeError, "argument 'f32': must be real number, not str"),
        (3, 1.5, TypeError, "argument 'u32': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_scalar_conversion_failures(index, value, kind, message):
    args = [1.0, 1.0, 1, 1, 1, 1, True]
    args[index] = value
    with pytest.raises(kind) as info:
        probe.scalars(*args)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    if kind is OverflowError:
        assert not str(info.value).startswith("argument")


def test_type_error_wrapping_keeps_the_cause():
    class Bad:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("no float") from e

    with pytest.raises(TypeError) as info:
        probe.pair(Bad(), 1)
    assert str(info.value) == "argument 'a': no float"
    assert isinstance(info.value.__cause__, KeyError)


def test_bytes_and_bytearray_forms():
    class MyBytes(bytes):
        pass

    assert probe.bytes_f32(MyBytes(8)) == 2
    assert probe.bytes_f32(b"") == 0
    with pytest.raises(TypeError, match=r"^argument 'data': 'bytearray' object cannot be converted to 'PyBytes'$"):
        probe.bytes_f32(bytearray(4))
    with pytest.raises(TypeError, match=r"^argument 'data': 'bytes' object cannot be converted to 'PyByteArray'$"):
        probe.bytearray_u32(bytes(4))
    with pytest.raises(InternalFailure, match="remainder"):
        probe.bytes_f32(bytes(10))
    # Deleting leading bytes in place moves the start off the 4-byte grid.
    shifted = bytearray(12)
    del shifted[:1]
    del shifted[-3:]
    with pytest.raises(InternalFailure, match="not aligned"):
        probe.bytearray_u32(shifted)
    # Empty objects are empty slices wherever their storage starts.
    emptied = bytearray(8)
    del emptied[:1]
    del emptied[:]
    assert probe.bytearray_u32(emptied) == 0
    assert probe.bytearray_u32(bytearray()) == 0
    data = bytearray(8)
    assert probe.fill_bytearray_f32(data) == 2
    assert array.array("f", bytes(data)).tolist() == [1.0, 1.0]


def test_buffer_form_acceptance_and_aliasing():
    assert probe.read_f32(array.array("f", [1, 2, 3])) == 3
    assert probe.read_f32(memoryview(bytes(8)).cast("f")) == 2
    assert probe.read_u32(array.array("I", [1, 2])) == 2
    assert probe.read_u32(memoryview(array.array("I", [1, 2])).cast("B").cast("I")) == 2
    assert probe.read_u8(b"abc") == 3
    assert probe.read_u8(memoryview(b"abc").cast("c")) == 3
    assert probe.read_u8(bytearray(b"xyz")) == 3
    assert probe.read_f32(memoryview(bytearray()).cast("f")) == 0
    target = array.array("f", [0, 0])
    assert probe.write_f32(target) == 2
    assert target.tolist() == [2.0, 2.0]


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: probe.read_f32(3), TypeError, "a bytes-like object is required, not 'int'"),
        (lambda: probe.read_f32(b"abcd"), BufferError, "buffer contents are not compatible with f32"),
        (lambda: probe.read_f32(memoryview(bytes(8)).cast(">f") if False else memoryview(bytes(8)).cast("d")),
         BufferError, "buffer contents are not compatible with f32"),
        (lambda: probe.read_u32(memoryview(bytes(16)).cast("L")), BufferError, "buffer contents are not compatible with u32"),
        (lambda: probe.read_u32((ctypes.c_uint32 * 2)()), BufferError, "strides is null"),
        (lambda: probe.read_u32(array.array("i", [1])), BufferError, "buffer contents are not compatible with u32"),
        (lambda: probe.read_u8(memoryview(b"\x01").cast("?")), BufferError, "buffer contents are not compatible with u8"),
        (lambda: probe.read_f32(memoryview(bytes(9))[1:].cast("f")), BufferError,
         "buffer contents are insufficiently aligned for f32"),
        (lambda: probe.read_f32(memoryview(bytes(16)).cast("f")[::2]), ValueError, "expected a C-contiguous buffer"),
        (lambda: probe.write_f32(memoryview(bytes(8)).cast("f")), ValueError, "expected a writable buffer"),
    ],
)
def test_buffer_form_failures_are_not_wrapped(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kind, exception",
    [(0, ValueError), (1, IndexError), (2, RuntimeError), (3, InternalFailure)],
)
def test_core_failures_map_to_python_types(kind, exception):
    with pytest.raises(exception) as info:
        probe.raise_kind(kind)
    assert type(info.value) is exception


def test_internal_failure_is_not_an_exception():
    cls = quorix_engine.InternalFailure
    assert cls is quorix_engine._core.InternalFailure
    assert cls.__bases__ == (BaseException,)
    assert cls.__module__ == "quorix_engine"
    assert "InternalFailure" not in quorix_engine._core.__all__


def test_class_rules():
    c = probe.Counter(3)
    assert c.value == 3
    assert c.add(2, times=3) == 9
    c.value = 1
    assert c.value == 1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.value
    with pytest.raises(AttributeError):
        c.other = 1
    with pytest.raises(TypeError, match="argument 'n'"):
        c.add("x")
    assert not hasattr(c, "__dict__")
    assert not hasattr(probe.Counter, "__weakref__")
    with pytest.raises(TypeError):
        weakref.ref(c)
    for cls in (probe.Counter, probe.Opaque, probe.Dotted):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError, match="^No constructor defined for Opaque$"):
        probe.Opaque()
    with pytest.raises(TypeError, match="^No constructor defined for Dotted$"):
        probe.Dotted()
    assert probe.Counter.__module__ == "builtins"
    assert probe.Counter.__qualname__ == "Counter"
    assert probe.Dotted.__module__ == "quorix_engine._core.render"
    assert str(inspect.signature(probe.Counter.add)) == "(self, /, n, times=1)"
    assert str(inspect.signature(probe.Counter)) == "(start)"


def test_class_names_in_messages_and_reprs():
    assert repr(probe.Counter) == "<class 'Counter'>"
    assert type(probe.Counter(1)).__name__ == "Counter"
    with pytest.raises(TypeError, match="'Counter' object cannot be converted to 'PyBytes'"):
        probe.bytes_f32(probe.Counter(1))


@pytest.mark.parametrize(
    "args, kind, message",
    [
        (("12", (1, 2), []), TypeError, "argument 'values': a 'str' object cannot be extracted to a list"),
        ((iter([1]), (1, 2), []), TypeError, "argument 'values': 'list_iterator' object cannot be converted to 'Sequence'"),
        (([1, 2**31], (1, 2), []), OverflowError, "out of range integral type conversion attempted"),
        (([1, "2"], (1, 2), []), TypeError, "argument 'values': 'str' object cannot be interpreted as an integer"),
        (([], [1, 2], []), TypeError, "argument 'pair': 'list' object cannot be converted to 'PyTuple'"),
        (([], (1, 2, 3), []), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (([], (-1, 2), []), OverflowError, "out of range integral type conversion attempted"),
        (([], (1, 2), [(1,)]), TypeError, "argument 'flags': 'int' object cannot be converted to 'PyBool'"),
    ],
)
def test_sequence_and_tuple_converters(args, kind, message):
    with pytest.raises(kind) as info:
        probe.sequences(*args)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message


def test_sequence_converters_accept_subclasses_and_any_sequence():
    class MyTuple(tuple):
        pass

    assert probe.sequences(range(3), MyTuple((7, 0.5)), [(True,), (False,)]) == ([0, 1, 2], 7, 0.5, 2)
    assert probe.sequences((4,), (0, 0), ()) == ([4], 0, 0.0, 0)
    assert probe.sequences(b"12", (1, 2), []) == ([49, 50], 1, 2.0, 0)  # bytes is a sequence of ints


def test_submodule_is_filled_then_added_but_not_importable():
    inner = probe.inner
    assert probe.__all__[-1] == "inner"
    assert inner.__name__ == "inner"
    assert inner.__all__ == ["pair", "LIMITS"]
    assert inner.LIMITS == (16, 9, 24)
    assert inner.pair(1, 2) == (1.0, 2.0)
    assert inner.pair.__self__ is inner
    assert "inner" not in sys.modules and "_frame_probe.inner" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("_frame_probe.inner")


def test_numpy_bool_is_a_boolean():
    np = require("numpy")
    assert probe.scalars(1.0, 1.0, np.uint64(3), np.int64(4), 0, 0, np.bool_(True))[2:] == (3, 4, 0, 0, True)
    assert probe.scalars(1.0, 1.0, 1, 1, 1, 1, np.bool_(False))[-1] is False
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'PyBool'"):
        probe.scalars(1.0, 1.0, 1, 1, 1, 1, 1)
