"""The API reference against the module: every public name has an entry with prose, and every
entry names something the module has."""

import html
import re
import types

import pytest

import quorix_engine
import quorix_engine.material
from quorix_engine import _core

MODULES = {
    "quorix_engine._core": _core,
    "quorix_engine._core.deferred_cluster": _core.deferred_cluster,
    "quorix_engine._core.scene_walk": _core.scene_walk,
    "quorix_engine._core.render": _core.render,
    "quorix_engine.material": quorix_engine.material,
}


def public_names() -> set[str]:
    """Every name in an __all__, and every public method, property and constant of the classes
    among them (what a user can reach by a documented name)."""
    names = set()
    for path, module in MODULES.items():
        names.add(path)
        for name in module.__all__:
            names.add(f"{path}.{name}")
            value = getattr(module, name)
            if isinstance(value, type):
                names.update(f"{path}.{name}.{member}" for member in vars(value) if not member.startswith("_"))
    return names


def live(name: str):
    value = quorix_engine
    for part in name.split(".")[1:]:
        value = getattr(value, part)
    return value


def test_every_public_name_has_a_reference_entry(build, inventory):
    # An empty __all__ would make the check below pass on nothing.
    assert all(module.__all__ for module in MODULES.values())
    names = public_names()
    missing = sorted(names - inventory.keys())
    assert not missing, f"public names without a reference entry: {missing}"
    entries = sorted(k for k in inventory if k.startswith("quorix_engine._core"))
    # scripts/docs.sh prints this line.
    (build / "reference_counts.txt").write_text(
        f"{len(names)} public names of quorix_engine._core, its submodules and quorix_engine.material, all documented; "
        f"{len(entries)} reference entries under quorix_engine._core\n")


def test_every_reference_entry_names_a_live_object(inventory):
    stale = []
    for name in inventory:
        if not name.startswith("quorix_engine."):
            continue
        try:
            live(name)
        except AttributeError:
            stale.append(name)
    assert not stale, f"reference entries for names the module does not have: {stale}"


def entry_html(build, inventory, name, pages={}) -> str:
    """The HTML of one entry: its signature and description, up to the next entry."""
    page, anchor = inventory[name][1].split("#")
    text = pages.get(page) or pages.setdefault(page, (build / "html" / page).read_text())
    start = text.index(f'id="{anchor}"')
    end = text.find('id="quorix_engine.', start + 1)
    return text[start:end if end > 0 else len(text)]


def plain(fragment: str) -> str:
    return " ".join(html.unescape(re.sub(r"<[^>]+>", " ", fragment)).split())


def entry_text(build, inventory, name) -> str:
    return plain(entry_html(build, inventory, name))


def test_every_function_and_class_entry_says_what_it_does(build, inventory):
    """An entry with a signature and nothing under it tells a user nothing; nor does one whose
    only text is what the reference derives from the annotations (argument forms, in place)."""
    silent = []
    for name in sorted(public_names()):
        value = live(name)
        if isinstance(value, types.ModuleType) or not callable(value):
            continue
        fragment = entry_html(build, inventory, name)
        fragment = fragment.split('class="field-list', 1)[0]
        description = plain(fragment.split("</dt>", 1)[-1])
        for derived in ("Works in place:", "Reads its arrays without copying"):
            description = description.split(derived, 1)[0]
        if len(description.split()) < 3:
            silent.append(name)
    assert not silent, f"entries without a description: {silent}"


@pytest.mark.parametrize("name, words", [
    # The in-place note and the argument forms come from the stub's annotations.
    ("quorix_engine._core.pbf_iter", ["Works in place: writes pos_xy", "cannot be converted to 'PyBytes'"]),
    ("quorix_engine._core.project_distance_constraints", ["writes pos_xy", "expected a writable buffer"]),
    ("quorix_engine._core.cluster_lights".replace("_core.", "_core.deferred_cluster."), ["must be a list"]),
])
def test_entries_carry_forms_and_effects(build, inventory, name, words):
    text = entry_text(build, inventory, name)
    for word in words:
        assert word in text, (name, word)
