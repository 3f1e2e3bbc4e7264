#!/usr/bin/env bash
# Builds the package with its test dependencies into a fresh virtual
# environment and runs the test suite against the installed package.
#   bash scripts/test.sh                          # with python3
#   PYTHON=/path/to/python bash scripts/test.sh   # with another interpreter
#   VENV=/path/to/venv bash scripts/test.sh       # into this environment, kept afterwards
# Extra arguments go to pytest. Everything else the run creates (the
# environment, pip's build folders, the tests' temporary files) lies in one
# temporary folder that is removed however the run ends.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
if ! "$py" -c 'import sys' >/dev/null 2>&1; then
  echo "test.sh: cannot run '$py'; set PYTHON to the path of a Python 3.9+ interpreter (see README.md)" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorval-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp
venv=${VENV:-$scratch/venv}

"$py" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
echo "test.sh: compiling quorval's C++ extension modules for" \
  "$("$venv/bin/python" -c 'import sys; print("Python " + sys.version.split()[0])')" \
  "with $CMAKE_BUILD_PARALLEL_LEVEL parallel jobs (about a minute on 4 cores, a few minutes on one)"
# QUORVAL_TESTING adds the test-only module quorval._hostcheck. pip's whole
# output goes to a log; the build's own progress lines are shown as they come,
# and the whole log when the install fails.
log=$scratch/install.log
set +e
"$venv/bin/python" -m pip install -v --config-settings=cmake.define.QUORVAL_TESTING=ON ".[test]" 2>&1 \
  | tee "$log" | grep --line-buffered -E '^ *(\*\*\* |\[[0-9]+/[0-9]+\] |Successfully installed )'
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
  cat "$log" >&2
  echo "test.sh: installing the package failed (pip's whole output above)" >&2
  exit "$rc"
fi

# Here the test-only module must be present: tests/host fail rather than skip.
export QUORVAL_REQUIRE_HOSTCHECK=1
"$venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp "$scratch/pytest" tests "$@"
