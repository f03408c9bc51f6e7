"""The viewer's parameters reach the scene the demo runs: a run built with the default values
is the demo's run to the byte, and each live parameter, turned, changes the next frames."""

import pytest
from view_harness import rendered_frames

from quorix_engine.demo import scene_class
from quorix_engine.view.controls import CONTROLS

W, H = 96, 54
SMALL = {"dam_break": 600, "sand_heat": 1000, "softbodies": 2}


frames = rendered_frames


def positions(scene):
    return bytes(scene.fluid.pos if hasattr(scene, "fluid") else scene.pos)


def build(name, **changes):
    values = dict(CONTROLS[name].defaults(), count=SMALL[name], **changes)
    return CONTROLS[name].build(W, H, values)


@pytest.mark.parametrize("name", sorted(CONTROLS))
def test_defaults_build_the_demo_scene(name):
    arg = CONTROLS[name].count_arg
    assert frames(build(name), 3) == frames(scene_class(name)(W, H, **{arg: SMALL[name]}), 3)


@pytest.mark.parametrize("name, param, value", [
    ("dam_break", "viscosity", 0.0), ("dam_break", "gravity", 20.0), ("dam_break", "cohesion", 0.2),
    ("sand_heat", "viscosity", 0.8), ("sand_heat", "gravity", 3.0), ("sand_heat", "cohesion", 0.3),
    ("sand_heat", "ember_temperature", -30.0),
    ("softbodies", "gravity", 25.0), ("softbodies", "floor_friction", 1.0), ("softbodies", "material", "rubber"),
])
def test_each_parameter_changes_the_run(name, param, value):
    controls = CONTROLS[name]
    p = controls.param(param)
    assert p.check(value) == value and value != p.default
    reference = build(name)
    base = frames(reference, 40)
    if p.live:        # turned while the scene runs, after its first frame
        scene = build(name)
        first = frames(scene, 1)
        controls.apply(scene, param, value)
        changed = first + frames(scene, 39)
        assert changed[0] == base[0]
    else:
        scene = build(name, **{param: value})
        changed = frames(scene, 40)
    assert changed[-1] != base[-1]
    assert positions(scene) != positions(reference)      # the physics, not only the colours
