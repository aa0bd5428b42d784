#!/usr/bin/env bash
# Builds the default configuration and runs every test: the C++ unit tests (CTest)
# and the Python tests (pytest). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 4)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# The Python tests run under Debian's interpreter, which has NumPy and PyTorch.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
pytest_dirs=()
for d in testing python/tests; do
  if compgen -G "$d/**/test_*.py" >/dev/null || compgen -G "$d/test_*.py" >/dev/null; then
    pytest_dirs+=("$d")
  fi
done
if [ ${#pytest_dirs[@]} -gt 0 ]; then
  PYTHONPATH="$PWD:$PWD/build/default/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$py" -m pytest -q -p no:cacheprovider "${pytest_dirs[@]}"
fi
