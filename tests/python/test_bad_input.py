"""Every registered function, with each argument in turn replaced by a value of the wrong type,
size, format, alignment or range: the exact exception and message that argument's form
prescribes, values that must be accepted accepted, nothing written before a failure, no buffer
export left behind (bad_arguments.py holds the cases and the forms). A newly registered
function fails here until its argument forms and a builder of valid arguments are added."""

import inspect
import types

import pytest

from bad_arguments import FORMS, check_bad_arguments
from fuzz import engine
from fuzz.builders import BUILDERS
from quorix_engine import _core


def registered_functions():
    """Module functions of _core and of its submodules, found as the call fuzzer finds them and
    named as in FORMS ("name" in _core, "submodule.name" in a submodule)."""
    for module_name, module in engine.modules():
        if module_name == "_frame_probe":
            continue
        prefix = "" if module is _core else f"{module_name}."
        for name in engine.public_names(module):
            if isinstance(getattr(module, name), types.BuiltinFunctionType):
                yield prefix + name, getattr(module, name)


FUNCTIONS = dict(registered_functions())


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_bad_arguments_raise_exactly_what_their_form_prescribes(name):
    fn = FUNCTIONS[name]
    key = name if "." in name else f"_core.{name}"  # the fuzzer's name for it
    builder = BUILDERS.get(key)
    assert builder is not None, (f"no valid call for {name}: add BUILDERS[{key!r}] = lambda: [valid arguments] "
                                 f"to tests/python/fuzz/builders.py")
    assert name in FORMS, (f"no argument forms for {name}{inspect.signature(fn)}: add FORMS[{name!r}] = '<one form per "
                           f"parameter>' to tests/python/bad_arguments.py (its docstring lists the forms)")
    params = list(inspect.signature(fn).parameters)

    def make_valid():
        made = builder()
        return [made[p] for p in params] if isinstance(made, dict) else list(made)

    problems = check_bad_arguments(name, fn, make_valid)
    assert not problems, "\n".join(problems)


def test_every_function_is_covered_and_no_entry_is_stale():
    assert FUNCTIONS, "nothing registered"
    assert sorted(set(FORMS) - set(FUNCTIONS)) == [], "forms declared for functions that are not registered"
    for name, fn in FUNCTIONS.items():
        count = len(inspect.signature(fn).parameters)
        # A function without parameters is the interpreter's no-argument kind, with its message.
        expected = r"takes no arguments \(1 given\)" if count == 0 else "takes .* positional arguments but .* given"
        with pytest.raises(TypeError, match=expected):
            fn(*([0] * (count + 1)))
