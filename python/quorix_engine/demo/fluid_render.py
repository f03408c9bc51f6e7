"""The fluid frame chain: particles -> density field -> lit HDR surface -> 8-bit RGB.

Every writable buffer is allocated here once. The kernels take their read-only inputs as
`bytes`, so a buffer that one stage writes and the next one reads is handed over as a
snapshot (`bytes(buffer)`, one copy); the background, which never changes, is made `bytes`
once.
"""

import array
import math
from dataclasses import dataclass

from quorix_engine import _core


@dataclass
class FluidLook:
    core: tuple = (4.0, 30.0, 95.0)        # body colour (HDR, 255 = white before tone mapping)
    halo: tuple = (60.0, 160.0, 240.0)      # colour of the surface band
    softness: float = 0.5                   # width of the alpha ramp around the iso density
    lambert: float = 0.12                   # low: inside the water the gradient is noise, its normal random
    light: tuple = (0.42, 0.91)             # direction the light travels, screen space
    godray_steps: int = 8
    godray_step_px: float = 9.0
    godray_strength: float = 0.5
    specular_tint: tuple = (255.0, 246.0, 228.0)
    specular_strength: float = 0.9
    refraction: float = 18.0                # pixels per unit of normalised density gradient
    foam_speed: float = 12.0                # m/s at which foam reaches full strength
    foam_strength: float = 0.2
    outline: tuple = (170.0, 225.0, 255.0)
    outline_radius: float = 0.9
    drop_head: tuple = (190.0, 230.0, 255.0)
    drop_tail: tuple = (60.0, 140.0, 230.0)
    drop_alpha: float = 0.85
    drop_tail_s: float = 0.03               # streak length in seconds of flight
    exposure: float = 1.1
    gamma: float = 2.2


def tank_background(width, height):
    """HDR backdrop: a dark tank wall with a faint tile grid, lighter towards the top."""
    tile = max(8, height // 12)
    img = array.array("f")
    for y in range(height):
        f = y / max(height - 1, 1)
        base = (26.0 - 14.0 * f, 31.0 - 15.0 * f, 42.0 - 17.0 * f)
        line = tuple(0.7 * c for c in base)
        row = array.array("f", base) * width if y % tile else array.array("f", line) * width
        for x in range(0, width, tile):
            row[3 * x:3 * x + 3] = array.array("f", line)
        img.extend(row)
    return img.tobytes()


class FluidRenderer:
    def __init__(self, width, height, world, spacing, look=None, background=None):
        self.width, self.height = width, height
        self.world = world                      # (x0, y0, x1, y1) shown by the screen
        self.look = look or FluidLook()
        wx0, wy0, wx1, wy1 = world
        self.ppm = width / (wx1 - wx0)          # pixels per metre (square pixels assumed)
        # Splat on a grid of two spacings per cell with a radius of four spacings: wide enough
        # to hide the particles, and each particle still touches only 7 x 7 cells.
        self.cell = 2.0 * spacing
        self.radius = 4.0 * spacing
        margin = 2
        self.gx0 = wx0 - margin * self.cell
        self.gy0 = wy0 - margin * self.cell
        self.nx = int(math.ceil((wx1 - wx0) / self.cell)) + 2 * margin
        self.ny = int(math.ceil((wy1 - wy0) / self.cell)) + 2 * margin
        # Density of packed fluid (unit masses); the surface sits at half of it.
        self.rest_density = 1.0 / (spacing * spacing)
        self.iso = 0.5 * self.rest_density
        plane = 4 * width * height
        self.density = bytearray(4 * self.nx * self.ny)
        self.speed_grid = bytearray(4 * self.nx * self.ny)
        self.col = bytearray(3 * plane)
        self.planes = {k: bytearray(plane) for k in ("d", "alpha", "gx", "gy", "nx", "ny", "rim", "speed")}
        self.hdr = bytearray(3 * plane)
        self.rgb = bytearray(3 * width * height)
        self.background = background or tank_background(width, height)
        self.density_view = memoryview(self.density).cast("f")
        self.droplets = 0
        self.segments = 0

    def render(self, fluid, stages):
        """One frame of the fluid in `fluid` (a ParticleFluid) into self.rgb."""
        L, W, H = self.look, self.width, self.height
        nx, ny, gx0, gy0, cs = self.nx, self.ny, self.gx0, self.gy0, self.cell
        screen = self.world + (W, H)
        pos = bytes(fluid.pos)
        speeds = fluid.speeds()
        stages.lap("speeds")
        _core.sample_density_grid_rs(pos, fluid.mass, self.density, nx, ny, gx0, gy0, self.radius, cs)
        _core.sample_density_grid_rs(pos, speeds.tobytes(), self.speed_grid, nx, ny, gx0, gy0, self.radius, cs)
        stages.lap("splat")
        density = bytes(self.density)
        pl = self.planes
        _core.surface_base_shade_rs(density, nx, ny, gx0, gy0, cs, *screen, self.iso, L.softness, L.lambert,
                                    *L.light, *L.core, *L.halo, self.col, pl["d"], pl["alpha"], pl["gx"],
                                    pl["gy"], pl["nx"], pl["ny"], pl["rim"])
        stages.lap("base shade")
        _core.speed_screen_rs(bytes(self.speed_grid), density, pl["speed"], nx, ny, gx0, gy0, cs, *screen)
        stages.lap("speed screen")
        d_screen = bytes(pl["d"])
        # The tank wall seen through the water, bent along the density gradient; this also
        # resets the HDR buffer to the background for the frame.
        _core.refraction_warp_rs(self.background, self.hdr, d_screen, W, H, self.rest_density, L.refraction)
        stages.lap("refraction")
        _core.specular_pass_rs(self.col, d_screen, W, H, self.iso, *L.light, *L.specular_tint,
                               L.specular_strength)
        stages.lap("specular")
        _core.turbulence_foam_rs(self.col, bytes(pl["speed"]), W, H, L.foam_speed, L.foam_strength)
        stages.lap("foam")
        _core.alpha_composite_hdr_rs(self.hdr, bytes(self.col), bytes(pl["alpha"]), W, H)
        stages.lap("composite")
        _core.godrays_rs(self.hdr, d_screen, W, H, self.iso, *L.light, L.godray_steps, L.godray_step_px,
                         L.godray_strength)
        stages.lap("godrays")
        self._droplets(fluid, speeds)
        stages.lap("droplets")
        seg = _core.extract_isolines_rs(density, nx, ny, self.iso, gx0 + 0.5 * cs, gy0 + 0.5 * cs, cs)
        self._outline(seg)
        stages.lap("outline")
        _core.post_process_hdr_rs(bytes(self.hdr), self.rgb, W, H, L.exposure, L.gamma)
        stages.lap("tone map")
        return self.rgb

    def _droplets(self, fluid, speeds):
        """Particles whose splat cell holds less than half the surface density fly alone (one
        particle alone reaches about a sixth of it): the surface does not show them, so they
        are drawn as streaks along their velocity."""
        L = self.look
        grid, nx, ny = self.density_view, self.nx, self.ny
        gx0, gy0, inv = self.gx0, self.gy0, 1.0 / self.cell
        iso = 0.5 * self.iso
        p = fluid.pos_view
        lonely = []
        for i, (x, y) in enumerate(zip(p[0::2], p[1::2])):
            c, r = int((x - gx0) * inv), int((y - gy0) * inv)
            if 0 <= c < nx and 0 <= r < ny and grid[r * nx + c] < iso:
                lonely.append(i)
        self.droplets = len(lonely)
        if not lonely:
            return
        v = fluid.vel_view
        wx0, wy0 = self.world[0], self.world[1]
        ppm, k = self.ppm, self.look.drop_tail_s * self.ppm
        head, tail = array.array("f"), array.array("f")
        for i in lonely:
            hx, hy = (p[2 * i] - wx0) * ppm - 0.5, (p[2 * i + 1] - wy0) * ppm - 0.5
            head.extend((hx, hy))
            tail.extend((hx - v[2 * i] * k, hy - v[2 * i + 1] * k))
        n = len(lonely)
        head_b = head.tobytes()
        _core.draw_droplet_tails_rs(self.hdr, head_b, tail.tobytes(), head_b,
                                    array.array("f", L.drop_head * n).tobytes(),
                                    array.array("f", L.drop_tail * n).tobytes(),
                                    array.array("f", [L.drop_alpha]).tobytes() * n,
                                    0.7, self.width, self.height, max(1.0, 0.5 * fluid.params.spacing * ppm))

    def _outline(self, seg):
        """The iso-contour of the density grid, from world units to pixel centres."""
        L = self.look
        s = memoryview(seg).cast("f")
        self.segments = len(s) // 4
        ppm, wx0, wy0 = self.ppm, self.world[0], self.world[1]
        xs = array.array("f", [(x - wx0) * ppm - 0.5 for x in s[0::2]])
        ys = array.array("f", [(y - wy0) * ppm - 0.5 for y in s[1::2]])
        _core.rasterize_lines_hdr_rs(self.hdr, xs[0::2].tobytes(), ys[0::2].tobytes(), xs[1::2].tobytes(),
                                     ys[1::2].tobytes(), *L.outline, self.width, self.height,
                                     L.outline_radius)
