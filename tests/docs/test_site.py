"""The guide as built: every page of docs/guide, whichever branch brought it, is reachable from
the front page, and every picture the examples drew is on a page."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_every_guide_page_is_in_the_front_page_navigation(build):
    index = (build / "html" / "index.html").read_text()
    linked = set(re.findall(r'href="guide/([\w-]+)\.html"', index))
    pages = {page.stem for page in (ROOT / "docs" / "guide").glob("*.rst")}
    assert pages and pages <= linked, f"guide pages missing from the navigation: {sorted(pages - linked)}"


def test_every_drawn_picture_is_shown(build):
    html = build / "html"
    pictures = {p.name for p in (html / "_images").glob("*.png")}
    shown = set()
    for page in html.rglob("*.html"):
        shown.update(re.findall(r'src="[^"]*_images/([^"/]+\.png)"', page.read_text()))
    assert len(pictures) >= 8, sorted(pictures)
    assert pictures <= shown, sorted(pictures - shown)
