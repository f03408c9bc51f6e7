"""Sand and heat: a column of sand slumps into a low heap beside a bed of embers on which a
slab of ice melts into water.

Four materials share one particle fluid: water, sand and ice (both granular, so Coulomb
friction slows their flow) and embers, a granular bed whose own ambient temperature is that
of a fire, so it stays hot and heats what touches it. Ice above 0 deg C
turns into water; water freezes below -1 deg C (a degree of supercooling keeps particles at
the melting point from flipping between the two every substep).
"""

import array
import math
from dataclasses import replace

from quorix_engine import _core

from .common import Bloom
from .fluid import FluidParams, Material, ParticleFluid

BOX = (0.0, 0.0, 6.4, 3.6)
WATER, SAND, ICE, EMBERS = range(4)
MATERIALS = [
    Material("water", conductivity=0.6, ambient=20.0, freeze_at=-1.0, freezes_to=ICE),
    Material("sand", granular=True, friction=0.7, conductivity=0.35, ambient=20.0),
    Material("ice", granular=True, friction=1.0, conductivity=2.2, ambient=20.0, melt_at=0.0, melts_to=WATER),
    Material("embers", granular=True, friction=0.8, conductivity=1.5, ambient=650.0),
]
# Regions (x0, y0, x1, y1) in metres, y down; the floor is at y = 3.6.
SAND_COLUMN = (0.1, 1.9, 1.5, 3.6)
EMBER_BED = (3.4, 3.36, 6.4, 3.6)
ICE_SLAB = (3.9, 2.9, 6.1, 3.36)
START_T = {SAND: 20.0, ICE: -15.0}

T_BINS = 64
T_MIN, T_MAX = -30.0, 900.0


def _area(r):
    return (r[2] - r[0]) * (r[3] - r[1])


def fill(region, s, material, pos, mats):
    x0, y0, x1, y1 = region
    cols, rows = int((x1 - x0) / s), int((y1 - y0) / s)
    for r in range(rows):
        for c in range(cols):
            pos += [x0 + s * (c + 0.5 + 0.25 * (r % 2)), y1 - s * (r + 0.5)]
            mats.append(material)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def ember_glow(t):
    """Colour of something glowing at temperature t (deg C), dark red to yellow-white."""
    stops = [(20.0, (40, 16, 12)), (300.0, (120, 20, 8)), (500.0, (210, 60, 10)), (650.0, (255, 140, 30)),
             (900.0, (255, 235, 170))]
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            return mix(c0, c1, max(0.0, (t - t0) / (t1 - t0)))
    return stops[-1][1]


def material_colour(m, t, grain):
    """Display colour of a particle of material m at temperature t; grain (0..3) varies sand
    and embers a little so that they read as grains."""
    g = (0.9, 1.0, 1.08, 0.95)[grain]
    if m == EMBERS:
        return tuple(min(255.0, c * g) for c in ember_glow(t))
    base: tuple[float, ...]
    if m == WATER:
        base = (30, 95, 200)
    elif m == ICE:
        base = mix((200, 232, 255), (120, 170, 235), min(1.0, max(0.0, -t / 30.0)))
    else:
        base = tuple(c * g for c in (186, 150, 92))
    # warm things redden towards the glow of their temperature
    heat = min(1.0, max(0.0, (t - 40.0) / 500.0))
    return mix(base, ember_glow(max(t, 300.0)), heat)


def colour_table():
    """3 bytes per (material, temperature bin, grain variant)."""
    out = []
    for m in range(len(MATERIALS)):
        for b in range(T_BINS):
            t = T_MIN + (T_MAX - T_MIN) * (b + 0.5) / T_BINS
            for grain in range(4):
                out.append(bytes(max(0, min(255, round(c))) for c in material_colour(m, t, grain)))
    return out


def backdrop(width, height):
    """A dark workshop wall above a concrete floor strip, as an RGB byte image."""
    rows = []
    for y in range(height):
        f = y / max(height - 1, 1)
        c = (int(34 - 14 * f), int(30 - 12 * f), int(36 - 14 * f))
        rows.append(bytes(c) * width)
    return b"".join(rows)


class SandHeat:
    name = "sand_heat"
    unit = "particles"
    default_frames = 300

    def __init__(self, width, height, particles=8000, ember_temperature=650.0):
        regions = (SAND_COLUMN, EMBER_BED, ICE_SLAB)
        s = math.sqrt(sum(_area(r) for r in regions) / particles)
        pos: list[float] = []
        mats: list[int] = []
        fill(EMBER_BED, s, EMBERS, pos, mats)
        fill(ICE_SLAB, s, ICE, pos, mats)
        fill(SAND_COLUMN, s, SAND, pos, mats)
        # The embers keep themselves at their fire's temperature (their ambient temperature).
        materials = list(MATERIALS)
        materials[EMBERS] = replace(MATERIALS[EMBERS], ambient=ember_temperature)
        temps = [ember_temperature if m == EMBERS else START_T[m] for m in mats]
        # One substep per call: the floor grip below runs between substeps.
        params = FluidParams(spacing=s, box=BOX, substeps=1, iters=4, sub_dt=1.0 / 180.0, viscosity=0.1,
                             granular=True, contact=1.4, friction_floor=1.0, thermal=True,
                             diffusion_rate=0.5, ambient_rate=0.05)
        self.substeps = 3
        self.fluid = ParticleFluid(params, materials, pos, mats, temps)
        self.count = self.fluid.n
        self.width, self.height = width, height
        wx0, wy0, wx1, _ = BOX
        self.ppm = width / (wx1 - wx0)
        self.radius = max(1, round(0.62 * s * self.ppm))
        self.table = colour_table()
        self.rgb = bytearray(3 * width * height)
        self.background = backdrop(width, height)
        self.bloom = Bloom(bloom_radius=max(2, height // 90), bloom_strength=0.9, bloom_threshold=0.45,
                           exposure=1.6, gamma=1.3)
        # grain variant per particle, fixed for its lifetime
        self.keys_base = [(i * 2654435761 >> 7) & 3 for i in range(self.count)]
        self.inv_bin = T_BINS / (T_MAX - T_MIN)
        self.granular = [m.granular for m in MATERIALS]

    @property
    def time(self):
        return self.fluid.time

    def step(self, stages):
        for _ in range(self.substeps):
            self.fluid.step()
            stages.lap("simulate")
            self.grip_floor()
            stages.lap("floor grip")

    def grip_floor(self):
        """The fused step's floor is a frictionless clamp: grains resting on it would slide
        away under the heap above them, which would then spread like a liquid. Grains on the
        floor stick instead: their horizontal move of the substep is undone and their
        horizontal velocity cleared."""
        f = self.fluid
        p, prev, v, mat, granular = f.pos_view, f.prev_view, f.vel_view, f.material, self.granular
        floor = BOX[3] - 0.5 * f.params.spacing
        for i, y in enumerate(p[1::2]):
            if y >= floor and granular[mat[i]]:
                p[2 * i] = prev[2 * i]
                v[2 * i] = 0.0

    def render(self, stages):
        f, W, H = self.fluid, self.width, self.height
        p, ppm = f.pos_view, self.ppm
        cx = array.array("f", [x * ppm - 0.5 for x in p[0::2]]).tobytes()
        cy = array.array("f", [y * ppm - 0.5 for y in p[1::2]]).tobytes()
        lo, inv, top, table = T_MIN, self.inv_bin, T_BINS - 1, self.table
        keys = [((m * T_BINS + min(top, max(0, int((t - lo) * inv)))) << 2) | g
                for m, t, g in zip(f.material, f.temp_view, self.keys_base)]
        colours = b"".join(map(table.__getitem__, keys))
        stages.lap("colours")
        self.rgb[:] = self.background
        _core.rasterize_circles(buffer=self.rgb, width=W, height=H, cx=cx, cy=cy, colors_rgb=colours,
                                radius=self.radius)
        stages.lap("disks")
        b = self.bloom
        _core.post_process_rgb(buffer=self.rgb, width=W, height=H, bloom_radius=b.bloom_radius,
                               bloom_strength=b.bloom_strength, bloom_threshold=b.bloom_threshold,
                               exposure=b.exposure, gamma=b.gamma)
        stages.lap("bloom + tone map")
        return self.rgb

    def describe(self):
        f = self.fluid
        return (f"ice {f.count_material(ICE)}, water {f.count_material(WATER)}, "
                f"{f.phase_changes} phase changes")
