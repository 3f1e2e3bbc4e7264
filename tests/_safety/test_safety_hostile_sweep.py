"""Every numeric input of the gate as a caller's numpy array that code of the
caller's resizes in place (refcheck=False, which frees its old cells) while
the call runs, at the K-th event of each kind the call reaches:

- a collection starts (gc.callbacks, a collection at every allocation, the
  free lists emptied and older objects frozen first), a finalizer runs
  inside one, an import is made, the meta path is asked;
- a key of the call's mappings, or a name of the module's namespace, is
  compared (a str subclass key whose __eq__ runs);
- an item of another input is converted (its __float__, __array__,
  __index__ or __len__), every other input of the call given as a list;
- an attribute of numpy's module is looked up, numpy.asarray is called.

Each function of the gate that reads numbers is swept called directly and
through capture_user_call (hostile_sweep_child.py lists the roads: the
function, the input, float64 or int64, the response's form). Beside each
case numpy's own conversion and a scan of the same value run under the same
event; where numpy dies too the case is skipped (counted apart). The gate
must live wherever numpy does: end in a result or an exception, which this
test also requires to be a SafetyError or the kind the same call ends in
with no resize.

The cases run in a child, each in a process of its own forked from it (so
that each starts from the same state, and a case that dies is recorded
while the next goes on). By default the sweep takes a few K of each
function, input and event, each time in another of the input's variants;
QUORVAL_SWEEP=full takes every K of every variant and prints the figures
(scripts/safety_sweep.sh), QUORVAL_SWEEP_REPORT=path writes them as
JSON too."""
import collections
import inspect
import json
import os
import pathlib
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests._safety.conftest import unmap_freed_blocks

np = pytest.importorskip("numpy")

CHILD = pathlib.Path(__file__).with_name("hostile_sweep_child.py")
FULL = os.environ.get("QUORVAL_SWEEP", "") == "full"
# The K of each road and event in the default run: the first, the last and
# a few between. A crash is found wherever the resize falls between the
# gate's taking of cells and its reading of them; the full mode finds them
# all, the default run guards the roads.
SAMPLE = 3
# The exit status of a case whose own code (not the gate) failed, as the
# child sets it.
HARNESS_FAILED = 97
WORKERS = int(os.environ.get("QUORVAL_SWEEP_WORKERS") or max(1, min(3, os.cpu_count() or 1)))
# QUORVAL_SWEEP_SKIPPED=1: the gate runs too where numpy's own road died,
# its endings counted apart (figures only: nothing is asserted of them).
SKIPPED = bool(os.environ.get("QUORVAL_SWEEP_SKIPPED"))


def child_source():
    return inspect.getsource(unmap_freed_blocks) + CHILD.read_text()


def _text(out):
    if out is None:
        return ""
    return out.decode(errors="replace") if isinstance(out, bytes) else out


class Sweep:
    """The figures of a sweep, gathered from the children's lines."""

    def __init__(self):
        self.counts = {}            # (road, event) -> events of the run with no resize
        self.baseline = {}          # (road, event) -> how that run ended
        self.calls = 0              # gate calls with the resize armed
        self.endings = collections.Counter()
        self.odd = collections.defaultdict(set)  # (road, event) -> endings beside SafetyError and the baseline
        self.skipped = []           # (road, event, k, stage): numpy died too
        self.crashes = []           # (road, event, k, exit status): the gate died where numpy lived
        self.count_crashes = []     # (road, event, exit status): died with no resize
        self.beyond = collections.Counter()  # the gate's endings where numpy died (QUORVAL_SWEEP_SKIPPED)
        self.children = 0
        self.planned = 0            # roads x events asked for


def run_items(run_python, items, sweep, timeout):
    """Runs the plan's items in a child, which forks a process for each case
    (hostile_sweep_child.in_fork): a case that kills its process is
    recorded and the next one goes on. Should the child itself die (a road
    that crashes with no event, met while it warms up), the next child goes
    on after that road."""
    source = child_source()
    pending = list(items)
    by_index = {item[0]: item for item in items}
    ks_of = {}  # item -> the K its count chose
    while pending:
        plan = {"mode": "full" if FULL else SAMPLE, "items": pending, "skipped": SKIPPED}
        try:
            r = run_python(source, "-u", "-X", "faulthandler", input=json.dumps(plan), timeout=timeout)
            out, code, err = r.stdout, r.returncode, r.stderr
        except subprocess.TimeoutExpired as exc:
            out, code, err = _text(exc.stdout), "timeout", _text(exc.stderr)
        sweep.children += 1
        at, done = None, False
        for line in out.splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue  # a line cut short by the child's end
            tag = rec[0]
            if tag == "at":
                at = rec
                continue
            if tag == "done":
                done = True
                continue
            i = rec[1]
            _, road, event, _ = by_index[i]
            if tag == "count":
                n, ks, end, _ = rec[2:]
                sweep.counts[road, event] = n
                sweep.baseline[road, event] = end
                ks_of[i] = ks
            elif tag == "end":
                k, end, text, numpy_end = rec[2:]
                sweep.calls += 1
                sweep.endings[end] += 1
                # numpy's own conversion under the same event, or after the
                # resize, may end in an error too (pandas refuses a frame
                # resized under it): the gate may end in the same.
                if end not in ("result", "SafetyError", sweep.baseline.get((road, event)), *numpy_end):
                    sweep.odd[road, event].add(f"{end}: {text}")
            elif tag == "beyond":
                k, status, end = rec[2:]
                sweep.beyond["crash" if status else end] += 1
            elif tag == "died":
                k, status = rec[2:]
                stage = at[2]
                if status == HARNESS_FAILED:
                    raise AssertionError(f"the sweep's own code failed in {road}, {event}, K {k}:\n{err[-3000:]}")
                if stage == "count":
                    sweep.count_crashes.append((road, event, status))
                elif stage in ("control", "forced"):
                    sweep.skipped.append((road, event, k, stage))
                else:
                    sweep.calls += 1
                    sweep.crashes.append((road, event, k, status))
        if done:
            return
        if at is None or at[2] != "warm":
            raise AssertionError(f"the sweep's child ended ({code}) outside a case:\n{err[-3000:]}")
        # The road died with no event at all, before any case: nothing of it can run.
        road = by_index[at[1]][1]
        sweep.count_crashes.append((road, "(none)", code))
        pos = next(p for p, item in enumerate(pending) if item[0] == at[1])
        pending = [item for item in pending[pos:] if item[1] != road]


def sweep_all(run_python, roads=None, events=None, timeout=None):
    """The sweep of the roads and events given (all by default), in a few
    children side by side."""
    source = child_source()
    r = run_python(source, input=json.dumps({"list": True}))
    assert r.returncode == 0, r.stderr[-3000:]
    _, all_roads, all_events = json.loads(r.stdout.strip().splitlines()[-1])
    # QUORVAL_SWEEP_ROADS and QUORVAL_SWEEP_EVENTS narrow a run by hand:
    # the roads whose name holds that text, the events named (commas).
    only = os.environ.get("QUORVAL_SWEEP_ROADS", "")
    roads = [r for r in (all_roads if roads is None else roads) if only in r]
    named = [e for e in os.environ.get("QUORVAL_SWEEP_EVENTS", "").split(",") if e]
    events = [e for e in (all_events if events is None else events) if not named or e in named]
    if FULL:
        pairs = [(road, event) for road in roads for event in events]
    else:
        # Each function and input meets every event, each time in another
        # of its variants (dtype, form): every variant meets some event.
        variants = collections.defaultdict(list)
        for road in roads:
            variants[tuple(road.split("|")[:2])].append(road)
        pairs = sorted((group[j % len(group)], event) for group in variants.values()
                       for j, event in enumerate(events))
    items = [[i, road, event, None] for i, (road, event) in enumerate(pairs)]
    # Neighbouring items share a road (and its warm-up): each worker takes a
    # run of them.
    size = -(-len(items) // WORKERS)
    chunks = [items[j:j + size] for j in range(0, len(items), size)]
    sweeps = [Sweep() for _ in chunks]
    timeout = timeout or (6 * 3600 if FULL else 600)
    with ThreadPoolExecutor(len(chunks)) as pool:
        for f in [pool.submit(run_items, run_python, c, s, timeout) for c, s in zip(chunks, sweeps)]:
            f.result()
    total = Sweep()
    total.planned = len(items)
    for s in sweeps:
        total.counts.update(s.counts)
        total.baseline.update(s.baseline)
        total.calls += s.calls
        total.endings.update(s.endings)
        for key, kinds in s.odd.items():
            total.odd[key] |= kinds
        total.skipped += s.skipped
        total.crashes += s.crashes
        total.count_crashes += s.count_crashes
        total.children += s.children
        total.beyond.update(s.beyond)
    return total


def describe(sweep):
    """The figures, and the crashes grouped by function, input and event."""
    lines = []
    build = "%s, numpy %s" % (sys.version.split()[0], np.__version__)
    if os.environ.get("QUORVAL_SANITIZER"):
        build += ", sanitizers"
    lines.append(f"sweep ({'every K' if FULL else 'sampled K'}) under Python {build}")
    lines.append(f"  roads x events: {len(sweep.counts)}; events counted: {sum(sweep.counts.values())}")
    lines.append(f"  gate calls with a resize: {sweep.calls}; children: {sweep.children}")
    lines.append(f"  skipped, numpy's own conversion died too: {len(sweep.skipped)}")
    lines.append(f"  gate crashes where numpy lived: {len(sweep.crashes)}")
    lines.append(f"  roads that died with no resize: {len(sweep.count_crashes)}")
    lines.append("  endings: " + ", ".join(f"{k} {v}" for k, v in sorted(sweep.endings.items())))
    if sweep.beyond:
        lines.append("  the gate where numpy died: " + ", ".join(f"{k} {v}" for k, v in sorted(sweep.beyond.items())))
    per_event = collections.Counter()
    for (road, event), n in sweep.counts.items():
        per_event[event] += n
    lines.append("  events by kind: " + ", ".join(f"{k} {v}" for k, v in sorted(per_event.items())))
    crashes = by_road(sweep.crashes)
    if crashes:
        lines.append("  crashes (function | input | dtype | form, event: K of all):")
        for (road, event), ks in crashes:
            lines.append(f"    {road}, {event}: K {compact(ks)} of {sweep.counts.get((road, event))}")
    skipped = by_road(sweep.skipped)
    if skipped:
        lines.append("  skipped (numpy died too):")
        for (road, event), ks in skipped:
            lines.append(f"    {road}, {event}: K {compact(ks)}")
    for road, event, code in sweep.count_crashes:
        lines.append(f"  died with no resize: {road}, {event} ({code})")
    if sweep.odd:
        lines.append("  endings beside a result, SafetyError and the ending with no resize:")
        for (road, event), kinds in sorted(sweep.odd.items()):
            lines.append(f"    {road}, {event}: {sorted(kinds)} (with no resize: {sweep.baseline[road, event]})")
    return "\n".join(lines)


def by_road(cases):
    """The K of (road, event, k, ...) cases, by road and event, sorted."""
    grouped = collections.defaultdict(list)
    for road, event, k, _ in cases:
        grouped[road, event].append(k)
    return sorted(grouped.items())


def compact(ks):
    """1-4, 7, 9-10."""
    ks = sorted(ks)
    runs, start = [], None
    for j, k in enumerate(ks):
        if start is None:
            start = k
        if j + 1 == len(ks) or ks[j + 1] != k + 1:
            runs.append(str(start) if start == k else f"{start}-{k}")
            start = None
    return ", ".join(runs)


def report(sweep):
    text = describe(sweep)
    print(text)
    path = os.environ.get("QUORVAL_SWEEP_REPORT")
    if path:
        with open(path, "w") as f:
            json.dump({
                "python": sys.version.split()[0], "numpy": np.__version__, "full": FULL,
                "sanitizers": bool(os.environ.get("QUORVAL_SANITIZER")),
                "counts": [[r, e, n, sweep.baseline.get((r, e))] for (r, e), n in sorted(sweep.counts.items())],
                "calls": sweep.calls, "endings": dict(sweep.endings), "children": sweep.children,
                "skipped": sweep.skipped, "crashes": sweep.crashes,
                "count_crashes": sweep.count_crashes, "beyond": dict(sweep.beyond),
                "odd": [[r, e, sorted(k)] for (r, e), k in sorted(sweep.odd.items())],
            }, f, indent=1)
    return text


def test_the_gate_lives_wherever_numpy_does_whatever_the_callers_code_does(run_python):
    sweep = sweep_all(run_python)
    text = report(sweep)
    assert not sweep.count_crashes, text
    assert not sweep.crashes, text
    assert not sweep.odd, text
    # Every road and event was counted, and every kind of event is met (by
    # some road: a run narrowed by hand may meet fewer).
    assert len(sweep.counts) == sweep.planned, text
    if not os.environ.get("QUORVAL_SWEEP_ROADS"):
        met = collections.Counter()
        for (road, event), n in sweep.counts.items():
            met[event] += n
        assert all(met.values()), text


# ------------------------------------------------------------------ roads of record
#
# Three roads that read freed cells, each called as a caller would write it.
# The child tries every K up to a bound, one call each, and prints how each
# call ended; a crash ends it and fails the test.

RECORD = r'''
import gc
import json
import types

import numpy as np
from quorval import _safety as S

try:
    import pandas  # noqa: F401 - imported before the call, as the caller's program would
except ImportError:
    pass

unmap_freed_blocks()


def given(form, a):
    """The model call's response `a` given as values, by name from data, or as a pair."""
    if form == "values":
        return {"model": {"response": a}}
    if form == "data":
        return {"model": {"response": "y"}, "data": {"y": a}}
    return {"model": {"response": ("y", a)}}


def ended(call):
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - every ending is reported
        return type(exc).__name__
    return "result"
'''

WATCHED = r'''
state = {"n": 0, "k": 0, "y": None}


class Watched(types.ModuleType):
    """numpy's module, its lookups watched: the k-th lookup of asarray resizes."""

    def __getattribute__(self, name):
        if name == "asarray" and state["y"] is not None:
            state["n"] += 1
            if state["n"] == state["k"]:
                state["y"].resize(1, refcheck=False)
        return types.ModuleType.__getattribute__(self, name)


ends = []
for k in range(1, 7):
    state.update(n=0, k=k, y=None)
    np.__class__ = Watched
    state["y"] = y = np.full(200_000, 0.5)
    ends.append(ended(lambda: S.enforce_beta_support(given(FORM, y), families=("beta",))))
    np.__class__ = types.ModuleType
    state["y"] = None
print(json.dumps(ends))
'''

WRAPPED = r'''
real = np.asarray
ends = []
for k in range(1, 9):
    a = np.full(40_000, FILL)
    calls = [0]

    def asarray(*args, **kwargs):
        calls[0] += 1
        if calls[0] == k:
            a.resize(1, refcheck=False)
        return real(*args, **kwargs)

    np.asarray = asarray
    kwargs = dict(given("values", a), family=FAMILY)
    ends.append(ended(lambda: S.capture_user_call((), kwargs)))
    np.asarray = real
print(json.dumps(ends))
'''

COLLECTED = r'''
ends = []
for k in range(1, 9):
    y = np.full(40_000, 0.5)
    seen = [0]

    def on_gc(phase, info):
        if phase == "start":
            seen[0] += 1
            if seen[0] == k:
                y.resize(1, refcheck=False)

    # The free lists emptied and every older object frozen: the call's
    # allocations reach the allocator, and a collection starts at each.
    gc.collect()
    gc.freeze()
    gc.callbacks.append(on_gc)
    gc.set_threshold(1, 10**6, 10**6)
    try:
        ends.append(ended(lambda: S.enforce_beta_support(given(FORM, y), families=("beta",))))
    finally:
        gc.set_threshold(700, 10, 10)
        gc.callbacks.remove(on_gc)
        gc.unfreeze()
print(json.dumps(ends))
'''


def record_child(run_python, body, **names):
    code = inspect.getsource(unmap_freed_blocks) + RECORD
    code += "".join(f"{name} = {value!r}\n" for name, value in names.items()) + body
    r = run_python(code)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("form", ["values", "data", "pair"])
def test_a_lookup_on_a_watched_numpy_module_resizing_the_beta_response_is_survived(run_python, form):
    # The beta check looked asarray up again after taking the response's
    # cells; the watched module's lookup freed them.
    ends = record_child(run_python, WATCHED, FORM=form)
    assert set(ends) <= {"result", "SafetyError"}, ends


@pytest.mark.parametrize("family, fill", [("beta", 0.5), ("gaussian", 1.0), ("poisson", 1.0), ("binomial", 1.0)])
def test_a_wrapper_of_numpy_asarray_resizing_the_response_is_survived_through_the_gate(run_python, family, fill):
    # The support checks converted the response through numpy's asarray as
    # the module names it, then read cells taken before a later call of it.
    ends = record_child(run_python, WRAPPED, FAMILY=family, FILL=fill)
    assert set(ends) <= {"result", "SafetyError"}, ends


@pytest.mark.parametrize("form", ["values", "data", "pair"])
def test_a_collection_resizing_the_beta_response_is_survived_with_the_free_lists_empty(run_python, form):
    # On 3.9 the allocations of the beta check's own steps start collections
    # between taking the response's cells and reading them.
    ends = record_child(run_python, COLLECTED, FORM=form)
    assert set(ends) <= {"result", "SafetyError"}, ends
