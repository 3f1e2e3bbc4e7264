#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own virtual environment, runs the test suite and a fuzz run of the file
# readers under them, and fails on any sanitizer report (of any process,
# children included) as on any failing test.
#   bash scripts/sanitize.sh                        # python3, a temporary environment
#   PYTHON=python3.9 bash scripts/sanitize.sh       # another interpreter
#   VENV=/tmp/asan-venv bash scripts/sanitize.sh    # keep the environment there
#   FUZZ_COUNT=100000 bash scripts/sanitize.sh -k tripfile   # pytest arguments pass through
#   FUZZ_JOBS=8 bash scripts/sanitize.sh            # batches of the fuzz run side by side (default 4)
#   QUORVAL_WERROR=ON bash scripts/sanitize.sh      # compiler warnings fail the build (CI)
# The host interpreter's own leaks are not ours: leak detection is off, and
# PYTHONMALLOC=malloc lets the sanitizer see every object allocation.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fresh_env.sh sanitize
compile_cost="about 17 CPU-minutes with the sanitizers"
# Its build is its own: never a wheel of a test build.
unset WHEELS

# The sanitizer runtime must come first; the C++ runtime is preloaded with
# it, since the interpreter itself does not load it and the runtime's
# exception interception needs it at start.
libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
for lib in "$libasan" "$libstdcxx"; do
  if [ ! -f "$lib" ]; then
    echo "sanitize: this compiler has no $(basename "$lib") (g++ -print-file-name gave '$lib')" >&2
    exit 1
  fi
done

echo "=== sanitizer build under $("$py" -c 'import sys; print(sys.version.split()[0])') into $venv"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# -O1 and line tables (-g1): the sanitizers' own advice for speed, and enough
# for a report's stack to name function, file and line; the fuller -O2 -g
# compiles for half as long again.
SKBUILD_CMAKE_BUILD_TYPE=RelWithDebInfo \
SKBUILD_CMAKE_ARGS="-DCMAKE_CXX_FLAGS=$sanitize;-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG;-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined;-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" \
  install_package

# Reports go to files, one per process, so a child's report is never lost in
# captured output.
logs=$scratch/reports
mkdir -p "$logs"
export LD_PRELOAD="$libasan:$libstdcxx${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
export PYTHONMALLOC=malloc
export QUORVAL_SANITIZER=address,undefined
# The test-only module is built here: tests/host fail rather than skip.
export QUORVAL_REQUIRE_HOSTCHECK=1

status=0
echo "=== tests under the sanitizers"
run_job "$venv/bin/python" -m pytest -q -p no:cacheprovider "${side_by_side[@]}" tests "$@" || status=1
echo "=== fuzz run of the readers under the sanitizers"
# The default count's four batches side by side, however many cores there
# are: their children wait on forks often enough that four keep two cores
# busier than two do (fuzz.py's own default is one job on two cores).
run_job "$venv/bin/python" scripts/fuzz.py --count "${FUZZ_COUNT:-20000}" --seed "${FUZZ_SEED:-4}" \
  --jobs "${FUZZ_JOBS:-4}" || status=1

unset LD_PRELOAD
if [ -n "$(ls -A "$logs")" ]; then
  echo "=== sanitizer reports" >&2
  for f in "$logs"/*; do echo "--- $f" >&2; cat "$f" >&2; done
  status=1
fi
if [ $status -ne 0 ]; then echo "=== sanitizer run FAILED" >&2; else echo "=== sanitizer run clean"; fi
exit $status
