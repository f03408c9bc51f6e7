"""The render submodule: Camera3D, RenderScene, Renderer and VcrPipeline."""

import gc
import inspect
import json
import math
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest

import oracles
from quorix_engine import InternalFailure, _core

render = _core.render
Camera3D, RenderScene, Renderer, VcrPipeline = render.Camera3D, render.RenderScene, render.Renderer, render.VcrPipeline

SENT = "_core::render_bindings::PyRenderer is unsendable, but sent to another thread"
DROPPED = "_core::render_bindings::PyRenderer is unsendable, but is being dropped on another thread"


# ---- the submodule and its classes -----------------------------------------------------------

def test_submodule_and_classes():
    assert _core.__all__[-1] == "render"
    assert render.__name__ == "render"
    assert render.__all__ == ["Camera3D", "RenderScene", "Renderer", "VcrPipeline"]
    assert "quorix_engine._core.render" not in sys.modules
    with pytest.raises(ImportError):
        __import__("quorix_engine._core.render")
    for cls in (Camera3D, RenderScene, Renderer, VcrPipeline):
        assert cls.__module__ == "quorix_engine._core.render"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert str(inspect.signature(Camera3D)) == (
        "(position=Ellipsis, target=Ellipsis, up=Ellipsis, fov_y_deg=60.0, aspect=Ellipsis, near=0.1, far=100.0)")
    assert str(inspect.signature(Renderer)) == "(width, height, backend='vesk')"
    assert str(inspect.signature(VcrPipeline)) == "(preset='standard')"
    assert RenderScene.__doc__ == "A render scene container: draw items, a clear colour and a camera."
    assert Renderer.render_to_rgba.__text_signature__ == "($self, scene)"
    for obj in (Camera3D(), RenderScene(), VcrPipeline()):
        with pytest.raises(AttributeError):
            obj.other = 1


# ---- Camera3D ----------------------------------------------------------------------------------

def test_camera_defaults_and_conversions():
    c = Camera3D()
    assert c.position == (0.0, 1.5, 3.0) and c.target == (0.0, 0.0, 0.0)
    assert c.fov_y_deg == 60.000003814697266
    assert c.aspect == 1.7777777910232544  # the f32 nearest to 16/9
    assert repr(c) == "Camera3D(position=(0.0, 1.5, 3.0), target=(0.0, 0.0, 0.0), fov_y_deg=60.00, aspect=1.7778)"
    assert Camera3D(fov_y_deg=45.0).fov_y_deg == 45.0
    assert Camera3D(fov_y_deg=90).fov_y_deg == 90.0
    c = Camera3D((1, 2, 0.1), target=(-0.0, 1e-5, 1.5e16), aspect=1e39, fov_y_deg=math.nan)
    assert c.position == (1.0, 2.0, 0.10000000149011612)
    assert c.aspect == math.inf and math.isnan(c.fov_y_deg)
    assert repr(c) == ("Camera3D(position=(1.0, 2.0, 0.1), target=(-0.0, 1e-5, 1.5e16), fov_y_deg=NaN, "
                       "aspect=inf)")
    assert repr(Camera3D(position=(123.25, -1e-4, 1e16), fov_y_deg=-math.inf)) == (
        "Camera3D(position=(123.25, -0.0001, 1e16), target=(0.0, 0.0, 0.0), fov_y_deg=-inf, aspect=1.7778)")
    with pytest.raises(AttributeError):
        c.aspect = 2.0


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"position": [0, 0, 0]}, TypeError, "argument 'position': 'list' object cannot be converted to 'PyTuple'"),
        ({"target": (0, 0)}, ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ({"up": (0, "y", 0)}, TypeError, "argument 'up': must be real number, not str"),
        ({"fov_y_deg": None}, TypeError, "argument 'fov_y_deg': must be real number, not NoneType"),
        ({"near": "0.1"}, TypeError, "argument 'near': must be real number, not str"),
        ({"far": 10 ** 400}, OverflowError, "int too large to convert to float"),
        ({"lens": 1}, TypeError, "Camera3D.__new__() got an unexpected keyword argument 'lens'"),
    ],
)
def test_camera_bad_input(kwargs, error, message):
    with pytest.raises(error) as info:
        Camera3D(**kwargs)
    assert str(info.value) == message


# ---- RenderScene -------------------------------------------------------------------------------

def test_scene_items_clear_colour_and_repr():
    s = RenderScene()
    assert s.item_count == 0
    assert repr(s) == "RenderScene(items=0, clear=[0.0, 0.0, 0.0, 0.0])"
    s.add_cube_at((1, 2, 3), 0.0, 0, 0)
    s.add_cube_at(translation=(0, 0, 0), scale=math.nan, mesh=2 ** 32 - 1, material=7)
    assert s.item_count == 2
    s.clear_items()
    assert s.item_count == 0
    s.set_clear_colour((0.1, 1, -0.0, 1e-5))
    assert repr(s) == "RenderScene(items=0, clear=[0.1, 1.0, -0.0, 1e-5])"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.set_clear_colour((1, 0, 0)), ValueError, "expected tuple of length 4, but got tuple of length 3"),
        (lambda s: s.set_clear_colour([1, 0, 0, 1]), TypeError,
         "argument 'rgba': 'list' object cannot be converted to 'PyTuple'"),
        (lambda s: s.set_clear_colour((1, 0, None, 1)), TypeError, "argument 'rgba': must be real number, not NoneType"),
        (lambda s: s.add_cube_at((1, 2), 1.0, 0, 0), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        (lambda s: s.add_cube_at((1, 2, 3), "big", 0, 0), TypeError, "argument 'scale': must be real number, not str"),
        (lambda s: s.add_cube_at((1, 2, 3), 1.0, -1, 0), OverflowError, "out of range integral type conversion attempted"),
        (lambda s: s.add_cube_at((1, 2, 3), 1.0, 0, 2 ** 32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda s: s.add_cube_at((1, 2, 3), 1.0, 0, 1.5), TypeError,
         "argument 'material': 'float' object cannot be interpreted as an integer"),
        (lambda s: setattr(s, "camera", "cam"), TypeError,
         "argument 'camera': 'str' object cannot be converted to 'Camera3D'"),
        (lambda s: setattr(s, "camera", VcrPipeline()), TypeError,
         "argument 'camera': 'quorix_engine._core.render.VcrPipeline' object cannot be converted to 'Camera3D'"),
        (lambda s: delattr(s, "camera"), AttributeError, "can't delete attribute"),
        (lambda s: s.clear_items(1), TypeError, "RenderScene.clear_items() takes 0 positional arguments but 1 was given"),
    ],
)
def test_scene_bad_input_changes_nothing(call, error, message):
    s = RenderScene()
    s.set_clear_colour((0.25, 0.5, 0.75, 1.0))
    s.add_cube_at((0, 0, 0), 1.0, 0, 0)
    before = repr(s), repr(s.camera)
    with pytest.raises(error) as info:
        call(s)
    assert str(info.value) == message
    assert (repr(s), repr(s.camera)) == before


def test_scene_camera_is_copied_in_and_out():
    s = RenderScene()
    cam = s.camera
    assert repr(cam) == repr(Camera3D())
    s.camera = Camera3D(position=(1, 1, 1), up=(1, 0, 0), near=5.0, far=6.0, fov_y_deg=45.0)
    assert repr(cam) == repr(Camera3D())  # the earlier copy did not change
    assert s.camera.position == (1.0, 1.0, 1.0) and s.camera.fov_y_deg == 45.0
    assert s.camera is not s.camera


# ---- VcrPipeline -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, preset, k_slots, res_scale, temporal, text",
    [
        ("off", "off", 0, 0.0, False, "VcrPipeline(preset=off, k_slots=0, res_scale=0.000, temporal=false)"),
        ("COMPAT", "compat", 2, 0.25, False, "VcrPipeline(preset=compat, k_slots=2, res_scale=0.250, temporal=false)"),
        (None, "standard", 4, 0.5, True, "VcrPipeline(preset=standard, k_slots=4, res_scale=0.500, temporal=true)"),
        ("Cinematic", "cinematic", 8, 1.0, True, "VcrPipeline(preset=cinematic, k_slots=8, res_scale=1.000, temporal=true)"),
    ],
)
def test_vcr_presets(name, preset, k_slots, res_scale, temporal, text):
    v = VcrPipeline() if name is None else VcrPipeline(name)
    assert (v.preset, v.k_slots, v.res_scale, v.temporal_reuse, repr(v)) == (preset, k_slots, res_scale, temporal, text)


@pytest.mark.parametrize(
    "arg, error, message",
    [
        ("fast", ValueError, "unknown VCR preset fast; expected off / compat / standard / cinematic"),
        ("STÄNDARD", ValueError, "unknown VCR preset stÄndard; expected off / compat / standard / cinematic"),
        ("", ValueError, "unknown VCR preset ; expected off / compat / standard / cinematic"),
        (None, TypeError, "argument 'preset': 'NoneType' object cannot be converted to 'PyString'"),
        (b"off", TypeError, "argument 'preset': 'bytes' object cannot be converted to 'PyString'"),
    ],
)
def test_vcr_bad_input(arg, error, message):
    with pytest.raises(error) as info:
        VcrPipeline(arg)
    assert str(info.value) == message


# ---- Renderer ----------------------------------------------------------------------------------

def scene_with(rgba):
    s = RenderScene()
    s.set_clear_colour(rgba)
    return s


def test_renderer_frames():
    r = Renderer(2, 1)
    assert r.size == (2, 1) and repr(r) == "Renderer(size=(2x1))"
    assert r.render_to_rgba(scene_with((1.0, 0.0, 0.0, 1.0))) == [255, 0, 0, 255, 255, 0, 0, 255]
    # sRGB-encoded colour, linear alpha; outside 0..1 clamps.
    assert r.render_to_rgba(scene_with((0.5, 0.5, 0.5, 0.5))) == [188, 188, 188, 128] * 2
    assert r.render_to_rgba(scene_with((-1.0, 2.0, 0.0031308, math.inf))) == [0, 255, 10, 255] * 2
    # Width 65 needs a padded row of 512 bytes; the result still has 65 * 4 per row.
    wide = Renderer(65, 3, backend="VESK")
    frame = wide.render_to_rgba(scene_with((0.25, 0.5, 0.75, 1.0)))
    assert len(frame) == 65 * 3 * 4 and frame[:4] == [137, 188, 225, 255] and frame[-4:] == frame[:4]
    assert all(type(v) is int for v in frame[:8])
    # Items and camera have no effect on the pixels.
    s = scene_with((0.25, 0.5, 0.75, 1.0))
    s.add_cube_at((0, 0, 0), 1.0, 1, 1)
    s.camera = Camera3D(position=(9, 9, 9))
    assert wide.render_to_rgba(s) == frame


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Renderer(8, 8, backend="CPU"), RuntimeError,
         "Renderer::new: feature 'cpu-fallback' is disabled at compile time"),
        (lambda: Renderer(8, 8, "cpu-fallback"), RuntimeError,
         "Renderer::new: feature 'cpu-fallback' is disabled at compile time"),
        (lambda: Renderer(8, 8, backend="Gl"), ValueError, "unknown backend gl; expected one of vesk / cpu-fallback"),
        (lambda: Renderer(8, 8, backend="Metal"), ValueError,
         "unknown backend metal; expected one of vesk / cpu-fallback"),
        (lambda: Renderer(8, 8, backend=None), TypeError,
         "argument 'backend': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: Renderer(-1, 8), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Renderer(8, 2 ** 32), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Renderer(8.0, 8), TypeError, "argument 'width': 'float' object cannot be interpreted as an integer"),
        (lambda: Renderer(math.nan, 8), TypeError, "argument 'width': 'float' object cannot be interpreted as an integer"),
        (lambda: Renderer(8), TypeError, "Renderer.__new__() missing 1 required positional argument: 'height'"),
        (lambda: Renderer(8, 8).render_to_rgba(Camera3D()), TypeError,
         "argument 'scene': 'quorix_engine._core.render.Camera3D' object cannot be converted to 'RenderScene'"),
        (lambda: Renderer(8, 8).render_to_rgba(), TypeError,
         "Renderer.render_to_rgba() missing 1 required positional argument: 'scene'"),
    ],
)
def test_renderer_bad_input(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "width, height, message",
    [
        (0, 4, "In createTexture 'quorix_render.forward.colour': size 0x4x1 has a zero dimension"),
        (4, 0, "In createTexture 'quorix_render.forward.colour': size 4x0x1 has a zero dimension"),
        (8193, 1, "In createTexture 'quorix_render.forward.colour': size 8193x1 exceeds the 2-D texture limit of 8192"),
        # The read-back buffer comes first: 256 * (2^32 - 1) bytes in u32 arithmetic.
        (1, 2 ** 32 - 1, "In createBuffer 'quorix_render.readback': size 4294967040 exceeds the limit of 268435456"),
        (2 ** 31, 1, "In createTexture 'quorix_render.forward.colour': size 2147483648x1 exceeds the 2-D texture "
                     "limit of 8192"),
    ],
)
def test_sizes_fail_in_the_devices_validation(width, height, message):
    # Construction succeeds; the device rejects the frame when it creates the textures.
    r = Renderer(width, height)
    assert r.size == (width, height)
    with pytest.raises(InternalFailure) as info:
        r.render_to_rgba(RenderScene())
    assert str(info.value) == f"Validation error: {message}"
    # The same renderer keeps working at another size: sizes are per renderer, so use a new one.
    assert Renderer(1, 1).render_to_rgba(scene_with((0, 0, 0, 1))) == [0, 0, 0, 255]


def test_largest_frame_side_is_accepted():
    assert len(Renderer(8192, 1).render_to_rgba(scene_with((1, 1, 1, 1)))) == 8192 * 4


# ---- threads -----------------------------------------------------------------------------------

def run_in_thread(fn):
    result = []

    def body():
        try:
            result.append(("ok", fn()))
        except BaseException as e:  # InternalFailure is not an Exception
            result.append((type(e), str(e)))

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return result[0]


@pytest.mark.parametrize(
    "use",
    [
        lambda r: r.size,
        lambda r: repr(r),
        lambda r: r.render_to_rgba(RenderScene()),
        lambda r: r.render_to_rgba("not a scene"),  # refused before the argument is looked at
    ],
)
def test_renderer_use_from_another_thread(use):
    r = Renderer(2, 2)
    assert run_in_thread(lambda: use(r)) == (InternalFailure, SENT)
    assert r.render_to_rgba(scene_with((1, 1, 1, 1))) == [255] * 16  # still fine on its own thread


def test_other_classes_are_not_thread_bound():
    s, c, v = RenderScene(), Camera3D(), VcrPipeline()
    assert run_in_thread(lambda: (s.add_cube_at((0, 0, 0), 1, 0, 0), repr(c), v.k_slots)) == ("ok", (None, repr(c), 4))
    assert s.item_count == 1


def test_renderer_created_in_a_thread_is_bound_to_it():
    kind, r = run_in_thread(lambda: Renderer(1, 1))
    assert kind == "ok"
    with pytest.raises(InternalFailure, match="^" + SENT + "$"):
        r.size
    # Dropped here, on the main thread: reported, the back end left alive, nothing raised.
    reports = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append((type(u.exc_value), str(u.exc_value), u.object is not None))
    try:
        del r
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert reports == [(RuntimeError, DROPPED, True)]


def test_a_new_thread_with_a_reused_id_is_not_the_creator():
    # The system hands the id of an exited thread to a later one, often the very next.
    kind, (creator, r) = run_in_thread(lambda: (threading.get_ident(), Renderer(1, 1)))
    assert kind == "ok"

    def use():
        try:
            return threading.get_ident(), ("ok", r.size)
        except BaseException as e:  # InternalFailure is not an Exception
            return threading.get_ident(), (type(e), str(e))

    for _ in range(50):
        _, (ident, outcome) = run_in_thread(use)
        if ident == creator:
            break
    else:
        pytest.skip("no thread id was reused")
    assert outcome == (InternalFailure, SENT)
    reports = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(type(u.exc_value))
    try:
        del r, use  # away from its creator: reported, the back end left alive
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert reports == [RuntimeError]


def test_renderer_destroyed_on_another_thread():
    reports = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append((type(u.exc_value), str(u.exc_value)))
    try:
        box = [Renderer(4, 4)]
        box[0].render_to_rgba(RenderScene())
        assert run_in_thread(lambda: box.pop() and None) == ("ok", None)
        gc.collect()
        assert reports == [(RuntimeError, DROPPED)]
        # Destroyed on its own thread: silent.
        r = Renderer(4, 4)
        del r
        gc.collect()
        assert reports == [(RuntimeError, DROPPED)]
    finally:
        sys.unraisablehook = old


# ---- against a real WebGPU implementation --------------------------------------------------

ORACLE = pathlib.Path(__file__).resolve().parents[1] / "oracle" / "webgpu"


def test_frames_equal_dawn_on_swiftshader():
    """The whole chain (scene, f32 clear colour, back end, list of ints) against Dawn's bytes."""
    icd = oracles.swiftshader_icd()
    for present, what in ((shutil.which("node"), "node"), ((ORACLE / "node_modules" / "webgpu").is_dir(),
                          "the WebGPU oracle"), (icd and os.path.exists(icd), "SwiftShader's Vulkan driver")):
        if not present:
            message = f"{what} is missing: run scripts/bootstrap.sh"
            if oracles.required():
                pytest.fail(f"{message}, and this run requires it (QX_REQUIRE_ORACLES=1)", pytrace=False)
            pytest.skip(message)
    colours = [(0.0, 1.0, 0.5, 0.5), (0.0031308, 0.0031307, 0.001, 1e-7), (-0.5, 1.5, 100.0, -3.0),
               (0.2, 0.4, 0.6, 0.8), (1e-30, 0.99, 0.01, 0.0)]
    frames = [(3, 2, c) for c in colours] + [(65, 2, (0.3, 0.6, 0.9, 0.25))]
    scenes = [scene_with(c) for _, _, c in frames]
    # The values the scene holds (f32) are what both sides clear with.
    request = {"clears": [{"width": w, "height": h, "colour": [float(x) for x in s_values(s)]}
                          for (w, h, _), s in zip(frames, scenes)]}
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["VK_ICD_FILENAMES"] = icd
    env.setdefault("XDG_RUNTIME_DIR", "/tmp")
    run = subprocess.run(["node", "render_oracle.js", "vulkan"], input=json.dumps(request), capture_output=True,
                         text=True, cwd=ORACLE, env=env, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert "SwiftShader" in lines[0]
    dawn = {int(line.split()[1]): [int(b) for b in line.split()[2:]] for line in lines if line.startswith("clear ")}
    assert len(dawn) == len(frames)
    for i, ((w, h, _), s) in enumerate(zip(frames, scenes)):
        assert Renderer(w, h).render_to_rgba(s) == dawn[i], frames[i]


def s_values(scene):
    text = repr(scene)
    return [float(v) for v in text[text.index("[") + 1:-2].split(", ")]
