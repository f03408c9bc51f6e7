"""Fills the API reference that sphinx-autoapi builds from the type stubs.

Each entry gets, in this order:
- the description the module itself carries (its ``__doc__``, what ``help()`` shows), read from
  the imported extension module, so the reference says what the build says;
- the docstring of the stub, where one adds more (argument rules, results, errors);
- for functions and methods, one line per parameter saying which Python objects it accepts
  (from the stub's annotation) and, for array arguments, whether the call writes into it.

The reference is built from the stubs (which tests/python/test_type_stubs.py checks against the
module); an entry whose live object cannot be found fails the build, so a name that no longer
exists cannot stay documented.
"""

from __future__ import annotations

import importlib
import re

from sphinx.errors import ExtensionError

PACKAGE = "quorix_engine._core"
ARRAYS = ":doc:`/guide/arrays`"

# Annotation -> (what is accepted, written in place?)
_FORMS = {
    "bytes": (
        "bytes form: a :class:`bytes` object (or subclass), read as packed little-endian elements "
        "without a copy and never written. Another type raises :exc:`TypeError` "
        "``argument '{name}': '<type>' object cannot be converted to 'PyBytes'``.",
        False,
    ),
    "bytearray": (
        "bytearray form: a :class:`bytearray` (or subclass) whose own storage the call reads and "
        "**writes in place**; its length never changes. Another type raises :exc:`TypeError` "
        "``argument '{name}': '<type>' object cannot be converted to 'PyByteArray'``.",
        True,
    ),
    "ReadableBuffer": (
        "buffer form, read-only: any C-contiguous object exporting the buffer protocol with the "
        "element format the kernel reads (``array.array``, a numpy array, a cast "
        ":class:`memoryview`), used without a copy. A wrong format raises :exc:`BufferError` "
        "``buffer contents are not compatible with <type>``; a strided view :exc:`ValueError` "
        "``expected a C-contiguous buffer``.",
        False,
    ),
    "WriteableBuffer": (
        "buffer form, writable: as the read-only buffer form, and the call **writes into it in "
        "place**. A read-only buffer raises :exc:`ValueError` ``expected a writable buffer``.",
        True,
    ),
    "float": (
        "a number: :class:`float`, :class:`int` or any object with ``__float__`` or "
        "``__index__`` (rounded to the nearest f32 where the kernel computes in f32).",
        False,
    ),
    "int": (
        "an integer: :class:`int` or any object with ``__index__``; a value outside the "
        "parameter's range raises :exc:`OverflowError`.",
        False,
    ),
    "bool": (
        "a :class:`bool` (or numpy's boolean scalar); an :class:`int` raises :exc:`TypeError` "
        "``argument '{name}': 'int' object cannot be converted to 'PyBool'``.",
        False,
    ),
    "str": ("a :class:`str`.", False),
    "Sequence[tuple[float, float]]": (
        "any sequence of ``(x, y)`` tuples of numbers except :class:`str`; an item that is not a "
        "pair raises :exc:`ValueError` ``expected tuple of length 2, but got tuple of length <n>``.",
        False,
    ),
    "Sequence[float]": ("any sequence of numbers except :class:`str`.", False),
    "Sequence[int]": ("any sequence of integers except :class:`str` (``bytes`` included).", False),
}
_TUPLE = re.compile(r"^tuple\[(?P<items>[^\[\]]*)\]$")


def _form(annotation: str | None, name: str) -> tuple[str, bool] | None:
    if not annotation:
        return None
    annotation = annotation.replace("_typeshed.", "").replace("collections.abc.", "")
    if annotation in _FORMS:
        text, writes = _FORMS[annotation]
        return text.replace("{name}", name), writes
    match = _TUPLE.match(annotation)
    if match and "..." not in match["items"]:
        n = len(match["items"].split(","))
        return (
            f"a :class:`tuple` of exactly {n} numbers; another type raises :exc:`TypeError`, "
            f"another length :exc:`ValueError` ``expected tuple of length {n}, but got tuple of "
            "length <n>``.",
            False,
        )
    leaf = annotation.rsplit(".", 1)[-1]
    if leaf[:1].isupper() and leaf.isidentifier() and leaf not in ("ReadableBuffer", "WriteableBuffer"):
        return (
            f"an instance of :class:`{leaf}`; anything else raises :exc:`TypeError` "
            f"``argument '{name}': '<type>' object cannot be converted to '{leaf}'``.",
            False,
        )
    return None


def _live(name: str):
    parts = name.split(".")
    obj = importlib.import_module("quorix_engine")
    for part in parts[1:]:
        obj = getattr(obj, part)
    return obj


def _live_doc(name: str, kind: str) -> str:
    try:
        obj = _live(name)
    except AttributeError as error:
        raise ExtensionError(f"the reference documents {name}, which the module does not have") from error
    if kind in ("data", "attribute"):
        # Constants and enumeration members: the text their type carries is not about them.
        return ""
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str):
        return ""
    return doc.strip()


def _parameter_lines(obj) -> list[str]:
    lines: list[str] = []
    writes: list[str] = []
    for prefix, name, annotation, _default in obj.obj.get("args", []):
        if prefix or name in ("self", "cls") or name == "/":
            continue
        form = _form(annotation, name)
        if form is None:
            continue
        text, write = form
        if write:
            writes.append(f"``{name}``")
        lines.append(f":param {name}: {text}")
    if writes:
        lines.insert(0, f"Works in place: writes {', '.join(writes)}; the caller sees the change when the call returns.\n")
    elif any(a in ("bytes", "ReadableBuffer") for _p, _n, a, _d in obj.obj.get("args", [])):
        lines.insert(0, "Reads its arrays without copying them and writes none of them.\n")
    return lines


def _skip_member(app, what, name, obj, skip, options):
    if not (name == PACKAGE or name.startswith(PACKAGE + ".")):
        return skip
    leaf = name.rsplit(".", 1)[-1]
    if leaf.startswith("_") and leaf != "_core" and not (leaf.startswith("__") and leaf.endswith("__")):
        return True
    if leaf in ("__eq__", "__ne__", "__int__", "__neg__", "__add__", "__radd__", "__sub__",
                "__rsub__", "__mul__", "__rmul__", "__init__", "__new__"):
        # Operators and constructors are listed on their class, not as entries of their own.
        skip = leaf in ("__init__", "__new__")
    if getattr(obj, "_qx_filled", False):
        return False if not skip else skip
    obj._qx_filled = True
    live = _live_doc(name, what)
    stub = obj.docstring.strip() if obj.docstring else ""
    parts = [p for p in (live, stub) if p]
    if what in ("function", "method"):
        params = _parameter_lines(obj)
        if params:
            parts.append("\n".join(params))
    obj.docstring = "\n\n".join(parts) + "\n" if parts else ""
    return False if leaf == "_core" else skip


def setup(app):
    app.connect("autoapi-skip-member", _skip_member)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
