#!/usr/bin/env bash
# Builds the default configuration and runs every benchmark of bench/ (or those named,
# e.g. fft dfn processor). Each reports ratios measured within its own run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 4)
cmake --preset default >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for d in bench/*/; do
    [ -f "$d/CMakeLists.txt" ] && names+=("$(basename "$d")")
  done
fi
targets=()
for n in "${names[@]}"; do targets+=("${n}_bench"); done
cmake --build --preset default -j "$jobs" --target "${targets[@]}"
for n in "${names[@]}"; do
  echo "== $n"
  (cd build/default/bench/$n && OMP_NUM_THREADS=1 "./${n}_bench")
done
