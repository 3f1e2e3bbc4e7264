# Sourced by test.sh and sanitize.sh (never run by itself):
#   . scripts/fresh_env.sh NAME      # NAME starts the script's messages
#   install_package                  # the package into a fresh $venv
# Checks the interpreter ($PYTHON, else python3) and makes one temporary
# folder, $scratch, removed however the run ends, in which everything the run
# creates lies: the environment (unless VENV names one to keep), pip's build
# folders and the tests' temporary files. Sets py, scratch and venv.
who=$1
py=${PYTHON:-python3}
if ! "$py" -c 'import sys' >/dev/null 2>&1; then
  echo "$who: cannot run '$py'; set PYTHON to the path of a Python 3.9+ interpreter (see README.md)" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorval-${who%.sh}.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp
venv=${VENV:-$scratch/venv}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

# A fresh environment at $venv with the package, its test dependencies and
# the test-only module quorval._hostcheck (QUORVAL_TESTING); build settings
# of scikit-build-core (SKBUILD_*) pass through the environment. pip's whole
# output goes to a log; the build's own progress lines are shown as they
# come, and the whole log when the install fails.
install_package() {
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
  echo "$who: compiling quorval's C++ extension modules for" \
    "$("$venv/bin/python" -c 'import sys; print("Python " + sys.version.split()[0])')" \
    "with $CMAKE_BUILD_PARALLEL_LEVEL parallel jobs (about a minute on 4 cores, a few minutes on one)"
  local log=$scratch/install.log rc
  set +e
  "$venv/bin/python" -m pip install -v --config-settings=cmake.define.QUORVAL_TESTING=ON ".[test]" 2>&1 \
    | tee "$log" | grep --line-buffered -E '^ *(\*\*\* |\[[0-9]+/[0-9]+\] |Successfully installed )'
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then
    cat "$log" >&2
    echo "$who: installing the package failed (pip's whole output above)" >&2
    exit "$rc"
  fi
}
