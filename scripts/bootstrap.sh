#!/usr/bin/env bash
# Installs what building and testing need, from Debian packages, and only what is missing.
# Safe to run again: a machine that has everything is left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config binutils
  libtbb-dev liblz4-dev python3-lz4
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dev python3-pytest python3-numpy python3-scipy python3-pil python3-mypy
  python3-dask python3-distributed python3-setuptools python3-wheel python3-venv python3-pip
  rapidjson-dev libyaml-dev python3-yaml
  nodejs
  # The GPU oracle: SwiftShader's Vulkan driver (shipped in chromium-common) under the Vulkan
  # loader, for Dawn to execute real frames on the CPU.
  chromium-common libvulkan1
)
# npm ships inside some nodejs builds; Debian's own nodejs needs its npm package beside it.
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
oracle=$(cd "$(dirname "$0")/.." && pwd)/tests/oracle/webgpu
if [ ! -d "$oracle/node_modules/webgpu" ]; then
  echo "bootstrap: installing the WGSL oracle (npm ci in $oracle)"
  (cd "$oracle" && npm ci --no-audit --no-fund)
fi
