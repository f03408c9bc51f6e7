"""A sweep's runs: the product of every parameter's values and the seeds, each run with a
name that is also its output folder."""

import math
from dataclasses import dataclass

from ..demo import SCENES, scene_class
from ..demo.batch import scene_parameters


@dataclass(frozen=True)
class Run:
    """One run: a scene, its parameters (in the order given), a seed, and what to record."""
    scene: str
    params: tuple = ()               # ((name, value), ...)
    seed: int = 0
    frames: int = 60
    size: tuple = (640, 360)
    every: int = 1
    checkpoint_every: int = 0        # save the state every K frames (0: never); not in the outcome

    @property
    def name(self):
        parts = [self.scene] + [f"{k}={format_value(v)}" for k, v in self.params]
        if self.seed:
            parts.append(f"seed={self.seed}")
        return "-".join(parts)


def format_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    return repr(v)


def parse_value(scene, name, text):
    """A parameter's value read as the type of its default (bool, int or float)."""
    known = scene_parameters(scene)
    if name not in known:
        raise ValueError(f"{scene} has no parameter {name!r}; it has {', '.join(sorted(known))}")
    kind = type(known[name])
    t = text.strip()
    if kind is bool:
        if t.lower() in ("1", "true", "yes", "on"):
            return True
        if t.lower() in ("0", "false", "no", "off"):
            return False
        raise ValueError(f"{name}: expected true or false, got {text!r}")
    try:
        value = kind(t)
    except ValueError:
        raise ValueError(f"{name}: expected {'an integer' if kind is int else 'a number'}, got {text!r}") from None
    # An infinite or NaN parameter would only fail deep inside a kernel, with a message about
    # something else, or run on and fill the results with NaN.
    if not math.isfinite(value):
        raise ValueError(f"{name}: expected a finite number, got {text!r}")
    return value


def parse_assignment(scene, text):
    """'name=v1,v2,...' as (name, [values])."""
    name, sep, values = text.partition("=")
    name = name.strip()
    if not sep or not name or not values.strip():
        raise ValueError(f"expected NAME=VALUE[,VALUE...], got {text!r}")
    return name, [parse_value(scene, name, v) for v in values.split(",")]


def expand(scene, assignments=(), seeds=(0,), frames=None, size=(640, 360), every=1, checkpoint_every=0):
    """Every combination of the assignments' values ([(name, [values])], the first name
    varying slowest) for every seed, as Runs."""
    if scene not in SCENES:
        raise ValueError(f"unknown scene {scene!r}; choose from {', '.join(SCENES)}")
    names = [n for n, _ in assignments]
    if len(set(names)) != len(names):
        raise ValueError("a parameter is set twice")
    frames = frames or scene_class(scene).default_frames
    combos: list[tuple] = [()]
    for name, values in assignments:
        combos = [c + ((name, v),) for c in combos for v in values]
    runs = [Run(scene, c, s, frames, tuple(size), every, checkpoint_every) for c in combos for s in seeds]
    seen = set()
    for r in runs:
        if r.name in seen:
            raise ValueError(f"run {r.name} appears twice (a value is repeated)")
        seen.add(r.name)
    return runs
