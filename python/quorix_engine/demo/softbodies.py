"""Softbodies: lattice bodies of nodes and beams dropped onto the floor in a heap. They
collide with each other, bend plastically where a beam is strained past its yield strain and
break where it is strained past its breaking strain. One fused softbody step per frame.

Drawn with the byte rasterisers: a line per live beam (coloured by its strain: cyan when
compressed, orange when stretched), a disk per node, then bloom and tone mapping.
"""

import array
import math
from dataclasses import dataclass

from quorix_engine import _core

from .common import Bloom, f32_view

WORLD = (0.0, 0.0, 6.4, 3.6)
FLOOR_Y = 3.45


@dataclass(frozen=True)
class SoftbodyStep:
    """The scalar parameters of one quorix_engine_step call, named as the kernel names them."""
    n_nodes: int
    n_beams: int
    substeps: int                 # substeps per call: predict, iterate beams and contacts, update
    iters: int                    # constraint iterations per substep
    sub_dt: float                 # seconds per substep
    gravity_x: float = 0.0
    gravity_y: float = 9.81       # y grows downwards
    eps: float = 1e-6             # guard for zero denominators
    floor_y: float = FLOOR_Y
    floor_friction: float = 0.15  # share of its horizontal speed a node on the floor loses
    contact_enabled: bool = True  # node-beam and node-node contacts between bodies
    contact_thickness: float = 0.03
    contact_stiffness: float = 1e6
    broadphase_cell_factor: float = 1.5
    plasticity_subcycle: bool = False  # plasticity in every iteration instead of once per substep


@dataclass(frozen=True)
class Stuff:
    """Beam material. Stiffness is the inverse of the XPBD compliance (N per unit strain for a
    beam between unit masses); strains are relative length changes."""
    name: str
    stiffness: float
    yield_strain: float
    plasticity_rate: float   # 1/s: how fast the rest length follows a beam strained past yield
    break_strain: float
    colour: tuple


RUBBER = Stuff("rubber", 4e4, 0.30, 0.0, 1.00, (235, 95, 120))
CLAY = Stuff("clay", 4e5, 0.02, 6.0, 0.60, (214, 160, 90))
STEEL = Stuff("steel", 5e6, 0.04, 3.0, 0.50, (150, 175, 205))
GLASS = Stuff("glass", 5e6, 1.00, 0.0, 0.05, (140, 230, 220))

# (left x, top y, columns, rows, tilt in degrees, material), in metres, y down: two towers
# of bodies with gaps between them, released together.
BODIES = [
    (0.5, 2.60, 20, 4, 0.0, STEEL),       # a girder just above the floor
    (1.0, 1.70, 8, 7, 3.0, RUBBER),
    (1.2, 0.90, 6, 6, 10.0, GLASS),
    (1.8, 0.20, 5, 5, 0.0, CLAY),
    (4.3, 2.85, 6, 6, 0.0, CLAY),
    (3.3, 2.20, 24, 2, -3.0, CLAY),       # a long clay plank that bends over the block below
    (4.9, 1.00, 7, 7, -8.0, RUBBER),
    (3.6, 0.30, 14, 3, 5.0, GLASS),       # a glass bar that shatters on the plank
]
SPACING = 0.1


def lattice(x0, y0, cols, rows, tilt, spacing):
    """Node positions of a rectangular lattice rotated by tilt about its centre, and its beams:
    the edges of every cell and both of its diagonals."""
    c, s = math.cos(math.radians(tilt)), math.sin(math.radians(tilt))
    cx, cy = 0.5 * (cols - 1) * spacing, 0.5 * (rows - 1) * spacing
    nodes = []
    for r in range(rows):
        for k in range(cols):
            dx, dy = k * spacing - cx, r * spacing - cy
            nodes.append((x0 + cx + c * dx - s * dy, y0 + cy + s * dx + c * dy))
    beams = []
    at = lambda k, r: r * cols + k  # noqa: E731
    for r in range(rows):
        for k in range(cols):
            if k + 1 < cols:
                beams.append((at(k, r), at(k + 1, r)))
            if r + 1 < rows:
                beams.append((at(k, r), at(k, r + 1)))
            if k + 1 < cols and r + 1 < rows:
                beams.append((at(k, r), at(k + 1, r + 1)))
                beams.append((at(k + 1, r), at(k, r + 1)))
    return nodes, beams


def backdrop(width, height, floor_px):
    rows = []
    for y in range(height):
        if y >= floor_px:
            f = (y - floor_px) / max(height - floor_px, 1)
            rows.append(bytes((int(30 - 14 * f), int(28 - 13 * f), int(30 - 14 * f))) * width)
        else:
            f = y / max(floor_px, 1)
            rows.append(bytes((int(6 + 5 * f), int(7 + 6 * f), int(13 + 5 * f))) * width)
    return b"".join(rows)


class Softbodies:
    name = "softbodies"
    unit = "nodes"
    default_frames = 240

    def __init__(self, width, height, bodies=len(BODIES), substeps=4, iters=8):
        specs = [BODIES[k % len(BODIES)] for k in range(bodies)]
        pos: list[float] = []
        rest: list[float] = []
        node_body: list[int] = []
        a: list[int] = []
        b: list[int] = []
        beam_body: list[int] = []
        stuff: list[Stuff] = []
        for body, (x0, y0, cols, rows, tilt, mat) in enumerate(specs):
            if body >= len(BODIES):  # repeats of the set are stacked higher up
                y0 -= 3.2 * (body // len(BODIES))
            nodes, beams = lattice(x0, y0, cols, rows, tilt, SPACING)
            base = len(node_body)
            pos += [v for xy in nodes for v in xy]
            node_body += [body] * len(nodes)
            for i, j in beams:
                a.append(base + i)
                b.append(base + j)
                rest.append(math.dist(nodes[i], nodes[j]))
                beam_body.append(body)
                stuff.append(mat)
        n, nb = len(node_body), len(a)
        f32 = lambda v: array.array("f", v)  # noqa: E731
        self.pos = bytearray(f32(pos).tobytes())
        self.prev = bytearray(len(self.pos))
        self.vel = bytearray(len(self.pos))
        self.rest = bytearray(f32(rest).tobytes())
        self.broken = bytearray(nb)
        self.inv_mass = f32([1.0] * n).tobytes()  # 1 kg per node
        self.fixed = bytes(n)
        self.damping = f32([0.05] * n).tobytes()
        self.node_a = array.array("I", a).tobytes()
        self.node_b = array.array("I", b).tobytes()
        self.stiffness = f32([m.stiffness for m in stuff]).tobytes()
        self.yield_strain = f32([m.yield_strain for m in stuff]).tobytes()
        self.plasticity_rate = f32([m.plasticity_rate for m in stuff]).tobytes()
        self.break_strain = f32([m.break_strain for m in stuff]).tobytes()
        self.node_body = array.array("I", node_body).tobytes()
        self.beam_body = array.array("I", beam_body).tobytes()
        self.initial_rest = f32(rest)
        self.n, self.nb, self.count = n, nb, n
        self.settings = SoftbodyStep(n_nodes=n, n_beams=nb, substeps=substeps, iters=iters,
                                     sub_dt=1.0 / (60.0 * substeps))
        self.time = 0.0
        self.pos_view = f32_view(self.pos)
        self.vel_view = f32_view(self.vel)
        self.rest_view = f32_view(self.rest)
        self.a, self.b = array.array("I", a), array.array("I", b)
        self.beam_stuff = stuff
        self.break_of = [m.break_strain for m in stuff]
        self.beam_colour = [m.colour for m in stuff]
        self.node_colours = b"".join(bytes(specs[k][5].colour) for k in node_body)

        self.width, self.height = width, height
        self.ppm = width / (WORLD[2] - WORLD[0])
        self.rgb = bytearray(3 * width * height)
        self.background = backdrop(width, height, int(FLOOR_Y * self.ppm))
        self.node_radius = max(1, round(width / 420))
        self.line_width = max(1, round(width / 640))
        self.bloom = Bloom(bloom_radius=max(2, height // 100), bloom_strength=0.9, bloom_threshold=0.5,
                           exposure=2.2, gamma=1.3)

    def step(self, stages):
        s = self.settings
        _core.quorix_engine_step(
            pos_xy=self.pos, prev_pos_xy=self.prev, vel_xy=self.vel, rest_length=self.rest, broken=self.broken,
            inv_mass=self.inv_mass, fixed=self.fixed, damping=self.damping, node_a=self.node_a,
            node_b=self.node_b, stiffness=self.stiffness, yield_strain=self.yield_strain,
            plasticity_rate=self.plasticity_rate, break_strain=self.break_strain, node_body_id=self.node_body,
            beam_body_id=self.beam_body,
            n_nodes=s.n_nodes, n_beams=s.n_beams, substeps=s.substeps, iters=s.iters, sub_dt=s.sub_dt,
            gravity_x=s.gravity_x, gravity_y=s.gravity_y, eps=s.eps, floor_y=s.floor_y,
            floor_friction=s.floor_friction, contact_enabled=s.contact_enabled,
            contact_thickness=s.contact_thickness, contact_stiffness=s.contact_stiffness,
            broadphase_cell_factor=s.broadphase_cell_factor, plasticity_subcycle=s.plasticity_subcycle)
        self.time += s.substeps * s.sub_dt
        self.hold_walls()
        stages.lap("simulate")

    def hold_walls(self):
        """The fused step knows only a floor; the side walls of the scene are the driver's.
        A node past a wall is put back on it and loses its outward speed (an inelastic wall)."""
        p, v = self.pos_view, self.vel_view
        lo, hi = WORLD[0] + 0.02, WORLD[2] - 0.02
        for k in range(0, 2 * self.n, 2):
            x = p[k]
            if x < lo:
                p[k] = lo
                v[k] = max(v[k], 0.0)
            elif x > hi:
                p[k] = hi
                v[k] = min(v[k], 0.0)

    def render(self, stages):
        W, H, ppm = self.width, self.height, self.ppm
        p, rest, broken = self.pos_view, self.rest_view, self.broken
        xa, ya, xb, yb, colours = array.array("f"), array.array("f"), array.array("f"), array.array("f"), []
        hot, cold = (255, 150, 60), (90, 220, 255)
        for k, (i, j) in enumerate(zip(self.a, self.b)):
            if broken[k]:
                continue
            x0, y0, x1, y1 = p[2 * i], p[2 * i + 1], p[2 * j], p[2 * j + 1]
            r = rest[k]
            strain = (math.hypot(x1 - x0, y1 - y0) - r) / r
            t = min(1.0, abs(strain) / min(self.break_of[k], 0.25))
            base, tip = self.beam_colour[k], hot if strain > 0 else cold
            colours.append(bytes(int(c + (e - c) * t) for c, e in zip(base, tip)))
            xa.append(x0 * ppm - 0.5)
            ya.append(y0 * ppm - 0.5)
            xb.append(x1 * ppm - 0.5)
            yb.append(y1 * ppm - 0.5)
        cx = array.array("f", [x * ppm - 0.5 for x in p[0::2]])
        cy = array.array("f", [y * ppm - 0.5 for y in p[1::2]])
        stages.lap("strain colours")
        self.rgb[:] = self.background
        _core.rasterize_lines(buffer=self.rgb, width=W, height=H, xa=xa.tobytes(), ya=ya.tobytes(),
                              xb=xb.tobytes(), yb=yb.tobytes(), colors_rgb=b"".join(colours),
                              thickness=self.line_width)
        _core.rasterize_circles(buffer=self.rgb, width=W, height=H, cx=cx.tobytes(), cy=cy.tobytes(),
                                colors_rgb=self.node_colours, radius=self.node_radius)
        stages.lap("lines + disks")
        b = self.bloom
        _core.post_process_rgb(buffer=self.rgb, width=W, height=H, bloom_radius=b.bloom_radius,
                               bloom_strength=b.bloom_strength, bloom_threshold=b.bloom_threshold,
                               exposure=b.exposure, gamma=b.gamma)
        stages.lap("bloom + tone map")
        return self.rgb

    def broken_count(self):
        return sum(1 for f in self.broken if f)

    def plastic_count(self):
        """Beams whose rest length has crept more than 1% from where it started."""
        return sum(1 for r0, r in zip(self.initial_rest, self.rest_view) if abs(r - r0) > 0.01 * r0)

    def describe(self):
        return f"{self.nb} beams, {self.broken_count()} broken, {self.plastic_count()} deformed"
