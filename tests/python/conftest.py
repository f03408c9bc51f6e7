import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
# The modules come from the source tree unless PYTHONPATH already provides them (a second
# build's output folder, such as the sanitized one).
for module, path in (("quorix_engine", ROOT / "python"), ("_frame_probe", HERE / "probe")):
    if importlib.util.find_spec(module) is None and str(path) not in sys.path:
        sys.path.insert(0, str(path))

# Oracle files that need Debian's Python packages run only under Debian's interpreter (3.11),
# where scripts/test.sh names them and a missing package fails the run.
if sys.version_info[:2] != (3, 11):
    collect_ignore = ["test_lz4_oracle.py"]
