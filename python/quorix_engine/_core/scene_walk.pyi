# Types of the submodule quorix_engine._core.scene_walk: world matrices of a batch of scene
# nodes.
"""World matrices of a batch of scene nodes from their local transforms and parents."""

from collections.abc import Sequence
from typing import Self, final

__all__ = ["Transform3D", "walk_transforms"]

@final
class Transform3D:
    """A local transform, every field an f32, readable and writable: translation, rotation in
    radians about x, then y, then z (fixed axes), and scale along the local axes."""
    def __new__(
        cls,
        px: float = 0.0,
        py: float = 0.0,
        pz: float = 0.0,
        rx: float = 0.0,
        ry: float = 0.0,
        rz: float = 0.0,
        sx: float = 1.0,
        sy: float = 1.0,
        sz: float = 1.0,
    ) -> Self: ...
    @property
    def px(self) -> float: ...
    @px.setter
    def px(self, value: float) -> None: ...
    @property
    def py(self) -> float: ...
    @py.setter
    def py(self, value: float) -> None: ...
    @property
    def pz(self) -> float: ...
    @pz.setter
    def pz(self, value: float) -> None: ...
    @property
    def rx(self) -> float: ...
    @rx.setter
    def rx(self, value: float) -> None: ...
    @property
    def ry(self) -> float: ...
    @ry.setter
    def ry(self, value: float) -> None: ...
    @property
    def rz(self) -> float: ...
    @rz.setter
    def rz(self, value: float) -> None: ...
    @property
    def sx(self) -> float: ...
    @sx.setter
    def sx(self, value: float) -> None: ...
    @property
    def sy(self) -> float: ...
    @sy.setter
    def sy(self, value: float) -> None: ...
    @property
    def sz(self) -> float: ...
    @sz.setter
    def sz(self, value: float) -> None: ...

def walk_transforms(local_transforms: Sequence[Transform3D], parent_indices: Sequence[int]) -> list[list[float]]:
    """Nodes in any order, each naming its parent by index (negative for a root). One world matrix
    per node, in input order: 16 floats, row-major."""
