#!/usr/bin/env bash
# Builds the default configuration and runs every benchmark (or those named: fft, matmul,
# layers, dfn, pipeline, fast_enhancer, processor). Each reports ratios measured within its own run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 4)
cmake --preset default >/dev/null
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(fft matmul layers dfn pipeline fast_enhancer processor)
targets=()
for n in "${names[@]}"; do targets+=("${n}_bench"); done
cmake --build --preset default -j "$jobs" --target "${targets[@]}"
for n in "${names[@]}"; do
  echo "== $n"
  (cd build/default/bench/$n && OMP_NUM_THREADS=1 "./${n}_bench")
done
