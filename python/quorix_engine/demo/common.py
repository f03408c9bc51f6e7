"""What the scenes share: f32 views of their arrays, and the parameters of the image pass
they all end with."""

from collections.abc import MutableSequence
from dataclasses import dataclass
from typing import cast


def f32_view(buffer: bytearray) -> MutableSequence[float]:
    """The f32 elements of a buffer, read and written in place."""
    # A cast memoryview indexes as floats; the type checker's memoryview knows only bytes.
    return cast(MutableSequence[float], memoryview(buffer).cast("f"))


@dataclass(frozen=True)
class Bloom:
    """The parameters of post_process_rgb: bloom (pixels brighter than the threshold, blurred
    over the radius and added back at the strength), then exposure and gamma."""
    bloom_radius: int
    bloom_strength: float
    bloom_threshold: float
    exposure: float
    gamma: float
