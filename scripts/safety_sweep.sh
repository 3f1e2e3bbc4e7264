#!/usr/bin/env bash
# The hostile sweep of the safety gate in its full mode: every function of
# quorval._safety that reads numbers, at each numeric input, in each of the
# input's variants, with code of the caller's acting on it (a resize in
# place, smaller or larger, a new state or shape by __setstate__, a dtype's
# byte order turned, a new class, a list emptied, reversed or rewritten) at
# every event of each kind the call reaches (among them the gate's record of
# the class it last judged sound letting a class go), with numpy's identity
# as loaded, its compiled module out of sys.modules and its C interface table
# replaced (tests/_safety/test_safety_hostile_sweep.py). The gate hands numpy
# the caller's value itself wherever code of the caller's could run while it
# is read: it must live wherever numpy's own conversion of the same value
# under the same event and action lives, and give numpy's values or a
# refusal; a class naming numpy's types standing when the call begins is
# refused wherever the gate's quiet walk sees it. Prints the figures: cases
# and events, gate calls, cases skipped because numpy's own conversion died
# too (by action, a class naming numpy's types given during the call among
# them), the crashes grouped by function, input, event, action and numpy's
# state, endings in values other than numpy's (and, apart, those on the values
# numpy's own cast gives at the gate's point for an array of objects given a
# new state while numpy cast it), and classes given before the call that the
# gate did not refuse.
#   scripts/safety_sweep.sh                      # python3, against src/ (scripts/dev_build.sh first)
#   PYTHON=/path/to/python scripts/safety_sweep.sh
#   REPORT=sweep.json scripts/safety_sweep.sh    # the figures as JSON too
#   QUORVAL_SWEEP_ROADS=enforce_beta QUORVAL_SWEEP_EVENTS=collection,import scripts/safety_sweep.sh
#   QUORVAL_SWEEP_ACTIONS=dtype,object QUORVAL_SWEEP_NUMPY=loaded scripts/safety_sweep.sh
#   QUORVAL_SWEEP_NUMPY=loaded scripts/safety_sweep.sh   # one shard: a state of numpy per run, side by
#                                                       # side ("loaded", "module out", "table replaced")
#   QUORVAL_SWEEP_WORKERS=2 scripts/safety_sweep.sh   # children side by side (default: up to 3)
#   QUORVAL_SWEEP_SKIPPED=1 scripts/safety_sweep.sh     # the gate also where numpy died (counted apart)
# Extra arguments go to pytest. The package is the one PYTHONPATH finds
# first (src/ is put before it).
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
export QUORVAL_SWEEP=full
[ -z "${REPORT:-}" ] || export QUORVAL_SWEEP_REPORT=$REPORT
export PYTHONPATH=$PWD/src${PYTHONPATH:+:$PYTHONPATH}
# Without the gate built into src/ for this interpreter every child of the
# sweep dies on its import, in thousands of lines of tracebacks: one line
# says what to run instead.
if ! "$py" -c '' 2>/dev/null; then
  echo "safety_sweep.sh: cannot run '$py'; set PYTHON to the path of a Python 3.9+ interpreter" >&2
  exit 2
fi
if ! "$py" -c 'import quorval._safety' >/dev/null 2>&1; then
  echo "safety_sweep.sh: quorval._safety does not import from src/ with '$py'; build it first: PYTHON='$py' scripts/dev_build.sh _safety" >&2
  exit 2
fi
# The figures are printed once by the sweep's tests (-s) whether they pass or
# not, beside the check of every view of another root and the roads of record.
exec "$py" -m pytest -q -s -p no:cacheprovider tests/_safety/test_safety_hostile_sweep.py "$@"
