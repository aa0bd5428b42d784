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
  # TLS roots built into the HTTP client; test certificates; the independent
  # decoder of the metrics requests
  ca-certificates openssl protobuf-compiler
)
# npm fetches the OTLP .proto definitions below; any npm on PATH will do.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The official OTLP protobuf definitions, as shipped in an npm package of the
# OpenTelemetry JavaScript exporters: the tests decode our metrics requests with
# protoc against them. Unpacked into the user's cache, never into the repository.
OTLP_PROTO_PACKAGE="@opentelemetry/otlp-grpc-exporter-base@0.34.0"
OTLP_PROTO_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/qor_sdk/otlp-proto-0.34.0"
if [ ! -f "$OTLP_PROTO_DIR/package/build/protos/opentelemetry/proto/collector/metrics/v1/metrics_service.proto" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$OTLP_PROTO_PACKAGE" >/dev/null)
  mkdir -p "$OTLP_PROTO_DIR"
  tar -xzf "$tmp"/*.tgz -C "$OTLP_PROTO_DIR"
  rm -rf "$tmp"
fi
