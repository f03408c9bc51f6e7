"""Dam break: a column of water released at the left wall of a 6.4 m x 3.6 m tank."""

import math

from .fluid import FluidParams, Material, ParticleFluid
from .fluid_render import FluidRenderer

TANK = (0.0, 0.0, 6.4, 3.6)       # x_min, y_min (ceiling), x_max, y_max (floor), metres
COLUMN = (2.4, 2.0)                # width and height of the released water column


def column_layout(n, width, height):
    """Columns, rows and spacing of a packed block of about n particles of this aspect."""
    cols = max(2, round(math.sqrt(n * width / height)))
    rows = max(2, round(n / cols))
    return cols, rows, width / cols


class DamBreak:
    name = "dam_break"
    unit = "particles"
    default_frames = 240

    def __init__(self, width, height, particles=20000):
        cols, rows, s = column_layout(particles, *COLUMN)
        x0, _, _, floor = TANK
        pos = []
        for r in range(rows):
            for c in range(cols):
                # Alternate rows shifted by a quarter spacing so the column does not start on
                # a lattice that would fall as rigid rows.
                pos += [x0 + s * (c + 0.5 + 0.25 * (r % 2)), floor - s * (r + 0.5)]
        water = Material("water", conductivity=0.6)
        self.fluid = ParticleFluid(FluidParams(spacing=s, box=TANK), [water], pos, [0] * (cols * rows))
        self.renderer = FluidRenderer(width, height, TANK, s)
        self.count = self.fluid.n

    @property
    def time(self):
        return self.fluid.time

    def step(self, stages):
        self.fluid.step()
        stages.lap("simulate")

    def render(self, stages):
        return self.renderer.render(self.fluid, stages)

    def describe(self):
        r = self.renderer
        return f"{r.droplets} droplets, {r.segments} outline segments"
