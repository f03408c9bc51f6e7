"""quorix_engine: the native compute core of a Python-driven simulation and rendering engine.

Every kernel lives in the extension module ``quorix_engine._core``. ``InternalFailure`` is
raised when an internal invariant of a kernel does not hold; it derives from BaseException,
so catch it by name when you mean to.
"""

from . import _core
from ._core import InternalFailure

__all__ = ["InternalFailure"]
