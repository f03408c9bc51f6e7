"""The parameters a viewer may turn, per scene, and how each reaches the running scene.

A parameter is live (applied between two frames of the running scene) or applies at the next
reset (particle or body counts, the ember temperature: the scene is built from them). Values
are checked here against their kind and range; the scene objects are those of the demo, so a
viewer run with the default values is the demo's run, frame for frame.
"""

import math
from collections.abc import Callable
from dataclasses import dataclass, replace
from typing import Any

from quorix_engine.demo import scene_class
from quorix_engine.demo.fluid import lattice_constants


@dataclass(frozen=True)
class Param:
    name: str
    label: str
    kind: str                    # "float", "int" or "choice"
    default: float | int | str
    lo: float = 0.0
    hi: float = 0.0
    step: float = 0.0
    choices: tuple[str, ...] = ()
    live: bool = True            # False: takes effect at the next reset

    def check(self, value):
        """The value as this parameter holds it, or ValueError with the reason."""
        if self.kind == "choice":
            if not isinstance(value, str) or value not in self.choices:
                raise ValueError(f"{self.name} must be one of {', '.join(self.choices)}")
            return value
        # bool is an int to Python, never a number to a user
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError(f"{self.name} must be a number")
        try:
            finite = math.isfinite(value)
        except OverflowError:       # an integer past the float range: finite, and out of range
            raise ValueError(f"{self.name} must lie between {self.lo:g} and {self.hi:g}") from None
        if not finite:
            raise ValueError(f"{self.name} must be finite")
        if self.kind == "int":
            if value != int(value):
                raise ValueError(f"{self.name} must be a whole number")
            value = int(value)
        else:
            value = float(value)
        if not self.lo <= value <= self.hi:
            raise ValueError(f"{self.name} must lie between {self.lo:g} and {self.hi:g}")
        return value

    def describe(self):
        d: dict[str, Any] = dict(name=self.name, label=self.label, kind=self.kind, default=self.default,
                                 live=self.live)
        if self.kind == "choice":
            d["choices"] = list(self.choices)
        else:
            d.update(min=self.lo, max=self.hi, step=self.step)
        return d


# --- fluid scenes: the fused step's parameters live in a frozen PbfStep, replaced whole --------

def _fluid_set(scene, name, value):
    f = scene.fluid
    if name == "viscosity":
        f.params.viscosity = value
        f.settings = replace(f.settings, visc=value, xsph_on=value > 0.0)
    elif name == "gravity":
        f.params.gravity = (f.params.gravity[0], value)
        f.settings = replace(f.settings, gravity_y=value)
    elif name == "cohesion":
        # the same scaling as the scene's constructor: relative to a unit constraint's gradients
        _, q = lattice_constants(f.params.spacing, f.params.h)
        f.params.cohesion = value
        f.settings = replace(f.settings, k_corr=value / q, cohesion_on=value > 0.0)
    else:
        raise KeyError(name)


def _fluid_get(scene, name):
    p = scene.fluid.params
    return {"viscosity": p.viscosity, "gravity": p.gravity[1], "cohesion": p.cohesion}[name]


# --- softbodies: one material for every body, or the scene's mix ------------------------------

def _materials():
    from quorix_engine.demo import softbodies as sb
    return {"rubber": sb.RUBBER, "clay": sb.CLAY, "steel": sb.STEEL, "glass": sb.GLASS}


def _soft_set(scene, name, value):
    import array

    from quorix_engine.demo.softbodies import BODIES
    if name == "gravity":
        scene.settings = replace(scene.settings, gravity_y=value)
    elif name == "floor_friction":
        scene.settings = replace(scene.settings, floor_friction=value)
    elif name == "material":
        if value == "mixed":
            stuff = scene.scene_stuff
        else:
            stuff = [_materials()[value]] * scene.nb
        f32 = lambda v: array.array("f", v).tobytes()  # noqa: E731
        scene.beam_stuff = stuff
        scene.stiffness = f32([m.stiffness for m in stuff])
        scene.yield_strain = f32([m.yield_strain for m in stuff])
        scene.plasticity_rate = f32([m.plasticity_rate for m in stuff])
        scene.break_strain = f32([m.break_strain for m in stuff])
        scene.break_of = [m.break_strain for m in stuff]
        scene.beam_colour = [m.colour for m in stuff]
        body_of = memoryview(scene.node_body).cast("I")
        if value == "mixed":
            scene.node_colours = b"".join(bytes(BODIES[k % len(BODIES)][5].colour) for k in body_of)
        else:
            scene.node_colours = bytes(_materials()[value].colour) * scene.n
        scene.material_name = value
    else:
        raise KeyError(name)


def _soft_get(scene, name):
    if name == "material":
        return getattr(scene, "material_name", "mixed")
    return {"gravity": scene.settings.gravity_y, "floor_friction": scene.settings.floor_friction}[name]


@dataclass(frozen=True)
class SceneControls:
    name: str
    params: tuple[Param, ...]
    count_arg: str               # the constructor's argument for the count parameter
    setter: Callable[[Any, str, Any], None]
    getter: Callable[[Any, str], Any]

    def param(self, name):
        for p in self.params:
            if p.name == name:
                return p
        raise ValueError(f"unknown parameter {name!r} for {self.name}; "
                         f"choose from {', '.join(p.name for p in self.params)}")

    def defaults(self):
        return {p.name: p.default for p in self.params}

    def build(self, width, height, values):
        """A new scene with the reset parameters of `values`, then its live parameters applied
        where they differ from the scene's own (a run with the defaults is the demo's run)."""
        cls = scene_class(self.name)
        kwargs = {p.name if p.name != "count" else self.count_arg: values[p.name]
                  for p in self.params if not p.live}
        scene = cls(width, height, **kwargs)
        if self.name == "softbodies":
            scene.scene_stuff = list(scene.beam_stuff)
        for p in self.params:
            if p.live and values[p.name] != self.getter(scene, p.name):
                self.setter(scene, p.name, values[p.name])
        return scene

    def apply(self, scene, name, value):
        self.setter(scene, name, value)


def _fluid_controls(name, count, count_hi, viscosity, extra=()):
    return SceneControls(
        name=name, count_arg="particles", setter=_fluid_set, getter=_fluid_get,
        params=(
            Param("viscosity", "viscosity (XSPH)", "float", viscosity, 0.0, 1.0, 0.01),
            Param("gravity", "gravity (m/s²)", "float", 9.81, 0.0, 30.0, 0.01),
            Param("cohesion", "cohesion", "float", 0.0, 0.0, 0.5, 0.005),
            Param("count", "particles", "int", count, 500, count_hi, 500, live=False),
        ) + tuple(extra))


CONTROLS = {
    "dam_break": _fluid_controls("dam_break", 20000, 40000, 0.3),
    "sand_heat": _fluid_controls(
        "sand_heat", 8000, 20000, 0.1,
        (Param("ember_temperature", "ember temperature (°C)", "float", 650.0, -30.0, 900.0, 5.0, live=False),)),
    "softbodies": SceneControls(
        name="softbodies", count_arg="bodies", setter=_soft_set, getter=_soft_get,
        params=(
            Param("material", "material of every body", "choice", "mixed",
                  choices=("mixed", "rubber", "clay", "steel", "glass")),
            Param("gravity", "gravity (m/s²)", "float", 9.81, 0.0, 30.0, 0.01),
            Param("floor_friction", "floor friction", "float", 0.15, 0.0, 1.0, 0.01),
            Param("count", "bodies", "int", 8, 1, 32, 1, live=False),
        )),
}
