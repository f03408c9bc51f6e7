import importlib.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The package comes from the source tree unless PYTHONPATH already provides it.
if importlib.util.find_spec("quorix_engine") is None and str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))
