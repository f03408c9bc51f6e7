"""Python client of the WGSL oracle: hands shader modules to check_wgsl.js (Dawn, null back
end) in one batch and returns its per-module results. A missing node or an uninstalled
oracle raises OracleUnavailable, so a test that needs the oracle fails instead of skipping."""

import json
import os
import pathlib
import shutil
import subprocess

ORACLE_DIR = pathlib.Path(__file__).resolve().parent
SCRIPT = ORACLE_DIR / "check_wgsl.js"


class OracleUnavailable(RuntimeError):
    pass


def validate(modules, timeout=300):
    """modules: a list of {"name": str, "code": str, "pipeline": dict (optional)}.
    Returns the list of {"name", "ok", "messages", "errors"} in the same order."""
    node = shutil.which("node")
    if node is None:
        raise OracleUnavailable("node is not installed (scripts/bootstrap.sh installs it)")
    if not (ORACLE_DIR / "node_modules" / "webgpu").is_dir():
        raise OracleUnavailable(f"the oracle is not installed: run scripts/bootstrap.sh (npm ci in {ORACLE_DIR})")
    request = json.dumps({"modules": list(modules)})
    # A sanitized test run preloads its runtime into the interpreter; node must not inherit it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                                              "TSAN_OPTIONS", "PYTHONMALLOC")}
    run = subprocess.run([node, str(SCRIPT)], input=request, capture_output=True, text=True,
                         timeout=timeout, cwd=ORACLE_DIR, env=env)
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError:
        raise OracleUnavailable(f"the oracle wrote no report (exit {run.returncode}): {run.stderr[-2000:]}") from None
    if "fatal" in report:
        raise OracleUnavailable(f"the oracle could not run: {report['fatal']}")
    results = report["results"]
    if len(results) != len(modules):
        raise OracleUnavailable(f"the oracle answered {len(results)} of {len(modules)} modules")
    return results
