"""Optional modules and external oracles (numpy, scipy, the frame's test extension).

Where a run must prove everything, a module that is missing or broken fails the run instead of
skipping the tests that need it: scripts/test.sh exports QX_REQUIRE_ORACLES=1 (and runs the
numpy files under the interpreter that has numpy). Elsewhere (a developer without numpy, the
sanitizer stage under an interpreter without it) those tests skip.
"""

import glob
import importlib
import os
import subprocess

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


# The Vulkan loader's standard manifest folders; Debian's chromium-common package ships
# SwiftShader's driver beside Chromium instead, so its file list is searched too.
ICD_FOLDERS = ("/etc/vulkan/icd.d", "/usr/local/share/vulkan/icd.d", "/usr/share/vulkan/icd.d")


def swiftshader_icd():
    """SwiftShader's Vulkan driver manifest: VK_ICD_FILENAMES when set, else the first
    *swiftshader*.json in the loader's folders or among chromium-common's files; None when
    there is none."""
    if os.environ.get("VK_ICD_FILENAMES"):
        return os.environ["VK_ICD_FILENAMES"]
    for folder in ICD_FOLDERS:
        found = sorted(glob.glob(os.path.join(folder, "*swiftshader*.json")))
        if found:
            return found[0]
    try:
        files = subprocess.run(["dpkg", "-L", "chromium-common"], capture_output=True, text=True,
                               timeout=60).stdout.splitlines()
    except OSError:
        return None
    return next((f for f in files if "swiftshader" in os.path.basename(f) and f.endswith(".json")
                 and os.path.isfile(f)), None)


def under_address_sanitizer():
    """Whether this interpreter runs with AddressSanitizer's runtime preloaded (the memory-safety
    stage). Its allocator replaces the C library's, its quarantine keeps freed blocks resident and
    its shadow needs terabytes of address space: bounds on resident memory or address space
    measure the sanitizer there, not the module."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")
