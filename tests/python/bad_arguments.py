"""The one "bad arguments" check, shared by every test file that calls kernels.

Each function declares the form of each of its arguments (FORMS). A form decides, by the
module's conversion rules, what must happen when one argument of an otherwise valid call is
replaced by a given value: which exception, with which exact message, or that the value must be
accepted (a bytes subclass where bytes are required, an object with __float__ where a float
is, a read-only buffer where a read-only array is). The check then makes every such call and
fails on a different exception type, a different message, an exception where the value must be
accepted and a value accepted where it must be refused. Besides, nothing may be written before
a failure (only the internal-failure exception, raised when a kernel meets an array it cannot
reinterpret mid-way, may leave earlier updates applied), and no buffer export may be left behind.

A newly registered function fails test_bad_input.py until its forms are added to FORMS here,
keyed by its name ("name" in _core, "submodule.name" in a submodule). Form tokens, one per
parameter, in order:
    bytes                 bytes form (any element type; bytes cannot start misaligned)
    bytes(codec)          bytes form whose contents a codec judges: a short or empty one is
                          refused with RuntimeError, the codec's failure, or accepted
    bytearray(T)          bytearray form of element type T (u8, f32, u32, i32, i64)
    buffer(T), writable(T)  read-only or writable buffer form of element type T (f32, u32, u8)
    float, count, u32, i32, u8, bool   scalars (count: unsigned 64-bit)
    list, tuple           a list argument (of numbers or tuples) and a pair or triple
    pylist, pytuple       a list or a tuple object itself (subclasses too), whose items the
                          kernel reads by its own rules (skipping or ignoring what does not fit)
    object                any object, never refused (a duck-typed argument)
    str                   a string
    class(Name)           an instance of the module's class Name
"""

import array
import inspect
import re

from quorix_engine import InternalFailure

FORMS = {
    "convex_hull": "list",
    "bounding_box": "list",
    "pixel_edge_points": "list count count count float count",
    "solve_ik": "list tuple list u32 float",
    "compute_bone_lengths": "list",
    "bake_material_constants": "str",
    "compile_node_graph": "str",
    "compute_layout": "list",
    "generate_wgsl_struct": "str list",
    "build_neighbour_table": "bytes float count",
    "pbf_iter": "bytearray(f32) bytes bytes bytes float float float float float bool float float float",
    "friction_pass_rs": "bytearray(f32) bytes bytes bytes bytes bytes bytes bytes float float float float float",
    "thermal_step_rs": "bytearray(f32) bytearray(u8) bytes bytes bytes bytes bytes bytes bytes bytes bytes float float "
                       "float",
    "pbf_step_full": "bytearray(f32) bytearray(f32) bytearray(f32) bytearray(f32) bytearray(u8) bytes bytes bytes bytes "
                     "bytes bytes bytes bytes bytes bytes count count count float float float float float float float "
                     "float float float float float float float float bool float bool float bool float float float "
                     "float bool float float",
    "project_distance_constraints": "writable(f32) buffer(f32) buffer(u32) buffer(u32) buffer(f32) buffer(f32) "
                                    "buffer(u8) buffer(f32) float float",
    "apply_plasticity": "buffer(f32) writable(f32) buffer(u32) buffer(u32) buffer(f32) buffer(f32) buffer(u8) float "
                        "float",
    "mark_breaks": "buffer(f32) buffer(f32) buffer(u32) buffer(u32) buffer(f32) writable(u8) float",
    "build_contact_pairs": "bytes bytes count bytes bytes bytes bytes bytes count float float",
    "project_node_beam_contacts": "writable(f32) bytes bytes bytes bytes bytes float float float float",
    "project_node_node_pairs": "writable(f32) bytes bytes bytes float float float float",
    "quorix_engine_step": "bytearray(f32) bytearray(f32) bytearray(f32) bytearray(f32) bytearray(u8) bytes bytes bytes "
                          "bytes bytes bytes bytes bytes bytes bytes bytes count count count count float float float "
                          "float float float bool float float float bool",
    "rasterize_lines": "bytearray(u8) u32 u32 bytes bytes bytes bytes bytes u32",
    "rasterize_circles": "bytearray(u8) u32 u32 bytes bytes bytes u32",
    "box_blur_rgb": "bytearray(u8) u32 u32 u32",
    "post_process_rgb": "bytearray(u8) u32 u32 u32 float float float float",
    "alpha_composite_rgb": "bytearray(u8) bytes u32 u32",
    "rasterize_textured_triangles": "bytearray(u8) u32 u32 bytes bytes bytes u32 u32",
    "turbulence_foam_rs": "bytearray(f32) bytes count count float float",
    "refraction_warp_rs": "bytes bytearray(f32) bytes count count float float",
    "godrays_rs": "bytearray(f32) bytes count count float float float u32 float float",
    "specular_pass_rs": "bytearray(f32) bytes count count float float float float float float float",
    "draw_droplet_tails_rs": "bytearray(f32) bytes bytes bytes bytes bytes bytes float count count float",
    "alpha_composite_hdr_rs": "bytearray(f32) bytes bytes count count",
    "post_process_hdr_rs": "bytes bytearray(u8) count count float float",
    "rasterize_lines_hdr_rs": "bytearray(f32) bytes bytes bytes bytes float float float count count float",
    "sample_density_grid_rs": "bytes bytes bytearray(f32) count count float float float float",
    "surface_base_shade_rs": "bytes count count float float float float float float float count count float float "
                             "float float float float float float float float float bytearray(f32) bytearray(f32) "
                             "bytearray(f32) bytearray(f32) bytearray(f32) bytearray(f32) bytearray(f32) "
                             "bytearray(f32)",
    "speed_screen_rs": "bytes bytes bytearray(f32) count count float float float float float float float count count",
    "extract_isolines_rs": "bytes count count float float float float",
    "lz4_compress": "bytes",
    "lz4_decompress": "bytes(codec)",
    "deferred_cluster.cluster_lights": "pylist object pytuple tuple",
    "deferred_cluster.default_cluster_count": "",
    "scene_walk.walk_transforms": "list list",
}

ELEMENT_SIZE = {"u8": 1, "f32": 4, "u32": 4, "i32": 4, "i64": 8}
CODE = {"f32": "f", "u32": "I", "u8": "B"}
RANGE_MESSAGE = "out of range integral type conversion attempted"


class Sentinel(Exception):
    """Raised by a hostile argument's conversion; it must come back unchanged."""


class Hostile:
    def __float__(self):
        raise Sentinel("__float__")

    def __index__(self):
        raise Sentinel("__index__")

    def __buffer__(self, flags):
        raise Sentinel("__buffer__")


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BytesSubclass(bytes):
    pass


class BytearraySubclass(bytearray):
    pass


def shifted(raw):
    """A bytearray holding `raw` whose storage starts one byte past an aligned address."""
    data = bytearray(1) + bytes(raw)
    del data[:1]
    return data


def misaligned_view(raw, code):
    return memoryview(bytearray(1) + bytes(raw))[1:].cast(code)


def strided_view(raw, code):
    """The same elements, every second one of a buffer twice as long: not contiguous."""
    doubled = array.array(code)
    for value in array.array(code, bytes(raw)):
        doubled.extend([value, value])
    return memoryview(doubled)[::2]


def exact(text):
    return "^" + re.escape(text) + "$"


def wrapped(param, text):
    return exact(f"argument '{param}': {text}")


def not_converted(param, value, target):
    return wrapped(param, f"'{type(value).__name__}' object cannot be converted to '{target}'")


ACCEPT = (None, None)
# A length the kernel's own checks judge (one element short, empty): whether it is refused
# depends on the kernel (trailing elements may be ignored, a count may make it idle), so the
# case asserts only what holds for every kernel: a refusal is a ValueError (or the internal
# failure of a kernel that meets it mid-way), and nothing is written before a ValueError.
LENGTH = ("length", None)
# The same for a codec's input: a refusal is the codec's RuntimeError.
CODEC_LENGTH = ("codec length", None)


def cases(form, param, valid):
    """(label, value, (exception type or None, message pattern)) for one parameter."""
    def raw():
        return valid.tobytes() if isinstance(valid, array.array) else bytes(valid)

    text = "text"
    out = []
    kind, _, element = form.partition("(")
    element = element.rstrip(")")
    if kind in ("bytes", "bytearray"):
        target = "PyBytes" if kind == "bytes" else "PyByteArray"
        out += [("None", None, (TypeError, not_converted(param, None, target))),
                ("str", text, (TypeError, not_converted(param, text, target))),
                ("float", 1.5, (TypeError, not_converted(param, 1.5, target)))]
        if kind == "bytes":
            out += [("bytearray", bytearray(raw()), (TypeError, not_converted(param, bytearray(), target))),
                    ("memoryview", memoryview(raw()), (TypeError, not_converted(param, memoryview(b""), target))),
                    ("bytes subclass", BytesSubclass(raw()), ACCEPT)]
        else:
            out += [("bytes", raw(), (TypeError, not_converted(param, b"", target))),
                    ("bytearray subclass", BytearraySubclass(raw()), ACCEPT)]
            if ELEMENT_SIZE[element] > 1 and raw():
                out.append(("misaligned bytearray", shifted(raw()), (InternalFailure, r"(?i).*align.*")))
    elif kind in ("buffer", "writable"):
        code = CODE[element]
        out += [("None", None, (TypeError, exact("a bytes-like object is required, not 'NoneType'"))),
                ("str", text, (TypeError, exact("a bytes-like object is required, not 'str'"))),
                ("raising __buffer__", Hostile(), (Sentinel, exact("__buffer__"))),
                ("f64 array", array.array("d", [0.0] * max(1, len(raw()) // 4)),
                 (BufferError, exact(f"buffer contents are not compatible with {element}")))]
        if element == "u8":
            out += [("bytearray", bytearray(raw()), ACCEPT),
                    ("'?' format", memoryview(bytearray(raw())).cast("?"),
                     (BufferError, exact("buffer contents are not compatible with u8")))]
        else:
            out += [("bytes", bytearray(raw()) if kind == "writable" else raw(),
                     (BufferError, exact(f"buffer contents are not compatible with {element}"))),
                    ("misaligned view", misaligned_view(raw(), code),
                     (BufferError, exact(f"buffer contents are insufficiently aligned for {element}")))]
        if len(raw()) >= 2 * ELEMENT_SIZE[element]:  # a one-element view is contiguous
            out.append(("strided view", strided_view(raw(), code), (ValueError, exact("expected a C-contiguous buffer"))))
        if kind == "writable":
            out.append(("read-only view", memoryview(raw()).cast(code), (ValueError, exact("expected a writable buffer"))))
        else:
            out.append(("read-only view", memoryview(raw()).cast(code), ACCEPT))
    elif kind == "float":
        out += [("None", None, (TypeError, wrapped(param, "must be real number, not NoneType"))),
                ("str", text, (TypeError, wrapped(param, "must be real number, not str"))),
                ("huge int", 2**1024, (OverflowError, exact("int too large to convert to float"))),
                ("raising __float__", Hostile(), (Sentinel, exact("__float__"))),
                ("__float__ object", FloatLike(valid), ACCEPT)]
        if float(valid).is_integer():
            out.append(("int", int(valid), ACCEPT))
    elif kind in ("count", "u32", "u8", "i32"):
        out += [("None", None, (TypeError, wrapped(param, "'NoneType' object cannot be interpreted as an integer"))),
                ("float", 1.5, (TypeError, wrapped(param, "'float' object cannot be interpreted as an integer"))),
                ("raising __index__", Hostile(), (Sentinel, exact("__index__"))),
                ("__index__ object", IndexLike(valid), ACCEPT),
                ("2**64", 2**64, (OverflowError, exact("int too big to convert")))]
        if kind == "count":
            out.append(("-1", -1, (OverflowError, exact("can't convert negative int to unsigned"))))
        else:
            limit = {"u32": 2**32, "u8": 256, "i32": 2**31}[kind]
            out.append(("just past the range", limit, (OverflowError, exact(RANGE_MESSAGE))))
            if kind != "i32":
                out.append(("-1", -1, (OverflowError, exact(RANGE_MESSAGE))))
    elif kind == "bool":
        out += [("int", 1, (TypeError, not_converted(param, 1, "PyBool"))),
                ("None", None, (TypeError, not_converted(param, None, "PyBool"))),
                ("negated", not valid, ACCEPT)]
    elif kind == "list":
        out += [("str", text, (TypeError, wrapped(param, "a 'str' object cannot be extracted to a list"))),
                ("None", None, (TypeError, not_converted(param, None, "Sequence"))),
                ("tuple", tuple(valid), ACCEPT)]
        if valid and isinstance(valid[0], tuple):
            longer = [valid[0] + (0.0,)] + list(valid[1:])
            out.append(("item one too long", longer, (ValueError, exact(
                f"expected tuple of length {len(valid[0])}, but got tuple of length {len(valid[0]) + 1}"))))
            out.append(("list item", [list(valid[0])] + list(valid[1:]), (TypeError, not_converted(param, [], "PyTuple"))))
        elif valid:
            out.append(("None item", [None] + list(valid[1:]), (TypeError, r"^argument '%s': .*NoneType.*$" % param)))
    elif kind == "tuple":
        out += [("list", list(valid), (TypeError, not_converted(param, [], "PyTuple"))),
                ("None", None, (TypeError, not_converted(param, None, "PyTuple"))),
                ("one too long", tuple(valid) + (0.0,), (ValueError, exact(
                    f"expected tuple of length {len(valid)}, but got tuple of length {len(valid) + 1}")))]
    elif kind in ("pylist", "pytuple"):
        target = "PyList" if kind == "pylist" else "PyTuple"
        other = tuple(valid) if kind == "pylist" else list(valid)
        out += [("str", text, (TypeError, not_converted(param, text, target))),
                ("None", None, (TypeError, not_converted(param, None, target))),
                ("other sequence", other, (TypeError, not_converted(param, other, target))),
                ("with a None item", type(valid)(list(valid) + [None]), ACCEPT),
                ("empty", type(valid)(), ACCEPT)]
    elif kind == "object":
        out += [("None", None, ACCEPT), ("object", object(), ACCEPT), ("str", text, ACCEPT)]
    elif kind == "str":
        out += [("None", None, (TypeError, rf"^argument '{param}': .*'?NoneType'?.*$")),
                ("bytes", b"x", (TypeError, rf"^argument '{param}': .*'?bytes'?.*$"))]
    elif kind == "class":
        out += [("None", None, (TypeError, not_converted(param, None, element))),
                ("object", object(), (TypeError, not_converted(param, object(), element)))]
    else:
        raise AssertionError(f"unknown argument form {form!r} for {param}")
    if kind in ("bytes", "bytearray", "buffer", "writable") and raw():
        size = ELEMENT_SIZE.get(element, 1)
        judged = CODEC_LENGTH if element == "codec" else LENGTH
        for label, data in (("one element short", raw()[:-size]), ("empty", b"")):
            out.append((label, same_container(valid, data), judged))
    return out


def same_container(valid, data):
    if isinstance(valid, array.array):
        return array.array(valid.typecode, data)
    return type(valid)(data)


def resizable(value):
    return isinstance(value, (bytearray, array.array))


def outcome_of(fn, args):
    try:
        fn(*args)
    except BaseException as error:  # noqa: B036 - every outcome is compared with the declared one
        return error
    return None


def check_bad_arguments(name, fn, make_valid, forms=None):
    """Every declared case of every parameter of `fn`, each in a fresh valid call from
    `make_valid()`; returns the list of mismatches (empty when all hold)."""
    forms = (forms or FORMS[name]).split()
    params = list(inspect.signature(fn).parameters)
    assert len(forms) == len(params), f"{name}: {len(forms)} forms declared for {len(params)} parameters {params}"
    error = outcome_of(fn, make_valid())
    assert error is None, f"{name}: the valid call fails: {type(error).__name__}: {error}"
    problems = []
    for index, (param, form) in enumerate(zip(params, forms)):
        for label, value, (expected, pattern) in cases(form, param, make_valid()[index]):
            args = make_valid()
            args[index] = value
            writable = [a for a in args if resizable(a) or (isinstance(a, memoryview) and not a.readonly)]
            before = [bytes(a) for a in writable]
            error = outcome_of(fn, args)
            where = f"{name}({param}={label})"
            if expected == "codec length":
                if error is not None and not isinstance(error, RuntimeError):
                    problems.append(f"{where}: raised {type(error).__name__}: {error}; a codec refuses its input "
                                    f"with RuntimeError")
            elif expected == "length":
                if error is not None and not isinstance(error, (ValueError, InternalFailure)):
                    problems.append(f"{where}: raised {type(error).__name__}: {error}; a length is refused with "
                                    f"ValueError")
                elif isinstance(error, ValueError) and [bytes(a) for a in writable] != before:
                    problems.append(f"{where}: wrote into an argument before raising ValueError: {error}")
            elif expected is None and error is not None:
                problems.append(f"{where}: must be accepted, raised {type(error).__name__}: {error}")
            elif expected is not None and error is None:
                problems.append(f"{where}: accepted; expected {expected.__name__} matching {pattern!r}")
            elif expected is not None and (type(error) is not expected or not re.search(pattern, str(error))):
                problems.append(f"{where}: raised {type(error).__name__}: {error}; expected {expected.__name__} "
                                f"matching {pattern!r}")
            elif error is not None and type(error) is not InternalFailure and [bytes(a) for a in writable] != before:
                problems.append(f"{where}: wrote into an argument before raising {type(error).__name__}")
            for a in args:  # a buffer view that was not released keeps its exporter from resizing
                if resizable(a):
                    try:
                        a.append(0)
                        a.pop()
                    except BufferError:
                        problems.append(f"{where}: left a buffer export behind")
    return problems
