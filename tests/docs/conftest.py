import os
import pathlib
import re
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build() -> pathlib.Path:
    """The folder scripts/docs.sh built the site into (QX_DOCS_BUILD, else docs/_build)."""
    folder = pathlib.Path(os.environ.get("QX_DOCS_BUILD", ROOT / "docs" / "_build"))
    if not (folder / "html" / "objects.inv").is_file():
        pytest.fail(f"no built site in {folder}: run scripts/docs.sh")
    return folder


@pytest.fixture(scope="session")
def inventory(build) -> dict[str, tuple[str, str]]:
    """Every object the site documents: full name -> (domain:role, page#anchor), read from the
    inventory that Sphinx writes for cross-project links."""
    raw = (build / "html" / "objects.inv").read_bytes()
    header = b"".join(raw.splitlines(keepends=True)[:4])
    assert header.startswith(b"# Sphinx inventory version 2")
    entries = {}
    for line in zlib.decompress(raw[len(header):]).decode().splitlines():
        match = re.match(r"(?x)(.+?)\s+(\S+:\S+)\s+(-?\d+)\s+(\S*)\s+(.*)", line)
        assert match, line
        name, role, _priority, uri, _display = match.groups()
        if uri.endswith("$"):
            uri = uri[:-1] + name
        entries[name] = (role, uri)
    return entries
