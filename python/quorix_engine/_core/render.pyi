# Types of the submodule quorix_engine._core.render: the GPU renderer facade and the values it
# renders.
"""The renderer facade over a WebGPU-shaped device, and the camera, scene and presets it
renders."""

from typing import Self, final

__all__ = ["Camera3D", "RenderScene", "Renderer", "VcrPipeline"]

@final
class Camera3D:
    """A perspective camera; immutable. Omitted arguments take the defaults: position (0, 1.5, 3),
    target the origin, up +y, aspect 16/9."""
    def __new__(
        cls,
        position: tuple[float, float, float] = ...,
        target: tuple[float, float, float] = ...,
        up: tuple[float, float, float] = ...,
        fov_y_deg: float = 60.0,
        aspect: float = ...,
        near: float = 0.1,
        far: float = 100.0,
    ) -> Self: ...
    @property
    def position(self) -> tuple[float, float, float]: ...
    @property
    def target(self) -> tuple[float, float, float]: ...
    @property
    def fov_y_deg(self) -> float: ...
    @property
    def aspect(self) -> float: ...

@final
class RenderScene:
    """Draw items, a linear clear colour (r, g, b, a) and a camera. Constructed with no arguments:
    the class has no signature of its own, so the constructor is object's (no __init__ here)."""
    @property
    def camera(self) -> Camera3D:
        """Reading gives a copy; assigning (a Camera3D only) copies it in."""
    @camera.setter
    def camera(self, value: Camera3D) -> None: ...
    @property
    def item_count(self) -> int: ...
    def set_clear_colour(self, rgba: tuple[float, float, float, float]) -> None: ...
    def add_cube_at(self, translation: tuple[float, float, float], scale: float, mesh: int, material: int) -> None:
        """A uniform scale (at least 0.001) followed by the translation; mesh and material are u32."""
    def clear_items(self) -> None: ...

@final
class Renderer:
    """Needs a live GPU device: construction raises RuntimeError where there is none. Bound to the
    thread that created it.

    :raises ValueError: ``unknown backend <name>; expected one of vesk / cpu-fallback`` (the name
        lower-cased).
    :raises RuntimeError: ``Renderer::new: feature 'cpu-fallback' is disabled at compile time``
        for ``backend="cpu"`` or ``"cpu-fallback"``; ``Renderer::new: vesk init failed: ...`` where
        no device can be opened; ``render_to_rgba: ...`` when a frame cannot be read back.
    :raises quorix_engine.InternalFailure: used from a thread other than the one that created it.
    """
    def __new__(cls, width: int, height: int, backend: str = "vesk") -> Self: ...
    @property
    def size(self) -> tuple[int, int]:
        """(width, height)"""
    def render_to_rgba(self, scene: RenderScene) -> list[int]:
        """The RGBA framebuffer, rows from the top, as width * height * 4 ints 0..255."""

@final
class VcrPipeline:
    """One of the presets off, compat, standard, cinematic (matched ignoring ASCII case).

    :raises ValueError: ``unknown VCR preset <name>; expected off / compat / standard / cinematic``
        (the name lower-cased).
    """
    def __new__(cls, preset: str = "standard") -> Self: ...
    @property
    def preset(self) -> str: ...
    @property
    def k_slots(self) -> int: ...
    @property
    def res_scale(self) -> float: ...
    @property
    def temporal_reuse(self) -> bool: ...
