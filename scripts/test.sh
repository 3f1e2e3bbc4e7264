#!/usr/bin/env bash
# Builds the package with its test dependencies into a fresh virtual
# environment and runs the test suite against the installed package.
#   bash scripts/test.sh                          # with python3
#   PYTHON=/path/to/python bash scripts/test.sh   # with another interpreter
#   VENV=/path/to/venv bash scripts/test.sh       # into this environment, kept afterwards
#   DEPS=oldest bash scripts/test.sh              # every dependency at its floor (Python 3.9)
#   DEPS=none bash scripts/test.sh                # a plain `pip install .`: no numpy, scipy or pandas
#   DEPS=numpy2.0 bash scripts/test.sh            # numpy 2.0 with the newest scipy and pandas that run with it
#   TESTS=tests/_safety bash scripts/test.sh      # one folder of the tests (default: all of tests)
#   WITHOUT="numpy scipy pandas" bash scripts/test.sh   # then again with each of these blocked
#   QUORVAL_WERROR=ON bash scripts/test.sh        # compiler warnings fail the build (CI)
#   WHEELS=/path/to/dir bash scripts/test.sh      # share the build with other runs of this interpreter
# The tests run side by side on every core this process may use
# (pytest-xdist's -n auto; -n 0 among the extra arguments runs them in one
# process). Extra arguments go to pytest. Everything else the run creates (the
# environment, pip's build folders, the tests' temporary files) lies in one
# temporary folder that is removed however the run ends. Ctrl-C, or an INT
# sent to this script alone, ends the run and all it started with one line and
# exit status 130; a TERM ends it with 143 (scripts/fresh_env.sh, scripts/jobs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fresh_env.sh test.sh

install_package

# Here the test-only module must be present (tests/host fail rather than
# skip), unless the install is a user's plain one.
if [ "${DEPS:-}" = none ]; then
  unset QUORVAL_REQUIRE_HOSTCHECK
else
  export QUORVAL_REQUIRE_HOSTCHECK=1
fi
pytest=("$venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp "$scratch/pytest" "${side_by_side[@]}")
run_job "${pytest[@]}" "${TESTS:-tests}" "$@"

# Each package named in WITHOUT blocked in turn, in this interpreter and in
# every child the tests start (tests/without): a test that needs it must
# skip, not fail or stop the collection. The long runs (marked slow: fuzzing,
# the hostile sweep) ran above and are not repeated. A run that fails does
# not stop the next.
failed=()
for package in ${WITHOUT:-}; do
  echo "test.sh: the tests again with $package blocked"
  run_job env QUORVAL_TEST_WITHOUT="$package" PYTHONPATH="$PWD/tests/without${PYTHONPATH:+:$PYTHONPATH}" \
    "${pytest[@]}" -m "not slow" "${TESTS:-tests}" "$@" \
    || failed+=("$package")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "test.sh: the tests failed with ${failed[*]} blocked (above)" >&2
  exit 1
fi
