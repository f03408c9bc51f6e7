"""The particle fluid as the driver owns it: flat arrays allocated once, advanced in place
by the fused step of the module, one call per frame."""

import array
import math
from dataclasses import dataclass, field

from quorix_engine import _core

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
    """Parameters of pbf_step_full, in SI units (metres, seconds, deg C); y grows downwards."""
    spacing: float               # rest distance between particles
    box: tuple                   # (x_min, y_min, x_max, y_max); y_max is the floor
    substeps: int = 2
    iters: int = 4               # density iterations per substep
    sub_dt: float = 1.0 / 240.0
    gravity: tuple = (0.0, 9.81)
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
    derived: dict = field(default_factory=dict)

    @property
    def h(self):
        return 2.0 * self.spacing


def poly6(r2, h):
    return 4.0 / (PI_F32 * h ** 8) * (h * h - r2) ** 3 if r2 < h * h else 0.0


def lattice_constants(spacing, h):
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
        self.tables = (
            _table([1 if x.granular else 0 for x in m], "B"),
            _table([x.friction for x in m], "f"),
            _table([x.conductivity for x in m], "f"),
            _table([x.ambient for x in m], "f"),
            _table([x.melt_at for x in m], "f"),
            _table([x.freeze_at for x in m], "f"),
            _table([x.melts_to for x in m], "i"),
            _table([x.freezes_to for x in m], "i"),
        )
        p = params
        h = p.h
        rho0, q = lattice_constants(p.spacing, h)
        dq = 0.2 * h
        p.derived = dict(
            h=h, rho0=rho0, relax=p.relax_share * q, dq_w=poly6(dq * dq, h),
            # s_corr enters beside the multipliers, whose scale for a unit constraint is 1 / q
            k_corr=p.cohesion / q,
            max_velocity=p.max_speed or h / p.sub_dt,
        )
        self.pos_view = memoryview(self.pos).cast("f")
        self.vel_view = memoryview(self.vel).cast("f")
        self.prev_view = memoryview(self.prev).cast("f")
        self.temp_view = memoryview(self.temperature).cast("f")
        self.time = 0.0
        self.phase_changes = 0

    def step(self):
        p, d = self.params, self.params.derived
        x0, y0, x1, y1 = p.box
        changes = _core.pbf_step_full(
            self.pos, self.prev, self.vel, self.temperature, self.material, self.mass, self.inv_mass,
            *self.tables, self.n, p.substeps, p.iters, p.sub_dt, p.gravity[0], p.gravity[1], 1e-6,
            d["max_velocity"], y1, x0, x1, y0, d["h"], d["rho0"], d["relax"], d["k_corr"], 4.0, d["dq_w"],
            p.cohesion > 0.0, p.viscosity, p.viscosity > 0.0, 0.0,
            p.granular, p.contact * p.spacing, 1e-7, p.friction_scale, p.friction_floor,
            p.thermal, p.diffusion_rate, p.ambient_rate)
        self.time += p.substeps * p.sub_dt
        self.phase_changes += changes
        return changes

    def speeds(self):
        v = self.vel_view
        return array.array("f", map(math.hypot, v[0::2], v[1::2]))

    def kinetic_energy(self):
        v = self.vel_view
        return 0.5 * sum(x * x for x in v)  # unit masses

    def bounds(self):
        p = self.pos_view
        xs, ys = p[0::2], p[1::2]
        return min(xs), min(ys), max(xs), max(ys)

    def count_material(self, mid):
        return self.material.count(bytes((mid,)))
