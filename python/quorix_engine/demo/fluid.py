"""The particle fluid as the driver owns it: flat arrays allocated once, advanced in place
by the fused step of the module, one call per frame."""

import array
import math
from dataclasses import dataclass

import numpy as np

from quorix_engine import _core

from .common import f32_view

PI_F32 = 3.1415927


@dataclass
class Material:
    name: str
    granular: bool = False
    friction: float = 0.0        # Coulomb coefficient between two grains of this material
    conductivity: float = 0.0    # heat conductivity; 0 takes no part in conduction
    ambient: float = 20.0        # temperature this material relaxes towards (deg C)
    melt_at: float = 1e9         # melts above this temperature ...
    melts_to: int = -1           # ... into this material (-1: never)
    freeze_at: float = -1e9      # freezes below this temperature ...
    freezes_to: int = -1         # ... into this material (-1: never)


@dataclass
class FluidParams:
    """The scene's description of its fluid, in SI units (metres, seconds, deg C); y grows
    downwards. ParticleFluid turns it into the kernel's own parameters (PbfStep)."""
    spacing: float               # rest distance between particles
    box: tuple[float, float, float, float]  # (x_min, y_min, x_max, y_max); y_max is the floor
    substeps: int = 2
    iters: int = 4               # density iterations per substep
    sub_dt: float = 1.0 / 240.0
    gravity: tuple[float, float] = (0.0, 9.81)
    viscosity: float = 0.3       # XSPH strength: damps the jets a clamped wall squeezes out
    cohesion: float = 0.0        # tensile correction strength relative to a unit constraint
    relax_share: float = 0.1     # constraint relaxation relative to a packed particle's gradients
    max_speed: float = 6.0       # m/s; the solver's speed limit (0: one kernel radius per substep)
    granular: bool = False
    contact: float = 1.1         # grains touch below this many spacings
    friction_floor: float = 0.1  # share of the contact distance added to the penetration in the
                                 # Coulomb cap: the static friction of grains barely pressed together
    friction_scale: float = 1.0  # share of the relative sliding one friction pass removes
    thermal: bool = False
    diffusion_rate: float = 0.0
    ambient_rate: float = 0.0

    @property
    def h(self) -> float:
        return 2.0 * self.spacing


@dataclass(frozen=True)
class MaterialTables:
    """Per-material lookup tables of pbf_step_full, indexed by a particle's material id:
    packed u8, f32 and i32 bytes."""
    is_granular_bytes: bytes     # u8: 1 for a granular material (the friction pass applies)
    mu_lookup_bytes: bytes       # f32: Coulomb friction coefficient
    cond_lookup: bytes           # f32: heat conductivity
    ambient_lookup: bytes        # f32: temperature relaxed towards
    melt_t_lookup: bytes         # f32: melts above this temperature ...
    freeze_t_lookup: bytes       # f32: freezes below this temperature ...
    melt_to_lookup: bytes        # i32: ... into this material (-1: never)
    freeze_to_lookup: bytes      # i32: ... into this material (-1: never)


@dataclass(frozen=True)
class PbfStep:
    """The scalar parameters of one pbf_step_full call, named as the kernel names them."""
    n_particles: int
    substeps: int                # substeps per call, each: predict, clamp, neighbours, solve
    iters: int                   # density constraint iterations per substep
    sub_dt: float                # seconds per substep
    gravity_x: float
    gravity_y: float
    eps: float                   # guard for zero denominators
    max_velocity: float          # speed limit, m/s
    floor_y: float               # the box the particles stay in (y grows downwards)
    wall_x_min: float
    wall_x_max: float
    ceiling_y: float
    h: float                     # kernel radius
    rho0: float                  # rest density
    relax: float                 # constraint relaxation (added to the gradient sum)
    k_corr: float                # tensile correction: strength ...
    n_corr: float                # ... exponent ...
    dq_w: float                  # ... and the kernel value it is relative to
    cohesion_on: bool
    visc: float                  # XSPH viscosity
    xsph_on: bool
    density_floor: float
    granular_enabled: bool       # friction pass between granular particles
    contact_radius: float
    tan_eps: float
    dt_scale: float
    normal_proxy_floor_factor: float
    thermal_enabled: bool        # conduction, relaxation towards ambient, phase changes
    diffusion_rate: float
    ambient_rate: float


def poly6(r2: float, h: float) -> float:
    return 4.0 / (PI_F32 * h ** 8) * (h * h - r2) ** 3 if r2 < h * h else 0.0


def lattice_constants(spacing: float, h: float) -> tuple[float, float]:
    """Rest density (unit masses) and the constraint gradient norm of a particle inside a
    square lattice of the given spacing: the rest state the solver is tuned against."""
    rho, q = 0.0, 0.0
    reach = int(h / spacing) + 1
    for i in range(-reach, reach + 1):
        for j in range(-reach, reach + 1):
            r2 = (i * spacing) ** 2 + (j * spacing) ** 2
            rho += poly6(r2, h)
    spiky = -30.0 / (PI_F32 * h ** 5)
    for i in range(-reach, reach + 1):
        for j in range(-reach, reach + 1):
            r = math.hypot(i * spacing, j * spacing)
            if 0.0 < r < h:
                g = (h - r) ** 2 * spiky / r / rho
                q += (i * spacing * g) ** 2 + (j * spacing * g) ** 2
    return rho, q


def _table(values, code):
    return array.array(code, values).tobytes()


class ParticleFluid:
    def __init__(self, params, materials, positions, material_ids, temperatures=None):
        n = len(material_ids)
        if len(positions) != 2 * n:
            raise ValueError("positions must hold two values per particle")
        self.params, self.materials, self.n = params, materials, n
        self.pos = bytearray(array.array("f", positions).tobytes())
        self.prev = bytearray(len(self.pos))
        self.vel = bytearray(len(self.pos))
        temps = temperatures if temperatures is not None else [materials[m].ambient for m in material_ids]
        self.temperature = bytearray(array.array("f", temps).tobytes())
        self.material = bytearray(material_ids)
        # Unit masses: the density constraint's gradients carry no mass, so the rest density
        # is set for particles of mass 1 and every material shares it.
        self.mass = _table([1.0] * n, "f")
        self.inv_mass = self.mass
        m = materials
        self.tables = MaterialTables(
            is_granular_bytes=_table([1 if x.granular else 0 for x in m], "B"),
            mu_lookup_bytes=_table([x.friction for x in m], "f"),
            cond_lookup=_table([x.conductivity for x in m], "f"),
            ambient_lookup=_table([x.ambient for x in m], "f"),
            melt_t_lookup=_table([x.melt_at for x in m], "f"),
            freeze_t_lookup=_table([x.freeze_at for x in m], "f"),
            melt_to_lookup=_table([x.melts_to for x in m], "i"),
            freeze_to_lookup=_table([x.freezes_to for x in m], "i"),
        )
        p = params
        h = p.h
        rho0, q = lattice_constants(p.spacing, h)
        dq = 0.2 * h
        x_min, y_min, x_max, y_max = p.box
        self.settings = PbfStep(
            n_particles=n, substeps=p.substeps, iters=p.iters, sub_dt=p.sub_dt,
            gravity_x=p.gravity[0], gravity_y=p.gravity[1], eps=1e-6,
            max_velocity=p.max_speed or h / p.sub_dt,
            floor_y=y_max, wall_x_min=x_min, wall_x_max=x_max, ceiling_y=y_min,
            h=h, rho0=rho0, relax=p.relax_share * q,
            # s_corr enters beside the multipliers, whose scale for a unit constraint is 1 / q
            k_corr=p.cohesion / q, n_corr=4.0, dq_w=poly6(dq * dq, h), cohesion_on=p.cohesion > 0.0,
            visc=p.viscosity, xsph_on=p.viscosity > 0.0, density_floor=0.0,
            granular_enabled=p.granular, contact_radius=p.contact * p.spacing, tan_eps=1e-7,
            dt_scale=p.friction_scale, normal_proxy_floor_factor=p.friction_floor,
            thermal_enabled=p.thermal, diffusion_rate=p.diffusion_rate, ambient_rate=p.ambient_rate,
        )
        self.pos_view = f32_view(self.pos)
        self.vel_view = f32_view(self.vel)
        self.prev_view = f32_view(self.prev)
        self.temp_view = f32_view(self.temperature)
        self.time = 0.0
        self.phase_changes = 0

    def step(self) -> int:
        s, t = self.settings, self.tables
        changes = _core.pbf_step_full(
            pos_xy=self.pos, prev_pos_xy=self.prev, vel_xy=self.vel, temperature=self.temperature,
            material_id=self.material, mass_bytes=self.mass, inv_mass_bytes=self.inv_mass,
            is_granular_bytes=t.is_granular_bytes, mu_lookup_bytes=t.mu_lookup_bytes,
            cond_lookup=t.cond_lookup, ambient_lookup=t.ambient_lookup, melt_t_lookup=t.melt_t_lookup,
            freeze_t_lookup=t.freeze_t_lookup, melt_to_lookup=t.melt_to_lookup,
            freeze_to_lookup=t.freeze_to_lookup,
            n_particles=s.n_particles, substeps=s.substeps, iters=s.iters, sub_dt=s.sub_dt,
            gravity_x=s.gravity_x, gravity_y=s.gravity_y, eps=s.eps, max_velocity=s.max_velocity,
            floor_y=s.floor_y, wall_x_min=s.wall_x_min, wall_x_max=s.wall_x_max, ceiling_y=s.ceiling_y,
            h=s.h, rho0=s.rho0, relax=s.relax, k_corr=s.k_corr, n_corr=s.n_corr, dq_w=s.dq_w,
            cohesion_on=s.cohesion_on, visc=s.visc, xsph_on=s.xsph_on, density_floor=s.density_floor,
            granular_enabled=s.granular_enabled, contact_radius=s.contact_radius, tan_eps=s.tan_eps,
            dt_scale=s.dt_scale, normal_proxy_floor_factor=s.normal_proxy_floor_factor,
            thermal_enabled=s.thermal_enabled, diffusion_rate=s.diffusion_rate, ambient_rate=s.ambient_rate)
        self.time += s.substeps * s.sub_dt
        self.phase_changes += changes
        return changes

    def speeds(self):
        """Each particle's speed as f32, the correctly rounded length of its f32 velocity.

        The squares of f32 values are exact in extended precision and so is their sum unless
        the two differ by more than 2^16; its square root, rounded once more to f32, is the
        correctly rounded length (as math.hypot's double, rounded to f32, gives it)."""
        v = np.frombuffer(self.vel, np.float32).astype(np.longdouble)
        vx, vy = v[0::2], v[1::2]
        return np.sqrt(vx * vx + vy * vy).astype(np.float32)

    def kinetic_energy(self):
        v = self.vel_view
        return 0.5 * sum(x * x for x in v)  # unit masses

    def bounds(self):
        p = self.pos_view
        xs, ys = p[0::2], p[1::2]
        return min(xs), min(ys), max(xs), max(ys)

    def count_material(self, mid):
        return self.material.count(bytes((mid,)))
