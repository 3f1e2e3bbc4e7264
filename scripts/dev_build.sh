#!/usr/bin/env bash
# Developer build: compiles the named extension modules (all when none are
# named) straight into src/quorval, so `PYTHONPATH=src python -m pytest` runs
# the tests against the source tree.
#   scripts/dev_build.sh [-B build-dir] [module ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bdir=build/dev
if [ "${1:-}" = "-B" ]; then bdir=$2; shift 2; fi
py=${PYTHON:-python3}
if [ ! -f "$bdir/CMakeCache.txt" ]; then
  cmake -S . -B "$bdir" -G Ninja -DQUORVAL_INPLACE=ON -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$(command -v "$py")" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
if [ $# -eq 0 ]; then
  cmake --build "$bdir"
else
  cmake --build "$bdir" --target "$@"
fi
