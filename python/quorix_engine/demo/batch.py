"""The demo's scenes run without a terminal: built with chosen parameters and a seed, run for a
number of frames, summarised in a few figures. This is what a parameter sweep runs on each
worker (quorix_engine.sweep); the scenes themselves are the demo's.

Parameters a scene accepts:
- ``count``: particles (fluid scenes) or bodies (softbodies), the demo's ``--count``;
- the other keyword arguments of the scene's constructor (``ember_temperature`` of sand_heat,
  ``substeps`` and ``iters`` of softbodies);
- for the fluid scenes, the scalar fields of the fluid step's parameters (``viscosity``,
  ``cohesion``, ``iters``, ``substeps``, ``sub_dt``, ``max_speed``, ...), which replace the
  scene's own values.

A seed of 0 starts from the scene's own layout; any other seed moves every particle or node
by a small pseudo-random offset (the same offsets on every machine), so that several seeds of
one parameter set show how much a result depends on the exact start.
"""

import dataclasses
import hashlib
import inspect
import random
import time

from . import SCENES, scene_class
from .fluid import FluidParams, ParticleFluid
from .png import ContactSheet, downscale, sheet_frames, write_png
from .runtime import Stages

SIM_STAGES = ("simulate",)
# Largest seed offset, as a share of the particle spacing (fluids) or the lattice spacing
# (softbodies): small enough that no body starts strained towards breaking.
FLUID_JITTER = 0.01
NODE_JITTER = 0.002


def _constructor_parameters(name):
    """{name: default} of the scene constructor's keyword arguments after width and height;
    the first of them (particles or bodies) is listed as 'count'."""
    params = list(inspect.signature(scene_class(name).__init__).parameters.values())[3:]
    out = {}
    for k, p in enumerate(params):
        out["count" if k == 0 else p.name] = p.default
    return out


def _fluid_fields():
    """{name: default} of the fluid step's scalar parameters (those a sweep may set)."""
    out = {}
    for f in dataclasses.fields(FluidParams):
        if f.default is not dataclasses.MISSING and isinstance(f.default, (bool, int, float)):
            out[f.name] = f.default
    return out


def scene_parameters(name):
    """{parameter name: default value} a scene accepts; the default's type is the type a
    value is read as."""
    out = _constructor_parameters(name)
    if name in ("dam_break", "sand_heat"):
        for k, v in _fluid_fields().items():
            out.setdefault(k, v)
    return out


def build_scene(name, width, height, params=None, seed=0):
    """A scene of the demo built with the given parameters ({name: value}, names from
    scene_parameters) and moved by the seed's offsets."""
    params = dict(params or {})
    known = scene_parameters(name)
    unknown = sorted(set(params) - set(known))
    if unknown:
        raise ValueError(f"{name} has no parameter {', '.join(unknown)}; it has {', '.join(sorted(known))}")
    ctor = _constructor_parameters(name)
    first = list(inspect.signature(scene_class(name).__init__).parameters)[3]
    kwargs = {(first if k == "count" else k): v for k, v in params.items() if k in ctor}
    scene = scene_class(name)(width, height, **kwargs)
    fluid_overrides = {k: v for k, v in params.items() if k not in ctor}
    if hasattr(scene, "fluid"):
        if fluid_overrides or seed:
            _rebuild_fluid(scene, fluid_overrides, seed)
    elif seed:
        _jitter_nodes(scene, seed)
    return scene


def _offsets(seed, n, reach):
    rng = random.Random(seed)
    return [rng.uniform(-reach, reach) for _ in range(n)]


def _rebuild_fluid(scene, overrides, seed):
    """The scene's fluid made again from its starting state, with other step parameters and
    the seed's offsets: the fluid's own constructor derives what depends on them."""
    f = scene.fluid
    params = dataclasses.replace(f.params, **overrides)
    pos = list(f.pos_view)
    if seed:
        pos = [p + d for p, d in zip(pos, _offsets(seed, len(pos), FLUID_JITTER * f.params.spacing))]
    scene.fluid = ParticleFluid(params, f.materials, pos, list(f.material), list(f.temp_view))


def _jitter_nodes(scene, seed):
    from .softbodies import SPACING
    p = scene.pos_view
    for k, d in enumerate(_offsets(seed, len(p), NODE_JITTER * SPACING)):
        p[k] = p[k] + d


def state_arrays(scene):
    """The arrays that hold a scene's whole simulated state."""
    if hasattr(scene, "fluid"):
        f = scene.fluid
        return (f.pos, f.prev, f.vel, f.temperature, f.material)
    return (scene.pos, scene.prev, scene.vel, scene.rest, scene.broken)


def state_digest(scene):
    """SHA-256 of the scene's state arrays: equal digests mean bit-equal simulations."""
    h = hashlib.sha256()
    for a in state_arrays(scene):
        h.update(len(a).to_bytes(8, "little"))
        h.update(a)
    return h.hexdigest()


def _kinetic_energy(vel_view):
    return 0.5 * sum(x * x for x in vel_view)  # unit masses


def figures(scene):
    """Summary figures of a scene's current state, from what the scene already tracks."""
    if scene.name == "dam_break":
        f = scene.fluid
        x0, y0, x1, y1 = f.bounds()
        return dict(kinetic_energy=f.kinetic_energy(), front_x=x1, top_y=y0,
                    droplets=scene.renderer.droplets)
    if scene.name == "sand_heat":
        from .sand_heat import ICE, WATER
        f = scene.fluid
        temps = f.temp_view
        return dict(kinetic_energy=f.kinetic_energy(), ice=f.count_material(ICE),
                    water=f.count_material(WATER), phase_changes=f.phase_changes,
                    mean_temperature=sum(temps) / len(temps))
    return dict(kinetic_energy=_kinetic_energy(scene.vel_view), broken_beams=scene.broken_count(),
                deformed_beams=scene.plastic_count())


# Width the last frame of a run is shrunk to, about, for an overview of many runs.
THUMB_WIDTH = 320


def thumbnail_factor(width, thumb_width=THUMB_WIDTH):
    """The integer factor a frame of this width is shrunk by for its thumbnail."""
    return max(1, round(width / thumb_width))


def run_frames(name, frames, size, params=None, seed=0, folder=None, every=1, thumb_width=THUMB_WIDTH,
               checkpoint_every=0, resume=None):
    """Runs a scene for `frames` frames and returns its summary: figures of the first and
    the last frame, the state digest, the time per frame (simulation and all), and the last
    frame as a thumbnail at most about thumb_width pixels wide.

    With a folder, every `every`-th frame and the last are written there as PNG images with
    a contact sheet beside them; frames that are neither written nor on the sheet are not
    rendered. With checkpoint_every K, the scene's state is saved there after every K-th
    frame before the last (checkpoint_NNNN.npz, after that frame's PNG). With resume (a
    checkpoint.Checkpoint of this run, loaded from that folder), the run goes on after the
    checkpoint's frame and keeps the frames before it: the outcome is the one of a run that
    never stopped (the contact sheet's slots of earlier frames come from their PNG files)."""
    if name not in SCENES:
        raise ValueError(f"unknown scene {name!r}; choose from {', '.join(SCENES)}")
    if frames < 1:
        raise ValueError("a run needs at least one frame")
    start = resume.frame if resume is not None else 0
    if not 0 <= start < frames:
        raise ValueError(f"a checkpoint of frame {start} cannot continue a run of {frames} frames")
    width, height = size
    if resume is None:
        scene = build_scene(name, width, height, params, seed)
        start_front = figures(scene).get("front_x") if name == "dam_break" else None
    else:
        scene = resume.scene
        # How far the front travels is measured from where it stood at the run's start.
        origin = build_scene(name, width, height, params, seed) if name == "dam_break" else None
        start_front = figures(origin)["front_x"] if origin is not None else None
    stages = Stages()
    sheet = ContactSheet(width, height) if folder is not None else None
    shown = set(sheet_frames(frames, sheet.slots)) if sheet else set()
    if folder is not None:
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("frame_*.png"):
            digits = old.stem[len("frame_"):]
            if not (digits.isdigit() and int(digits) <= start):
                old.unlink()
        if start:
            from .__main__ import fill_sheet_from_disk
            fill_sheet_from_disk(sheet, sorted(f for f in shown if f <= start), folder, width, height,
                                 log=lambda *_: None)
    if checkpoint_every:
        from .checkpoint import save as save_checkpoint
    rgb = None
    t0 = time.perf_counter()
    for frame in range(start + 1, frames + 1):
        stages.start()
        scene.step(stages)
        write = folder is not None and (frame % every == 0 or frame == frames)
        if write or frame in shown or frame == frames:
            rgb = scene.render(stages)
        if write:
            write_png(folder / f"frame_{frame:04d}.png", rgb, width, height)
        if sheet is not None and frame in shown:
            sheet.add(rgb)
        if folder is not None and checkpoint_every and frame % checkpoint_every == 0 and frame < frames:
            save_checkpoint(scene, folder / f"checkpoint_{frame:04d}.npz", frame=frame, params=dict(params or {}),
                            seed=seed)
    seconds = time.perf_counter() - t0
    assert rgb is not None  # the last frame is always rendered
    if sheet:
        sheet.save(folder / "contact_sheet.png")
    rows = stages.summary(frames - start)
    out = dict(frames=frames, simulated_s=scene.time, count=scene.count, unit=scene.unit,
               ms_per_frame=1e3 * seconds / (frames - start),
               simulate_ms_per_frame=sum(r[1] for r in rows if r[0] in SIM_STAGES),
               digest=state_digest(scene))
    fig = figures(scene)
    if start_front is not None:
        fig["front_travel"] = fig["front_x"] - start_front
    out["figures"] = fig
    out["summary"] = scene.describe()
    thumb, tw, th = downscale(rgb, width, height, thumbnail_factor(width, thumb_width))
    out["thumbnail"] = (bytes(thumb), tw, th)
    out["image_digest"] = hashlib.sha256(rgb).hexdigest()
    return out
