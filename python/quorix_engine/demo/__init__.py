"""The demo driver: scenes that run the kernels of quorix_engine._core frame after frame and
write what they see as PNG images.

    python -m quorix_engine.demo                      # dam break, 1280 x 720, into out/dam_break/
    python -m quorix_engine.demo --scene all --frames 60 --size 640x360
    python -m quorix_engine.demo --scene sand_heat --checkpoint-every 50   # state saved every 50 frames
    python -m quorix_engine.demo --resume out/sand_heat/checkpoint_0150.npz --frames 300

Each scene owns its state as flat arrays allocated once and calls the kernels on them in
place, the way any driver of the module works:

- dam_break: water particles released in a tank (the fused fluid step), drawn with the whole
  fluid frame chain (density splat, surface shading, lighting, foam, droplets, outline, tone map);
- sand_heat: a sand column slumping into a low heap beside a bed of embers that melts a slab of
  ice (granular friction, heat conduction and phase changes), drawn as coloured disks with bloom;
- softbodies: lattice bodies dropped on the floor, colliding, bending and breaking, drawn with
  the byte rasterisers and bloom.

A run can be stopped and continued bit for bit from a checkpoint of its whole state
(quorix_engine.demo.checkpoint).
"""

SCENES = ("dam_break", "sand_heat", "softbodies")


def scene_class(name):
    """The class of a scene by name (imported on demand, so one scene's module never loads
    another's)."""
    if name == "dam_break":
        from .dam_break import DamBreak
        return DamBreak
    if name == "sand_heat":
        from .sand_heat import SandHeat
        return SandHeat
    if name == "softbodies":
        from .softbodies import Softbodies
        return Softbodies
    raise ValueError(f"unknown scene {name!r}; choose from {', '.join(SCENES)}")
