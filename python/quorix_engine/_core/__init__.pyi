# Types of the extension module quorix_engine._core, checked against the built module by
# mypy.stubtest in scripts/test.sh: a name the module registers without a stub here fails it.
#
# Adding names:
# - a function or class of the top-level module: declare it below in the module's
#   registration order and append its name to __all__ at the same place;
# - a submodule (deferred_cluster, scene_walk, render): its names go in a file of its own
#   beside this one, <name>.pyi, with its own __all__; import it here as
#   `from . import <name> as <name>` and list it in __all__. Submodules exist at run time only
#   as attributes of _core, not as importable dotted names; the stub check registers them
#   under their dotted names before it runs, so mypy and stubtest both see them.
#
# Argument forms, as the module converts them:
# - bytes form: `bytes` (never written); bytearray form: `bytearray` (written in place);
# - buffer form: any object exporting the buffer protocol with the element format the kernel
#   reads (array.array, a cast memoryview, a numpy array): ReadableBuffer when only read,
#   WriteableBuffer when the kernel writes into it;
# - f32 and f64 scalars: float (int converts); counts and u32/i32/u8 integers: int;
#   flags: bool (an int is refused);
# - lists of points: any sequence of (x, y) tuples; a point: a tuple of exactly two floats.
"""The kernels, value classes and submodules of quorix_engine. How array, scalar and sequence
arguments are passed, and the errors their conversion raises: :doc:`/guide/arrays`."""

from collections.abc import Sequence
from typing import Self, final

from _typeshed import ReadableBuffer, WriteableBuffer

from . import deferred_cluster as deferred_cluster
from . import render as render
from . import scene_walk as scene_walk

__all__ = [
    "convex_hull",
    "bounding_box",
    "pixel_edge_points",
    "solve_ik",
    "compute_bone_lengths",
    "bake_material_constants",
    "Vec2",
    "AABB",
    "compile_node_graph",
    "lz4_compress",
    "lz4_decompress",
    "compute_layout",
    "generate_wgsl_struct",
    "TileCache",
    "Vec3",
    "Vec4",
    "Mat4x4",
    "Quaternion",
    "SdfPrimitive",
    "SdfScene",
    "BodyType",
    "RigidBody",
    "PhysicsWorld",
    "SdfCollider",
    "build_neighbour_table",
    "pbf_iter",
    "friction_pass_rs",
    "thermal_step_rs",
    "pbf_step_full",
    "project_distance_constraints",
    "apply_plasticity",
    "mark_breaks",
    "build_contact_pairs",
    "project_node_beam_contacts",
    "project_node_node_pairs",
    "quorix_engine_step",
    "rasterize_lines",
    "rasterize_circles",
    "box_blur_rgb",
    "post_process_rgb",
    "alpha_composite_rgb",
    "rasterize_textured_triangles",
    "turbulence_foam_rs",
    "refraction_warp_rs",
    "godrays_rs",
    "specular_pass_rs",
    "draw_droplet_tails_rs",
    "alpha_composite_hdr_rs",
    "post_process_hdr_rs",
    "rasterize_lines_hdr_rs",
    "sample_density_grid_rs",
    "surface_base_shade_rs",
    "speed_screen_rs",
    "extract_isolines_rs",
    "deferred_cluster",
    "scene_walk",
    "render",
]

class InternalFailure(BaseException):
    """Raised when an internal invariant of a kernel fails (an array that cannot be read as its
    element type, say). Derives from BaseException: `except Exception` does not catch it."""

# ---- point-set geometry and inverse kinematics ----------------------------------------------

def convex_hull(points: Sequence[tuple[float, float]]) -> list[tuple[float, float]]:
    """:param points: the points, each (x, y) rounded to f32.
    """
def bounding_box(points: Sequence[tuple[float, float]]) -> tuple[float, float, float, float]:
    """:param points: the points, each (x, y) rounded to f32.
    """
def pixel_edge_points(
    pixel_data: Sequence[float],
    pixel_count: int,
    stride_floats: int,
    channel_offset_f32: int,
    threshold: float,
    width: int,
) -> list[tuple[float, float]]: ...
def solve_ik(
    chain_positions: Sequence[tuple[float, float]],
    target: tuple[float, float],
    lengths: Sequence[float],
    max_iter: int = 10,
    tolerance: float = 0.001,
) -> list[tuple[float, float]]:
    """A chain of 0 or 1 joints comes back unchanged, whatever ``lengths`` holds.

    :raises ValueError: ``lengths must have exactly {N-1} element(s) for a chain of {N} joints, got {count}``.
    """
def compute_bone_lengths(positions: Sequence[tuple[float, float]]) -> list[float]:
    """:param positions: the joints, each (x, y) rounded to f32.
    """

def bake_material_constants(graph_yaml: str) -> list[float]: ...

# ---- value classes: f32 components; operations return new objects -----------------------------

@final
class Vec2:
    def __new__(cls, x: float, y: float) -> Self: ...
    @property
    def x(self) -> float: ...
    @x.setter
    def x(self, value: float) -> None: ...
    @property
    def y(self) -> float: ...
    @y.setter
    def y(self, value: float) -> None: ...
    def dot(self, other: Vec2) -> float:
        """The dot product x * ox + y * oy, in f32."""
    def length(self) -> float:
        """The Euclidean length, in f32."""
    def normalize(self) -> Vec2:
        """The vector divided by its length; (0, 0) for the zero vector."""
    def lerp(self, other: Vec2, t: float) -> Vec2:
        """(x + (ox - x) * t, y + (oy - y) * t); t is not clamped."""
    def __add__(self, value: Vec2, /) -> Vec2: ...
    def __radd__(self, value: Vec2, /) -> Vec2: ...
    def __sub__(self, value: Vec2, /) -> Vec2: ...
    def __rsub__(self, value: Vec2, /) -> Vec2: ...
    def __mul__(self, value: float, /) -> Vec2:
        """Only vector * scalar: a scalar on the left is refused."""

@final
class AABB:
    def __new__(cls, min_x: float, min_y: float, max_x: float, max_y: float) -> Self: ...
    @property
    def min_x(self) -> float: ...
    @min_x.setter
    def min_x(self, value: float) -> None: ...
    @property
    def min_y(self) -> float: ...
    @min_y.setter
    def min_y(self, value: float) -> None: ...
    @property
    def max_x(self) -> float: ...
    @max_x.setter
    def max_x(self, value: float) -> None: ...
    @property
    def max_y(self) -> float: ...
    @max_y.setter
    def max_y(self, value: float) -> None: ...
    def contains(self, v: Vec2) -> bool:
        """Whether the point lies in the box, borders included."""
    def intersects(self, other: AABB) -> bool:
        """Whether the boxes overlap; boxes that only touch intersect."""
    def center(self) -> Vec2:
        """The box's centre."""
    def size(self) -> Vec2:
        """(max_x - min_x, max_y - min_y)."""
    def expand(self, amount: float) -> AABB:
        """A new box grown by ``amount`` on every side (shrunk for a negative amount)."""

# ---- material node graphs, the LZ4 codec, the tile cache --------------------------------------

def compile_node_graph(node_graph_json: str) -> str:
    """:raises ValueError: for a document that is not JSON or not a graph, ``Node graph contains a cycle``,
        ``Unknown node type: <type>``.
    """

def lz4_compress(data: bytes) -> list[int]:
    """Both codec functions return lists of ints 0..255, so a compressed result goes through
    bytes() before it is decompressed.

    :raises RuntimeError: ``Compression input too long.`` (over 2 113 929 216 bytes).
    """
def lz4_decompress(data: bytes) -> list[int]:
    """:raises RuntimeError: ``Source buffer must at least contain size prefix.``,
        ``Parsed size prefix in buffer must not be negative.``, ``Given size parameter is too big``,
        ``Decompression failed. Input invalid or too long?``; nothing is returned in part.
    """

def compute_layout(channels: Sequence[tuple[str, str]]) -> dict[str, int]:
    """:raises ValueError: ``Unknown WGSL type: <type>``.
    """

def generate_wgsl_struct(struct_name: str, channels: Sequence[tuple[str, str]]) -> str:
    """:raises ValueError: ``Unknown WGSL type: <type>``.
    """

@final
class TileCache:
    """Byte tiles keyed by (tile_x, tile_y), least recently used evicted first. A capacity of 0 acts
    as 1. Payloads go in as any sequence of ints 0..255 except str (bytes included) and come out as
    new lists of ints. No len() or `in`: the methods len and contains stand in for them."""
    def __new__(cls, capacity: int) -> Self: ...
    def put(self, tile_x: int, tile_y: int, data: Sequence[int]) -> tuple[int, int] | None:
        """The key pushed out when the cache overflowed, else None."""
    def get(self, tile_x: int, tile_y: int) -> list[int] | None:
        """Refreshes the tile's recency; None when absent."""
    def contains(self, tile_x: int, tile_y: int) -> bool:
        """Leaves the recency order alone."""
    def evict(self, tile_x: int, tile_y: int) -> bool:
        """Whether the tile was present."""
    def keys(self) -> list[tuple[int, int]]:
        """In the map's iteration order, not recency order."""
    def len(self) -> int: ...
    def capacity(self) -> int: ...
    def clear(self) -> None: ...

@final
class Vec3:
    def __new__(cls, x: float, y: float, z: float) -> Self: ...
    @property
    def x(self) -> float: ...
    @x.setter
    def x(self, value: float) -> None: ...
    @property
    def y(self) -> float: ...
    @y.setter
    def y(self, value: float) -> None: ...
    @property
    def z(self) -> float: ...
    @z.setter
    def z(self, value: float) -> None: ...
    def dot(self, other: Vec3) -> float:
        """The dot product (x * ox + y * oy) + z * oz, in f32."""
    def cross(self, other: Vec3) -> Vec3:
        """The cross product (y * oz - z * oy, z * ox - x * oz, x * oy - y * ox)."""
    def length(self) -> float:
        """The Euclidean length, in f32."""
    def normalize(self) -> Vec3:
        """The vector divided by its length; (0, 0, 0) for the zero vector."""
    def add(self, other: Vec3) -> Vec3:
        """The component-wise sum, as ``self + other``."""
    def sub(self, other: Vec3) -> Vec3:
        """The component-wise difference, as ``self - other``."""
    def mul(self, scalar: float) -> Vec3:
        """The vector scaled by ``scalar``, as ``self * scalar``."""
    def __add__(self, value: Vec3, /) -> Vec3: ...
    def __radd__(self, value: Vec3, /) -> Vec3: ...
    def __sub__(self, value: Vec3, /) -> Vec3: ...
    def __rsub__(self, value: Vec3, /) -> Vec3: ...
    def __mul__(self, value: float, /) -> Vec3:
        """Only vector * scalar: a scalar on the left is refused."""
    def __neg__(self) -> Vec3: ...

@final
class Vec4:
    def __new__(cls, x: float, y: float, z: float, w: float) -> Self: ...
    @property
    def x(self) -> float: ...
    @x.setter
    def x(self, value: float) -> None: ...
    @property
    def y(self) -> float: ...
    @y.setter
    def y(self, value: float) -> None: ...
    @property
    def z(self) -> float: ...
    @z.setter
    def z(self, value: float) -> None: ...
    @property
    def w(self) -> float: ...
    @w.setter
    def w(self, value: float) -> None: ...
    def dot(self, other: Vec4) -> float:
        """The dot product of the four components, in f32."""
    def length(self) -> float:
        """The Euclidean length, in f32."""
    def normalize(self) -> Vec4:
        """The vector divided by its length; (0, 0, 0, 0) for the zero vector."""

@final
class Mat4x4:
    """Column-major: element (row r, column c) is data()[4 * c + r]. No constructor: instances come
    from the static methods."""
    @staticmethod
    def identity() -> Mat4x4: ...
    @staticmethod
    def from_translation(v: Vec3) -> Mat4x4: ...
    @staticmethod
    def from_scale(v: Vec3) -> Mat4x4: ...
    @staticmethod
    def from_rotation(q: Quaternion) -> Mat4x4: ...
    def mul(self, other: Mat4x4) -> Mat4x4: ...
    def transform_point(self, v: Vec3) -> Vec3: ...
    def transform_direction(self, v: Vec3) -> Vec3: ...
    def transpose(self) -> Mat4x4: ...
    def data(self) -> list[float]: ...

@final
class Quaternion:
    """Vector part (x, y, z), scalar part w. No constructor: instances come from the static methods."""
    @staticmethod
    def identity() -> Quaternion: ...
    @staticmethod
    def from_axis_angle(axis: Vec3, radians: float) -> Quaternion: ...
    @staticmethod
    def from_euler_xyz(roll: float, pitch: float, yaw: float) -> Quaternion: ...
    @property
    def x(self) -> float: ...
    @x.setter
    def x(self, value: float) -> None: ...
    @property
    def y(self) -> float: ...
    @y.setter
    def y(self, value: float) -> None: ...
    @property
    def z(self) -> float: ...
    @z.setter
    def z(self, value: float) -> None: ...
    @property
    def w(self) -> float: ...
    @w.setter
    def w(self, value: float) -> None: ...
    def normalize(self) -> Quaternion: ...
    def mul(self, other: Quaternion) -> Quaternion: ...
    def conjugate(self) -> Quaternion: ...
    def to_mat4(self) -> Mat4x4: ...
    def __mul__(self, value: Quaternion, /) -> Quaternion: ...
    def __rmul__(self, value: Quaternion, /) -> Quaternion: ...

# ---- signed distance fields and the rigid-body world ------------------------------------------

@final
class SdfPrimitive:
    @staticmethod
    def sphere(cx: float, cy: float, cz: float, radius: float) -> SdfPrimitive:
        """A sphere (kind 0) of ``radius`` around (cx, cy, cz). No value is validated."""
    @staticmethod
    def box_(cx: float, cy: float, cz: float, hx: float, hy: float, hz: float) -> SdfPrimitive:
        """A box (kind 1) centred on (cx, cy, cz) with half extents hx, hy, hz. No value is validated."""
    @staticmethod
    def cylinder(cx: float, cy: float, cz: float, height: float, radius: float) -> SdfPrimitive:
        """A cylinder (kind 2) along y centred on (cx, cy, cz); ``height`` is its half height. No value is validated."""
    @staticmethod
    def capsule(ax: float, ay: float, az: float, bx: float, by: float, bz: float, radius: float) -> SdfPrimitive: ...
    @staticmethod
    def cone(cx: float, cy: float, cz: float, height: float, angle: float) -> SdfPrimitive:
        """A cone (kind 4) along y at (cx, cy, cz), ``height`` measured along y and ``angle`` in radians. No value is validated."""
    @staticmethod
    def torus(cx: float, cy: float, cz: float, r_major: float, r_minor: float) -> SdfPrimitive:
        """A torus (kind 5) centred on (cx, cy, cz) with ring radius ``r_major`` and tube radius ``r_minor``. No value is validated."""
    @staticmethod
    def plane(nx: float, ny: float, nz: float, d: float) -> SdfPrimitive: ...
    @staticmethod
    def rounded_box(cx: float, cy: float, cz: float, hx: float, hy: float, hz: float, round: float) -> SdfPrimitive:
        """A box (kind 7) with half extents hx, hy, hz and its edges rounded by ``round``. No value is validated."""
    def set_csg_op(self, op: int) -> None:
        """Sets the combination code (u32), stored and serialised only: the collider's queries
        take the union of all primitives. Any value is accepted; a negative one raises
        OverflowError."""
    def set_smooth_k(self, k: float) -> None:
        """Sets the blend width (f32), stored and serialised only."""
    def to_bytes(self) -> list[int]:
        """The 48-byte record as 48 ints 0..255."""

@final
class SdfScene:
    def __new__(cls) -> SdfScene: ...
    def add(self, prim: SdfPrimitive) -> None:
        """Appends a copy of the primitive; later changes to ``prim`` do not reach the scene."""
    def clear(self) -> None:
        """Removes every primitive."""
    def len(self) -> int:
        """The number of primitives."""
    def to_gpu_bytes(self) -> list[int]: ...

@final
class BodyType:
    Dynamic: BodyType
    Kinematic: BodyType
    Static: BodyType
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@final
class RigidBody:
    def __new__(cls, mass: float) -> Self: ...
    def set_position(self, x: float, y: float, z: float) -> None:
        """Sets the position."""
    def get_position(self) -> tuple[float, float, float]:
        """The position (x, y, z)."""
    def set_velocity(self, vx: float, vy: float, vz: float) -> None:
        """Sets the velocity."""
    def get_velocity(self) -> tuple[float, float, float]:
        """The velocity (vx, vy, vz)."""
    def apply_force(self, fx: float, fy: float, fz: float, dt: float) -> None: ...
    def apply_impulse(self, ix: float, iy: float, iz: float) -> None: ...
    def is_static(self) -> bool:
        """True when the mass is 0 or the body's type is Static (a Kinematic body is not static)."""
    def integrate(self, gx: float, gy: float, gz: float, dt: float) -> None: ...

@final
class PhysicsWorld:
    def __new__(cls) -> PhysicsWorld: ...
    def set_gravity(self, gx: float, gy: float, gz: float) -> None:
        """Sets the gravity applied to dynamic bodies on each step."""
    def add_body(self, body: RigidBody) -> int: ...
    def remove_body(self, handle: int) -> None: ...
    def step(self, dt: float) -> list[tuple[int, int]]:
        """Pairs (handle_a, handle_b) of bodies whose boxes overlap after the step."""
    def body_count(self) -> int:
        """The number of bodies in the world."""
    def get_position(self, handle: int) -> tuple[float, float, float] | None:
        """The position (x, y, z) of the body with this handle, or None for a handle not in the world."""
    def set_position(self, handle: int, x: float, y: float, z: float) -> None:
        """Sets the position of the body with this handle; a handle not in the world is ignored."""
    def raycast(self, ox: float, oy: float, oz: float, dx: float, dy: float, dz: float) -> list[tuple[int, float]]:
        """Hits (handle, distance), nearest first."""

@final
class SdfCollider:
    def __new__(cls) -> SdfCollider: ...
    def load_bytes(self, data: Sequence[int]) -> None:
        """Any sequence of ints 0..255 (a list from to_gpu_bytes, or bytes)."""
    def prim_count(self) -> int: ...
    def distance(self, px: float, py: float, pz: float) -> float: ...
    def normal(self, px: float, py: float, pz: float) -> tuple[float, float, float]: ...
    def aabb_overlaps(self, min_x: float, min_y: float, min_z: float, max_x: float, max_y: float, max_z: float) -> bool: ...
    def sphere_overlaps(self, cx: float, cy: float, cz: float, r: float) -> bool: ...
    def push_out(self, px: float, py: float, pz: float) -> tuple[float, float, float]: ...

# ---- particle fluid: f32 positions (N, 2), i64 neighbour tables, u8 material ids -------------

def build_neighbour_table(pos_bytes: bytes, h: float, n: int) -> tuple[bytes, bytes]:
    """:param pos_bytes: positions, (n, 2) f32; values past 2n are ignored.
    :param h: the kernel radius and the hash cell side (f32).
    :param n: the number of particles.
    :returns: ``(i_idx, j_idx)``, packed i64, one entry per ordered pair.
    :raises ValueError: ``pos buffer too small`` when ``pos_bytes`` holds fewer than 2n values.
    """
def pbf_iter(
    pos_xy: bytearray,
    mass_bytes: bytes,
    i_idx: bytes,
    j_idx: bytes,
    h: float,
    rho0: float,
    relax: float,
    eps: float,
    density_floor: float,
    cohesion_on: bool,
    k_corr: float,
    n_corr: float,
    dq_w: float,
) -> None:
    """:param pos_xy: positions, (N, 2) f32; values past 2N are neither read nor written.
    :param mass_bytes: masses, N f32 (N is taken from its length).
    :param i_idx: neighbour table from :func:`build_neighbour_table`, i64.
    :param j_idx: neighbour table, i64, as long as ``i_idx``.
    :raises ValueError: ``i_idx/j_idx length mismatch``; ``pos buffer too small`` (fewer than 2N values).
    :raises quorix_engine.InternalFailure: an index in the table is N or more (before any write).
    """
def friction_pass_rs(
    pos_xy: bytearray,
    prev_pos_xy: bytes,
    inv_mass: bytes,
    material_id: bytes,
    is_granular: bytes,
    mu_lookup: bytes,
    i_idx: bytes,
    j_idx: bytes,
    contact_radius: float,
    eps: float,
    tan_eps: float,
    dt_scale: float,
    normal_proxy_floor_factor: float,
) -> None:
    """:param pos_xy: positions, (N, 2) f32.
    :param prev_pos_xy: positions at the start of the substep, (N, 2) f32.
    :param inv_mass: inverse masses, N f32 (N is taken from its length).
    :param material_id: one u8 material id per particle.
    :param is_granular: one u8 flag per material.
    :param mu_lookup: friction coefficient per material, f32.
    :raises ValueError: ``i_idx/j_idx length mismatch``; ``pos buffer too small``;
        ``prev_pos buffer too small``; ``material_id buffer too small``.
    :raises quorix_engine.InternalFailure: a particle index or material id outside its table.
    """

def thermal_step_rs(
    temperature: bytearray,
    material_id: bytearray,
    mass_bytes: bytes,
    i_idx: bytes,
    j_idx: bytes,
    cond_lookup: bytes,
    ambient_lookup: bytes,
    melt_t_lookup: bytes,
    freeze_t_lookup: bytes,
    melt_to_lookup: bytes,
    freeze_to_lookup: bytes,
    sub_dt: float,
    diffusion_rate: float,
    ambient_rate: float,
) -> int:
    """:param temperature: one f32 per particle; values past N are never written.
    :param material_id: one u8 per particle; changed where a particle melts or freezes.
    :param mass_bytes: masses, N f32 (N is taken from its length).
    :param cond_lookup: per material, f32 (as are ``ambient_lookup``, ``melt_t_lookup``, ``freeze_t_lookup``).
    :param melt_to_lookup: per material, i32 target material (-1: never); likewise ``freeze_to_lookup``.
    :returns: the number of particles that changed material.
    :raises ValueError: ``i_idx/j_idx length mismatch``; ``temperature buffer too small``;
        ``material_id buffer too small``.
    :raises quorix_engine.InternalFailure: a particle index or material id outside its table.
    """

def pbf_step_full(
    pos_xy: bytearray,
    prev_pos_xy: bytearray,
    vel_xy: bytearray,
    temperature: bytearray,
    material_id: bytearray,
    mass_bytes: bytes,
    inv_mass_bytes: bytes,
    is_granular_bytes: bytes,
    mu_lookup_bytes: bytes,
    cond_lookup: bytes,
    ambient_lookup: bytes,
    melt_t_lookup: bytes,
    freeze_t_lookup: bytes,
    melt_to_lookup: bytes,
    freeze_to_lookup: bytes,
    n_particles: int,
    substeps: int,
    iters: int,
    sub_dt: float,
    gravity_x: float,
    gravity_y: float,
    eps: float,
    max_velocity: float,
    floor_y: float,
    wall_x_min: float,
    wall_x_max: float,
    ceiling_y: float,
    h: float,
    rho0: float,
    relax: float,
    k_corr: float,
    n_corr: float,
    dq_w: float,
    cohesion_on: bool,
    visc: float,
    xsph_on: bool,
    density_floor: float,
    granular_enabled: bool,
    contact_radius: float,
    tan_eps: float,
    dt_scale: float,
    normal_proxy_floor_factor: float,
    thermal_enabled: bool,
    diffusion_rate: float,
    ambient_rate: float,
) -> int:
    """All per-particle arrays hold exactly N = ``n_particles`` entries: positions, previous
    positions and velocities (N, 2) f32, temperature N f32, material ids N u8, masses and inverse
    masses N f32. Lookup tables are indexed by material id: ``is_granular_bytes`` u8,
    ``mu_lookup_bytes`` and the four temperature tables f32, ``melt_to_lookup`` and
    ``freeze_to_lookup`` i32 (-1: never). Positions stay inside the box ``wall_x_min`` ..
    ``wall_x_max``, ``ceiling_y`` .. ``floor_y`` (y grows downwards).

    :returns: the number of phase changes; 0 at once when ``n_particles`` or ``substeps`` is 0.
    :raises ValueError: ``pbf_step_full: array size mismatch`` unless every array has the length above.
    """

# ---- softbodies: f32 positions (N, 2), u32 beam ends, u8 broken flags ------------------------

def project_distance_constraints(
    pos_xy: WriteableBuffer,
    inv_mass: ReadableBuffer,
    node_a: ReadableBuffer,
    node_b: ReadableBuffer,
    rest_length: ReadableBuffer,
    stiffness: ReadableBuffer,
    broken: ReadableBuffer,
    node_relax: ReadableBuffer,
    sub_dt: float,
    eps: float,
) -> None:
    """:param pos_xy: node positions, (N, 2) f32.
    :param inv_mass: inverse masses, N f32 (0 pins a node).
    :param node_a: first node of each beam, B u32.
    :param node_b: second node of each beam, B u32.
    :param rest_length: B f32.
    :param stiffness: B f32; the compliance is 1 / stiffness.
    :param broken: B u8 flags; broken beams are skipped.
    :param node_relax: N f32, a per-node share of the correction.
    :raises ValueError: ``beam arrays must share length``; ``node array lengths inconsistent``
        (``pos_xy`` not 2N, or ``node_relax`` not N values).
    """
def apply_plasticity(
    pos_xy: ReadableBuffer,
    rest_length: WriteableBuffer,
    node_a: ReadableBuffer,
    node_b: ReadableBuffer,
    yield_strain: ReadableBuffer,
    plasticity_rate: ReadableBuffer,
    broken: ReadableBuffer,
    sub_dt: float,
    eps: float,
) -> None:
    """:param pos_xy: node positions, (N, 2) f32; only read.
    :param rest_length: B f32, written where a beam yields.
    :param yield_strain: B f32.
    :param plasticity_rate: B f32.
    :param broken: B u8 flags.
    :raises ValueError: ``beam arrays must share length``.
    """
def mark_breaks(
    pos_xy: ReadableBuffer,
    rest_length: ReadableBuffer,
    node_a: ReadableBuffer,
    node_b: ReadableBuffer,
    break_strain: ReadableBuffer,
    broken: WriteableBuffer,
    eps: float,
) -> None:
    """:param break_strain: B f32.
    :param broken: B u8 flags; set to 1 where a beam breaks.
    :raises ValueError: ``beam arrays must share length``.
    """

def build_contact_pairs(
    node_pos_bytes: bytes,
    node_body_id_bytes: bytes,
    n_nodes: int,
    beam_a_bytes: bytes,
    beam_b_bytes: bytes,
    beam_body_bytes: bytes,
    beam_rest_bytes: bytes,
    beam_broken_bytes: bytes,
    n_beams: int,
    thickness: float,
    cell_factor: float,
) -> tuple[bytes, bytes, bytes, bytes]:
    """Returns (p_nodes, b_beams, nn_a, nn_b) as packed i64: node-beam pairs, then node-node pairs.

    :param node_pos_bytes: node positions, (N, 2) f32.
    :param node_body_id_bytes: body of each node, N u32; nodes of one body never collide.
    :param beam_a_bytes: B u32 (as are ``beam_b_bytes`` and ``beam_body_bytes``).
    :param beam_rest_bytes: B f32.
    :param beam_broken_bytes: B u8.
    :returns: ``(p_nodes, b_beams, nn_a, nn_b)``, packed i64: node-beam pairs, then node-node pairs.
    :raises ValueError: ``node_pos buffer too small``; ``node_body_id buffer too small``;
        ``beam buffers too small``; ``beam endpoint index out of range``.
    """
def project_node_beam_contacts(
    pos_xy: WriteableBuffer,
    inv_mass: bytes,
    beam_a: bytes,
    beam_b: bytes,
    p_nodes: bytes,
    b_beams: bytes,
    thickness: float,
    stiffness: float,
    sub_dt: float,
    eps: float,
) -> None:
    """:param pos_xy: node positions, (N, 2) f32.
    :param inv_mass: N f32.
    :param p_nodes: i64 pairs from :func:`build_contact_pairs` (likewise ``b_beams``).
    :raises ValueError: ``p_nodes and b_beams must share length``; ``beam_a and beam_b must share length``;
        ``pos_xy size inconsistent with inv_mass``; ``contact pair index out of range`` (before any write).
    """
def project_node_node_pairs(
    pos_xy: WriteableBuffer,
    inv_mass: bytes,
    nn_a: bytes,
    nn_b: bytes,
    thickness: float,
    stiffness: float,
    sub_dt: float,
    eps: float,
) -> None:
    """:param pos_xy: node positions, (N, 2) f32.
    :param inv_mass: N f32.
    :raises ValueError: ``nn_a and nn_b must share length``; ``pos_xy size inconsistent with inv_mass``;
        ``node-node pair index out of range`` (before any write).
    """
def quorix_engine_step(
    pos_xy: bytearray,
    prev_pos_xy: bytearray,
    vel_xy: bytearray,
    rest_length: bytearray,
    broken: bytearray,
    inv_mass: bytes,
    fixed: bytes,
    damping: bytes,
    node_a: bytes,
    node_b: bytes,
    stiffness: bytes,
    yield_strain: bytes,
    plasticity_rate: bytes,
    break_strain: bytes,
    node_body_id: bytes,
    beam_body_id: bytes,
    n_nodes: int,
    n_beams: int,
    substeps: int,
    iters: int,
    sub_dt: float,
    gravity_x: float,
    gravity_y: float,
    eps: float,
    floor_y: float,
    floor_friction: float,
    contact_enabled: bool,
    contact_thickness: float,
    contact_stiffness: float,
    broadphase_cell_factor: float,
    plasticity_subcycle: bool,
) -> None:
    """Node arrays hold exactly N = ``n_nodes`` entries (positions, previous positions and
    velocities (N, 2) f32; ``inv_mass``, ``damping`` f32; ``fixed`` u8; ``node_body_id`` u32), beam
    arrays exactly B = ``n_beams`` (``node_a``, ``node_b``, ``beam_body_id`` u32; ``rest_length``,
    ``stiffness``, ``yield_strain``, ``plasticity_rate``, ``break_strain`` f32; ``broken`` u8).

    :raises ValueError: ``node array size mismatch``; ``beam array size mismatch``.
    """

# ---- software raster: RGB byte images, 3 * width * height bytes ------------------------------

def rasterize_lines(
    buffer: bytearray,
    width: int,
    height: int,
    xa: bytes,
    ya: bytes,
    xb: bytes,
    yb: bytes,
    colors_rgb: bytes,
    thickness: int = 1,
) -> None:
    """:param buffer: the RGB image, 3 * width * height bytes, rows from the top.
    :param xa: N f32 start x (as are ``ya``, ``xb``, ``yb``).
    :param colors_rgb: 3N bytes, one colour per line.
    :raises ValueError: ``buffer too small: {len} < {required}``; ``coordinate arrays must have equal length``;
        ``colors_rgb must be 3*N bytes (got {len}, expected {3N})``.
    """
def rasterize_circles(
    buffer: bytearray,
    width: int,
    height: int,
    cx: bytes,
    cy: bytes,
    colors_rgb: bytes,
    radius: int = 1,
) -> None:
    """:param buffer: the RGB image, 3 * width * height bytes.
    :param cx: N f32 centres (as is ``cy``).
    :param colors_rgb: 3N bytes.
    :raises ValueError: ``buffer too small: {len} < {required}``; ``cx/cy must have equal length``;
        ``colors_rgb must be 3*N bytes``.
    """
def box_blur_rgb(buffer: bytearray, width: int, height: int, radius: int) -> None:
    """:param buffer: the RGB image, 3 * width * height bytes.
    :raises ValueError: ``buffer too small: {len} < {required}``.
    """
def post_process_rgb(
    buffer: bytearray,
    width: int,
    height: int,
    bloom_radius: int,
    bloom_strength: float,
    bloom_threshold: float,
    exposure: float,
    gamma: float,
) -> None:
    """:param buffer: the RGB image, 3 * width * height bytes.
    :raises ValueError: ``buffer too small: {len} < {required}``.
    """
def alpha_composite_rgb(dst: bytearray, overlay_rgba: bytes, width: int, height: int) -> None:
    """:param dst: the RGB image, 3 * width * height bytes.
    :param overlay_rgba: 4 * width * height bytes.
    :raises ValueError: ``dst too small``; ``overlay too small``.
    """
def rasterize_textured_triangles(
    hdr_rgb_u8: bytearray,
    width: int,
    height: int,
    tri_screen_xy: bytes,
    tri_uvs: bytes,
    texture_rgb: bytes,
    tex_width: int,
    tex_height: int,
) -> None:
    """:param hdr_rgb_u8: the RGB image, 3 * width * height bytes.
    :param tri_screen_xy: T triangles of three (x, y) f32 corners: 6T f32.
    :param tri_uvs: 6T f32 texture coordinates.
    :param texture_rgb: 3 * tex_width * tex_height bytes.
    :raises ValueError: ``hdr_rgb_u8 too small: {len} < {required}``; ``texture_rgb too small: {len} < {required}``;
        ``tri_screen_xy length must be a multiple of 6 f32 (T*3*2)``; ``tri_uvs must have T*3*2 f32 (got {n}, expected {6T})``.
    """

# ---- fluid shading: HDR images of three f32 per pixel, screen and grid buffers of f32 ---------

def turbulence_foam_rs(
    hdr_rgb: bytearray,
    speed_grid: bytes,
    width: int,
    height: int,
    turbulence_speed: float,
    turbulence_strength: float,
) -> None:
    """:param hdr_rgb: HDR image, three f32 per pixel.
    :param speed_grid: one f32 per pixel.
    :raises ValueError: ``hdr buffer too small: {len} < {required}`` (12 * width * height bytes needed); ``grid buffer too small: {len} < {required}`` (4 * width * height).
    """
def refraction_warp_rs(
    hdr_in: bytes,
    hdr_out: bytearray,
    density_grid: bytes,
    width: int,
    height: int,
    d_max: float,
    refraction_strength: float,
) -> None:
    """:param hdr_in: HDR image read, three f32 per pixel.
    :param hdr_out: HDR image written, three f32 per pixel.
    :param density_grid: one f32 per pixel.
    :raises ValueError: ``hdr buffer too small: {len} < {required}`` (12 * width * height bytes needed); ``grid buffer too small: {len} < {required}`` (4 * width * height).
    """
def godrays_rs(
    hdr_rgb: bytearray,
    density_grid: bytes,
    width: int,
    height: int,
    iso: float,
    light_dx: float,
    light_dy: float,
    steps: int,
    step_px: float,
    strength: float,
) -> None:
    """:param hdr_rgb: HDR image, three f32 per pixel.
    :param density_grid: one f32 per pixel.
    :raises ValueError: ``hdr buffer too small: {len} < {required}`` (12 * width * height bytes needed); ``grid buffer too small: {len} < {required}`` (4 * width * height).
    """
def specular_pass_rs(
    hdr_rgb: bytearray,
    density_grid: bytes,
    width: int,
    height: int,
    iso: float,
    light_dx: float,
    light_dy: float,
    tint_r: float,
    tint_g: float,
    tint_b: float,
    strength: float,
) -> None:
    """:param hdr_rgb: HDR image, three f32 per pixel.
    :param density_grid: one f32 per pixel.
    :raises ValueError: ``hdr buffer too small: {len} < {required}`` (12 * width * height bytes needed); ``grid buffer too small: {len} < {required}`` (4 * width * height).
    """
def draw_droplet_tails_rs(
    hdr_rgb: bytearray,
    tail_xy0: bytes,
    tail_xy1: bytes,
    head_xy: bytes,
    head_colors: bytes,
    halo_colors: bytes,
    alpha: bytes,
    tail_alpha: float,
    width: int,
    height: int,
    head_radius: float,
) -> None:
    """:param hdr_rgb: HDR image, three f32 per pixel.
    :param tail_xy0: (N, 2) f32 (as are ``tail_xy1`` and ``head_xy``).
    :param head_colors: (N, 3) f32 (as is ``halo_colors``).
    :param alpha: N f32.
    :raises ValueError: ``hdr buffer too small: {len} < {required}``; ``tail/head xy arrays must be (N, 2) f32``;
        ``head/halo color arrays must be (N, 3) f32``.
    """
def alpha_composite_hdr_rs(hdr_rgb: bytearray, col_rgb: bytes, alpha2d: bytes, width: int, height: int) -> None:
    """:param hdr_rgb: HDR image, three f32 per pixel.
    :param col_rgb: HDR colour laid over it, three f32 per pixel.
    :param alpha2d: one f32 coverage per pixel.
    :raises ValueError: ``hdr buffer too small: {len} < {required}``; ``grid buffer too small: {len} < {required}``.
    """
def post_process_hdr_rs(
    hdr_rgb: bytes,
    out_u8: bytearray,
    width: int,
    height: int,
    exposure: float,
    gamma: float,
) -> None:
    """:param hdr_rgb: HDR image, three f32 per pixel.
    :param out_u8: the RGB image written, 3 * width * height bytes.
    :raises ValueError: ``hdr buffer too small: {len} < {required}``; ``out_u8 too small: {len} < {required}``.
    """
def rasterize_lines_hdr_rs(
    hdr_rgb: bytearray,
    xa: bytes,
    ya: bytes,
    xb: bytes,
    yb: bytes,
    color_r: float,
    color_g: float,
    color_b: float,
    width: int,
    height: int,
    thickness: float,
) -> None:
    """:param hdr_rgb: HDR image, three f32 per pixel.
    :param xa: N f32 (as are ``ya``, ``xb``, ``yb``).
    :raises ValueError: ``hdr buffer too small: {len} < {required}``; ``coordinate arrays must have equal length``.
    """
def sample_density_grid_rs(
    positions: bytes,
    weights: bytes,
    grid: bytearray,
    nx: int,
    ny: int,
    origin_x: float,
    origin_y: float,
    kernel_radius: float,
    cell_size: float,
) -> None:
    """:param positions: (N, 2) f32.
    :param weights: N f32.
    :param grid: nx * ny f32, written.
    :raises ValueError: ``positions must be (N, 2) f32``; ``grid too small: {len} < {required}``.
    """
def surface_base_shade_rs(
    density_grid: bytes,
    nx: int,
    ny: int,
    gx0: float,
    gy0: float,
    cell_size: float,
    wx0_w: float,
    wy0_w: float,
    wx1_w: float,
    wy1_w: float,
    width: int,
    height: int,
    iso: float,
    softness: float,
    lambert_strength: float,
    ldx: float,
    ldy: float,
    core_r: float,
    core_g: float,
    core_b: float,
    halo_r: float,
    halo_g: float,
    halo_b: float,
    col_out: bytearray,
    d_screen_out: bytearray,
    alpha_out: bytearray,
    gx_d_out: bytearray,
    gy_d_out: bytearray,
    nxv_out: bytearray,
    nyv_out: bytearray,
    rim_out: bytearray,
) -> None:
    """:param density_grid: nx * ny f32.
    :param col_out: HDR colour, three f32 per pixel, written; the other ``*_out`` planes take one f32 per pixel.
    :raises ValueError: ``hdr buffer too small: {len} < {required}``; ``grid buffer too small: {len} < {required}``;
        ``density too small``.
    """
def speed_screen_rs(
    sp_grid: bytes,
    density_grid: bytes,
    sp_screen_out: bytearray,
    nx: int,
    ny: int,
    gx0: float,
    gy0: float,
    cell_size: float,
    wx0_w: float,
    wy0_w: float,
    wx1_w: float,
    wy1_w: float,
    width: int,
    height: int,
) -> None:
    """:param sp_grid: nx * ny f32 (as is ``density_grid``).
    :param sp_screen_out: one f32 per pixel, written.
    :raises ValueError: ``grid buffer too small: {len} < {required}``; ``grid too small``.
    """

def extract_isolines_rs(
    density_grid: bytes,
    nx: int,
    ny: int,
    iso: float,
    origin_x: float,
    origin_y: float,
    cell_size: float,
) -> bytes:
    """:param density_grid: nx * ny f32.
    """
