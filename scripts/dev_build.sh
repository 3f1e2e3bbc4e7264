#!/usr/bin/env bash
# Developer build: compiles the named extension modules (all when none are
# named) straight into src/quorval, so `PYTHONPATH=src python -m pytest` runs
# the tests against the source tree.
#   scripts/dev_build.sh [-B build-dir] [module ...]
#   PYTHON=/path/to/python scripts/dev_build.sh    # build for that interpreter
#   QUORVAL_WERROR=ON scripts/dev_build.sh         # warnings fail the build, as in CI
# Needs cmake (3.18 or newer) and ninja, on PATH or beside the interpreter
# (as pip installs them into an environment), and pybind11 importable by the
# interpreter. The build folder is configured afresh when it has never been
# configured successfully (a failed or interrupted configure is redone) and
# when the interpreter or QUORVAL_WERROR differs from its last configure.
set -euo pipefail
cd "$(dirname "$0")/.."
bdir=build/dev
if [ "${1:-}" = "-B" ]; then
  [ $# -ge 2 ] || { echo "dev_build.sh: -B needs a build folder" >&2; exit 2; }
  bdir=$2
  shift 2
fi
py=${PYTHON:-python3}
werror=${QUORVAL_WERROR:-OFF}

# The interpreter itself (not a version manager's shim) and its version.
if ! interp=$("$py" -c 'import sys; print(sys.executable); print(sys.version.split()[0])' 2>/dev/null); then
  echo "dev_build.sh: cannot run '$py'; set PYTHON to the path of a Python 3.9+ interpreter" >&2
  exit 2
fi
exe=${interp%$'\n'*}
version=${interp#*$'\n'}
# Tools that pip installed into the interpreter's environment count too.
PATH=$PATH:$("$py" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
for tool in cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "dev_build.sh: $tool not found (on PATH or beside $exe); install it, e.g. '$exe -m pip install $tool'" >&2
    exit 2
  fi
done
if ! pybind11_dir=$("$py" -m pybind11 --cmakedir 2>/dev/null); then
  echo "dev_build.sh: pybind11 is not importable by $exe; install it with '$exe -m pip install pybind11'" >&2
  exit 2
fi

# What the folder was last configured for; written only after a configure
# succeeded, and removed before the next one starts.
stamp=$bdir/quorval-configured
want="$exe $version QUORVAL_WERROR=$werror"
if [ ! -f "$bdir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "dev_build.sh: configuring $bdir for Python $version ($exe)"
  mkdir -p "$bdir"
  # Nothing cached from an earlier configure (another interpreter's paths, a
  # half-written cache) is kept; compiled objects stay and ninja decides
  # which of them to rebuild.
  rm -rf "$stamp" "$bdir/CMakeCache.txt" "$bdir/CMakeFiles"
  # CMake's progress goes to a log and its errors and warnings to another, so
  # that a failure shows the progress first and the error last, just above
  # the line that says it failed.
  if ! cmake -S . -B "$bdir" -G Ninja -DQUORVAL_INPLACE=ON -DCMAKE_BUILD_TYPE=Release \
      -DQUORVAL_WERROR="$werror" -DPython_EXECUTABLE="$exe" -Dpybind11_DIR="$pybind11_dir" \
      >"$bdir/configure.log" 2>"$bdir/configure-errors.log"; then
    cat "$bdir/configure.log" "$bdir/configure-errors.log" >&2
    echo "dev_build.sh: configuring $bdir failed (CMake's error above); the next run configures again" >&2
    exit 1
  fi
  cat "$bdir/configure-errors.log" >&2
  echo "$want" >"$stamp"
fi
if [ $# -eq 0 ]; then
  cmake --build "$bdir"
else
  cmake --build "$bdir" --target "$@"
fi
