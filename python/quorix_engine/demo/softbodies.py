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

WORLD = (0.0, 0.0, 6.4, 3.6)
FLOOR_Y = 3.45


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
        pos, node_body, a, b, rest, beam_body, stuff = [], [], [], [], [], [], []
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
        self.substeps, self.iters, self.sub_dt = substeps, iters, 1.0 / (60.0 * substeps)
        self.time = 0.0
        self.pos_view = memoryview(self.pos).cast("f")
        self.vel_view = memoryview(self.vel).cast("f")
        self.rest_view = memoryview(self.rest).cast("f")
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

    def step(self, stages):
        _core.quorix_engine_step(
            self.pos, self.prev, self.vel, self.rest, self.broken, self.inv_mass, self.fixed, self.damping,
            self.node_a, self.node_b, self.stiffness, self.yield_strain, self.plasticity_rate, self.break_strain,
            self.node_body, self.beam_body, self.n, self.nb, self.substeps, self.iters, self.sub_dt,
            0.0, 9.81, 1e-6, FLOOR_Y, 0.15, True, 0.03, 1e6, 1.5, False)
        self.time += self.substeps * self.sub_dt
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
        _core.rasterize_lines(self.rgb, W, H, xa.tobytes(), ya.tobytes(), xb.tobytes(), yb.tobytes(),
                              b"".join(colours), self.line_width)
        _core.rasterize_circles(self.rgb, W, H, cx.tobytes(), cy.tobytes(), self.node_colours, self.node_radius)
        stages.lap("lines + disks")
        _core.post_process_rgb(self.rgb, W, H, max(2, H // 100), 0.9, 0.5, 2.2, 1.3)
        stages.lap("bloom + tone map")
        return self.rgb

    def broken_count(self):
        return sum(1 for f in self.broken if f)

    def plastic_count(self):
        """Beams whose rest length has crept more than 1% from where it started."""
        return sum(1 for r0, r in zip(self.initial_rest, self.rest_view) if abs(r - r0) > 0.01 * r0)

    def describe(self):
        return f"{self.nb} beams, {self.broken_count()} broken, {self.plastic_count()} deformed"
