"""The demo driver end to end: each scene for a few frames at low resolution, checked for the
physics a user would notice going wrong, and for images that show something."""

import math
import struct
import zlib

import pytest

from quorix_engine.demo import SCENES, scene_class
from quorix_engine.demo.__main__ import main
from quorix_engine.demo.dam_break import TANK, DamBreak
from quorix_engine.demo.png import ContactSheet, decode_png, encode_png, sheet_frames
from quorix_engine.demo.runtime import Stages
from quorix_engine.demo.sand_heat import BOX, EMBERS, ICE, SAND, WATER, SandHeat
from quorix_engine.demo.softbodies import FLOOR_Y, WORLD, Softbodies

W, H = 160, 90


def run(scene, frames, render_every=0):
    stages = Stages()
    for frame in range(1, frames + 1):
        scene.step(stages)
        if render_every and frame % render_every == 0:
            scene.render(stages)
    return stages


def image_stats(rgb):
    """Mean and spread of the luminance, and the shares of pure black and pure white bytes."""
    n = len(rgb) // 3
    lum = [(r * 299 + g * 587 + b * 114) / 1000 for r, g, b in zip(rgb[0::3], rgb[1::3], rgb[2::3])]
    mean = sum(lum) / n
    spread = math.sqrt(sum((v - mean) ** 2 for v in lum) / n)
    return mean, spread, rgb.count(0) / len(rgb), rgb.count(255) / len(rgb)


def assert_shows_something(rgb):
    mean, spread, black, white = image_stats(rgb)
    assert 15 < mean < 200, mean
    assert spread > 8, spread          # not a flat fill
    assert black < 0.5 and white < 0.05, (black, white)


def inside(xs, ys, box, slack=1e-4):
    x0, y0, x1, y1 = box
    return all(x0 - slack <= x <= x1 + slack for x in xs) and all(y0 - slack <= y <= y1 + slack for y in ys)


def test_dam_break_stays_in_the_tank_and_settles():
    scene = DamBreak(W, H, particles=800)
    n = scene.count
    energy = []
    stages = Stages()
    for frame in range(200):
        scene.step(stages)
        energy.append(scene.fluid.kinetic_energy())
    p = scene.fluid.pos_view
    assert scene.fluid.n == n and len(p) == 2 * n
    assert all(math.isfinite(v) for v in p)
    assert inside(p[0::2], p[1::2], TANK)
    # The column falls (energy rises), the wave runs up the far wall, then viscosity and the
    # walls take the energy out again.
    peak = max(energy)
    assert energy.index(peak) > 20 and peak > 50 * energy[0]
    assert energy[-1] < 0.4 * peak
    # The water has spread along the floor to the far wall.
    assert max(p[0::2]) > 0.9 * TANK[2]
    rgb = scene.render(stages)
    assert_shows_something(rgb)
    # The water is drawn: a good share of the picture is blue rather than grey.
    blue = sum(1 for r, g, b in zip(rgb[0::3], rgb[1::3], rgb[2::3]) if b > r + 30)
    assert blue > 0.05 * W * H


@pytest.mark.parametrize("embers, melts", [(650.0, True), (-15.0, False)])
def test_heated_ice_melts_and_particles_are_conserved(embers, melts):
    scene = SandHeat(W, H, particles=1200, ember_temperature=embers)
    f = scene.fluid
    counts = {m: f.count_material(m) for m in (WATER, SAND, ICE, EMBERS)}
    assert counts[WATER] == 0 and counts[ICE] > 100
    run(scene, 60)
    after = {m: f.count_material(m) for m in (WATER, SAND, ICE, EMBERS)}
    assert sum(after.values()) == f.n == sum(counts.values())
    # Sand and embers never change phase; ice and water trade particles one for one.
    assert after[SAND] == counts[SAND] and after[EMBERS] == counts[EMBERS]
    assert after[ICE] + after[WATER] == counts[ICE]
    if melts:
        assert after[ICE] < 0.5 * counts[ICE] and f.phase_changes >= after[WATER] > 0
    else:
        # A bed as cold as the ice: it warms only towards the air, far too slowly to melt.
        assert after[ICE] == counts[ICE] and f.phase_changes == 0
    p = f.pos_view
    assert inside(p[0::2], p[1::2], BOX)
    assert_shows_something(scene.render(Stages()))


def test_falling_softbody_lands_on_the_floor_and_stops():
    scene = Softbodies(W, H, bodies=1)
    p, v = scene.pos_view, scene.vel_view
    start_bottom = max(p[1::2])
    assert start_bottom < FLOOR_Y - 0.3
    run(scene, 90)
    assert max(p[1::2]) == pytest.approx(FLOOR_Y, abs=1e-3)   # it reached the floor ...
    assert max(abs(x) for x in v) < 0.05                        # ... and came to rest on it
    assert scene.count == scene.n and scene.broken_count() == 0  # a short drop breaks no steel


def test_softbody_heap_collides_deforms_and_breaks():
    scene = Softbodies(W, H)
    run(scene, 120)
    p = scene.pos_view
    assert all(math.isfinite(x) for x in p)
    assert inside(p[0::2], p[1::2], (WORLD[0], -10.0, WORLD[2], FLOOR_Y))
    assert scene.broken_count() > 0       # the glass shatters
    assert scene.plastic_count() > 0      # the clay bends and keeps its shape
    assert_shows_something(scene.render(Stages()))


def test_png_round_trip_and_layout():
    rgb = bytes((x * 7 + y * 13 + c * 50) % 256 for y in range(5) for x in range(3) for c in range(3))
    data = encode_png(rgb, 3, 5)
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert (length, kind) == (13, b"IHDR")
    assert struct.unpack(">II", data[16:24]) == (3, 5)
    assert decode_png(data) == (3, 5, rgb)
    # Rows carry filter byte 0 followed by the row's pixels, top row first.
    idat = data.index(b"IDAT")
    (n,) = struct.unpack(">I", data[idat - 4:idat])
    raw = zlib.decompress(data[idat + 4:idat + 4 + n])
    assert raw[:10] == b"\x00" + rgb[:9]
    with pytest.raises(ValueError, match="image buffer too small"):
        encode_png(rgb[:-1], 3, 5)


def test_contact_sheet_slots():
    assert sheet_frames(5, 12) == [1, 2, 3, 4, 5]
    frames = sheet_frames(240, 12)
    assert frames[0] == 1 and frames[-1] == 240 and len(frames) == 12
    sheet = ContactSheet(64, 36, columns=2, rows=1, thumb_width=32, gap=2)
    red = bytes((255, 0, 0)) * (64 * 36)
    sheet.add(red)
    assert sheet.image[3 * (2 * sheet.width + 2):3 * (2 * sheet.width + 2) + 3] == b"\xff\x00\x00"
    assert sheet.image[:3] != b"\xff\x00\x00"      # the gap keeps the background


def test_command_line_writes_frames_and_contact_sheets(tmp_path, capsys):
    assert main(["--scene", "all", "--frames", "3", "--size", "96x54", "--out", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    for name in SCENES:
        folder = tmp_path / name
        frames = sorted(p.name for p in folder.glob("frame_*.png"))
        assert frames == ["frame_0001.png", "frame_0002.png", "frame_0003.png"]
        width, height, rgb = decode_png((folder / "frame_0003.png").read_bytes())
        assert (width, height) == (96, 54)
        assert_shows_something(rgb)
        assert (folder / "contact_sheet.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"{name}: 3 frames" in out
    assert "ms/frame" in out and "frame    3/3" in out


def test_unknown_scene_is_refused():
    with pytest.raises(ValueError, match="unknown scene"):
        scene_class("lava_lamp")
    with pytest.raises(SystemExit):
        main(["--size", "12"])
