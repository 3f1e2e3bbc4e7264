"""Every numeric input of the gate as a caller's value that code of the
caller's changes while the call runs, at the K-th event of each kind the
call reaches:

- a collection starts (gc.callbacks, a collection at every allocation, the
  free lists emptied and older objects frozen first), a finalizer runs
  inside one, an import is made, the meta path is asked;
- a key of the call's mappings, or a name of the module's namespace, is
  compared (a str subclass key whose __eq__ runs);
- an item of another input is converted (its __float__, __array__,
  __index__ or __len__), every other input of the call given as a list, or
  an object of the value's own (a user's class) is asked a protocol, its
  length, an item or its float;
- an attribute of numpy's module is looked up, numpy.asarray is called;
- the gate's record of the class it last judged sound lets a class go: a
  class held by the record's tuples alone dies as the gate lets them go,
  and its weak reference's callback runs (and makes the next such class).

What the caller's code does there (the action):

- the array's root resized in place (refcheck=False, which frees its old
  cells), to one item or to four times its size (numpy moves the cells);
- the root given, by ndarray.__setstate__ of the same byte size, another
  dtype (int64 for float64 and back, an array of objects for either, float64
  for an array of objects) or another shape and order: numpy takes new
  cells for a small array at the address it freed, so only what the cells
  mean changed;
- the byte order of a root's dtype that carries metadata turned in place by
  dtype.__setstate__, its cells swapped to match (numpy reads the same
  values; a read in the old order reads others);
- the value's objects (a list subclass, alone or followed in a list by a
  user's sequence, a user's sequence, the items of a list, or of a list
  subclass, of a user's numbers, those of an array of objects) given, by
  __class__ assignment, a class of the same layout whose metaclass names
  numpy's abstract scalar type in its method resolution order ("forged"),
  or one whose __array__ answers other values;
- a list of a user's numbers (or a list subclass of them) emptied,
  reversed, or each of its items replaced by a user's number of -1.

The values are float64 and int64 arrays, float64 views whose roots hold
other things (datetime64, timedelta64, a record, complex numbers, a
byteswapped, unaligned, Fortran-ordered or reversed array, the records of a
DataFrame with a date index), a float64 array whose dtype carries metadata,
arrays of objects (one of a user's numbers among floats too), the sequences
and lists above, and DataFrames (with and without a date index) whose
column is named.

Each function of the gate that reads numbers is swept called directly and
through capture_user_call (hostile_sweep_child.py lists the roads: the
function, the input, the variant of the value, the response's form).
The gate hands numpy the caller's value itself wherever code of the
caller's could run while it is read, so the line the sweep draws is
numpy's own: the gate must live wherever numpy's own conversion of the
same value under the same event and action lives, and give numpy's values
or a refusal. Beside each case numpy's own conversion and a scan of the
same value run under the same event armed for the same K (numpy's road of
a frame looks its column up afresh). Where the gate's run dies, numpy's own
road is also taken to the point the gate's run was at: the conversions of a
user's numbers (those an array of objects holds among them) begun when the
action came are counted, and numpy's
conversion of a value made alike is acted on inside that conversion or the
next (an event may come as the next one is called, before it counts), or
at any of numpy's own events that come with as many begun (numpy's run in
the passes of the gate's road of the input, its collections shifted onto
other allocations by a few objects made first); for a forged class given
during the call, at any point of numpy's own run under the event (the
class given first, or at any K of numpy's own events).
Where numpy dies too the case is outside the line: skipped, and counted
apart, by action ("numpy died too"), forged classes given during the call
(K > 0) among them. numpy dies on a forged class before numpy 2.4 (3.9
with numpy 1.24 or 2.0), and on 2.4 and later too where the class's order
names another type before numpy's (the list subclass's: list, then
numpy's generic; or object first); numpy 2.4 refuses, with a TypeError, a
class whose order names numpy's generic right after itself (the forged
sequence and number here). A forged class standing when the call begins
(K 0, the class given before the call) must be refused wherever the gate's
quiet walk sees it (the value itself, the items of exact lists, the objects
of an array of objects), however numpy fares: the gate's ending is a
refusal to read, or the call's ending with no action where the call needs
none of the value's numbers (the length check's refusal is no length).
Inside a list subclass the walk cannot look (that would run the
subclass's code): there the call ends as numpy ends, and a value numpy
does not survive once acted on is counted apart.

The gate must end in a result or an exception, which for a resize this
test also requires to be a SafetyError or the kind the same call ends in
with no resize. After a new state, byte order or class, the gate must end
as the same call ends with no action, as it ends with the action done
before the call (numpy reads the value afresh, as it then is), or in a
refusal to read (values it could not interpret, cells found moved, an
object whose class names numpy's types): never in other values, silently.
An array of objects holding a user's numbers, given a new state while
numpy casts it, may also end as the call ends on the values numpy's own
cast of an array made alike gives at the gate's point (the objects it had
converted, then the new cells read as objects: 0.0 is none, a NaN), or die
where that cast dies (numpy's, counted apart).
After a list action (the gate hands numpy the caller's list itself), it
must end as the call ends on the values numpy's own road gives for the
list acted on at the point the gate's run was at, or in a refusal: numpy's
passes over a list made alike (its own array of objects first, or the list
converted as numpy fills its array, as the gate's road of the input does),
the action at that point; where numpy refuses the list (its length changed
while numpy filled its array: numpy 2.4 and 2.5 refuse it) the gate's
element path reads the list as the action left it; where numpy dies there
(numpy 2.0 and older read past the list's end) the case is numpy's. A view
of another root, and an array whose dtype carries metadata, must give,
with no event, what the same call gives for a plain float64 array of its
values.

Every case runs with numpy's identity in one of three states, set up before
the gate loads: as numpy left it, numpy's compiled module taken out of
sys.modules, or the table of its C interface replaced in Python.

The cases run in children, each case in a process of its own forked from
one (so that each starts from the same state, and a case that dies is
recorded while the next goes on). By default the sweep takes a few K of
each function and input at each event, each time with another action and
state of numpy and in another of the input's variants;
QUORVAL_SWEEP=full takes every K of every variant, action and state and
prints the figures (scripts/safety_sweep.sh), QUORVAL_SWEEP_REPORT=path
writes them as JSON too. QUORVAL_SWEEP_NUMPY names the states of numpy to
run (commas): one state per run shards the full sweep, each shard's figures
its own."""
import collections
import inspect
import json
import os
import pathlib
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests._safety.conftest import GATE_PREFIX, MOVED, unmap_freed_blocks

np = pytest.importorskip("numpy")

CHILD = pathlib.Path(__file__).with_name("hostile_sweep_child.py")
FULL = os.environ.get("QUORVAL_SWEEP", "") == "full"
# The K of each road and event in the default run: the first, the last and
# a few between. A crash is found wherever the action falls between the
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
RESIZES = ("resize", "grow")
SETSTATE = ("dtype", "object", "shape")
BYTE_ORDER = "byte order"
LIST_ACTIONS = ("list emptied", "list reversed", "list rewritten")
CLASS_ACTIONS = ("forged", "arrayed")
# The inputs the whole gate reads in two checks (Ntrials: the trials check,
# then the bound of the binomial support), by function and input.
READ_BY_TWO_CHECKS = {("capture_user_call", "Ntrials (binomial)")}
# The event that the gate may never let come inside a call: its record of
# the class it judged sound last may let a class go only as a call ends, or
# later, which is no fault of the sweep's.
MAY_NEVER_COME = ("record lets go",)
# The child's stages of numpy's own road: a death there is numpy's (the
# case skipped, counted apart). "control": numpy's conversion under the
# same event armed for the same K; "forced": the action done right before
# numpy's read, when the event never came while numpy converted; "numpy at
# the gate's point": numpy's road taken to the point the gate's own run was
# at when the action came (the conversions of a user's numbers begun: after
# a list action, where the gate's run died on a value holding such numbers,
# and where it ended on other values after a new state of an array of
# objects holding them); "numpy elsewhere": where
# the gate died after a class naming numpy's types was given during the
# call, numpy's conversion under the same event and action at any point of
# its own run (the class given first, or at any K of its own events).
NUMPYS_STAGES = ("control", "forced", "numpy at the gate's point", "numpy elsewhere")


def child_source():
    return inspect.getsource(unmap_freed_blocks) + CHILD.read_text()


def _text(out):
    if out is None:
        return ""
    return out.decode(errors="replace") if isinstance(out, bytes) else out


class Sweep:
    """The figures of a sweep, gathered from the children's lines. A case
    is (road, event, action, numpy's state)."""

    def __init__(self):
        self.counts = {}            # case -> events of the run with no action
        self.baseline = {}          # case -> how that run ended
        self.after = {}             # case -> how the call ends with the action done before it
        self.calls = 0              # gate calls with the action armed
        self.frame_calls = 0        # of them, of a response named in a DataFrame
        self.endings = collections.Counter()
        self.odd = collections.defaultdict(set)    # resized cases: endings beside SafetyError and the baseline
        self.wrong = collections.defaultdict(set)  # endings neither numpy's (before, after) nor a refusal
        self.numpys = {}            # list cases among them -> the endings on numpy's values
        self.left_behind = set()  # frame cases whose column looked up before a new state reads other cells
        self.skipped = []           # (case..., k, stage): numpy died too
        self.crashes = []           # (case..., k, exit status): the gate died where numpy lived
        self.count_crashes = []     # (case..., exit status): died with no action
        self.numpy_died_after = []  # cases whose value numpy's own road does not survive once acted on
        self.numpy_died = set()     # (case..., k): numpy's own road died where the gate runs all the same
        self.unrefused = {}         # forged cases the walk sees -> the gate's ending with the class given first
        self.in_sight = set()       # forged cases the walk sees, the gate's ending with the class given first told
        self.unplanned = []         # (case..., conversions, numpy's, passes): the sweep's account of numpy's road wrong
        self.on_numpys = set()      # new states of arrays of objects: cases ending on numpy's values at the gate's point
        self.beyond = collections.Counter()  # the gate's endings where numpy died (QUORVAL_SWEEP_SKIPPED)
        self.unfired = []           # (case..., k): the K-th event never came in the gate's run
        self.children = 0
        self.planned = 0            # cases asked for
        self.kinds = ((), (), ())   # the events, actions and states of numpy asked for

    def merge(self, other):
        self.counts.update(other.counts)
        self.baseline.update(other.baseline)
        self.after.update(other.after)
        self.calls += other.calls
        self.frame_calls += other.frame_calls
        self.endings.update(other.endings)
        for key, kinds in other.odd.items():
            self.odd[key] |= kinds
        for key, kinds in other.wrong.items():
            self.wrong[key] |= kinds
        for key, kinds in other.numpys.items():
            self.numpys.setdefault(key, set()).update(kinds)
        self.left_behind |= other.left_behind
        self.skipped += other.skipped
        self.crashes += other.crashes
        self.count_crashes += other.count_crashes
        self.numpy_died_after += other.numpy_died_after
        self.unrefused.update(other.unrefused)
        self.in_sight |= other.in_sight
        self.unplanned += other.unplanned
        self.on_numpys |= other.on_numpys
        self.numpy_died |= other.numpy_died
        self.children += other.children
        self.unfired += other.unfired
        self.beyond.update(other.beyond)


def shown(end):
    kind, text, _ = end
    return f"{kind}: {text}" if text else kind


def run_items(run_python, source, numpy_mode, items, sweep, timeout, every_k=FULL):
    """Runs the plan's items in a child with numpy's identity as
    `numpy_mode` says; the child forks a process for each case
    (hostile_sweep_child.in_fork): a case that kills its process is
    recorded and the next one goes on. Should the child itself die (a road
    that crashes with no event, met while it warms up), the next child goes
    on after that road."""
    pending = list(items)
    by_index = {item[0]: item for item in items}
    while pending:
        plan = {"mode": "full" if every_k else SAMPLE, "items": pending, "skipped": SKIPPED, "numpy": numpy_mode,
                "prefix": GATE_PREFIX, "moved": MOVED}
        try:
            r = run_python(source, "-u", "-X", "faulthandler", input=json.dumps(plan), timeout=timeout)
            out, code, err = r.stdout, r.returncode, r.stderr
        except subprocess.TimeoutExpired as exc:
            out, code, err = _text(exc.stdout), "timeout", _text(exc.stderr)
        sweep.children += 1
        at, done = None, False
        ends = []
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
            _, road, event, action, _ = by_index[i]
            case = (road, event, action, numpy_mode)
            if tag == "count":
                n, ks, end = rec[2:]
                sweep.counts[case] = n
                sweep.baseline[case] = end
            elif tag == "after":
                sweep.after[case] = rec[2]
                if rec[3]:
                    sweep.in_sight.add(case)
            elif tag == "left behind":
                sweep.left_behind.add(case)
            elif tag == "numpy died after":
                sweep.numpy_died_after.append(case)
            elif tag == "unrefused":
                sweep.unrefused[case] = rec[2]
            elif tag == "unplanned":
                sweep.unplanned.append((*case, *rec[2:]))
            elif tag == "numpy died":
                sweep.numpy_died.add((*case, rec[2]))
            elif tag == "unfired":
                sweep.unfired.append((*case, rec[2]))
            elif tag == "end":
                k, end, numpy_end, numpys = rec[2:]
                sweep.calls += 1
                sweep.frame_calls += road.endswith("|frame")
                sweep.endings[end[0]] += 1
                # Judged once the item's lines are all read (its ending with
                # the action done first comes after them).
                ends.append((case, end, numpy_end, numpys))
            elif tag == "beyond":
                k, status, end = rec[2:]
                sweep.beyond["crash" if status else end] += 1
            elif tag == "died":
                k, status = rec[2:]
                stage = at[2]
                if status == HARNESS_FAILED:
                    raise AssertionError(f"the sweep's own code failed in {case}, K {k}:\n{err[-3000:]}")
                if stage == "count":
                    sweep.count_crashes.append((*case, status))
                elif stage in NUMPYS_STAGES:
                    sweep.skipped.append((*case, k, stage))
                else:
                    # "after": the action done before the call (K 0).
                    sweep.calls += 1
                    sweep.crashes.append((*case, k, status))
        for case, end, numpy_end, numpys in ends:
            judge(sweep, case, end, numpy_end, numpys or ())
        if done:
            return
        if at is None or at[2] != "warm":
            raise AssertionError(f"the sweep's child ended ({code}) outside a case:\n{err[-3000:]}")
        # The road died with no event at all, before any case: nothing of it can run.
        road = by_index[at[1]][1]
        sweep.count_crashes.append((road, "(none)", by_index[at[1]][3], numpy_mode, code))
        pos = next(p for p, item in enumerate(pending) if item[0] == at[1])
        pending = [item for item in pending[pos:] if item[1] != road]


def judge(sweep, case, end, numpy_end, numpys=()):
    """Whether an ending of the gate's is one it may have: for a resize, a
    result, a SafetyError, the ending with no resize or one numpy's own road
    had; after a new state or class, what the call gives with no action or
    with the action done first, or a refusal to read (a refusal of a class
    that names numpy's types among them). After a list action, a refusal or
    the call's ending on the values numpy's own road gives for the list
    acted on at the point the gate's run was at (`numpys`, which the child
    finds for an ending that is no refusal by running numpy's own passes
    over a list made alike, the action at that point: the gate hands numpy
    the caller's list itself, so nothing else is numpy's). After a new
    shape any
    SafetyError is a refusal: the call may count the observations before the
    action and read their values after it, each as numpy gives it, and no
    single state of the value gives the verdict those two reads make. A
    frame whose column, looked up before a new state, no longer reads as
    the frame does is judged by its life alone: the call looked the column
    up before the event, as numpy's own road of it does, and reads what
    lies in the freed cells as numpy does. After a new state of an array
    of objects holding a user's numbers, the endings of the call on the
    values numpy's own cast gives at the gate's point are numpy's too
    (`numpys`, which the child finds where the ending is neither a refusal
    nor the ending with no action)."""
    kind, text, refused = end
    if kind == "SafetyError" and tuple(case[0].split("|")[:2]) in READ_BY_TWO_CHECKS and \
            case[2] in LIST_ACTIONS + CLASS_ACTIONS:
        # Two checks of the gate read the value, the action between them:
        # each judges the value as it found it (numpy's own road of the gate
        # reads it twice alike), and no single state gives their verdict.
        return
    if case[2] in LIST_ACTIONS:
        if not (refused or end in numpys):
            sweep.wrong[case].add(shown(end))
            sweep.numpys.setdefault(case, set()).update(shown(e) for e in numpys)
        return
    if case[2] in RESIZES:
        # numpy's own conversion under the same event, or after the resize,
        # may end in an error too (pandas refuses a frame resized under it):
        # the gate may end in the same.
        if kind not in ("result", "SafetyError", sweep.baseline[case][0], *numpy_end):
            sweep.odd[case].add(shown(end))
        return
    if refused or end == sweep.baseline[case] or end == sweep.after.get(case) or case in sweep.left_behind:
        return
    if end in numpys:
        # An array of objects holding a user's numbers, given a new state
        # while numpy cast it: numpy's values at the gate's point (the
        # objects it had converted, then what the new cells give as
        # objects), on which the call ends so.
        sweep.on_numpys.add(case)
        return
    if case[2] == "shape" and kind == "SafetyError":
        return
    sweep.wrong[case].add(shown(end))


# The default run: each function and input meets each event once, with the
# action and numpy's state of the slot the event falls in (shifted by one
# for each function and input, so that each event meets the slots in turn),
# in the next of its variants for that action. "setstate" is any of the new
# states, "class" either new class, "list" any of the list actions (a
# function and input that meet no object of a user's class, no list or no
# dtype with metadata take a new state there).
SLOTS = [
    ("resize", "loaded"), ("setstate", "loaded"), ("class", "loaded"), ("resize", "module out"),
    ("setstate", "loaded"), ("resize", "table replaced"), ("setstate", "other"), ("class", "loaded"),
    ("resize", "loaded"), ("list", "loaded"), ("byte order", "other"),
]


def kind_of(action):
    if action in RESIZES:
        return "resize"
    if action in SETSTATE:
        return "setstate"
    if action in LIST_ACTIONS:
        return "list"
    return BYTE_ORDER if action == BYTE_ORDER else "class"


def default_plan(roads, events, modes):
    """[(road, event, action, numpy's state)] of the default run."""
    groups = collections.defaultdict(list)  # function|input -> [(road, action)]
    for road, actions in roads.items():
        for action in actions:
            groups["|".join(road.split("|")[:2])].append((road, action))
    cases = []
    for g, (name, combos) in enumerate(sorted(groups.items())):
        by_kind = collections.defaultdict(list)
        for road, action in combos:
            by_kind[kind_of(action)].append((road, action))
        for kind, found in by_kind.items():
            # Neighbours differ in action, then in variant and form.
            found.sort(key=lambda c: (c[0].split("|")[2:], c[1]))
            by_action = collections.defaultdict(list)
            for c in found:
                by_action[c[1]].append(c)
            lanes = list(by_action.values())
            by_kind[kind] = [lane[j] for j in range(max(map(len, lanes))) for lane in lanes if j < len(lane)]
        used = collections.Counter()
        for j, event in enumerate(events):
            kind, mode = SLOTS[(j + g) % len(SLOTS)]
            for k in (kind, "setstate", "resize", "class"):
                if by_kind.get(k):
                    kind = k
                    break
            else:
                continue
            if mode == "other":
                mode = ("module out", "table replaced")[g % 2]
            if mode not in modes:
                mode = modes[0]
            found = by_kind[kind]
            road, action = found[(used[kind] + g) % len(found)]
            used[kind] += 1
            cases.append((road, event, action, mode))
    return cases


def sweep_all(run_python, roads=None, events=None, timeout=None, actions=None, every_k=FULL):
    """The sweep of the roads, events and actions given (all by default), in
    a few children side by side; `every_k`: every K of every case (the full
    mode's plan) instead of the default run's."""
    source = child_source()
    r = run_python(source, input=json.dumps({"list": True}))
    assert r.returncode == 0, r.stderr[-3000:]
    _, all_roads, all_events, all_modes = json.loads(r.stdout.strip().splitlines()[-1])
    # QUORVAL_SWEEP_ROADS, QUORVAL_SWEEP_EVENTS, QUORVAL_SWEEP_ACTIONS and
    # QUORVAL_SWEEP_NUMPY narrow a run by hand: the roads whose name holds
    # that text, the events, actions and states of numpy named (commas).
    def named(variable):
        return [e for e in os.environ.get(variable, "").split(",") if e]

    only = os.environ.get("QUORVAL_SWEEP_ROADS", "")
    actions = actions or named("QUORVAL_SWEEP_ACTIONS")
    roads = {r: [a for a in acts if not actions or a in actions]
             for r, acts in all_roads.items() if (roads is None or r in roads) and only in r}
    roads = {r: acts for r, acts in roads.items() if acts}
    events = [e for e in (all_events if events is None else events) if not named("QUORVAL_SWEEP_EVENTS")
              or e in named("QUORVAL_SWEEP_EVENTS")]
    modes = [m for m in all_modes if not named("QUORVAL_SWEEP_NUMPY") or m in named("QUORVAL_SWEEP_NUMPY")]
    if every_k:
        cases = [(road, event, action, mode) for mode in modes for road, acts in sorted(roads.items())
                 for action in acts for event in events]
    else:
        cases = default_plan(roads, events, modes)
    # Neighbouring items share a road (and its warm-up): each worker takes a
    # run of them, all in one state of numpy's (set up as its child loads).
    items = collections.defaultdict(list)
    for i, (road, event, action, mode) in enumerate(sorted(cases, key=lambda c: (c[3], c[0], c[2], c[1]))):
        items[mode].append([i, road, event, action, None])
    size = -(-len(cases) // (2 * WORKERS))
    chunks = [(mode, found[j:j + size]) for mode, found in items.items() for j in range(0, len(found), size)]
    sweeps = [Sweep() for _ in chunks]
    timeout = timeout or (12 * 3600 if FULL else 600)
    with ThreadPoolExecutor(WORKERS) as pool:
        for f in [pool.submit(run_items, run_python, source, mode, c, s, timeout, every_k)
                  for (mode, c), s in zip(chunks, sweeps)]:
            f.result()
    total = Sweep()
    total.planned = len(cases)
    total.kinds = (events, sorted({a for acts in roads.values() for a in acts}), modes)
    for s in sweeps:
        total.merge(s)
    return total


def describe(sweep):
    """The figures, and the crashes grouped by function, input, event,
    action and numpy's state."""
    lines = []
    build = "%s, numpy %s" % (sys.version.split()[0], np.__version__)
    if os.environ.get("QUORVAL_SANITIZER"):
        build += ", sanitizers"
    lines.append(f"sweep ({'every K' if FULL else 'sampled K'}) under Python {build}")
    lines.append(f"  cases (road, event, action, numpy): {len(sweep.counts)}; events counted: "
                 f"{sum(sweep.counts.values())}")
    lines.append(f"  gate calls with an action: {sweep.calls}; children: {sweep.children}")
    lines.append(f"  skipped, numpy's own conversion died too: {len(sweep.skipped)}"
                 f" (and {len(sweep.numpy_died_after)} cases whose value numpy does not survive once acted on)")
    lines.append("    numpy died too, by action: " + by_action(sweep.skipped))
    lines.append(f"    of them, a class naming numpy's types given during the call: "
                 f"{sum(1 for c in sweep.skipped if c[2] == 'forged')}")
    lines.append("    value numpy does not survive once acted on, by action: " + by_action(sweep.numpy_died_after)
                 + f" (a class naming numpy's types where the walk cannot look: "
                 f"{sum(1 for c in sweep.numpy_died_after if c[2] == 'forged')})")
    frames_skipped = sum(1 for case in sweep.skipped if case[0].endswith("|frame"))
    lines.append(f"  of a response named in a DataFrame: {sweep.frame_calls} gate calls, {frames_skipped} skipped"
                 f" ({len(sweep.left_behind)} cases whose column looked up before a new state reads other cells:"
                 f" only their life judged)")
    lines.append(f"  gate crashes where numpy lived: {len(sweep.crashes)}")
    lines.append(f"  values other than numpy's: {sum(map(len, sweep.wrong.values()))} in {len(sweep.wrong)} cases")
    forged_first = len(sweep.in_sight - set(sweep.unrefused))
    lines.append(f"  classes naming numpy's types given before the call where the walk sees them: refused in "
                 f"{forged_first} cases, not refused in {len(sweep.unrefused)}"
                 f" (numpy died on {sum(1 for c in sweep.numpy_died if c[2] == 'forged' and c[4] == 0)})")
    lines.append(f"  new states of arrays of objects ending on numpy's values at the gate's point (neither the"
                 f" value's before nor after): {len(sweep.on_numpys)} cases")
    if sweep.unplanned:
        lines.append(f"  roads whose conversions of a user's numbers differ from the sweep's account of numpy's road: "
                     f"{len(sweep.unplanned)}")
    lines.append(f"  roads that died with no action: {len(sweep.count_crashes)}")
    lines.append(f"  cases whose K-th event never came (fewer events than counted): {len(sweep.unfired)}")
    lines.append("  endings: " + ", ".join(f"{k} {v}" for k, v in sorted(sweep.endings.items())))
    if sweep.beyond:
        lines.append("  the gate where numpy died: " + ", ".join(f"{k} {v}" for k, v in sorted(sweep.beyond.items())))
    for position, title in ((1, "events"), (2, "actions"), (3, "states of numpy")):
        per = collections.Counter()
        for case, n in sweep.counts.items():
            per[case[position]] += n
        lines.append(f"  {title} counted: " + ", ".join(f"{k} {v}" for k, v in sorted(per.items())))
    crashes = by_case(sweep.crashes)
    if crashes:
        lines.append("  crashes (function | input | variant | form, event, action, numpy: K of all; K 0: "
                     "the action before the call):")
        for case, ks in crashes:
            also = [k for k in ks if (*case, k) in sweep.numpy_died]
            also = f" (numpy's own road died too at K {compact(also)})" if also else ""
            lines.append(f"    {', '.join(case)}: K {compact(ks)} of {sweep.counts.get(case)}{also}")
    if sweep.wrong:
        lines.append("  endings neither numpy's nor a refusal:")
        for case, kinds in sorted(sweep.wrong.items()):
            numpys = f"; on numpy's values: {sorted(sweep.numpys[case])}" if case in sweep.numpys else ""
            lines.append(f"    {', '.join(case)}: {sorted(kinds)} (with no action: {shown(sweep.baseline[case])};"
                         f" with the action first: {shown(sweep.after[case]) if case in sweep.after else '-'}"
                         f"{numpys})")
    skipped = by_case(sweep.skipped)
    if skipped:
        lines.append("  skipped (numpy died too):")
        for case, ks in skipped:
            lines.append(f"    {', '.join(case)}: K {compact(ks)}")
    for *case, code in sweep.count_crashes:
        lines.append(f"  died with no action: {', '.join(case)} ({code})")
    for case, end in sorted(sweep.unrefused.items()):
        lines.append(f"  a class naming numpy's types given first, not refused: {', '.join(case)}: {shown(end)}"
                     f" (with no action: {shown(sweep.baseline[case])})")
    for *case, conversions, numpys, passes in sweep.unplanned:
        lines.append(f"  conversions of a user's numbers unlike numpy's road: {', '.join(case)}: {conversions}"
                     f" conversions, {numpys} on numpy's road (passes {passes})")
    for *case, k in sweep.unfired:
        lines.append(f"  K-th event never came: {', '.join(case)}, K {k} of {sweep.counts.get(tuple(case))}")
    if sweep.odd:
        lines.append("  endings beside a result, SafetyError and the ending with no resize:")
        for case, kinds in sorted(sweep.odd.items()):
            lines.append(f"    {', '.join(case)}: {sorted(kinds)} (with no resize: {shown(sweep.baseline[case])})")
    return "\n".join(lines)


def by_action(cases):
    """How many of (road, event, action, numpy, ...) cases there are by
    action: "dtype 3, forged 5"."""
    per = collections.Counter(c[2] for c in cases)
    return ", ".join(f"{k} {v}" for k, v in sorted(per.items())) or "none"


def by_case(cases):
    """The K of (road, event, action, numpy, k, ...) cases, by case, sorted."""
    grouped = collections.defaultdict(list)
    for road, event, action, mode, k, _ in cases:
        grouped[road, event, action, mode].append(k)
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
                "counts": [[*c, n, sweep.baseline.get(c), sweep.after.get(c)] for c, n in sorted(sweep.counts.items())],
                "calls": sweep.calls, "frame_calls": sweep.frame_calls, "endings": dict(sweep.endings),
                "children": sweep.children,
                "skipped": sweep.skipped, "crashes": sweep.crashes,
                "count_crashes": sweep.count_crashes, "beyond": dict(sweep.beyond),
                "odd": [[*c, sorted(k)] for c, k in sorted(sweep.odd.items())],
                "wrong": [[*c, sorted(k)] for c, k in sorted(sweep.wrong.items())],
                "numpys": [[*c, sorted(k)] for c, k in sorted(sweep.numpys.items())],
                "numpy_died_after": sweep.numpy_died_after,
                "unrefused": [[*c, e] for c, e in sorted(sweep.unrefused.items())],
                "unplanned": sweep.unplanned,
                "on_numpys": sorted(sweep.on_numpys),
                "left_behind": sorted(sweep.left_behind),
                "numpy_died": sorted(sweep.numpy_died),
                "unfired": sweep.unfired,
            }, f, indent=1)
    return text


# The sweep's default mode is long: it runs in one worker (made once there),
# once per Python, and not again in the runs with a package blocked.
def on_the_sweep(test):
    return pytest.mark.slow(pytest.mark.xdist_group("the sweep")(test))


@pytest.fixture(scope="module")
def sweep(run_python):
    """The sweep, run once for the tests that read its figures (printed).
    They are marked on_the_sweep: one worker makes it for all of them."""
    found = sweep_all(run_python)
    found.text = report(found)
    return found


@on_the_sweep
def test_every_case_of_the_sweep_is_run_and_every_kind_met(sweep):
    # No road dies with no action; every case was counted, and every kind of
    # event, action and state of numpy is met (by some road: a run narrowed
    # by hand may meet fewer), but an event the gate may never let come
    # inside a call (test_the_record_lets_a_class_go_by_the_end_of_a_call
    # checks that one is armed). Each case's K-th event came in the gate's
    # run, as the run with no action counted it.
    assert not sweep.count_crashes, sweep.text
    assert len(sweep.counts) == sweep.planned, sweep.text
    assert not sweep.unfired, sweep.text
    # The list actions, and a value holding a user's numbers where the gate
    # dies or ends on other values, are judged by numpy's own passes over
    # the value: the gate converts its numbers as many times as those
    # passes do.
    assert not sweep.unplanned, sweep.text
    if not any(os.environ.get("QUORVAL_SWEEP_" + v) for v in ("ROADS", "EVENTS", "ACTIONS", "NUMPY")):
        for position, kinds in zip((1, 2, 3), sweep.kinds):
            met = collections.Counter()
            for case, n in sweep.counts.items():
                met[case[position]] += n
            assert all(met[kind] for kind in kinds if kind not in MAY_NEVER_COME), sweep.text


@pytest.mark.parametrize("numpy_mode", ["loaded", "module out", "table replaced"])
def test_the_record_lets_a_class_go_by_the_end_of_a_call(run_python, numpy_mode):
    # The sweep's event of the gate's record letting a class go is armed:
    # a call that judges objects of two other classes replaces the record,
    # and by its end (during it, or as it ends) has let the class that the
    # record alone held go; the event, armed again by its own callback, comes
    # again in the next such call.
    plan = {"record check": True, "numpy": numpy_mode, "prefix": GATE_PREFIX, "moved": MOVED}
    r = run_python(child_source(), input=json.dumps(plan), timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    (counts,) = [rec[1] for rec in map(json.loads, r.stdout.splitlines()) if rec[0] == "record"]
    assert len(counts) == 2 and min(counts) >= 1, counts


# What the gate does where the sweep looks, by action (numpy as it loaded)
# and by state of numpy's identity (any action).
LIVES = [
    pytest.param(("resize", "loaded"), id="resize"),
    pytest.param(("grow", "loaded"), id="grow"),
    pytest.param(("dtype", "loaded"), id="dtype"),
    pytest.param(("object", "loaded"), id="object"),
    pytest.param(("shape", "loaded"), id="shape"),
    pytest.param(("forged", "loaded"), id="forged"),
    pytest.param(("arrayed", "loaded"), id="arrayed"),
    pytest.param(("byte order", "loaded"), id="byte order"),
    pytest.param(("list emptied", "loaded"), id="list emptied"),
    pytest.param(("list reversed", "loaded"), id="list reversed"),
    pytest.param(("list rewritten", "loaded"), id="list rewritten"),
    pytest.param((None, "module out"), id="numpy's module out"),
    pytest.param((None, "table replaced"), id="numpy's table replaced"),
]


def within(action, mode):
    return lambda case: (action is None or case[2] == action) and case[3] == mode


@on_the_sweep
@pytest.mark.parametrize("where", LIVES)
def test_the_gate_lives_wherever_numpy_does_whatever_the_callers_code_does(sweep, where):
    # Ends in a result or an exception wherever numpy's own road survives
    # (a class naming numpy's types that stands when the call begins, where
    # the gate's quiet walk sees it: whatever numpy does); after a resize,
    # a SafetyError or the ending with no resize or numpy's own.
    inside = within(*where)
    assert not [c for c in sweep.crashes if inside(c)], sweep.text
    assert not [c for c in sweep.odd if inside(c)], sweep.text


@on_the_sweep
@pytest.mark.parametrize("numpy_mode", ["loaded", "module out", "table replaced"])
def test_a_class_naming_numpys_types_given_before_the_call_is_refused_where_the_walk_sees_it(sweep, numpy_mode):
    # The value itself, an item of an exact list, an object of an array of
    # objects given such a class before the call: the gate refuses it before
    # numpy is handed the value, however numpy would fare (or ends as with no
    # action where the call needs none of its numbers).
    assert not [c for c in sweep.unrefused if c[3] == numpy_mode], sweep.text


VALUES = ["dtype", "object", "shape", "byte order", "forged", "arrayed"] + list(LIST_ACTIONS)


@on_the_sweep
@pytest.mark.parametrize("action", VALUES)
def test_after_a_new_state_or_class_the_gate_gives_numpys_values_or_refuses(sweep, action):
    # Never values (or a verdict on values) that neither the value as it was
    # nor the value as the action left it gives; after a list action, none
    # that numpy's own conversion of the list does not give where the call
    # was in its reading.
    assert not [c for c in sweep.wrong if c[2] == action], sweep.text


# Arrays of objects holding a user's numbers given float64 cells while
# numpy casts them (every K of the case): where numpy's own cast dies at the
# gate's point (the cells read as objects' addresses), the case is numpy's;
# where it reads the new cells as no object at all (0.0, an offset's fill),
# its values are NaN from there on, and the gate's verdict on them is
# numpy's. The sampled run may meet neither.
AT_THE_GATES_POINT = [
    pytest.param("capture_user_call|Ntrials (binomial)|objects|-", "numpy dies", id="trials, numpy's cast dies"),
    pytest.param("enforce_offset_values|offset|user objects|-", "numpy's values", id="offset, numpy's values"),
    pytest.param("capture_user_call|offset (poisson)|user objects|-", "numpy's values",
                 id="offset through the gate, numpy's values"),
]


@pytest.fixture(scope="module")
def at_the_gates_point(run_python):
    """The cases of AT_THE_GATES_POINT, every K, side by side (made by one
    worker for all of them)."""
    found = sweep_all(run_python, roads=[p.values[0] for p in AT_THE_GATES_POINT], events=["dunder"],
                      actions=["dtype"], every_k=True)
    found.text = describe(found)
    return found


@pytest.mark.xdist_group("the sweep at the gate's point")
@pytest.mark.parametrize("road, judged", AT_THE_GATES_POINT)
def test_a_new_state_while_numpy_casts_an_array_of_objects_is_judged_at_the_gates_point(at_the_gates_point, road,
                                                                                       judged):
    found, text = at_the_gates_point, at_the_gates_point.text
    cases = [c for c in found.counts if c[0] == road]
    if not cases:
        pytest.skip("the case is narrowed away by hand (QUORVAL_SWEEP_*)")
    assert not [c for c in found.unplanned + found.count_crashes if c[0] == road], text
    assert not [c for c in found.crashes + list(found.wrong) + list(found.odd) if c[0] == road], text
    if judged == "numpy dies":
        assert [c for c in found.skipped if c[0] == road and c[5] == "numpy at the gate's point"], text
    else:
        assert {c for c in found.on_numpys if c[0] == road} == set(cases), text


# The judgement of an ending after a new state, with numpy's endings at the
# gate's point found or none: only an ending among them (or the value's
# before or after, or a refusal) is numpy's.
CASE = ("enforce_offset_values|offset|user objects|-", "dunder", "dtype", "loaded")
NONE = ["result", "None", False]
NANS = ["SafetyError", "'offset' must contain finite values: [nan, nan]", False]
OTHER = ["SafetyError", "'offset' must contain finite values: [inf]", False]


@pytest.mark.parametrize("end, numpys, wrong", [
    pytest.param(NONE, [], False, id="the value before"),
    pytest.param(NANS, [NANS], False, id="numpy's values at the gate's point"),
    pytest.param(NANS, [], True, id="no numpy's values found"),
    pytest.param(OTHER, [NANS], True, id="other values than numpy's"),
    pytest.param(["SafetyError", "could not interpret", True], [], False, id="a refusal"),
])
def test_an_ending_is_numpys_only_on_the_values_numpy_gives(end, numpys, wrong):
    sweep = Sweep()
    sweep.baseline[CASE] = sweep.after[CASE] = NONE
    judge(sweep, CASE, end, [], numpys)
    assert (CASE in sweep.wrong) == wrong
    assert (CASE in sweep.on_numpys) == (end in numpys and end != NONE and not end[2])


@pytest.mark.parametrize("numpy_mode", ["loaded", "module out", "table replaced"])
def test_views_of_other_roots_give_what_plain_arrays_of_their_values_give(run_python, numpy_mode):
    # Every road the sweep has of a float64 view whose root holds datetimes,
    # timedeltas, records, complex numbers, byteswapped, unaligned,
    # Fortran-ordered or reversed cells, or a DataFrame with a date index
    # (the frame itself, its records' field), with no event: numpy converts
    # each, and the gate's ending is that of the same call on a plain array.
    plan = {"references": True, "numpy": numpy_mode, "prefix": GATE_PREFIX, "moved": MOVED}
    r = run_python(child_source(), input=json.dumps(plan), timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    records = [json.loads(line) for line in r.stdout.splitlines()]
    unlike = [f"{name}: {shown(end)} (plain: {shown(expected)})" for tag, name, end, expected in
              (rec for rec in records if rec[0] == "unlike")]
    (checked,) = [rec[1] for rec in records if rec[0] == "checked"]
    assert checked > 0
    assert unlike == [], "\n".join(unlike)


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
