"""deferred_cluster: Light, LightClusterTable, cluster_lights against a plain-Python f32
transcription of the froxel binning, the duck-typed camera, hostile sizes."""

import ctypes
import math
import random
import sys

import pytest

import f32
from quorix_engine import InternalFailure, _core

dc = _core.deferred_cluster
Light = dc.Light

_libm = ctypes.CDLL("libm.so.6")
for _name in ("tanf", "powf"):
    getattr(_libm, _name).restype = ctypes.c_float
_libm.tanf.argtypes = [ctypes.c_float]
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]


def overlaps(a0, a1, b0, b1):
    return not (a0 > b1) and not (a1 < b0)


def reference(lights, eye, fov, aspect, near, far, dims):
    """The froxel binning cell by cell, every operation rounded to f32 (lights: (pos, kind, range))."""
    cx, cy, cz = dims
    total = cx * cy * cz
    cells = [[] for _ in range(total)]
    counts = []
    base = f32.div(far, near)
    tan_half = _libm.tanf(f32.div(fov, 2.0))
    slices = []
    for k in range(cz):
        s_near = near if k == 0 else f32.mul(near, _libm.powf(base, f32.div(k, cz)))
        s_far = f32.mul(near, _libm.powf(base, f32.div(k + 1, cz)))
        hh = f32.mul(s_far, tan_half)
        slices.append((s_near, s_far, f32.mul(aspect, hh), hh))
    for i, (pos, kind, rng) in enumerate(lights):
        if kind == 1:
            for c in cells:
                c.append(i)
            counts.append(total)
            continue
        r = f32.fmax(rng, 0.001)
        rel = [f32.sub(p, e) for p, e in zip(pos, eye)]
        d = -rel[2]
        count = 0
        for k, (sn, sf, hw, hh) in enumerate(slices):
            if not overlaps(f32.sub(d, r), f32.add(d, r), sn, sf):
                continue
            cw = f32.div(f32.add(hw, hw), cx)
            ch = f32.div(f32.add(hh, hh), cy)
            for y in range(cy):
                y0 = f32.sub(f32.mul(ch, y), hh)
                if not overlaps(y0, f32.add(y0, ch), f32.sub(rel[1], r), f32.add(rel[1], r)):
                    continue
                for x in range(cx):
                    x0 = f32.sub(f32.mul(cw, x), hw)
                    if overlaps(x0, f32.add(x0, cw), f32.sub(rel[0], r), f32.add(rel[0], r)):
                        cells[(k * cy + y) * cx + x].append(i)
                        count += 1
        if count == 0:
            cells[0].append(i)
            count = 1
        counts.append(count)
    return cells, counts


class Camera:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def test_light_record_defaults_repr_and_properties():
    light = Light(1, 2, 3)
    assert [getattr(light, n) for n in ("kind", "r", "g", "b", "intensity", "range", "inner_cone_cos",
                                         "outer_cone_cos", "shadow_index", "dx", "dy", "dz")] == \
        [0, 1.0, 1.0, 1.0, 1.0, 10.0, 1.0, 1.0, -1.0, 0.0, -1.0, 0.0]
    assert repr(light) == "Light(kind=0, pos=(1.00,2.00,3.00), range=10.00, intensity=1.00)"
    assert Light.__text_signature__ == (
        "(px, py, pz, kind=0, r=1.0, g=1.0, b=1.0, intensity=1.0, range=10.0, inner_cone_cos=1.0, "
        "outer_cone_cos=1.0, shadow_index=..., dx=0.0, dy=..., dz=0.0)")
    light.range = 0.1
    light.kind = 7
    light.pz = -0.006
    assert light.range == f32.f32(0.1)
    assert repr(light) == "Light(kind=7, pos=(1.00,2.00,-0.01), range=0.10, intensity=1.00)"
    light.px = math.nan
    assert repr(light).startswith("Light(kind=7, pos=(NaN,")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del light.range
    with pytest.raises(AttributeError):
        light.other = 1
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        light.kind = -1
    with pytest.raises(TypeError, match=r"^argument 'kind': 'float' object cannot be interpreted as an integer$"):
        Light(0, 0, 0, kind=1.5)
    assert Light(0, 0, 0, 1, shadow_index=3, dy=2).shadow_index == 3.0
    assert Light.__module__ == "builtins"


def test_table_is_made_only_by_cluster_lights():
    with pytest.raises(TypeError, match="^No constructor defined for LightClusterTable$"):
        dc.LightClusterTable()
    table = dc.cluster_lights([], object(), (1920, 1080))
    assert repr(table) == "LightClusterTable(dims=(16, 9, 24), clusters=3456, assignments=0)"
    assert (table.dims, table.total_clusters, table.total_assignments) == ((16, 9, 24), 3456, 0)
    assert table.light_cluster_count == [] and table.assignments == [[]] * 3456
    assert table.cluster_at(15, 8, 23) == []
    for xyz, text in (((0, 9, 0), "(0,9,0)"), ((16, 0, 0), "(16,0,0)"), ((0, 0, 24), "(0,0,24)")):
        with pytest.raises(IndexError) as info:
            table.cluster_at(*xyz)
        assert str(info.value) == f"cluster index {text} out of range (16, 9, 24)"
    with pytest.raises(AttributeError):
        table.dims = (1, 1, 1)
    assert dc.default_cluster_count() == 3456 == 16 * 9 * 24
    assert dc.DEFAULT_DIMS == (16, 9, 24)
    with pytest.raises(TypeError, match=r"default_cluster_count\(\) takes no arguments \(1 given\)$"):
        dc.default_cluster_count(1)


def test_submodule_layout():
    assert dc.__name__ == "deferred_cluster"
    assert dc.__all__ == ["Light", "LightClusterTable", "cluster_lights", "default_cluster_count", "DEFAULT_DIMS"]
    assert dc.cluster_lights.__text_signature__ == "(lights, camera, resolution, dims=...)"
    assert dc.LightClusterTable.cluster_at.__text_signature__ == "($self, x, y, z)"
    assert "deferred_cluster" not in sys.modules and "quorix_engine._core.deferred_cluster" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("quorix_engine._core.deferred_cluster")


def test_documented_small_grids():
    directional = dc.cluster_lights([Light(0, 0, 0, kind=1)], None, (1920, 1080))
    assert directional.light_cluster_count == [3456]
    assert directional.assignments == [[0]] * 3456
    behind = dc.cluster_lights([Light(0, 0, 1000.0)], None, (1920, 1080))
    assert behind.light_cluster_count == [1] and behind.cluster_at(0, 0, 0) == [0] and behind.total_assignments == 1
    two = dc.cluster_lights([Light(-5, 0, -10, range=1), Light(0, 0, -10, range=1)], object(), (1920, 1080),
                            dims=(2, 1, 1))
    assert two.assignments == [[0, 1], [1]] and two.light_cluster_count == [1, 2]
    mixed = dc.cluster_lights([(0.0, 0.0, -5.0), "x", 3, (1, 2), (1, 2, "z"), Light(0, 0, -5)], None, ())
    assert len(mixed.light_cluster_count) == 2
    assert mixed.assignments == dc.cluster_lights([Light(0, 0, -5)] * 2, None, ()).assignments


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: dc.cluster_lights([], None, (1, 1), dims=(4, 4)), ValueError,
         "expected tuple of length 3, but got tuple of length 2"),
        (lambda: dc.cluster_lights((), None, (1, 1)), TypeError,
         "argument 'lights': 'tuple' object cannot be converted to 'PyList'"),
        (lambda: dc.cluster_lights([], None, [1, 1]), TypeError,
         "argument 'resolution': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: dc.cluster_lights([], None, (1, 1), dims=[1, 1, 1]), TypeError,
         "argument 'dims': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: dc.cluster_lights([], None, (1, 1), dims=(1, -1, 1)), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: dc.cluster_lights([], None), TypeError,
         "cluster_lights() missing 1 required positional argument: 'resolution'"),
        (lambda: dc.cluster_lights([Light(0, 0, -5)], None, (), dims=(65536, 65536, 1)), ValueError,
         "cluster grid (65536, 65536, 1) has more than 4294967295 cells"),
        (lambda: dc.cluster_lights([], None, (), dims=(4294967295, 4294967295, 4294967295)), ValueError,
         "cluster grid (4294967295, 4294967295, 4294967295) has more than 4294967295 cells"),
    ],
)
def test_argument_errors(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == message


def test_zero_dims():
    assert dc.cluster_lights([Light(0, 0, 0, kind=1)], None, (), dims=(0, 9, 24)).light_cluster_count == [0]
    for dims in ((0, 9, 24), (16, 0, 24), (16, 9, 0)):
        with pytest.raises(InternalFailure, match="index out of range"):
            dc.cluster_lights([Light(0, 0, 0, kind=1), Light(0, 0, -5)], None, (), dims=dims)
    assert dc.cluster_lights([], None, (), dims=(0, 0, 0)).assignments == []


def test_camera_duck_typing_and_fallbacks():
    light = [Light(30, 0, -40, range=2)]

    def cells(camera, resolution=(), dims=(8, 4, 6)):
        return dc.cluster_lights(light, camera, resolution, dims=dims).assignments

    fov90 = cells(Camera(fov_y_deg=90))
    assert fov90 != cells(None)
    assert cells(Camera(fov=90, fov_y_deg=30)) == fov90
    assert cells(Camera(fov_y_deg=90, fov="wide")) == fov90  # an unconvertible value leaves the one before

    class Raising:
        @property
        def near(self):
            raise RuntimeError("no")

    assert cells(Raising()) == cells(None)
    assert cells(Camera(eye=(1, 2)), ) == cells(None)          # not three numbers: ignored whole
    assert cells(Camera(eye=(10, 0, "z"))) == cells(None)
    assert cells(Camera(eye=(10, 0, 0))) != cells(None)
    assert cells(Camera(eye=[10, 0, 0])) == cells(None)        # a list is not the tuple the camera needs
    # The resolution replaces any camera aspect; a zero height or a non-number keeps it.
    assert cells(Camera(aspect=1.0), (1920, 1080)) == cells(None)
    assert cells(Camera(aspect=1.0), (1920, 0)) == cells(Camera(aspect=1.0))
    assert cells(Camera(aspect=1.0), (1920, "x")) == cells(Camera(aspect=1.0))
    assert cells(Camera(aspect=1.0)) != cells(None)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize("where", ["getter", "float"])
def test_camera_reads_pass_interrupts_and_memory_errors_on(error, where):
    # A failing getter or conversion may count as a missing value, but Ctrl-C, an exit and a
    # failed allocation are the caller's, not the camera's.
    class Number:
        def __float__(self):
            raise error()

    class Raising:
        @property
        def near(self):
            if where == "getter":
                raise error()
            return Number()

    with pytest.raises(error):
        dc.cluster_lights([Light(0, 0, -5)], Raising(), ())
    with pytest.raises(error):
        dc.cluster_lights([Light(0, 0, -5)], Camera(eye=(0, 0, Number())), ())


def random_case(rng, hostile):
    dims = (rng.randint(1, 6), rng.randint(1, 5), rng.randint(1, 7))
    specials = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e38]

    def value(lo, hi):
        if hostile and rng.random() < 0.15:
            return rng.choice(specials)
        return rng.uniform(lo, hi)

    camera = dict(eye=(value(-5, 5), value(-5, 5), value(-5, 5)), fov_y_deg=value(10, 120),
                  aspect=value(0.5, 3), near=value(0.05, 2), far=value(20, 300))
    lights = []
    for _ in range(rng.randint(0, 12)):
        kind = rng.choice([0, 0, 0, 2, 1])
        lights.append(Light(value(-60, 60), value(-40, 40), value(-250, 30), kind=kind, range=value(-1, 30)))
    return dims, camera, lights


@pytest.mark.parametrize("hostile", [False, True])
def test_matches_the_f32_transcription(hostile):
    rng = random.Random(12 if hostile else 11)
    for _ in range(60):
        dims, cam, lights = random_case(rng, hostile)
        table = dc.cluster_lights(lights, Camera(**cam), (), dims=dims)
        fov = f32.mul(f32.f32(cam["fov_y_deg"]), f32.f32(0.017453292))
        eye = [f32.f32(e) for e in cam["eye"]]
        expected, counts = reference([((l.px, l.py, l.pz), l.kind, l.range) for l in lights], eye, fov,
                                     f32.f32(cam["aspect"]), f32.f32(cam["near"]), f32.f32(cam["far"]), dims)
        assert table.assignments == expected
        assert table.light_cluster_count == counts
        assert table.total_assignments == sum(map(len, expected))
        x, y, z = (d - 1 for d in dims)
        assert table.cluster_at(x, y, z) == expected[-1]


def test_near_zero_makes_every_later_slice_cover_everything():
    table = dc.cluster_lights([Light(0, 0, 5, range=1)], Camera(near=0.0), (), dims=(2, 2, 3))
    # Slice 0 ends at NaN but starts at 0, and the light lies behind the eye (d + r < 0).
    assert table.light_cluster_count == [8]
    assert table.assignments == [[]] * 4 + [[0]] * 8


def test_nan_and_infinite_ranges_and_positions():
    table = dc.cluster_lights([Light(0, 0, -50, range=math.nan), Light(0, 0, -50, range=math.inf),
                               Light(math.nan, 0, -50, range=1)], None, (), dims=(4, 3, 5))
    counts = table.light_cluster_count
    assert counts[0] >= 1 and counts[1] == 60
    assert counts[2] == sum(1 for c in table.assignments if 2 in c) and counts[2] % 4 == 0
