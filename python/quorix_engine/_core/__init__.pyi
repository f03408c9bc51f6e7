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
from collections.abc import Sequence
from typing import final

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

def convex_hull(points: Sequence[tuple[float, float]]) -> list[tuple[float, float]]: ...
def bounding_box(points: Sequence[tuple[float, float]]) -> tuple[float, float, float, float]: ...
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
) -> list[tuple[float, float]]: ...
def compute_bone_lengths(positions: Sequence[tuple[float, float]]) -> list[float]: ...

def bake_material_constants(graph_yaml: str) -> list[float]:
    """The constants of a material graph given as YAML text, each rounded to f32: one value per
    float constant, (r, g, b, a) per colour constant, in node order."""

# ---- value classes: f32 components; operations return new objects -----------------------------

@final
class Vec2:
    def __init__(self, x: float, y: float) -> None: ...
    @property
    def x(self) -> float: ...
    @x.setter
    def x(self, value: float) -> None: ...
    @property
    def y(self) -> float: ...
    @y.setter
    def y(self, value: float) -> None: ...
    def dot(self, other: Vec2) -> float: ...
    def length(self) -> float: ...
    def normalize(self) -> Vec2: ...
    def lerp(self, other: Vec2, t: float) -> Vec2: ...
    def __add__(self, value: Vec2, /) -> Vec2: ...
    def __radd__(self, value: Vec2, /) -> Vec2: ...
    def __sub__(self, value: Vec2, /) -> Vec2: ...
    def __rsub__(self, value: Vec2, /) -> Vec2: ...
    def __mul__(self, value: float, /) -> Vec2:
        """Only vector * scalar: a scalar on the left is refused."""

@final
class AABB:
    def __init__(self, min_x: float, min_y: float, max_x: float, max_y: float) -> None: ...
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
    def contains(self, v: Vec2) -> bool: ...
    def intersects(self, other: AABB) -> bool: ...
    def center(self) -> Vec2: ...
    def size(self) -> Vec2: ...
    def expand(self, amount: float) -> AABB: ...

# ---- material node graphs, the LZ4 codec, the tile cache --------------------------------------

def compile_node_graph(node_graph_json: str) -> str:
    """The WGSL source of the fragment shader a node graph (JSON text) compiles to."""

def lz4_compress(data: bytes) -> list[int]:
    """A 4-byte little-endian size prefix, then one LZ4 block. Both return lists of ints 0..255, so
    a compressed result goes through bytes() before it is decompressed."""
def lz4_decompress(data: bytes) -> list[int]: ...

def compute_layout(channels: Sequence[tuple[str, str]]) -> dict[str, int]:
    """Channels are (name, type) pairs, type one of f32, i32, u32, vec2f, vec3f, vec4f. The dict
    maps each name to its byte offset, plus "stride" to the block's stride."""

def generate_wgsl_struct(struct_name: str, channels: Sequence[tuple[str, str]]) -> str:
    """The struct's lines joined by line feeds, without a final one."""

@final
class TileCache:
    """Byte tiles keyed by (tile_x, tile_y), least recently used evicted first. A capacity of 0 acts
    as 1. Payloads go in as any sequence of ints 0..255 except str (bytes included) and come out as
    new lists of ints. No len() or `in`: the methods len and contains stand in for them."""
    def __init__(self, capacity: int) -> None: ...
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
    def __init__(self, x: float, y: float, z: float) -> None: ...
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
    def dot(self, other: Vec3) -> float: ...
    def cross(self, other: Vec3) -> Vec3: ...
    def length(self) -> float: ...
    def normalize(self) -> Vec3: ...
    def add(self, other: Vec3) -> Vec3: ...
    def sub(self, other: Vec3) -> Vec3: ...
    def mul(self, scalar: float) -> Vec3: ...
    def __add__(self, value: Vec3, /) -> Vec3: ...
    def __radd__(self, value: Vec3, /) -> Vec3: ...
    def __sub__(self, value: Vec3, /) -> Vec3: ...
    def __rsub__(self, value: Vec3, /) -> Vec3: ...
    def __mul__(self, value: float, /) -> Vec3:
        """Only vector * scalar: a scalar on the left is refused."""
    def __neg__(self) -> Vec3: ...

@final
class Vec4:
    def __init__(self, x: float, y: float, z: float, w: float) -> None: ...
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
    def dot(self, other: Vec4) -> float: ...
    def length(self) -> float: ...
    def normalize(self) -> Vec4: ...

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
    def sphere(cx: float, cy: float, cz: float, radius: float) -> SdfPrimitive: ...
    @staticmethod
    def box_(cx: float, cy: float, cz: float, hx: float, hy: float, hz: float) -> SdfPrimitive: ...
    @staticmethod
    def cylinder(cx: float, cy: float, cz: float, height: float, radius: float) -> SdfPrimitive: ...
    @staticmethod
    def capsule(ax: float, ay: float, az: float, bx: float, by: float, bz: float, radius: float) -> SdfPrimitive: ...
    @staticmethod
    def cone(cx: float, cy: float, cz: float, height: float, angle: float) -> SdfPrimitive: ...
    @staticmethod
    def torus(cx: float, cy: float, cz: float, r_major: float, r_minor: float) -> SdfPrimitive: ...
    @staticmethod
    def plane(nx: float, ny: float, nz: float, d: float) -> SdfPrimitive: ...
    @staticmethod
    def rounded_box(cx: float, cy: float, cz: float, hx: float, hy: float, hz: float, round: float) -> SdfPrimitive: ...
    def set_csg_op(self, op: int) -> None: ...
    def set_smooth_k(self, k: float) -> None: ...
    def to_bytes(self) -> list[int]:
        """The 48-byte record as 48 ints 0..255."""

@final
class SdfScene:
    def __new__(cls) -> SdfScene: ...
    def add(self, prim: SdfPrimitive) -> None: ...
    def clear(self) -> None: ...
    def len(self) -> int: ...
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
    def __init__(self, mass: float) -> None: ...
    def set_position(self, x: float, y: float, z: float) -> None: ...
    def get_position(self) -> tuple[float, float, float]: ...
    def set_velocity(self, vx: float, vy: float, vz: float) -> None: ...
    def get_velocity(self) -> tuple[float, float, float]: ...
    def apply_force(self, fx: float, fy: float, fz: float, dt: float) -> None: ...
    def apply_impulse(self, ix: float, iy: float, iz: float) -> None: ...
    def is_static(self) -> bool: ...
    def integrate(self, gx: float, gy: float, gz: float, dt: float) -> None: ...

@final
class PhysicsWorld:
    def __new__(cls) -> PhysicsWorld: ...
    def set_gravity(self, gx: float, gy: float, gz: float) -> None: ...
    def add_body(self, body: RigidBody) -> int: ...
    def remove_body(self, handle: int) -> None: ...
    def step(self, dt: float) -> list[tuple[int, int]]:
        """Pairs (handle_a, handle_b) of bodies whose boxes overlap after the step."""
    def body_count(self) -> int: ...
    def get_position(self, handle: int) -> tuple[float, float, float] | None: ...
    def set_position(self, handle: int, x: float, y: float, z: float) -> None: ...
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
    """Returns the neighbour table (i_idx, j_idx) as packed i64."""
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
) -> None: ...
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
) -> None: ...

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
    """Returns the number of particles that changed material."""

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
    """Returns the number of phase changes."""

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
) -> None: ...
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
) -> None: ...
def mark_breaks(
    pos_xy: ReadableBuffer,
    rest_length: ReadableBuffer,
    node_a: ReadableBuffer,
    node_b: ReadableBuffer,
    break_strain: ReadableBuffer,
    broken: WriteableBuffer,
    eps: float,
) -> None: ...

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
    """Returns (p_nodes, b_beams, nn_a, nn_b) as packed i64: node-beam pairs, then node-node pairs."""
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
) -> None: ...
def project_node_node_pairs(
    pos_xy: WriteableBuffer,
    inv_mass: bytes,
    nn_a: bytes,
    nn_b: bytes,
    thickness: float,
    stiffness: float,
    sub_dt: float,
    eps: float,
) -> None: ...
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
) -> None: ...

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
) -> None: ...
def rasterize_circles(
    buffer: bytearray,
    width: int,
    height: int,
    cx: bytes,
    cy: bytes,
    colors_rgb: bytes,
    radius: int = 1,
) -> None: ...
def box_blur_rgb(buffer: bytearray, width: int, height: int, radius: int) -> None: ...
def post_process_rgb(
    buffer: bytearray,
    width: int,
    height: int,
    bloom_radius: int,
    bloom_strength: float,
    bloom_threshold: float,
    exposure: float,
    gamma: float,
) -> None: ...
def alpha_composite_rgb(dst: bytearray, overlay_rgba: bytes, width: int, height: int) -> None: ...
def rasterize_textured_triangles(
    hdr_rgb_u8: bytearray,
    width: int,
    height: int,
    tri_screen_xy: bytes,
    tri_uvs: bytes,
    texture_rgb: bytes,
    tex_width: int,
    tex_height: int,
) -> None: ...

# ---- fluid shading: HDR images of three f32 per pixel, screen and grid buffers of f32 ---------

def turbulence_foam_rs(
    hdr_rgb: bytearray,
    speed_grid: bytes,
    width: int,
    height: int,
    turbulence_speed: float,
    turbulence_strength: float,
) -> None: ...
def refraction_warp_rs(
    hdr_in: bytes,
    hdr_out: bytearray,
    density_grid: bytes,
    width: int,
    height: int,
    d_max: float,
    refraction_strength: float,
) -> None: ...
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
) -> None: ...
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
) -> None: ...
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
) -> None: ...
def alpha_composite_hdr_rs(hdr_rgb: bytearray, col_rgb: bytes, alpha2d: bytes, width: int, height: int) -> None: ...
def post_process_hdr_rs(
    hdr_rgb: bytes,
    out_u8: bytearray,
    width: int,
    height: int,
    exposure: float,
    gamma: float,
) -> None: ...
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
) -> None: ...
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
) -> None: ...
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
) -> None: ...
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
) -> None: ...

def extract_isolines_rs(
    density_grid: bytes,
    nx: int,
    ny: int,
    iso: float,
    origin_x: float,
    origin_y: float,
    cell_size: float,
) -> bytes:
    """Returns the iso-contour segments as packed f32 (x0, y0, x1, y1) rows."""
