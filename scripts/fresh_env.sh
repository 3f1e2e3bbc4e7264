# Sourced by test.sh and sanitize.sh (never run by itself):
#   . scripts/fresh_env.sh NAME      # NAME starts the script's messages
#   install_package                  # the package into a fresh $venv
# Checks the interpreter ($PYTHON, else python3) and makes one temporary
# folder, $scratch, removed however the run ends, in which everything the run
# creates lies: the environment (unless VENV names one to keep), pip's build
# folders and the tests' temporary files. Sets py, scratch and venv.
# Settings read from the environment:
#   DEPS=oldest        numpy, scipy, pandas and threadpoolctl at exactly the
#                      floors of pyproject.toml's dependencies and test extra
#                      (CI's Python 3.9 leg); otherwise pip picks the newest
#                      releases
#   DEPS=none          a user's plain `pip install .` (threadpoolctl, no
#                      numpy, scipy or pandas, no test-only module) plus pytest
#                      and pytest-xdist
#   DEPS=numpy2.0      numpy's first series of numpy 2 (2.0.x), with the
#                      newest scipy and pandas that run with it (CI runs the
#                      safety gate's tests so on Python 3.9)
#   QUORVAL_WERROR=ON  compiler warnings fail the build (CI)
#   WHEELS=dir         the test build's wheel is taken from dir when one built
#                      for this interpreter lies there, and built into it
#                      otherwise, so that runs with the same interpreter and
#                      settings share one build (CI's two Python 3.9 legs)
who=$1
py=${PYTHON:-python3}
if ! "$py" -c 'import sys' >/dev/null 2>&1; then
  echo "$who: cannot run '$py'; set PYTHON to the path of a Python 3.9+ interpreter (see README.md)" >&2
  exit 2
fi
case ${DEPS:-} in
  "" | oldest | none | numpy2.0) ;;
  *) echo "$who: DEPS must be 'oldest', 'none', 'numpy2.0' or unset, not '$DEPS'" >&2; exit 2 ;;
esac
# A user's plain install is built as a user builds it, never taken from a
# test build.
if [ -n "${WHEELS:-}" ] && [ "${DEPS:-}" = none ]; then
  echo "$who: WHEELS holds test builds; DEPS=none builds the package as a user's plain install does" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorval-${who%.sh}.XXXXXX")
if [ -n "${VENV:-}" ]; then
  scratch_holds="pip's build folders and the tests' temporary files"
else
  scratch_holds="the test environment, pip's build folders and the tests' temporary files"
fi
# The removal takes a while (tens of thousands of files): it is announced,
# except after an interrupt, whose own line already says it, and another
# Ctrl-C does not cut it short. After an interrupt a process it is still
# ending (a compiler, pip's helper) may write for a moment longer, so the
# folder is looked at again a moment later and removed again if it is back.
announce_removal=1
remove_scratch() {
  trap '' INT
  local tries=0
  [ -z "$announce_removal" ] || echo "$who: removing $scratch ($scratch_holds)" >&2
  while [ -e "$scratch" ] && [ $tries -lt 20 ]; do
    rm -rf "$scratch" 2>/dev/null || true
    [ -n "$announce_removal" ] || sleep 0.25
    tries=$((tries + 1))
  done
  if [ -e "$scratch" ]; then
    echo "$who: could not remove $scratch" >&2
  fi
}

. scripts/jobs.sh
# Ctrl-C ends the run with one line of this script's own (after pytest's
# report of the interrupt, when the tests were running) and exit status 130.
interrupted() {
  trap - INT
  announce_removal=
  stop_job INT
  echo "$who: interrupted; removing $scratch" >&2
  exit 130
}
terminated() {
  trap - TERM
  stop_job TERM
  exit 143
}
trap remove_scratch EXIT
trap interrupted INT
trap terminated TERM
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp
venv=${VENV:-$scratch/venv}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

# `>=` floors of the dependencies and the test extra in pyproject.toml as
# `==` pins, one a line.
oldest_pins() {
  "$py" - <<'EOF'
import re

text = open("pyproject.toml", encoding="utf-8").read()
project = re.search(r"^\[project\]$(.*?)(?=^\[)", text, re.M | re.S)
dependencies = re.search(r"^dependencies\s*=\s*\[(.*?)\]", project.group(1), re.M | re.S)
extras = re.search(r"^\[project\.optional-dependencies\]$(.*?)(?=^\[)", text, re.M | re.S)
test = re.search(r"^test\s*=\s*\[(.*?)\]", extras.group(1), re.M | re.S)
for requirement in re.findall(r'"([^"]+)"', dependencies.group(1) + test.group(1)):
    floor = re.fullmatch(r"\s*([A-Za-z0-9_.-]+)\s*>=\s*([0-9][0-9.]*)\s*", requirement)
    if floor:
        print(f"{floor.group(1)}=={floor.group(2)}")
EOF
}

# What compiling costs, said in the line before it starts (sanitize.sh
# says its own).
compile_cost="about 5 CPU-minutes"

# pip, run with the arguments given: its whole output goes to $log, the
# build's own progress lines to the terminal as they come; ends with pip's
# status.
pip_run() {
  set +e
  "$venv/bin/python" -m pip "$@" 2>&1 \
    | tee "$log" | grep --line-buffered -E '^ *(\*\*\* |\[[0-9]+/[0-9]+\] |Successfully installed )'
  exit "${PIPESTATUS[0]}"
}

# The build's settings: a user's plain install, and the test build with the
# test-only module.
plain_build=(--config-settings=cmake.define.QUORVAL_WERROR="${QUORVAL_WERROR:-OFF}")
test_build=("${plain_build[@]}" --config-settings=cmake.define.QUORVAL_TESTING=ON)

# pytest's arguments that run the tests side by side on every core this
# process may use; the cases that share one expensive fixture (the gate's
# hostile sweep) run in one worker, so that it is made once.
side_by_side=(-n auto --dist loadgroup)

# pip's install of the package (built here, or from the wheel in $wheel).
pip_install_package() {
  if [ -n "$wheel" ]; then
    pip_run install -v ${pins[@]+"${pins[@]}"} "$wheel[test]"
  elif [ "${DEPS:-}" = none ]; then
    pip_run install -v ${pins[@]+"${pins[@]}"} "${plain_build[@]}" . pytest pytest-xdist
  else
    pip_run install -v ${pins[@]+"${pins[@]}"} "${test_build[@]}" ".[test]"
  fi
}

# pip's build of the test wheel into $WHEELS.
pip_build_wheel() {
  pip_run wheel -v --no-deps --wheel-dir "$WHEELS" "${test_build[@]}" .
}

# The wheel of quorval in $WHEELS built for the environment's interpreter,
# if there is one.
built_wheel() {
  local tag
  tag=$("$venv/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  compgen -G "$WHEELS/quorval-*-$tag-*.whl" | head -n 1 || true
}

# A fresh environment at $venv with the package, its test dependencies and
# the test-only module quorval._hostcheck (QUORVAL_TESTING), or with
# DEPS=none the package as `pip install .` gives it, pytest and pytest-xdist; build settings
# of scikit-build-core (SKBUILD_*) pass through the environment. The whole
# log is shown when the install fails (but not when it was interrupted).
install_package() {
  local log=$scratch/install.log rc=0 pins=() constraints
  if [ "${DEPS:-}" = oldest ]; then
    constraints=$scratch/oldest.txt
    oldest_pins >"$constraints"
    if [ ! -s "$constraints" ]; then
      echo "$who: DEPS=oldest, but pyproject.toml names no '>=' floor in its dependencies or test extra" >&2
      exit 2
    fi
    pins=(--constraint "$constraints")
    echo "$who: the oldest supported dependencies:" $(cat "$constraints")
  elif [ "${DEPS:-}" = numpy2.0 ]; then
    constraints=$scratch/numpy2.0.txt
    echo "numpy==2.0.*" >"$constraints"
    pins=(--constraint "$constraints")
    echo "$who: numpy 2.0 with the newest scipy and pandas that run with it"
  fi
  if ! run_job "$py" -m venv "$venv" >"$log" 2>&1; then
    cat "$log" >&2
    echo "$who: creating the environment $venv failed (above)" >&2
    exit 1
  fi
  if ! run_job "$venv/bin/python" -m pip install --quiet --upgrade pip >"$log" 2>&1; then
    cat "$log" >&2
    echo "$who: upgrading pip in the new environment failed (pip's output above)" >&2
    exit 1
  fi
  local interpreter wheel=
  interpreter=$("$venv/bin/python" -c 'import sys; print("Python " + sys.version.split()[0])')
  if [ -n "${WHEELS:-}" ]; then
    mkdir -p "$WHEELS"
    wheel=$(built_wheel)
  fi
  if [ -n "$wheel" ]; then
    echo "$who: taking the wheel built for $interpreter by an earlier run: $wheel"
  else
    echo "$who: compiling quorval's C++ extension modules for $interpreter" \
      "with $CMAKE_BUILD_PARALLEL_LEVEL parallel jobs ($compile_cost)"
    if [ -n "${WHEELS:-}" ]; then
      run_job pip_build_wheel || rc=$?
      [ "$rc" -ne 0 ] || wheel=$(built_wheel)
      if [ "$rc" -eq 0 ] && [ -z "$wheel" ]; then
        echo "$who: pip built no wheel for $interpreter into $WHEELS" >&2
        rc=1
      fi
    fi
  fi
  [ "$rc" -ne 0 ] || run_job pip_install_package || rc=$?
  if [ "$rc" -ne 0 ]; then
    # An interrupt sent to pip alone: pip's own word for it.
    if grep -q "Operation cancelled by user" "$log"; then
      interrupted
    fi
    cat "$log" >&2
    echo "$who: installing the package failed (pip's whole output above)" >&2
    exit "$rc"
  fi
  echo "$who: installed with" "$("$venv/bin/python" - <<'EOF'
from importlib import metadata

found = []
for name in ("numpy", "scipy", "pandas", "threadpoolctl", "pytest", "pytest-xdist"):
    try:
        found.append(f"{name} {metadata.version(name)}")
    except metadata.PackageNotFoundError:
        pass
print(", ".join(found))
EOF
)"
}
