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
import logging
import re

from sphinx.errors import ExtensionError
from sphinx.ext.napoleon.docstring import NumpyDocstring

PACKAGE = "quorix_engine._core"
ARRAYS = ":doc:`/guide/arrays`"

# Annotation -> (what is accepted, written in place?)
_FORMS = {
    "bytes": (
        "bytes form: :class:`bytes` (or a subclass), read without a copy, never written; another "
        "type raises :exc:`TypeError` ``argument '{name}': '<type>' object cannot be converted to "
        "'PyBytes'``.",
        False,
    ),
    "bytearray": (
        "bytearray form: :class:`bytearray` (or a subclass), **written in place**, its length "
        "unchanged; another type raises :exc:`TypeError` ``argument '{name}': '<type>' object "
        "cannot be converted to 'PyByteArray'``.",
        True,
    ),
    "ReadableBuffer": (
        "buffer form, read without a copy: ``array.array``, a numpy array or a cast "
        ":class:`memoryview` of the element type, C-contiguous (:exc:`BufferError` ``buffer "
        "contents are not compatible with <type>``, :exc:`ValueError` ``expected a C-contiguous "
        "buffer``; see " + ARRAYS + ").",
        False,
    ),
    "WriteableBuffer": (
        "buffer form, **written in place**: as a read-only buffer, and writable (:exc:`ValueError` "
        "``expected a writable buffer``; see " + ARRAYS + ").",
        True,
    ),
    "float": (
        "a number (:class:`float`, :class:`int`, ``__float__`` or ``__index__``).",
        False,
    ),
    "int": (
        "an integer (:class:`int` or ``__index__``); out of range: :exc:`OverflowError`.",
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


def _split_fields(docstring: str) -> tuple[str, dict[str, str], list[str]]:
    """A stub docstring's prose, its ``:param name:`` texts and its other fields (raises,
    returns), each field with its continuation lines joined."""
    prose: list[str] = []
    fields: list[str] = []
    for line in docstring.splitlines():
        if line.startswith(":"):
            fields.append(line)
        elif fields and line.startswith(" "):
            fields[-1] += " " + line.strip()
        elif fields and not line.strip():
            continue
        else:
            prose.append(line)
    params: dict[str, str] = {}
    others: list[str] = []
    rtype = None
    for field in fields:
        match = re.match(r":(param|type) (\w+):\s*(.*)", field)
        if match and match[1] == "param":
            params[match[2]] = match[3] + params.get(match[2], "")
        elif match:
            # Types written as prose ("list of (x, y) f32 tuples") are not cross-references.
            params[match[2]] = params.get(match[2], "") + f" ({match[3]})"
        elif field.startswith(":rtype:"):
            rtype = field.split(":", 2)[2].strip()
        else:
            others.append(field)
    if rtype:
        others = [f"{f} ({rtype})" if f.startswith(":returns:") else f for f in others]
    return "\n".join(prose).strip(), params, others


def _fields(obj, described_params: dict[str, str], others: list[str]) -> str:
    lines: list[str] = []
    writes: list[str] = []
    reads = False
    names = set()
    for prefix, name, annotation, _default in obj.obj.get("args", []):
        if prefix or name in ("self", "cls", "/"):
            continue
        names.add(name)
        form = _form(annotation, name)
        text, write = form if form else ("", False)
        reads = reads or (annotation or "").endswith(("bytes", "ReadableBuffer"))
        if write:
            writes.append(f"``{name}``")
        described = " ".join(t for t in (described_params.get(name, ""), text) if t)
        if described:
            lines.append(f":param {name}: {described}")
    unknown = set(described_params) - names
    if unknown:
        raise ExtensionError(f"{obj.id}: the stub describes parameters it does not have: {sorted(unknown)}")
    head = ""
    if writes:
        head = f"Works in place: writes {', '.join(writes)}; the caller sees the change when the call returns."
    elif reads:
        head = "Reads its arrays without copying them and writes none of them."
    body = "\n".join(lines + others)
    return "\n\n".join(p for p in (head, body) if p)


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
    if re.search(r"\n\s*-{4,}\n", live):
        # A description in numpy's docstring style: its sections become fields.
        live = str(NumpyDocstring(live))
    live_prose, live_params, live_others = _split_fields(live)
    prose, stub_params, stub_others = _split_fields(obj.docstring.strip() if obj.docstring else "")
    params = {k: " ".join(t for t in (live_params.get(k), stub_params.get(k)) if t)
              for k in {**live_params, **stub_params}}
    others = live_others + stub_others
    parts = [p for p in (live_prose, prose) if p]
    if what in ("function", "method"):
        parts.append(_fields(obj, params, others))
    elif others or params:
        parts.append("\n".join([f":param {k}: {v}" for k, v in params.items()] + others))
    obj.docstring = "\n\n".join(parts) + "\n" if parts else ""
    return False if leaf == "_core" else skip


class _EmptyGuideGlob(logging.Filter):
    """The index's ``guide/*`` entry picks up guide pages beyond the ones it lists; while there
    are none it matches nothing, which is not a fault (Sphinx gives that warning no type, so
    suppress_warnings cannot name it)."""

    def filter(self, record: logging.LogRecord) -> bool:
        return not (getattr(record, "subtype", None) == "empty_glob" and "'guide/*'" in record.getMessage())


def setup(app):
    logging.getLogger("sphinx.sphinx.directives.other").addFilter(_EmptyGuideGlob())
    app.connect("autoapi-skip-member", _skip_member)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
