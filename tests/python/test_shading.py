"""Fluid shading kernels through the Python surface: registration, checks and their
messages, bad input, internal failures, and a whole frame compared bit for bit with an
exact-f32 Python transcription and with a stored image."""

import array
import math
import pathlib
import random
import struct

import pytest

import f32
import shading_reference as ref
from quorix_engine import InternalFailure, _core

HERE = pathlib.Path(__file__).resolve().parent
F = f32.f32

SIGNATURES = {
    "turbulence_foam_rs": "(hdr_rgb, speed_grid, width, height, turbulence_speed, turbulence_strength)",
    "refraction_warp_rs": "(hdr_in, hdr_out, density_grid, width, height, d_max, refraction_strength)",
    "godrays_rs": "(hdr_rgb, density_grid, width, height, iso, light_dx, light_dy, steps, step_px, strength)",
    "specular_pass_rs": "(hdr_rgb, density_grid, width, height, iso, light_dx, light_dy, tint_r, tint_g, tint_b, "
    "strength)",
    "draw_droplet_tails_rs": "(hdr_rgb, tail_xy0, tail_xy1, head_xy, head_colors, halo_colors, alpha, tail_alpha, "
    "width, height, head_radius)",
    "alpha_composite_hdr_rs": "(hdr_rgb, col_rgb, alpha2d, width, height)",
    "post_process_hdr_rs": "(hdr_rgb, out_u8, width, height, exposure, gamma)",
    "rasterize_lines_hdr_rs": "(hdr_rgb, xa, ya, xb, yb, color_r, color_g, color_b, width, height, thickness)",
    "sample_density_grid_rs": "(positions, weights, grid, nx, ny, origin_x, origin_y, kernel_radius, cell_size)",
    "surface_base_shade_rs": "(density_grid, nx, ny, gx0, gy0, cell_size, wx0_w, wy0_w, wx1_w, wy1_w, width, "
    "height, iso, softness, lambert_strength, ldx, ldy, core_r, core_g, core_b, halo_r, halo_g, halo_b, col_out, "
    "d_screen_out, alpha_out, gx_d_out, gy_d_out, nxv_out, nyv_out, rim_out)",
    "speed_screen_rs": "(sp_grid, density_grid, sp_screen_out, nx, ny, gx0, gy0, cell_size, wx0_w, wy0_w, wx1_w, "
    "wy1_w, width, height)",
    "extract_isolines_rs": "(density_grid, nx, ny, iso, origin_x, origin_y, cell_size)",
}


def fb(*values):
    """bytes form f32 array."""
    return array.array("f", values).tobytes()


def fa(*values):
    """bytearray form f32 array."""
    return bytearray(fb(*values))


def floats(buf):
    return array.array("f", bytes(buf)).tolist()


def test_registered_in_order_with_signatures():
    names = list(SIGNATURES)
    start = _core.__all__.index(names[0])
    assert _core.__all__[start:start + len(names)] == names
    for name, sig in SIGNATURES.items():
        fn = getattr(_core, name)
        assert fn.__text_signature__ == sig


# --- checks, in order, with their messages ----------------------------------------------

# Valid small calls: 2 x 2 images, 2 x 2 grids. Each entry gives the positional arguments.
def valid_calls():
    img = lambda: bytearray(48)  # noqa: E731 - 2 x 2 RGB f32
    plane = fb(1, 2, 3, 4)
    return {
        "turbulence_foam_rs": [img(), plane, 2, 2, 1.0, 0.5],
        "refraction_warp_rs": [bytes(48), img(), plane, 2, 2, 1.0, 2.0],
        "godrays_rs": [img(), plane, 2, 2, 1.0, 0.3, 0.9, 4, 1.0, 0.5],
        "specular_pass_rs": [img(), plane, 2, 2, 1.0, 0.3, 0.9, 1.0, 1.0, 1.0, 0.5],
        "draw_droplet_tails_rs": [img(), fb(0, 0), fb(1, 1), fb(0.5, 0.5), fb(1, 2, 3), fb(4, 5, 6), fb(0.9), 0.5,
                                  2, 2, 1.0],
        "alpha_composite_hdr_rs": [img(), bytes(48), fb(0.5, 0.5, 0.5, 0.5), 2, 2],
        "post_process_hdr_rs": [bytes(48), bytearray(12), 2, 2, 1.0, 2.2],
        "rasterize_lines_hdr_rs": [img(), fb(0), fb(0), fb(1), fb(1), 1.0, 1.0, 1.0, 2, 2, 1.0],
        "sample_density_grid_rs": [fb(0.5, 0.5), fb(1), bytearray(16), 2, 2, 0.0, 0.0, 1.0, 1.0],
        "surface_base_shade_rs": [plane, 2, 2, 0.0, 0.0, 1.0, 0.0, 0.0, 2.0, 2.0, 2, 2, 2.0, 0.5, 0.5, 1.0, 0.0,
                                  1.0, 2.0, 3.0, 4.0, 5.0, 6.0, img(), bytearray(16), bytearray(16), bytearray(16),
                                  bytearray(16), bytearray(16), bytearray(16), bytearray(16)],
        "speed_screen_rs": [plane, plane, bytearray(16), 2, 2, 0.0, 0.0, 1.0, 0.0, 0.0, 2.0, 2.0, 2, 2],
        "extract_isolines_rs": [plane, 2, 2, 2.5, 0.0, 0.0, 1.0],
    }


def call_with(name, **changes):
    args = valid_calls()[name]
    params = list(SIGNATURES[name].strip("()").split(", "))
    for key, value in changes.items():
        args[params.index(key)] = value
    return getattr(_core, name)(*args)


HDR_SHORT = "hdr buffer too small: 44 < 48"
GRID_SHORT = "grid buffer too small: 12 < 16"

# (function, argument changes, message); when several arguments are wrong, the first check
# in the kernel's order decides.
VALUE_ERRORS = [
    ("sample_density_grid_rs", dict(positions=fb(0, 0, 1)), "positions must be (N, 2) f32"),
    ("sample_density_grid_rs", dict(positions=fb(0, 0, 1), grid=bytearray(4)), "positions must be (N, 2) f32"),
    ("sample_density_grid_rs", dict(grid=bytearray(12)), "grid too small: 12 < 16"),
    ("speed_screen_rs", dict(sp_screen_out=bytearray(12), sp_grid=fb(1)), GRID_SHORT),
    ("speed_screen_rs", dict(sp_grid=fb(1, 2, 3)), "grid too small"),
    ("speed_screen_rs", dict(density_grid=fb(1, 2, 3)), "grid too small"),
    ("surface_base_shade_rs", dict(col_out=bytearray(44), d_screen_out=bytearray(4)), HDR_SHORT),
    ("surface_base_shade_rs", dict(d_screen_out=bytearray(12), rim_out=bytearray(4)), GRID_SHORT),
    ("surface_base_shade_rs", dict(nyv_out=bytearray(12), rim_out=bytearray(4)), GRID_SHORT),
    ("surface_base_shade_rs", dict(rim_out=bytearray(12), density_grid=fb(1)), GRID_SHORT),
    ("surface_base_shade_rs", dict(density_grid=fb(1, 2, 3)), "density too small"),
    ("godrays_rs", dict(hdr_rgb=bytearray(44), density_grid=fb(1)), HDR_SHORT),
    ("godrays_rs", dict(density_grid=fb(1, 2, 3), strength=0.0), GRID_SHORT),
    ("specular_pass_rs", dict(hdr_rgb=bytearray(44), strength=-1.0), HDR_SHORT),
    ("specular_pass_rs", dict(density_grid=fb(1, 2, 3)), GRID_SHORT),
    ("refraction_warp_rs", dict(hdr_in=bytes(44), hdr_out=bytearray(40)), HDR_SHORT),
    ("refraction_warp_rs", dict(hdr_out=bytearray(44)), HDR_SHORT),
    ("refraction_warp_rs", dict(density_grid=fb(1, 2, 3)), GRID_SHORT),
    ("turbulence_foam_rs", dict(hdr_rgb=bytearray(44), turbulence_strength=0.0), HDR_SHORT),
    ("turbulence_foam_rs", dict(speed_grid=fb(1, 2, 3)), GRID_SHORT),
    ("alpha_composite_hdr_rs", dict(hdr_rgb=bytearray(44), col_rgb=bytes(4)), HDR_SHORT),
    ("alpha_composite_hdr_rs", dict(col_rgb=bytes(44), alpha2d=fb(1)), HDR_SHORT),
    ("alpha_composite_hdr_rs", dict(alpha2d=fb(1, 2, 3)), GRID_SHORT),
    ("post_process_hdr_rs", dict(hdr_rgb=bytes(44), out_u8=bytearray(1)), HDR_SHORT),
    ("post_process_hdr_rs", dict(out_u8=bytearray(11)), "out_u8 too small: 11 < 12"),
    ("draw_droplet_tails_rs", dict(hdr_rgb=bytearray(44), alpha=fb()), HDR_SHORT),
    ("draw_droplet_tails_rs", dict(head_xy=fb(1)), "tail/head xy arrays must be (N, 2) f32"),
    ("draw_droplet_tails_rs", dict(tail_xy1=fb(1, 2, 3, 4), halo_colors=fb(1)),
     "tail/head xy arrays must be (N, 2) f32"),
    ("draw_droplet_tails_rs", dict(alpha=fb()), "tail/head xy arrays must be (N, 2) f32"),
    ("draw_droplet_tails_rs", dict(halo_colors=fb(1, 2)), "head/halo color arrays must be (N, 3) f32"),
    ("rasterize_lines_hdr_rs", dict(hdr_rgb=bytearray(44), xa=fb(1, 2)), HDR_SHORT),
    ("rasterize_lines_hdr_rs", dict(yb=fb()), "coordinate arrays must have equal length"),
]


@pytest.mark.parametrize("name, changes, message", VALUE_ERRORS)
def test_value_errors_in_check_order(name, changes, message):
    writable = {k: v for k, v in changes.items() if isinstance(v, bytearray)}
    before = {k: bytes(v) for k, v in writable.items()}
    with pytest.raises(ValueError) as e:
        call_with(name, **changes)
    assert str(e.value) == message
    assert {k: bytes(v) for k, v in writable.items()} == before


@pytest.mark.parametrize("name, param, value, exc, message", [
    ("godrays_rs", "hdr_rgb", bytes(48), TypeError, "argument 'hdr_rgb': 'bytes' object cannot be converted to 'PyByteArray'"),
    ("godrays_rs", "density_grid", bytearray(16), TypeError,
     "argument 'density_grid': 'bytearray' object cannot be converted to 'PyBytes'"),
    ("godrays_rs", "steps", -1, OverflowError, "out of range integral type conversion attempted"),
    ("godrays_rs", "steps", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("sample_density_grid_rs", "positions", memoryview(fb(0, 0)), TypeError,
     "argument 'positions': 'memoryview' object cannot be converted to 'PyBytes'"),
    ("post_process_hdr_rs", "gamma", "2.2", TypeError, None),
    ("speed_screen_rs", "width", -2, OverflowError, None),
])
def test_conversion_errors(name, param, value, exc, message):
    with pytest.raises(exc) as e:
        call_with(name, **{param: value})
    if message is not None:
        assert str(e.value) == message


def test_python_floats_are_narrowed_to_f32():
    # 0.1 as f32 differs from 0.1 as f64; the foam weight is computed from the f32 value.
    hdr = fa(100.0, 100.0, 100.0)
    _core.turbulence_foam_rs(hdr, fb(1.0), 1, 1, 1.0, 0.1)
    w = F(0.1)
    assert floats(hdr)[0] == f32.add(f32.mul(f32.sub(1.0, w), 100.0), f32.mul(w, 800.0))


# --- internal failures -------------------------------------------------------------------

def misaligned(n_bytes):
    raw = bytearray(n_bytes + 1)
    del raw[:1]  # storage now starts one byte into the allocation
    return raw


@pytest.mark.parametrize("name, changes", [
    ("surface_base_shade_rs", dict(ny=1, density_grid=fb(1, 2))),
    ("speed_screen_rs", dict(nx=1)),
    ("speed_screen_rs", dict(width=0)),
    ("surface_base_shade_rs", dict(width=0)),
    ("godrays_rs", dict(width=0)),
    ("specular_pass_rs", dict(width=0)),
    ("refraction_warp_rs", dict(width=0)),
    ("turbulence_foam_rs", dict(width=0)),
    ("alpha_composite_hdr_rs", dict(width=0)),
    ("post_process_hdr_rs", dict(width=0)),
    ("godrays_rs", dict(hdr_rgb=bytearray(72))),  # a third image row with no density row
    ("sample_density_grid_rs", dict(positions=b"\x00" * 10, weights=fb())),
])
def test_internal_failures(name, changes):
    with pytest.raises(InternalFailure):
        call_with(name, **changes)


def test_misaligned_bytearray_is_an_internal_failure_but_not_behind_an_early_exit():
    hdr = misaligned(48)
    if _address_is_aligned(hdr):
        pytest.skip("allocator kept the storage aligned")
    with pytest.raises(InternalFailure):
        _core.godrays_rs(hdr, fb(1, 2, 3, 4), 2, 2, 1.0, 0.3, 0.9, 4, 1.0, 0.5)
    _core.godrays_rs(hdr, fb(1, 2, 3, 4), 2, 2, 1.0, 0.3, 0.9, 4, 1.0, 0.0)  # strength 0: no-op


def _address_is_aligned(buf):
    import ctypes

    return ctypes.addressof(ctypes.c_char.from_buffer(buf)) % 4 == 0


def test_pass_two_buffer_misaligned_fails_after_pass_one():
    d_screen = bytearray(16)
    nyv = misaligned(16)
    if _address_is_aligned(nyv):
        pytest.skip("allocator kept the storage aligned")
    with pytest.raises(InternalFailure):
        call_with("surface_base_shade_rs", d_screen_out=d_screen, nyv_out=nyv)
    assert floats(d_screen) == [1.0, 2.0, 3.0, 4.0]


# --- behaviour seen from Python ---------------------------------------------------------

def test_isolines_order_and_empty_results():
    # Cells of cases 5, 10, 5: the case-5 (3, 0) segments of both cells, then their (1, 2)
    # segments, then case 10's two.
    grid = fb(1, 0, 1, 0, 0, 1, 0, 1)
    out = _core.extract_isolines_rs(grid, 4, 2, 0.5, 0.0, 0.0, 1.0)
    assert isinstance(out, bytes)
    assert list(struct.unpack("<24f", out)) == [0, 0.5, 0.5, 0, 2, 0.5, 2.5, 0, 1, 0.5, 0.5, 1, 3, 0.5, 2.5, 1,
                                                1.5, 0, 2, 0.5, 1.5, 1, 1, 0.5]
    assert _core.extract_isolines_rs(grid, 4, 1, 0.5, 0.0, 0.0, 1.0) == b""
    assert _core.extract_isolines_rs(grid, 5, 2, 0.5, 0.0, 0.0, 1.0) == b""
    assert _core.extract_isolines_rs(fb(0, 0, 0, 0), 2, 2, 0.5, 0.0, 0.0, 1.0) == b""
    with pytest.raises(InternalFailure):
        _core.extract_isolines_rs(b"\x00" * 18, 2, 2, 0.5, 0.0, 0.0, 1.0)


@pytest.mark.parametrize("value, gamma, byte", [
    (0.0, 2.2, 0), (3e38, 2.2, 255), (math.inf, 2.2, 186), (math.nan, 2.2, 0), (-math.inf, 2.2, 0),
    (255.0, 0.0, 0), (3e38, 0.0, 255),
])
def test_tone_mapping_of_special_values(value, gamma, byte):
    out = bytearray(3)
    _core.post_process_hdr_rs(fb(value, value, value), out, 1, 1, 1.0, gamma)
    assert list(out) == [byte] * 3


# --- a whole frame ----------------------------------------------------------------------

W, H = 48, 32
WORLD = (0.0, 0.0, 12.0, 8.0)
GRID = (25, 17, 0.0, 0.0, 0.5)  # nx, ny, gx0, gy0, cell size
SCREEN = WORLD + (W, H)
RADIUS = 0.8
ISO = 2.6
CORE, HALO = (20.0, 80.0, 170.0), (120.0, 200.0, 255.0)
TINT = (255.0, 250.0, 235.0)
OUTLINE = (200.0, 235.0, 255.0)


def scene():
    """A pool with a wavy surface in the lower part of the world, speeds rising towards the
    surface, a sky gradient behind it and three droplets flying above."""
    rng = random.Random(2024)
    pos, mass, speed = [], [], []
    for _ in range(160):
        x = F(1.0 + 10.0 * rng.random())
        top = 4.6 + 0.5 * math.sin(1.1 * x)
        y = F(top + (7.8 - top) * rng.random())
        pos += [x, y]
        mass.append(1.0)
        speed.append(F(3.0 * rng.random() * (7.8 - y) / 3.0))
    sky = []
    for y in range(H):
        f = y / H
        sky += [F(30 + 50 * f), F(50 + 70 * f), F(110 + 50 * f)] * W
    drops = dict(
        xy0=[10.0, 9.0, 24.0, 6.5, 37.0, 8.0],
        xy1=[12.5, 13.0, 24.0, 11.0, 34.0, 12.5],
        head=[10.0, 9.0, 24.0, 6.5, 37.0, 8.0],
        head_col=[220.0, 240.0, 255.0] * 3,
        halo_col=[90.0, 150.0, 220.0] * 3,
        alpha=[0.85, 0.6, 0.85],
    )
    return pos, mass, speed, sky, drops


def outline_pixels(seg):
    """World segments of the isolines -> pixel coordinates (pixel centres at integers)."""
    sx, sy = F(W / 12.0), F(H / 8.0)
    xa = [f32.sub(f32.mul(seg[i], sx), 0.5) for i in range(0, len(seg), 4)]
    ya = [f32.sub(f32.mul(seg[i + 1], sy), 0.5) for i in range(0, len(seg), 4)]
    xb = [f32.sub(f32.mul(seg[i + 2], sx), 0.5) for i in range(0, len(seg), 4)]
    yb = [f32.sub(f32.mul(seg[i + 3], sy), 0.5) for i in range(0, len(seg), 4)]
    return xa, ya, xb, yb


def frame_native():
    pos, mass, speed, sky, drops = scene()
    nx, ny, gx0, gy0, cs = GRID
    f = lambda v: array.array("f", v).tobytes()  # noqa: E731
    out = {}
    density, sp_grid = bytearray(4 * nx * ny), bytearray(4 * nx * ny)
    _core.sample_density_grid_rs(f(pos), f(mass), density, nx, ny, gx0, gy0, RADIUS, cs)
    _core.sample_density_grid_rs(f(pos), f(speed), sp_grid, nx, ny, gx0, gy0, RADIUS, cs)
    planes = {k: bytearray(4 * W * H) for k in ("d", "alpha", "gx", "gy", "nx", "ny", "rim", "speed")}
    col = bytearray(12 * W * H)
    _core.surface_base_shade_rs(bytes(density), nx, ny, gx0, gy0, cs, *WORLD, W, H, ISO, 0.4, 0.5, 0.6, 0.8,
                                *CORE, *HALO, col, planes["d"], planes["alpha"], planes["gx"], planes["gy"],
                                planes["nx"], planes["ny"], planes["rim"])
    _core.speed_screen_rs(bytes(sp_grid), bytes(density), planes["speed"], nx, ny, gx0, gy0, cs, *WORLD, W, H)
    d_screen = bytes(planes["d"])
    bg = bytearray(f(sky))
    _core.godrays_rs(bg, d_screen, W, H, ISO, 0.35, 0.94, 16, 0.6, 0.6)
    _core.specular_pass_rs(col, d_screen, W, H, ISO, 0.6, 0.8, *TINT, 0.8)
    image = bytearray(12 * W * H)
    _core.refraction_warp_rs(bytes(bg), image, d_screen, W, H, 3 * ISO, 4.0)
    _core.turbulence_foam_rs(col, bytes(planes["speed"]), W, H, 3.0, 0.5)
    out.update(density=density, sp_grid=sp_grid, col=bytes(col), bg=bytes(bg), refracted=bytes(image))
    _core.alpha_composite_hdr_rs(image, bytes(col), bytes(planes["alpha"]), W, H)
    _core.draw_droplet_tails_rs(image, f(drops["xy0"]), f(drops["xy1"]), f(drops["head"]), f(drops["head_col"]),
                                f(drops["halo_col"]), f(drops["alpha"]), 0.7, W, H, 1.2)
    seg = _core.extract_isolines_rs(bytes(density), nx, ny, ISO, gx0 + 0.5 * cs, gy0 + 0.5 * cs, cs)
    xa, ya, xb, yb = outline_pixels(array.array("f", seg).tolist())
    _core.rasterize_lines_hdr_rs(image, f(xa), f(ya), f(xb), f(yb), *OUTLINE, W, H, 1.0)
    rgb = bytearray(3 * W * H)
    _core.post_process_hdr_rs(bytes(image), rgb, W, H, 1.1, 2.2)
    out.update(planes, isolines=seg, hdr=bytes(image), rgb=bytes(rgb))
    return out


def frame_reference():
    pos, mass, speed, sky, drops = scene()
    nx, ny, gx0, gy0, cs = GRID
    out = {}
    density = ref.splat(pos, mass, nx, ny, gx0, gy0, F(RADIUS), cs)
    sp_grid = ref.splat(pos, speed, nx, ny, gx0, gy0, F(RADIUS), cs)
    base = ref.base_shade(density, GRID, SCREEN, F(ISO), F(0.4), 0.5, F(0.6), F(0.8), CORE, HALO)
    sp_screen = ref.speed_screen(sp_grid, density, GRID, SCREEN)
    d = base["d"]
    bg = ref.godrays(sky, d, W, H, F(ISO), F(0.35), F(0.94), 16, F(0.6), F(0.6))
    col = ref.specular(base["col"], d, W, H, F(ISO), F(0.6), F(0.8), TINT, F(0.8))
    image = ref.refraction(bg, d, W, H, F(3 * ISO), 4.0)
    col = ref.foam(col, sp_screen, W, H, 3.0, 0.5)
    out.update(density=density, sp_grid=sp_grid, col=col, bg=bg, refracted=image)
    image = ref.composite(image, col, base["alpha"])
    image = ref.droplets(image, drops["xy0"], drops["xy1"], drops["head"], drops["head_col"], drops["halo_col"],
                         [F(a) for a in drops["alpha"]], F(0.7), W, H, F(1.2))
    seg = ref.isolines(density, nx, ny, F(ISO), F(gx0 + 0.5 * cs), F(gy0 + 0.5 * cs), cs)
    xa, ya, xb, yb = outline_pixels(seg)
    image = ref.lines(image, xa, ya, xb, yb, OUTLINE, W, H, 1.0)
    out.update(d=d, alpha=base["alpha"], gx=base["gx"], gy=base["gy"], nx=base["nx"], ny=base["ny"],
               rim=base["rim"], speed=sp_screen, isolines=seg, hdr=image, rgb=ref.tone_map(image, F(1.1), F(2.2)))
    return out


@pytest.fixture(scope="module")
def native_frame():
    return frame_native()


def test_frame_matches_exact_reference(native_frame):
    expected = frame_reference()
    for key, value in expected.items():
        got = native_frame[key]
        if key == "rgb":
            assert got == value
            continue
        assert array.array("f", bytes(got)).tobytes() == array.array("f", value).tobytes(), key
    # The scene is not degenerate: it has fluid, an outline, foam and droplets.
    alpha = floats(native_frame["alpha"])
    assert 0.2 < sum(a > 0.5 for a in alpha) / len(alpha) < 0.6
    assert len(native_frame["isolines"]) >= 16 * 20


def test_frame_image_matches_stored_bytes(native_frame):
    # 48 x 32 RGB, inspected as a picture when it was recorded.
    assert native_frame["rgb"] == (HERE / "shading_frame_48x32.rgb").read_bytes()


@pytest.mark.parametrize("ldx, ldy", [(0.6, 0.8), (-0.6, -0.8), (-3.0, 2.0)])
def test_specular_over_empty_rows_matches_reference(ldx, ldy):
    # Rows of +0 density (above the water) next to a row of -0 and rows of fluid; the image
    # holds -0 and a NaN, which an added +0 or -0 treats differently.
    w, h = 8, 6
    den = [0.0] * (3 * w) + [-0.0] * w + [F(0.3 * x) for x in range(w)] + [F(1.0 + 0.1 * x) for x in range(w)]
    hdr = [(-0.0 if i % 5 == 0 else F(10.0 + i)) for i in range(3 * w * h)]
    hdr[7] = math.nan
    tint = (F(255.0), F(-40.0), F(0.0))
    buf = bytearray(array.array("f", hdr).tobytes())
    _core.specular_pass_rs(buf, array.array("f", den).tobytes(), w, h, 1.0, ldx, ldy, *tint, 0.8)
    expected = ref.specular(hdr, den, w, h, F(1.0), F(ldx), F(ldy), tint, F(0.8))
    assert buf == array.array("f", expected).tobytes()


@pytest.mark.parametrize("strength", [4.0, -4.0, 0.0])
def test_refraction_over_empty_rows_matches_reference(strength):
    # Rows of +0 density are copied from the source; a row of -0 and rows of fluid are bent.
    w, h = 8, 6
    den = [0.0] * (3 * w) + [-0.0] * w + [F(0.3 * x) for x in range(w)] + [F(1.0 + 0.1 * x) for x in range(w)]
    src = [(-0.0 if i % 5 == 0 else F(10.0 + i)) for i in range(3 * w * h)]
    out = bytearray(12 * w * h)
    _core.refraction_warp_rs(array.array("f", src).tobytes(), out, array.array("f", den).tobytes(), w, h, 1.0,
                             strength)
    assert out == array.array("f", ref.refraction(src, den, w, h, F(1.0), F(strength))).tobytes()
