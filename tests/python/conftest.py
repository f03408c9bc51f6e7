import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
for path in (ROOT / "python", HERE / "probe"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))
