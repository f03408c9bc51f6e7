"""The call fuzzer (engine.py) and the valid arguments of targets it cannot reach alone
(builders.py). Run by tests/python/test_call_fuzz.py."""
