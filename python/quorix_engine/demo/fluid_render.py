"""The fluid frame chain: particles -> density field -> lit HDR surface -> 8-bit RGB.

Every writable buffer is allocated here once. The kernels take their read-only inputs as
`bytes`, so a buffer that one stage writes and the next one reads is handed over as a
snapshot (`bytes(buffer)`, one copy); the background, which never changes, is made `bytes`
once.
"""

import array
import math
from dataclasses import dataclass

import numpy as np

from quorix_engine import _core

from .common import f32_view


@dataclass(frozen=True)
class Rgb:
    """An HDR colour: 255 is white before tone mapping."""
    r: float
    g: float
    b: float


@dataclass(frozen=True)
class GridFrame:
    """The density grid as the resampling kernels take it: nx x ny cells of cell_size metres,
    cell (0, 0) at (gx0, gy0)."""
    nx: int
    ny: int
    gx0: float
    gy0: float
    cell_size: float


@dataclass(frozen=True)
class ScreenWindow:
    """The world rectangle (wx0_w, wy0_w)-(wx1_w, wy1_w) the screen of width x height pixels shows."""
    wx0_w: float
    wy0_w: float
    wx1_w: float
    wy1_w: float
    width: int
    height: int


@dataclass
class FluidLook:
    core: Rgb = Rgb(4.0, 30.0, 95.0)        # body colour
    halo: Rgb = Rgb(60.0, 160.0, 240.0)     # colour of the surface band
    softness: float = 0.5                   # width of the alpha ramp around the iso density
    lambert: float = 0.12                   # low: inside the water the gradient is noise, its normal random
    light_dx: float = 0.42                  # direction the light travels, screen space
    light_dy: float = 0.91
    godray_steps: int = 8
    godray_step_px: float = 9.0
    godray_strength: float = 0.5
    specular_tint: Rgb = Rgb(255.0, 246.0, 228.0)
    specular_strength: float = 0.9
    refraction: float = 18.0                # pixels per unit of normalised density gradient
    foam_speed: float = 12.0                # m/s at which foam reaches full strength
    foam_strength: float = 0.2
    outline: Rgb = Rgb(170.0, 225.0, 255.0)
    outline_radius: float = 0.9
    drop_head: tuple[float, float, float] = (190.0, 230.0, 255.0)
    drop_tail: tuple[float, float, float] = (60.0, 140.0, 230.0)
    drop_alpha: float = 0.85                # opacity of a droplet's head ...
    drop_tail_alpha: float = 0.7            # ... and of its streak, relative to the head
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
        self.grid = GridFrame(nx=self.nx, ny=self.ny, gx0=self.gx0, gy0=self.gy0, cell_size=self.cell)
        self.window = ScreenWindow(wx0_w=wx0, wy0_w=wy0, wx1_w=wx1, wy1_w=wy1, width=width, height=height)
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
        self.density_view = f32_view(self.density)
        self.droplets = 0
        self.segments = 0

    def render(self, fluid, stages):
        """One frame of the fluid in `fluid` (a ParticleFluid) into self.rgb."""
        L, W, H, g, w = self.look, self.width, self.height, self.grid, self.window
        pos = bytes(fluid.pos)
        speeds = fluid.speeds()
        stages.lap("speeds")
        for weights, grid in ((fluid.mass, self.density), (speeds.tobytes(), self.speed_grid)):
            _core.sample_density_grid_rs(positions=pos, weights=weights, grid=grid, nx=g.nx, ny=g.ny,
                                         origin_x=g.gx0, origin_y=g.gy0, kernel_radius=self.radius,
                                         cell_size=g.cell_size)
        stages.lap("splat")
        density = bytes(self.density)
        pl = self.planes
        _core.surface_base_shade_rs(
            density_grid=density, nx=g.nx, ny=g.ny, gx0=g.gx0, gy0=g.gy0, cell_size=g.cell_size,
            wx0_w=w.wx0_w, wy0_w=w.wy0_w, wx1_w=w.wx1_w, wy1_w=w.wy1_w, width=w.width, height=w.height,
            iso=self.iso, softness=L.softness, lambert_strength=L.lambert, ldx=L.light_dx, ldy=L.light_dy,
            core_r=L.core.r, core_g=L.core.g, core_b=L.core.b, halo_r=L.halo.r, halo_g=L.halo.g,
            halo_b=L.halo.b, col_out=self.col, d_screen_out=pl["d"], alpha_out=pl["alpha"],
            gx_d_out=pl["gx"], gy_d_out=pl["gy"], nxv_out=pl["nx"], nyv_out=pl["ny"], rim_out=pl["rim"])
        stages.lap("base shade")
        _core.speed_screen_rs(
            sp_grid=bytes(self.speed_grid), density_grid=density, sp_screen_out=pl["speed"], nx=g.nx, ny=g.ny,
            gx0=g.gx0, gy0=g.gy0, cell_size=g.cell_size, wx0_w=w.wx0_w, wy0_w=w.wy0_w, wx1_w=w.wx1_w,
            wy1_w=w.wy1_w, width=w.width, height=w.height)
        stages.lap("speed screen")
        d_screen = bytes(pl["d"])
        # The tank wall seen through the water, bent along the density gradient; this also
        # resets the HDR buffer to the background for the frame.
        _core.refraction_warp_rs(hdr_in=self.background, hdr_out=self.hdr, density_grid=d_screen, width=W,
                                 height=H, d_max=self.rest_density, refraction_strength=L.refraction)
        stages.lap("refraction")
        _core.specular_pass_rs(hdr_rgb=self.col, density_grid=d_screen, width=W, height=H, iso=self.iso,
                               light_dx=L.light_dx, light_dy=L.light_dy, tint_r=L.specular_tint.r,
                               tint_g=L.specular_tint.g, tint_b=L.specular_tint.b, strength=L.specular_strength)
        stages.lap("specular")
        _core.turbulence_foam_rs(hdr_rgb=self.col, speed_grid=bytes(pl["speed"]), width=W, height=H,
                                 turbulence_speed=L.foam_speed, turbulence_strength=L.foam_strength)
        stages.lap("foam")
        _core.alpha_composite_hdr_rs(hdr_rgb=self.hdr, col_rgb=bytes(self.col), alpha2d=bytes(pl["alpha"]),
                                     width=W, height=H)
        stages.lap("composite")
        _core.godrays_rs(hdr_rgb=self.hdr, density_grid=d_screen, width=W, height=H, iso=self.iso,
                         light_dx=L.light_dx, light_dy=L.light_dy, steps=L.godray_steps,
                         step_px=L.godray_step_px, strength=L.godray_strength)
        stages.lap("godrays")
        self._droplets(fluid, speeds)
        stages.lap("droplets")
        seg = _core.extract_isolines_rs(density_grid=density, nx=g.nx, ny=g.ny, iso=self.iso,
                                        origin_x=g.gx0 + 0.5 * g.cell_size, origin_y=g.gy0 + 0.5 * g.cell_size,
                                        cell_size=g.cell_size)
        self._outline(seg)
        stages.lap("outline")
        _core.post_process_hdr_rs(hdr_rgb=bytes(self.hdr), out_u8=self.rgb, width=W, height=H,
                                  exposure=L.exposure, gamma=L.gamma)
        stages.lap("tone map")
        return self.rgb

    def _droplets(self, fluid, speeds):
        """Particles whose splat cell holds less than half the surface density fly alone (one
        particle alone reaches about a sixth of it): the surface does not show them, so they
        are drawn as streaks along their velocity."""
        L = self.look
        nx, ny = self.nx, self.ny
        # In double precision, as Python's float arithmetic on the f32 positions would be: the
        # cell of a particle is its offset truncated toward zero, and a cell is in the grid
        # exactly when that offset lies in (-1, n). The f32 densities are compared with the
        # threshold as doubles (a Python float against a float32 array would be cast to f32).
        p = np.frombuffer(fluid.pos, np.float32).astype(np.float64)
        x, y = p[0::2], p[1::2]
        fx, fy = (x - self.gx0) * (1.0 / self.cell), (y - self.gy0) * (1.0 / self.cell)
        candidates = np.flatnonzero((fx > -1) & (fx < nx) & (fy > -1) & (fy < ny))
        cells = fy[candidates].astype(np.int64) * nx + fx[candidates].astype(np.int64)
        density = np.frombuffer(self.density, np.float32)
        lonely = candidates[density[cells].astype(np.float64) < 0.5 * self.iso]
        self.droplets = n = len(lonely)
        if not n:
            return
        v = np.frombuffer(fluid.vel, np.float32).astype(np.float64)
        wx0, wy0 = self.world[0], self.world[1]
        ppm, k = self.ppm, self.look.drop_tail_s * self.ppm
        hx, hy = (x[lonely] - wx0) * ppm - 0.5, (y[lonely] - wy0) * ppm - 0.5
        # Heads and tails interleaved as (x, y) pairs, each rounded once to f32.
        head = np.column_stack((hx, hy)).astype(np.float32)
        tail = np.column_stack((hx - v[2 * lonely] * k, hy - v[2 * lonely + 1] * k)).astype(np.float32)
        head_b = head.tobytes()
        _core.draw_droplet_tails_rs(hdr_rgb=self.hdr, tail_xy0=head_b, tail_xy1=tail.tobytes(), head_xy=head_b,
                                    head_colors=array.array("f", L.drop_head * n).tobytes(),
                                    halo_colors=array.array("f", L.drop_tail * n).tobytes(),
                                    alpha=array.array("f", [L.drop_alpha]).tobytes() * n,
                                    tail_alpha=L.drop_tail_alpha, width=self.width, height=self.height,
                                    head_radius=max(1.0, 0.5 * fluid.params.spacing * ppm))

    def _outline(self, seg):
        """The iso-contour of the density grid, from world units to pixel centres."""
        L = self.look
        s = memoryview(seg).cast("f")
        self.segments = len(s) // 4
        ppm, wx0, wy0 = self.ppm, self.world[0], self.world[1]
        xs = array.array("f", [(x - wx0) * ppm - 0.5 for x in s[0::2]])
        ys = array.array("f", [(y - wy0) * ppm - 0.5 for y in s[1::2]])
        _core.rasterize_lines_hdr_rs(hdr_rgb=self.hdr, xa=xs[0::2].tobytes(), ya=ys[0::2].tobytes(),
                                     xb=xs[1::2].tobytes(), yb=ys[1::2].tobytes(), color_r=L.outline.r,
                                     color_g=L.outline.g, color_b=L.outline.b, width=self.width,
                                     height=self.height, thickness=L.outline_radius)
