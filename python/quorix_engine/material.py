"""Material node graphs from sources you do not control.

``_core.compile_node_graph`` is a textual compiler: node ids, port names and the
``PixelChannel`` swizzle go into the WGSL as written, so a graph can add declarations and
functions of its own to the shader, and a parameter beyond the f32 range prints as ``inff``.
That is its contract, and graphs written by your own tools need nothing more.
:func:`compile_untrusted_graph` is the entry point for graphs that come from anywhere else
(users, the network, files you did not write): it checks every piece of text that reaches
the shader, then compiles exactly the graph it checked.
"""

from __future__ import annotations

import json
import math
import re
from collections.abc import Sequence
from typing import Any, NoReturn

from . import _core

__all__ = ["compile_untrusted_graph", "generate_untrusted_struct"]

# ASCII WGSL identifiers: a letter or underscore, then letters, digits and underscores. WGSL
# also allows other Unicode letters; a graph from outside has no need of them, and ASCII
# leaves no room for look-alike names.
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
# One to four components, all from one set (WGSL does not mix rgba and xyzw).
_SWIZZLE = re.compile(r"(?:[rgba]{1,4}|[xyzw]{1,4})\Z")

# Names a generated variable must not take: the shader's own (shadowing the texture or the
# sampler breaks every later sample) and the WGSL keywords and reserved words a variable
# name "{id}_{port}" can form.
_TAKEN = frozenset("""
    t_color s_color warp_uv fs_main VertexOutput out_color in center delta dist warp
    alias break case const const_assert continue continuing default diagnostic discard else
    enable false fn for if let loop override requires return struct switch true var while
    array bool f16 f32 i32 u32 mat2x2 mat2x3 mat2x4 mat3x2 mat3x3 mat3x4 mat4x2 mat4x3 mat4x4
    vec2 vec3 vec4 atomic sampler texture_2d ptr
""".split())

_FLOAT_PARAMS = {"Clamp": ("min", "max"), "GravityWarp": ("strength", "radius")}
_EDGE_MEMBERS = ("from_node", "from_port", "to_node", "to_port")
_F32_MAX = 3.4028234663852886e38


def _reject(message: str) -> NoReturn:
    raise ValueError(message)


def _no_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise _Unreadable()
    return dict(pairs)


class _Unreadable(Exception):
    """The document is not one this module reads the same way the compiler does."""


def _no_constant(name: str) -> NoReturn:
    raise _Unreadable()  # NaN and Infinity are not JSON


def _record(value: Any, names: tuple[str, ...], required: int) -> dict[str, Any]:
    """An object, or the array form of one (members in the order of `names`)."""
    if isinstance(value, dict):
        if not all(n in value for n in names[:required]):
            raise _Unreadable()
        return value
    if isinstance(value, list) and required <= len(value) <= len(names):
        return dict(zip(names, value))
    raise _Unreadable()


def _identifier(text: str) -> str:
    if not _IDENTIFIER.match(text) or text.startswith("__"):
        _reject(f"untrusted graph: the id of node {text!r} is not a WGSL identifier")
    return text


def _variable(node_id: str, port: str, where: str) -> None:
    name = f"{node_id}_{port}"
    if name in _TAKEN:
        _reject(f"untrusted graph: {where} makes the reserved name {name!r}")


def _finite_f32(value: Any, name: str, node: str) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return  # not a number: the compiler takes the default
    try:
        magnitude = abs(float(value))
    except OverflowError:
        magnitude = math.inf
    if not magnitude <= _F32_MAX:
        _reject(f"untrusted graph: parameter {name!r} of node {node!r} is not a finite f32: {repr(value)[:40]}")


def compile_untrusted_graph(node_graph_json: str) -> str:
    """Compile a material node graph from an untrusted source into WGSL.

    Use this instead of ``_core.compile_node_graph`` for any graph you did not write
    yourself. The result is the shader ``compile_node_graph`` makes of the same graph, after
    these checks:

    - node ids, and the ``from_node`` and ``from_port`` of edges, are ASCII WGSL identifiers
      (a letter or ``_``, then letters, digits and ``_``; not starting with ``__``), and no
      generated variable ``{id}_{port}`` takes a name of the shader or a WGSL keyword;
    - the ``channel`` of a ``PixelChannel`` node, when it is a string, is a swizzle of one to
      four of ``rgba`` or of ``xyzw``;
    - the numeric parameters of ``Clamp`` and ``GravityWarp`` are finite and within the f32
      range.

    A graph that fails a check raises ``ValueError`` naming the node. A document that is not
    valid JSON, repeats a member or has the wrong shape raises the compiler's own
    ``ValueError``, as do cycles and unknown node types. The compiler is given the graph
    as checked here, written out again, so nothing this function did not see reaches it.
    """
    if not isinstance(node_graph_json, str):
        return _core.compile_node_graph(node_graph_json)  # the compiler's own TypeError
    try:
        doc = json.loads(node_graph_json, object_pairs_hook=_no_duplicates, parse_constant=_no_constant)
        graph = _record(doc, ("nodes", "edges"), 2)
        if not (isinstance(graph["nodes"], list) and isinstance(graph["edges"], list)):
            raise _Unreadable()
        nodes = [_record(n, ("id", "type", "params"), 2) for n in graph["nodes"]]
        edges = [_record(e, _EDGE_MEMBERS, 4) for e in graph["edges"]]
        if not all(isinstance(n["id"], str) and isinstance(n["type"], str) for n in nodes):
            raise _Unreadable()
        if not all(isinstance(e[k], str) for e in edges for k in _EDGE_MEMBERS):
            raise _Unreadable()
    except (ValueError, RecursionError, TypeError, KeyError, _Unreadable):
        readable = False
    else:
        readable = True
    if not readable:
        _core.compile_node_graph(node_graph_json)  # raises the compiler's own description
        _reject("untrusted graph: the document is not one this checker reads")

    checked_nodes = []
    for n in nodes:
        node_id = _identifier(n["id"])
        for port in ("uv", "color", "val", "out", "out_uv"):
            _variable(node_id, port, f"the id of node {node_id!r}")
        given = n.get("params")
        given = given if isinstance(given, dict) else {}
        # Only the parameters the compiler reads go on, each checked.
        params = {}
        for name in _FLOAT_PARAMS.get(n["type"], ()):
            if name in given:
                _finite_f32(given[name], name, node_id)
                params[name] = given[name]
        if n["type"] == "PixelChannel" and "channel" in given:
            channel = given["channel"]
            if isinstance(channel, str) and not _SWIZZLE.match(channel):
                _reject(f"untrusted graph: channel of node {node_id!r} is not a swizzle: {channel!r}")
            params["channel"] = channel
        checked_nodes.append({"id": node_id, "type": n["type"], "params": params})
    for e in edges:
        into = e["to_node"]
        if not _IDENTIFIER.match(e["from_node"]) or e["from_node"].startswith("__"):
            _reject(f"untrusted graph: the edge into node {into!r} comes from {e['from_node']!r}, "
                    "not a WGSL identifier")
        if not re.fullmatch(r"[A-Za-z0-9_]+", e["from_port"]):
            _reject(f"untrusted graph: the edge into node {into!r} names the port {e['from_port']!r}, "
                    "not part of a WGSL identifier")
        _variable(e["from_node"], e["from_port"], f"the edge into node {into!r}")

    checked = {"nodes": checked_nodes, "edges": [{k: e[k] for k in _EDGE_MEMBERS} for e in edges]}
    return _core.compile_node_graph(json.dumps(checked, allow_nan=False))


def generate_untrusted_struct(struct_name: str, channels: Sequence[tuple[str, str]]) -> str:
    """``_core.generate_wgsl_struct`` for a struct and field names from an untrusted source.

    The struct name and every field name must be ASCII WGSL identifiers (see
    :func:`compile_untrusted_graph`) and no WGSL keyword; a name that is not raises
    ``ValueError`` naming it. The types are checked by the generator itself, which knows
    only its own WGSL types.
    """
    names = [("struct name", struct_name)]
    if isinstance(channels, (list, tuple)):
        names += [("field name", c[0]) for c in channels if isinstance(c, tuple) and len(c) == 2]
    for what, name in names:
        if not isinstance(name, str):
            continue  # the generator raises its own TypeError
        if not _IDENTIFIER.match(name) or name.startswith("__") or name in _TAKEN:
            _reject(f"untrusted struct: the {what} {name!r} is not a WGSL identifier")
    return _core.generate_wgsl_struct(struct_name, channels)
