"""Optional modules and external oracles (numpy, scipy, the frame's test extension).

Where a run must prove everything, a module that is missing or broken fails the run instead of
skipping the tests that need it: scripts/test.sh exports QX_REQUIRE_ORACLES=1 (and runs the
numpy files under the interpreter that has numpy). Elsewhere (a developer without numpy, the
sanitizer stage under an interpreter without it) those tests skip.
"""

import importlib
import os

import pytest


def required():
    return os.environ.get("QX_REQUIRE_ORACLES") == "1"


def _unavailable(name, error):
    return f"{name} cannot be imported ({type(error).__name__}: {error})"


def require(name):
    """The module, or a skip (a failure where oracles are required). Usable at module level and
    inside a test."""
    try:
        return importlib.import_module(name)
    except Exception as error:  # a broken install raises more than ImportError
        if required():
            pytest.fail(f"{_unavailable(name, error)}, and this run requires it (QX_REQUIRE_ORACLES=1)",
                        pytrace=False)
        pytest.skip(_unavailable(name, error), allow_module_level=True)


def optional_module(name):
    """The module or None; where oracles are required, a missing one raises at import."""
    try:
        return importlib.import_module(name)
    except ImportError as error:
        if required():
            raise ImportError(f"{_unavailable(name, error)}, and this run requires it "
                              f"(QX_REQUIRE_ORACLES=1)") from error
        return None
