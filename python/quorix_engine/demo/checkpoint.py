"""Checkpoints of a scene: its whole simulated state at one frame, written to a file and read
back, so that a run stopped at frame k and resumed from its checkpoint continues bit for bit
as if it had never stopped.

    from quorix_engine.demo import checkpoint
    checkpoint.save(scene, "out/dam_break/checkpoint_0040.npz", frame=40)
    resumed = checkpoint.load("out/dam_break/checkpoint_0040.npz", expect_scene="dam_break")
    resumed.scene, resumed.frame        # the scene as it was after frame 40, and 40

A checkpoint is a numpy .npz archive (a zip of .npy members, stored uncompressed): one member
per state array of the scene, and `meta`, a JSON text that holds the format version, the scene
name, the image size, the parameters and seed the scene was built with (quorix_engine.demo.batch
names), the frame counter, the scalars the scene keeps (simulated time, phase changes) and a
digest of the fixed data the parameters produce (solver settings, material tables).

A checkpoint does not hold the fixed data themselves: load() builds the scene again from its
parameters and seed, checks that the fixed data are the ones the checkpoint was written with,
and then puts the state arrays back in place. The scenes draw no random numbers while they
run; the only randomness, the seed's starting offsets, is already in the positions, and the
seed is kept so that the scene is rebuilt the same way.

Files are treated as untrusted: they are read with allow_pickle=False (a pickle runs code when
it is loaded), every size the zip directory or an array header declares is checked against
what the scene needs before anything is read, and any fault ends in a CheckpointError that
names it. Writing is atomic: a checkpoint is written to a temporary file beside its target,
flushed to disk and then renamed over it, so that a run killed while writing leaves the
previous checkpoint at that path whole.
"""

import dataclasses
import hashlib
import io
import json
import math
import os
import pathlib
import struct
import tempfile
import tokenize
import weakref
import zipfile
import zlib

import numpy as np

from . import SCENES
from .batch import build_scene, scene_parameters

FORMAT = "quorix_engine.demo checkpoint"
VERSION = 1

# Bounds on what a file may declare before any of it is read: the metadata is a short JSON
# text; the arrays must have exactly the sizes the scene needs (header included).
MAX_MEMBERS = 16
MAX_META_BYTES = 1 << 16
MAX_NPY_HEADER = 4096
# The largest archive load() reads at all, whatever its directory says (a guard against a
# directory that declares huge members before their sizes can be compared with the scene).
DEFAULT_MAX_BYTES = 4 << 30
# Image sizes the demo accepts.
MIN_SIDE, MAX_SIDE = 16, 8192
# Zip entries carry a timestamp; a fixed one keeps checkpoints of equal states equal byte for byte.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


class CheckpointError(ValueError):
    """A checkpoint that cannot be read or does not fit the scene it is loaded for."""


@dataclasses.dataclass(frozen=True)
class Checkpoint:
    """What load() returns: the scene as it was after `frame` frames, and how it was built
    (the parameters and seed of quorix_engine.demo.batch.build_scene)."""
    scene: object
    frame: int
    params: dict
    seed: int


@dataclasses.dataclass(frozen=True)
class _Layout:
    """Where a kind of scene keeps its state: the object that holds it, its arrays (member
    name = attribute name, element type, values per row) and its scalars."""
    holder: str                       # "" for the scene itself, else the attribute holding the state
    arrays: tuple                     # ((name, dtype, columns), ...)
    scalars: tuple                    # ((name, type), ...)


_FLUID = _Layout("fluid", (("pos", "<f4", 2), ("prev", "<f4", 2), ("vel", "<f4", 2),
                           ("temperature", "<f4", 1), ("material", "|u1", 1)),
                 (("time", float), ("phase_changes", int)))
_BODIES = _Layout("", (("pos", "<f4", 2), ("prev", "<f4", 2), ("vel", "<f4", 2), ("rest", "<f4", 1),
                       ("broken", "|u1", 1)),
                  (("time", float),))
LAYOUTS = {"dam_break": _FLUID, "sand_heat": _FLUID, "softbodies": _BODIES}


def _holder(scene, layout):
    return getattr(scene, layout.holder) if layout.holder else scene


def _layout_of(scene):
    name = getattr(scene, "name", None)
    if name not in LAYOUTS:
        raise TypeError(f"not a scene of the demo: {type(scene).__name__}")
    return LAYOUTS[name]


def scene_size(scene):
    """(width, height) of the images the scene renders."""
    if hasattr(scene, "renderer"):
        return scene.renderer.width, scene.renderer.height
    return scene.width, scene.height


def _shapes(scene, layout):
    """{member: (dtype, shape)} the scene's state arrays have."""
    h = _holder(scene, layout)
    out = {}
    for name, dtype, cols in layout.arrays:
        n = len(getattr(h, name)) // (np.dtype(dtype).itemsize * cols)
        out[name] = (np.dtype(dtype), (n, cols) if cols > 1 else (n,))
    return out


def fixed_digest(scene):
    """SHA-256 of what a scene's parameters fix and its state does not hold: the solver's
    settings and material tables and the per-node or per-beam constants. Two scenes with
    equal digests run the same simulation from the same state."""
    h = hashlib.sha256()

    def put(value):
        data = value if isinstance(value, (bytes, bytearray)) else repr(value).encode()
        h.update(len(data).to_bytes(8, "little"))
        h.update(data)

    put(scene.name)
    if hasattr(scene, "fluid"):
        f = scene.fluid
        for v in (f.n, f.params, f.materials, f.settings, f.tables, f.mass, f.inv_mass,
                  getattr(scene, "substeps", None)):
            put(v)
    else:
        for v in (scene.settings, scene.inv_mass, scene.fixed, scene.damping, scene.node_a, scene.node_b,
                  scene.stiffness, scene.yield_strain, scene.plasticity_rate, scene.break_strain,
                  scene.node_body, scene.beam_body, bytes(scene.initial_rest)):
            put(v)
    return h.hexdigest()


# Scenes whose parameters and seed save() has already checked, with what it checked.
_verified: "weakref.WeakKeyDictionary[object, tuple]" = weakref.WeakKeyDictionary()


def _check_recipe(scene, params, seed):
    """Raises ValueError unless building the scene again from params and seed gives the same
    fixed data: otherwise the checkpoint could never be loaded. The simulation does not
    depend on the image size, so the rebuild is made at the smallest one."""
    key = (json.dumps(params, sort_keys=True), seed)
    if _verified.get(scene) == key:
        return
    again = build_scene(scene.name, MIN_SIDE, MIN_SIDE, params, seed)
    if fixed_digest(again) != fixed_digest(scene):
        raise ValueError(f"this {scene.name} scene was not built from params={params!r} and seed={seed}: "
                         "save() needs the parameters and seed the scene was built with")
    _verified[scene] = key


def _npy(array):
    """One .npy member's bytes."""
    buf = io.BytesIO()
    np.lib.format.write_array(buf, array, allow_pickle=False)
    return buf.getvalue()


def save(scene, path, *, frame, params=None, seed=0):
    """Writes the scene's state after `frame` frames to `path` (a .npz checkpoint), atomically:
    a run killed while writing leaves whatever was at `path` before untouched.

    params and seed are those the scene was built with (quorix_engine.demo.batch.build_scene);
    a scene made by its class directly has params {} or {"count": n} and seed 0. They are
    checked once per scene, because load() rebuilds the scene from them."""
    layout = _layout_of(scene)
    if isinstance(frame, bool) or not isinstance(frame, int) or frame < 0:
        raise ValueError(f"frame must be an integer of at least 0, not {frame!r}")
    params = dict(params or {})
    _check_params(scene.name, params, ValueError)
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise ValueError(f"seed must be an integer, not {seed!r}")
    _check_recipe(scene, params, seed)
    width, height = scene_size(scene)
    h = _holder(scene, layout)
    meta = dict(format=FORMAT, version=VERSION, scene=scene.name, width=width, height=height,
                params=params, seed=seed, frame=frame,
                scalars={name: getattr(h, name) for name, _ in layout.scalars},
                fixed_digest=fixed_digest(scene))
    members = [("meta", np.array(json.dumps(meta, sort_keys=True)))]
    for name, (dtype, shape) in _shapes(scene, layout).items():
        members.append((name, np.frombuffer(getattr(h, name), dtype=dtype).reshape(shape)))
    write_atomic(pathlib.Path(path), members)


def write_atomic(path, members):
    """Writes [(name, array)] as an uncompressed .npz to path: into a temporary file in the
    same folder, flushed and synced, then renamed over path (a rename within one file system
    is atomic), then the folder synced so that the rename itself survives a power loss."""
    folder = path.parent
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            with zipfile.ZipFile(f, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as zf:
                for name, array in members:
                    info = zipfile.ZipInfo(name + ".npy", date_time=ZIP_TIME)
                    info.external_attr = 0o644 << 16
                    zf.writestr(info, _npy(array))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    _sync_folder(folder)


def _sync_folder(folder):
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:  # a folder that cannot be opened for reading (not on Linux)
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


# ----------------------------------------------------------------------------------- reading

def _check_params(name, params, error):
    """Parameter names the scene knows, each value of its default's type."""
    known = scene_parameters(name)
    for key, value in params.items():
        if key not in known:
            raise error(f"{name} has no parameter {key!r}; it has {', '.join(sorted(known))}")
        want = type(known[key])
        ok = (isinstance(value, bool) if want is bool else
              isinstance(value, int) and not isinstance(value, bool) if want is int else
              isinstance(value, (int, float)) and not isinstance(value, bool))
        if not ok:
            raise error(f"parameter {key!r} of {name} must be {want.__name__}, not {value!r}")
    count = params.get("count")
    if count is not None and count < 1:
        raise error(f"parameter 'count' of {name} must be at least 1, not {count}")


def load(path, expect_scene=None, *, max_bytes=DEFAULT_MAX_BYTES):
    """The scene saved in the checkpoint at `path`, with its frame counter, parameters and
    seed. With expect_scene (a scene name), a checkpoint of any other scene is refused.
    Raises CheckpointError naming the fault for anything that is not a whole, matching
    checkpoint of this format version (OSError when the file cannot be opened at all)."""
    path = pathlib.Path(path)
    if expect_scene is not None and expect_scene not in SCENES:
        raise ValueError(f"unknown scene {expect_scene!r}; choose from {', '.join(SCENES)}")
    with open(path, "rb") as f:
        head = f.read(4)
        if head != b"PK\x03\x04":
            raise CheckpointError(f"{path} is not a checkpoint: not a zip archive (.npz)")
        f.seek(0)
        try:
            with zipfile.ZipFile(f) as zf:
                return _Reader(path, zf, max_bytes).read(expect_scene)
        except CheckpointError:
            raise
        except (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, struct.error, OSError,
                NotImplementedError, RuntimeError, ValueError, SyntaxError, tokenize.TokenError) as e:
            # What the zip and npy readers raise on damaged bytes: a truncated archive, a bad
            # checksum, an offset before the file's start (OSError), an unsupported compression,
            # an encrypted member, an npy header that does not parse (numpy tokenizes it).
            raise CheckpointError(f"{path} is damaged or truncated: {e}") from e


class _Reader:
    def __init__(self, path, zf, max_bytes):
        self.path, self.zf = path, zf
        self.fail = lambda text: CheckpointError(f"{path}: {text}")
        infos = zf.infolist()
        if len(infos) > MAX_MEMBERS:
            raise self.fail(f"holds {len(infos)} members; a checkpoint holds at most {MAX_MEMBERS}")
        self.members: dict[str, zipfile.ZipInfo] = {}
        for info in infos:
            if not info.filename.endswith(".npy"):
                raise self.fail(f"member {info.filename!r} is not a .npy array")
            name = info.filename[:-4]
            if name in self.members:
                raise self.fail(f"member {info.filename!r} appears twice")
            self.members[name] = info
        total = sum(i.file_size for i in infos)
        if total > max_bytes:
            raise self.fail(f"its members declare {total} bytes in all, more than the {max_bytes} "
                            "a checkpoint may hold")

    def read(self, expect_scene):
        meta = self._meta()
        name = meta["scene"]
        if expect_scene is not None and name != expect_scene:
            raise self.fail(f"is a checkpoint of {name}, not of {expect_scene}")
        layout = LAYOUTS[name]
        want = {"meta"} | {a for a, _, _ in layout.arrays}
        missing = [a for a, _, _ in layout.arrays if a not in self.members]
        if missing:
            raise self.fail(f"misses the array {missing[0]!r} of {name}")
        extra = sorted(set(self.members) - want)
        if extra:
            raise self.fail(f"holds an array {extra[0]!r} that a {name} checkpoint does not have")
        self._check_count(name, meta["params"])
        try:
            scene = build_scene(name, meta["width"], meta["height"], meta["params"], meta["seed"])
        except (ValueError, TypeError, ArithmeticError, IndexError, MemoryError) as e:
            raise self.fail(f"{name} cannot be built from its parameters {meta['params']!r} at "
                            f"{meta['width']}x{meta['height']}: {e!r}") from e
        if fixed_digest(scene) != meta["fixed_digest"]:
            raise self.fail(f"was written for a {name} whose fixed data (solver settings, material tables, "
                            "constants) differ from what its parameters give now: another version of the "
                            "scene wrote it, and resuming would not continue the same run")
        data = {a: self._array(a, dtype, shape) for a, (dtype, shape) in _shapes(scene, layout).items()}
        if layout is _FLUID:
            kinds = len(scene.fluid.materials)
            bad = int(np.count_nonzero(np.frombuffer(data["material"], np.uint8) >= kinds))
            if bad:
                raise self.fail(f"array 'material' holds {bad} ids beyond the {kinds} materials of {name}")
        h = _holder(scene, layout)
        for a, raw in data.items():
            getattr(h, a)[:] = raw        # in place: the scene's views alias these buffers
        for s, _ in layout.scalars:
            setattr(h, s, meta["scalars"][s])
        return Checkpoint(scene=scene, frame=meta["frame"], params=meta["params"], seed=meta["seed"])

    def _header(self, name, info, limit):
        """(dtype, shape, fortran order, header length) of a member, read without its data."""
        if info.file_size > limit:
            raise self.fail(f"member {info.filename!r} declares {info.file_size} bytes; "
                            f"it can hold at most {limit}")
        with self.zf.open(info) as fp:
            major, _ = np.lib.format.read_magic(fp)
            read = {1: np.lib.format.read_array_header_1_0, 2: np.lib.format.read_array_header_2_0}.get(major)
            if read is None:
                raise self.fail(f"array {name!r} has .npy format version {major}, which a checkpoint never uses")
            shape, fortran, dtype = read(fp, max_header_size=MAX_NPY_HEADER)
            return dtype, shape, fortran, fp.tell()

    def _load(self, info):
        """The member's array by numpy's own reader, pickles refused; then the member must be
        at its end (which also makes the zip reader check its CRC)."""
        with self.zf.open(info) as fp:
            array = np.lib.format.read_array(fp, allow_pickle=False, max_header_size=MAX_NPY_HEADER)
            if fp.read(1):
                raise self.fail(f"member {info.filename!r} has bytes after its array")
        return array

    def _meta(self):
        info = self.members.get("meta")
        if info is None:
            raise self.fail("not a checkpoint: it has no 'meta' member")
        dtype, shape, _, _ = self._header("meta", info, MAX_META_BYTES)
        if dtype.kind != "U" or shape != ():
            raise self.fail(f"member 'meta' must be a text, not an array of {dtype} with shape {shape}")
        try:
            meta = json.loads(str(self._load(info)[()]))
        except json.JSONDecodeError as e:
            raise self.fail(f"member 'meta' is not JSON: {e}") from e
        if not isinstance(meta, dict) or meta.get("format") != FORMAT:
            raise self.fail("not a checkpoint of the demo's scenes (its metadata names no such format)")
        version = meta.get("version")
        if version != VERSION:
            raise self.fail(f"checkpoint format version {version!r} is not supported; this version of "
                            f"quorix_engine reads version {VERSION} only")
        name = meta.get("scene")
        if name not in LAYOUTS:
            raise self.fail(f"names an unknown scene {name!r}")
        self._meta_fields(meta, name)
        return meta

    def _meta_fields(self, meta, name):
        def integer(key, lo, hi):
            v = meta.get(key)
            if isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi:
                raise self.fail(f"metadata field {key!r} must be an integer from {lo} to {hi}, not {v!r}")
        integer("width", MIN_SIDE, MAX_SIDE)
        integer("height", MIN_SIDE, MAX_SIDE)
        integer("frame", 0, 1 << 62)
        integer("seed", -(1 << 63), 1 << 63)
        params = meta.get("params")
        if not isinstance(params, dict):
            raise self.fail(f"metadata field 'params' must be an object, not {params!r}")
        _check_params(name, params, self.fail)
        scalars = meta.get("scalars")
        if not isinstance(scalars, dict):
            raise self.fail(f"metadata field 'scalars' must be an object, not {scalars!r}")
        for s, kind in LAYOUTS[name].scalars:
            v = scalars.get(s)
            ok = (isinstance(v, int) and not isinstance(v, bool) if kind is int else
                  isinstance(v, float) and math.isfinite(v))
            if not ok:
                raise self.fail(f"scalar {s!r} must be a finite {kind.__name__}, not {v!r}")
        if set(scalars) != {s for s, _ in LAYOUTS[name].scalars}:
            raise self.fail(f"scalars {sorted(scalars)} are not those of {name}")
        if not isinstance(meta.get("fixed_digest"), str):
            raise self.fail("metadata field 'fixed_digest' is missing")

    def _check_count(self, name, params):
        """Building a scene costs time and memory in proportion to its count, so a count the
        arrays cannot match is refused before building: every scene has at least half as
        many nodes or particles as its count, less a few (a small sand_heat rounds its
        regions down)."""
        count = params.get("count")
        if count is None:
            return
        rows = self.members["pos"].file_size // 8
        if count > 2 * rows + 64:
            raise self.fail(f"its parameters ask for count {count}, but its array 'pos' can hold only {rows} "
                            f"positions")

    def _array(self, name, dtype, shape):
        """The member's bytes, in C order, after its declared sizes, element type and shape
        have been checked against what the scene needs."""
        info = self.members[name]
        nbytes = dtype.itemsize * math.prod(shape)
        got_dtype, got_shape, _, header = self._header(name, info, nbytes + MAX_NPY_HEADER)
        if got_dtype.hasobject:
            raise self.fail(f"array {name!r} holds Python objects (a pickle); checkpoints hold plain numbers "
                            "and are never unpickled")
        if got_dtype != dtype:
            raise self.fail(f"array {name!r} has element type {got_dtype.str}, expected {dtype.str}")
        if got_shape != shape:
            raise self.fail(f"array {name!r} has shape {got_shape}, expected {shape}")
        if info.file_size != header + nbytes:
            raise self.fail(f"member {info.filename!r} declares {info.file_size} bytes; its array needs "
                            f"{header + nbytes}")
        return self._load(info).tobytes()  # C order, whatever order the member was stored in
