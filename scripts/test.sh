#!/usr/bin/env bash
# Installs the package with its test dependencies into a fresh virtual
# environment and runs the test suite against the installed package.
#   bash scripts/test.sh                    # with python3
#   PYTHON=python3.9 bash scripts/test.sh   # with another interpreter
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
venv=${VENV:-$(mktemp -d)/venv}
"$py" -m venv "$venv"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet ".[test]"
# Run from a folder outside the source tree's package, against the install.
"$venv/bin/python" -m pytest -q -p no:cacheprovider tests "$@"
