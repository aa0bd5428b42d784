#!/usr/bin/env bash
# Builds the libFuzzer target of the model reader (the `fuzz` preset: clang, ASan and
# UBSan) and runs it, seeded with the model writer's files of every kind.
#   bash scripts/fuzz.sh ci        about one minute; exits non-zero on a finding
#   bash scripts/fuzz.sh [SECONDS] a local run (default 600 s)
# FUZZ_BUILD_DIR overrides the build directory (default build/fuzz); FUZZ_JOBS the
# number of parallel fuzzing processes (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

arg=${1:-600}
if [ "$arg" = ci ]; then seconds=60; else seconds=$arg; fi
build=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -gt 6 ] && jobs=6

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target qormodel_fuzz -j "$jobs"

py=/usr/bin/python3
[ -x "$py" ] || py=python3
seeds="$build/fuzz-seeds/qormodel"
corpus="$build/fuzz-corpus/qormodel"
artifacts="$build/fuzz-artifacts/qormodel/"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$artifacts"
"$py" fuzz/make_seeds.py "$seeds"

workers=${FUZZ_JOBS:-1}
extra=()
if [ "$workers" -gt 1 ]; then extra=(-fork="$workers"); fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz/qormodel_fuzz" "${extra[@]}" -max_total_time="$seconds" -max_len=65536 \
  -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts" \
  "$corpus" "$seeds"
