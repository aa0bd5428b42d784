#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev libfuzzer-14-dev clang-format
  # libraries
  libeigen3-dev libasio-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev zlib1g-dev pybind11-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev libfftw3-dev
  python3 python3-dev python3-numpy python3-pytest python3-torch
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
