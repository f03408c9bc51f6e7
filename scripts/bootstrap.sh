#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing: system tools and C++
# libraries from Debian's packages, the WebGPU oracle from npm (its lock file), and the project
# environment: a virtual environment on the reference interpreter (CPython 3.13.0 from pyenv)
# holding exactly the Python packages of requirements.lock. Safe to run again: a machine that
# has everything is left alone.
#
# QX_VENV names the environment's folder (default: .venv in this repository).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config binutils ccache
  libtbb-dev liblz4-dev rapidjson-dev libyaml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The fuzzing stage: clang with its libFuzzer and sanitizer runtimes (not pulled in by the
  # compiler package without recommends), and llvm-profdata/llvm-cov for coverage reports.
  clang libclang-rt-14-dev llvm
  # Browser tests: Debian's Chromium and the ChromeDriver built for it.
  chromium chromium-driver
  nodejs
  # The GPU oracle: SwiftShader's Vulkan driver (shipped in chromium-common) under the Vulkan
  # loader, for Dawn to execute real frames on the CPU.
  chromium-common libvulkan1
)
# npm ships inside some nodejs builds; Debian's own nodejs needs its npm package beside it.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "bootstrap: all packages present"
fi

# The WGSL oracle (Dawn's node bindings) used by the shader tests; the lock file pins it.
oracle=$root/tests/oracle/webgpu
if [ ! -d "$oracle/node_modules/webgpu" ]; then
  echo "bootstrap: installing the WGSL oracle (npm ci in $oracle)"
  (cd "$oracle" && npm ci --no-audit --no-fund)
fi

# The project environment. Its stamp records the lock and the interpreter it was filled from;
# while both are unchanged, nothing is installed.
venv=${QX_VENV:-$root/.venv}
base_python=$("$root/scripts/find_python.sh")
lock=$root/requirements.lock
want="$(sha256sum <"$lock" | cut -d' ' -f1) $("$base_python" -c 'import sys; print(sys.version)' | head -n 1)"
if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/.qx-lock" 2>/dev/null)" = "$want" ]; then
  echo "bootstrap: environment $venv matches requirements.lock"
else
  echo "bootstrap: installing requirements.lock into $venv"
  [ -x "$venv/bin/python" ] || "$base_python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$lock"
  "$venv/bin/python" -m pip check
  echo "$want" >"$venv/.qx-lock"
fi
