# Types of the submodule quorix_engine._core.deferred_cluster: lights assigned to the froxels of
# a view-space cluster grid.
"""Clustered lights: lights assigned to the froxels of a view-space cluster grid."""

from typing import Final, Self, final

__all__ = [
    "Light",
    "LightClusterTable",
    "cluster_lights",
    "default_cluster_count",
    "DEFAULT_DIMS",
]

@final
class Light:
    """Every field f32 except kind (u32); all readable and writable. Kind 1 is directional (every
    cluster); any other kind is bounded by a sphere of `range` around its position. The defaults
    written ... are -1.0."""
    def __new__(
        cls,
        px: float,
        py: float,
        pz: float,
        kind: int = 0,
        r: float = 1.0,
        g: float = 1.0,
        b: float = 1.0,
        intensity: float = 1.0,
        range: float = 10.0,
        inner_cone_cos: float = 1.0,
        outer_cone_cos: float = 1.0,
        shadow_index: float = ...,
        dx: float = 0.0,
        dy: float = ...,
        dz: float = 0.0,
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
    def kind(self) -> int: ...
    @kind.setter
    def kind(self, value: int) -> None: ...
    @property
    def r(self) -> float: ...
    @r.setter
    def r(self, value: float) -> None: ...
    @property
    def g(self) -> float: ...
    @g.setter
    def g(self, value: float) -> None: ...
    @property
    def b(self) -> float: ...
    @b.setter
    def b(self, value: float) -> None: ...
    @property
    def intensity(self) -> float: ...
    @intensity.setter
    def intensity(self, value: float) -> None: ...
    @property
    def range(self) -> float: ...
    @range.setter
    def range(self, value: float) -> None: ...
    @property
    def inner_cone_cos(self) -> float: ...
    @inner_cone_cos.setter
    def inner_cone_cos(self, value: float) -> None: ...
    @property
    def outer_cone_cos(self) -> float: ...
    @outer_cone_cos.setter
    def outer_cone_cos(self, value: float) -> None: ...
    @property
    def shadow_index(self) -> float: ...
    @shadow_index.setter
    def shadow_index(self, value: float) -> None: ...
    @property
    def dx(self) -> float: ...
    @dx.setter
    def dx(self, value: float) -> None: ...
    @property
    def dy(self) -> float: ...
    @dy.setter
    def dy(self, value: float) -> None: ...
    @property
    def dz(self) -> float: ...
    @dz.setter
    def dz(self, value: float) -> None: ...

@final
class LightClusterTable:
    """Made only by cluster_lights (calling the class raises TypeError). Cluster index of froxel (x,
    y, z) is (z * cluster_y + y) * cluster_x + x."""
    @property
    def dims(self) -> tuple[int, int, int]: ...
    @property
    def total_clusters(self) -> int: ...
    @property
    def total_assignments(self) -> int: ...
    @property
    def assignments(self) -> list[list[int]]:
        """A new list per read: the light indices of every cluster, in cluster order."""
    @property
    def light_cluster_count(self) -> list[int]:
        """A new list per read: the number of clusters of each accepted light."""
    def cluster_at(self, x: int, y: int, z: int) -> list[int]:
        """IndexError when a coordinate is outside dims."""

def cluster_lights(
    lights: list[Light] | list[tuple[float, float, float]] | list[Light | tuple[float, float, float]],
    camera: object,
    resolution: tuple[float, float],
    dims: tuple[int, int, int] = ...,
) -> LightClusterTable:
    """`lights` must be a list; its Light items and (x, y, z) tuples are accepted, in order, and
    anything else is skipped. The camera is duck-typed (optional attributes eye, fov_y_deg, fov,
    aspect, near, far); `resolution` must be a tuple and gives the aspect only when it is (width,
    height). `dims` defaults to DEFAULT_DIMS."""

def default_cluster_count() -> int:
    """The number of clusters of the default grid (16 * 9 * 24)."""

DEFAULT_DIMS: Final[tuple[int, int, int]]
