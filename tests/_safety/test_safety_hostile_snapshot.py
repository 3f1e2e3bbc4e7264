"""Hostile callers against what the gate hands numpy and the cells it reads.

Each case runs in a child process (a fork of its own, where a table of
cases is run), so a crash shows as a failing test:

- garbage collections during a call (a gc.callbacks hook, and the finalizer
  of a garbage cycle) that shorten one of the caller's lists, at every
  collection the call triggers, for every list input of the gate;
- list and tuple subclasses, and other sequences, at every depth numpy
  walks, with an item that empties its row when numpy asks it for an
  attribute; sequences that refuse to be read (len(), iteration) only the
  first time; objects of a user's class whose class changes before numpy
  reaches them; objects carrying numpy's array protocols, one of them gone
  once it has been asked;
- code of the caller's (an import hook, an item's __float__, an __array__)
  that resizes an array in place with refcheck=False, after which the
  memory of its old cells is freed.

The gate hands numpy the caller's value itself, so where a value is changed
by its own items, the call ends as numpy's own road ends on it: a result or
a refusal. Where numpy's own road, run alone on the same freshly made value
(under the host's debugging allocator), dies, the case is skipped."""
import inspect
import json

import pytest

from tests._safety.conftest import (INSIDE_NUMPY, NUMPY_ALONE, Seq, ending, in_fork, numpys_road, skip_where_numpy_died,
                                    unmap_freed_blocks)

pytest.importorskip("numpy")  # what the gate hands numpy is what is tested, in children

# The gate's list inputs: a call that reads the list `L` where the key says,
# as a flat list (E, offset, weights, scale, Ntrials, the response) or as a
# row of a matrix (a z model's Z, a generic model's Cmatrix).
PRELUDE = r'''
import gc
import json
import sys
import warnings

import numpy as np
from quorval import _safety as S


def call_with(slot, value):
    if slot == "E":
        kwargs = {"family": "poisson", "model": {"response": [1, 2]}, "E": value}
    elif slot == "response":
        kwargs = {"family": "poisson", "model": {"response": value}}
    elif slot == "gaussian response":
        kwargs = {"family": "gaussian", "model": {"response": value}}
    elif slot == "offset":
        kwargs = {"family": "poisson", "model": {"response": [1, 2]}, "offset": value}
    elif slot == "weights":
        kwargs = {"family": "poisson", "model": {"response": [1, 2]}, "weights": value}
    elif slot == "scale":
        kwargs = {"family": "gaussian", "model": {"response": [0.5, 1.5]}, "scale": value}
    elif slot == "Ntrials":
        kwargs = {"family": "binomial", "model": {"response": [1, 2]}, "Ntrials": value}
    elif slot == "Z":
        kwargs = {"family": "gaussian", "model": {"response": [0.1, 0.2],
                                                  "random": {"model": "z", "id": "g", "Z": value}}}
    elif slot == "Cmatrix":
        kwargs = {"family": "gaussian", "model": {"response": [0.1, 0.2],
                                                  "random": {"model": "generic0", "id": "g", "Cmatrix": value}}}
    else:
        raise KeyError(slot)
    return lambda: S.capture_user_call((), kwargs)


class Probed:
    """An item that empties its row (`victim`) when numpy asks it for an
    attribute."""

    def __init__(self, victim=None):
        self.victim = victim

    def __getattr__(self, name):
        if self.victim is not None:
            self.victim.clear()
        raise AttributeError(name)

    def __float__(self):
        return 1.0


'''

FLAT_SLOTS = ["E", "response", "gaussian response", "offset", "weights", "scale", "Ntrials"]
MATRIX_SLOTS = ["Z", "Cmatrix"]


def run_child(run_python, code, timeout=300, env=None):
    r = run_python(PRELUDE + inspect.getsource(ending) + code, timeout=timeout, env=env)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


# numpy's road of each slot's value
SLOT_ROADS = {"E": "cast", "response": "response", "gaussian response": "response", "offset": "direct",
              "weights": "direct", "scale": "cast", "Ntrials": "cast", "Z": "cast", "Cmatrix": "cast"}

# A child's text, after a table of CASES (a key: the slot, and what makes
# the value): how numpy's own road of the slot ends on each fresh value,
# each in a fork of its own (in_fork), under NUMPY_ALONE.
ALONE = r"""
print(json.dumps({key: in_fork(lambda: ending(lambda: numpys_road(make(), SLOT_ROADS[slot]).shape)[:3])
                  for key, (slot, make) in CASES.items()}))
"""
# The same table's calls, a fork for each case whose value numpy's road
# lived on (ALIVE): the call's ending (or what the child's own
# gate_ending(slot, make) gives), or how the fork died.
GATE = r"""
for slot in SLOTS:
    ending(call_with(slot, [1.0, 2.0]))  # what a first call loads, loaded once, before the forks
run = globals().get("gate_ending", lambda slot, make: ending(call_with(slot, make())))
print(json.dumps({key: in_fork(lambda: run(slot, make)) for key, (slot, make) in CASES.items() if key in ALIVE}))
"""


def forked_table(run_python, code):
    """By case of the child text `code` (which makes CASES): how numpy's
    own road of the value ended alone, and how the gate's call ended where
    that road lived."""
    shared = f"SLOT_ROADS = {SLOT_ROADS!r}\n" + "".join(
        inspect.getsource(f) for f in (in_fork, numpys_road)) + code
    numpys = run_child(run_python, shared + ALONE, env=NUMPY_ALONE)
    alive = sorted(key for key, how in numpys.items() if how[0] == "lived")
    gate = run_child(run_python, f"ALIVE = set({alive!r})\n" + shared + GATE)
    return {key: {"numpy": how, "gate": gate.get(key)} for key, how in numpys.items()}


def assert_lives_where_numpy_lives(found, slot):
    """Skipped where numpy's own road died; otherwise the call lived, and
    ended in a result, a refusal, or numpy's own error (which a matrix rule
    passes on)."""
    skip_where_numpy_died({SLOT_ROADS[slot]: found["numpy"]})
    lived, got = found["gate"]
    assert lived == "lived", got
    assert got[0] == "returned" or got[1] == "SafetyError" or got[1:3] == found["numpy"][1][1:3], got


# ------------------------------------------------------------ collections during the call

COLLECTED = INSIDE_NUMPY + r'''

class F(float):
    """A float numpy's conversion calls into: a list holding one goes down
    numpy's road as it is."""


class Bomb:
    """A garbage cycle whose finalizer counts the collections that reach it,
    shortens the list at the K-th, and leaves the next cycle behind."""

    def __init__(self, state):
        self.state = state
        self.me = self

    def __del__(self):
        st = self.state
        st["n"] += 1
        if st["n"] == st["K"]:
            st["shorten"]()
        if st["armed"]:
            Bomb(st)


def make(slot):
    L = [F(1.0)] + [float(i) for i in range(1, 40)]
    value = [L, list(L)] if slot in ("Z", "Cmatrix") else L
    return L, value


def shorten(L, how):
    if how == "clear":
        L.clear()
    else:
        del L[2:]


def under_collections(L, trigger, how, K, run, at=lambda: True):
    """run() with a collection at every allocation; the K-th shortens the
    list when at() says so (K = 0: none does). Returns how many collections
    the call saw, and how many of them at() kept from shortening it."""
    st = {"n": 0, "K": K, "armed": True, "kept": 0}

    def shortening():
        if at():
            shorten(L, how)
        else:
            st["kept"] += 1

    st["shorten"] = shortening

    def hook(phase, info):
        if phase == "start":
            st["n"] += 1
            if st["n"] == K:
                shortening()

    gc.collect()
    if trigger == "callback":
        gc.callbacks.append(hook)
    else:
        Bomb(st)
    # A young-generation collection at every allocation; the older ones,
    # which would walk the whole heap each time, stay as rare as they are.
    gc.set_threshold(1, 10**6, 10**6)
    try:
        run()
    finally:
        gc.set_threshold(700)
        st["armed"] = False
        if trigger == "callback":
            gc.callbacks.remove(hook)
        gc.collect()
    return st["n"], st["kept"]


TRIGGERS = (("callback", "clear"), ("finalizer", "del"))
'''

# numpy's own road alone, the first collection inside it shortening the
# list: a collection due as numpy is entered (the keyword arguments' new
# dictionary) runs where numpy's conversion checks for signals, from 3.12.
COLLECTED_ALONE = COLLECTED + r'''

def inside(slot, trigger, how):
    """numpy's road of the slot's value, the list shortened at its K-th
    collection when that one runs inside numpy's conversion, for each K
    up to the collections the road sees: how many ran inside it."""
    seen = [0]

    def at():
        if inside_numpy():
            seen[0] += 1
            return True
        return False

    def road(value):
        kwargs = {"dtype": float if SLOT_ROADS[slot] == "direct" else None}

        def run():
            try:
                np.asarray(*[value], **kwargs).astype(float)  # a new dictionary as numpy is called
            except Exception:  # noqa: BLE001 - numpy's refusal is a road that lived
                pass

        return run

    L, value = make(slot)
    total, _ = under_collections(L, trigger, how, 0, road(value))
    for K in range(1, total + 1):
        L, value = make(slot)
        under_collections(L, trigger, how, K, road(value), at)
    return seen[0]


print(json.dumps({f"{slot} {trigger}": in_fork(lambda: inside(slot, trigger, how))
                  for slot in SLOTS for trigger, how in TRIGGERS}))
'''

COLLECTED_GATE = COLLECTED + r'''
calls = kept = 0
endings = set()
# how each call ends on the value shortened before it (a ragged matrix's own error, say)
for slot in SLOTS:
    for how in ("clear", "del"):
        L, value = make(slot)
        shorten(L, how)
        got = ending(call_with(slot, value))
        endings.add(got[0] if got[0] == "returned" else got[1])
allowed = sorted(endings | {"returned", "SafetyError"})
endings = set()
for slot in SLOTS:
    for trigger, how in TRIGGERS:
        # A collection inside numpy's conversion that shortens the list is
        # kept from doing so where numpy's own road dies on it.
        dies = ALONE[f"{slot} {trigger}"][0] == "died"
        L, value = make(slot)
        total, _ = under_collections(L, trigger, how, 0, lambda: ending(call_with(slot, value)))
        for K in range(1, min(total, LIMIT) + 1):
            L, value = make(slot)
            got = []
            seen, k = under_collections(L, trigger, how, K, lambda: got.append(ending(call_with(slot, value))),
                                        lambda: not (dies and inside_numpy()))
            endings.add(got[0][0] if got[0][0] == "returned" else got[0][1])
            calls += 1
            kept += k
print(json.dumps([calls, kept, sorted(endings), allowed]))
'''


@pytest.mark.slow
@pytest.mark.parametrize("slots", [FLAT_SLOTS, MATRIX_SLOTS], ids=["flat lists", "matrix rows"])
def test_a_collection_that_shortens_the_input_at_any_allocation_of_the_call(run_python, slots):
    # numpy reads the caller's list itself: a collection (gc.callbacks, a
    # finalizer) that shortens it at any allocation of the call ends in a
    # result or a refusal. From 3.12 a collection also runs inside numpy's
    # conversion (where it checks for signals), and numpy's own road reads
    # the items freed under it: there the list is left as it is, where
    # numpy's own road dies on the same shortening. Every collection the
    # call triggers is tried, up to the limit.
    alone = run_child(run_python, f"SLOTS = {slots!r}\nSLOT_ROADS = {SLOT_ROADS!r}\n" + inspect.getsource(in_fork)
                      + COLLECTED_ALONE, env=NUMPY_ALONE)
    code = f"SLOTS = {slots!r}\nLIMIT = 25\nALONE = {alone!r}\n" + COLLECTED_GATE
    calls, kept, endings, allowed = run_child(run_python, code)
    assert calls > kept
    # a result or a refusal, or the error the call ends in on the value
    # shortened before it (numpy's own, which a matrix rule passes on)
    assert set(endings) <= set(allowed)


# ------------------------------------------------------------ sequences numpy walks

SEQUENCES = r'''
from collections import deque


class Sub(list):
    pass


class TSub(tuple):
    pass


def probed_row(n):
    row = [1.0] * n
    p = Probed()
    row.insert(0, p)
    p.victim = row
    return row


def wrapped(shape, row):
    """The row (a list) under the containers `shape` names, outermost first."""
    value = row
    for kind in reversed(shape):
        value = {"list": lambda v: [v], "Sub": lambda v: Sub([v]), "TSub": lambda v: TSub((v,)),
                 "deque": lambda v: deque([v]), "Seq": lambda v: Seq([v])}[kind](value)
    return value


CASES = {f"{slot}|{'+'.join(shape)}": (slot, (lambda slot=slot, shape=shape: wrapped(
    shape, probed_row(2 if slot in ("Z", "Cmatrix") else 100))))
    for slot in SLOTS for shape in SHAPES}
'''

SHAPES = [["Sub"], ["TSub"], ["list", "Sub"], ["Sub", "list"], ["TSub", "Sub"], ["list", "list", "Sub"],
          ["deque"], ["Seq"], ["list", "Seq"]]


@pytest.fixture(scope="module")
def probed_rows(run_python):
    code = f"SLOTS = {FLAT_SLOTS + MATRIX_SLOTS!r}\nSHAPES = {SHAPES!r}\n" + inspect.getsource(Seq) + SEQUENCES
    return forked_table(run_python, code)


@pytest.mark.parametrize("shape", ["+".join(shape) for shape in SHAPES])
@pytest.mark.parametrize("slot", FLAT_SLOTS + MATRIX_SLOTS)
def test_rows_under_sequence_subclasses_end_as_numpys_road_ends(probed_rows, slot, shape):
    # numpy copies a subclass (or any other sequence) by iterating it, but
    # walks the exact rows it holds where they lie: an item that empties
    # its row when numpy probes it makes numpy's own road read the freed
    # items, and such cases are skipped. Where numpy's road lives, the call
    # ends in a result or a refusal.
    assert_lives_where_numpy_lives(probed_rows[f"{slot}|{shape}"], slot)


REFUSING = r'''
class Refusing(list):
    """A list subclass whose len() fails the first `times` times it is
    asked (always, for times None), then gives its length."""

    def __len__(self):
        if self.times is None or self.times > 0:
            if self.times:
                self.times -= 1
            raise RuntimeError("no length yet")
        return list.__len__(self)


class NotByPosition:
    """A sequence whose iteration fails with KeyError (as a mapping's does)
    the first `times` times, then goes over its items."""

    def __init__(self, items, times):
        self.items, self.times = items, times

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        if self.times is None or self.times > 0:
            if self.times:
                self.times -= 1
            raise KeyError(0)
        return iter(self.items)


def refusing(kind, times, n):
    row = [1.0] * n
    row.insert(0, Probed(row))
    if kind == "len":
        obj = Refusing([row])
        obj.times = times
        return obj
    return NotByPosition([row], times)


def nested_refusing(kind, times, n, nest):
    v = refusing(kind, times, n)
    for _ in range(nest):
        v = [v]
    return v


def plain_rows(n, nest):
    plain = [1.0] * (n + 1)
    for _ in range(nest + 1):
        plain = [plain]
    return plain


def size(slot):
    return 2 if slot in ("Z", "Cmatrix") else 100


# The value that refuses once (the case's maker, `times` 1); for the call,
# beside it, one that always refuses and the rows it holds.
CASES = {f"{slot}|{kind}|{nest}": (slot, (lambda times=1, slot=slot, kind=kind, nest=nest: nested_refusing(
    kind, times, size(slot), nest))) for slot in SLOTS for kind in ("len", "iteration") for nest in (1, 2)}


def gate_ending(slot, make):
    nest = make.__defaults__[3]
    return [ending(call_with(slot, make())), ending(call_with(slot, make(times=None))),
            ending(call_with(slot, plain_rows(size(slot), nest)))]
'''


@pytest.fixture(scope="module")
def refusing_once(run_python):
    return forked_table(run_python, f"SLOTS = {FLAT_SLOTS + MATRIX_SLOTS!r}\n" + REFUSING)


@pytest.mark.parametrize("nest", [1, 2])
@pytest.mark.parametrize("kind", ["len", "iteration"])
@pytest.mark.parametrize("slot", FLAT_SLOTS + MATRIX_SLOTS)
def test_sequences_that_refuse_to_be_read_once_end_as_those_that_always_refuse_or_as_their_rows(
        refusing_once, slot, kind, nest):
    # numpy takes a sequence whose len() fails, or whose iteration fails
    # with KeyError, as one value, then asks it again as it converts; one
    # that answers the second time has its rows walked, whose first item
    # empties its row when numpy probes it. numpy is handed the sequence
    # itself: where numpy's own road then reads the freed items (the
    # response's second conversion, of a list of the value's items), the
    # case is skipped. Elsewhere the call ends as on a sequence that always
    # refuses, or as on the rows it holds (where the check reads the items
    # itself after numpy).
    found = refusing_once[f"{slot}|{kind}|{nest}"]
    skip_where_numpy_died({SLOT_ROADS[slot]: found["numpy"]})
    lived, endings = found["gate"]
    assert lived == "lived", endings
    once, always, plain = endings
    assert once in (always, plain)


RECLASSED = r'''
class Plain:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Becomes(Plain):
    """What a Plain becomes: a sequence of one row, whose first item
    empties it when numpy asks it for an attribute."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return self.row


class Trigger(Plain):
    """Changes the class of `victim` the k-th time an attribute is asked of it."""

    def __getattr__(self, name):
        self.asked += 1
        if self.asked == self.k:
            self.victim.__class__ = Becomes
        raise AttributeError(name)


def value(n, k, shape):
    victim = Plain(1.0)
    victim.row = [1.0] * n
    victim.row.insert(0, Probed(victim.row))
    if k < 0:
        victim.__class__ = Becomes
    t = Trigger(1.0)
    t.asked, t.k, t.victim = 0, k, victim
    if shape == "first":
        return [[[t] + [1.0] * n], victim]
    return [[t] + [1.0] * n, [victim] + [1.0] * n]


CASES = {f"{slot}|{shape}|{k}": (slot, (lambda slot=slot, shape=shape, k=k: value(
    2 if slot in ("Z", "Cmatrix") else 100, k, shape)))
    for slot in SLOTS for shape in ("first", "rows") for k in range(1, 10)}
'''


@pytest.fixture(scope="module")
def reclassed(run_python):
    return forked_table(run_python, f"SLOTS = {FLAT_SLOTS + MATRIX_SLOTS!r}\n" + RECLASSED)


@pytest.mark.parametrize("k", range(1, 10))
@pytest.mark.parametrize("shape", ["first", "rows"])
@pytest.mark.parametrize("slot", FLAT_SLOTS + MATRIX_SLOTS)
def test_an_object_whose_class_changes_while_numpy_converts_ends_as_numpys_road_ends(reclassed, slot, shape, k):
    # An object of a user's class that numpy takes as one value becomes a
    # sequence (its class changed at the k-th attribute numpy asks of
    # another item) before numpy reaches it; numpy then walks its row, whose
    # first item empties the row when asked: where numpy's own road reads
    # the freed items, the case is skipped. Where it lives, the call ends in
    # a result or a refusal.
    assert_lives_where_numpy_lives(reclassed[f"{slot}|{shape}|{k}"], slot)


PROTOCOLS = r'''
class WithArray(list):
    """A list subclass numpy reads through __array__, not its items."""

    def __array__(self, dtype=None, copy=None):
        return np.array(self.real, dtype=dtype)


class WithInterface(list):
    """A list subclass numpy reads through __array_interface__."""

    @property
    def __array_interface__(self):
        return self.real.__array_interface__


class Vanishing(list):
    """A list subclass whose __array__ is gone once it has been asked for:
    numpy's one ask finds it, and a second ask (the gate's own, before
    numpy's) would leave numpy the rows to walk."""

    def __getattribute__(self, name):
        if name == "__array__":
            if type(self).asked:
                raise AttributeError(name)
            type(self).asked = True
            return lambda dtype=None, copy=None: np.array(object.__getattribute__(self, "real"), dtype=dtype)
        return object.__getattribute__(self, name)


def carrier(kind, real):
    row = [2.0] * 3
    row.insert(0, Probed(row))
    obj = kind([row])  # the items numpy must not walk
    obj.real = np.asarray(real, dtype=float)
    if kind is Vanishing:
        Vanishing.asked = False
    return obj


found = []
for slot in SLOTS:
    real = [[0.5, 0.25], [2.0, 0.75]] if slot in ("Z", "Cmatrix") else [0.5, 2.0, 3.0, -1.0]
    for kind in (WithArray, WithInterface, Vanishing):
        for nested in (False, True):
            def value(kind=kind, nested=nested):
                obj = carrier(kind, real)
                return [obj] if nested else obj
            expected = ending(call_with(slot, [np.array(real)] if nested else np.array(real)))
            got = ending(call_with(slot, value()))
            if got != expected:
                found.append([slot, kind.__name__, nested, got, expected])
print(json.dumps(found))
'''


def test_subclasses_carrying_array_protocols_are_read_through_them(run_python):
    # As numpy reads them, at the top and nested: through the protocol, the
    # items never walked. The gate asks nothing of them, so numpy finds the
    # protocol that its own ask finds, also where a second ask would not
    # (a protocol gone once asked).
    code = f"SLOTS = {FLAT_SLOTS + MATRIX_SLOTS!r}\n" + PROTOCOLS
    assert run_child(run_python, code) == []


# ------------------------------------------------------------ cells moved by code of the caller's

MOVED = r'''
import builtins
import math


def resizer(arr, name, k):
    """An import hook that resizes `arr` in place at the k-th import of
    `name`, then fills the freed memory with new allocations."""
    real = builtins.__import__
    seen = [0]

    def hook(what, *args, **kwargs):
        if what == name:
            seen[0] += 1
            if seen[0] == k:
                arr.resize(1, refcheck=False)
                keep.append(np.full(4_000_000, 7.0))
        return real(what, *args, **kwargs)

    return hook


keep = []
unmap_freed_blocks()


CASES = [
    # (check, its call on the array, the array's fill, the module whose import moves it)
    ("poisson exposure", lambda a: (S.enforce_poisson_exposure, {"E": a, "model": {"response": [1]}}, ("poisson",)),
     -1.0, "numpy"),
    ("nbinomial exposure", lambda a: (S.enforce_nbinomial_exposure, {"E": a, "model": {"response": [1]}},
                                      ("nbinomial",)), -1.0, "numpy"),
    ("Ntrials", lambda a: (S.enforce_binomial_trials, {"Ntrials": a, "model": {"response": [1]}}, ("binomial",)),
     -1.0, "numpy"),
    ("scale", lambda a: (S.enforce_scale_usage, {"scale": a, "model": {"response": [1.0]}}, ("gaussian",)),
     -1.0, "math"),
    ("gamma response", lambda a: (S.enforce_gamma_support, {"model": {"response": a}}, ("gamma",)), -1.0, "numpy"),
    ("beta response", lambda a: (S.enforce_beta_support, {"model": {"response": a}}, ("beta",)), 3.0, "numpy"),
    ("trials response rule", lambda a: (S.enforce_binomial_trials, {"model": {"response": a}}, ("binomial",)),
     3.0, "numpy"),
    ("offset", lambda a: (S.enforce_offset_values, {"offset": a}, None), math.inf, "numpy"),
]

def run(make, arr):
    fn, kwargs, families = make(arr)
    return ending(lambda: fn(kwargs) if families is None else fn(kwargs, families=families))


found = []
calls = 0
for name, make, fill, module in CASES:
    # The array as it was, or as the hook left it: nothing else is read.
    consistent = [run(make, np.full(2_000_000, fill)), run(make, np.full(1, fill))]
    for k in range(1, 5):
        arr = np.full(2_000_000, fill)
        builtins.__import__ = resizer(arr, module, k)
        try:
            got = run(make, arr)
        finally:
            builtins.__import__ = REAL_IMPORT
        if got not in consistent:
            found.append([name, k, got, consistent])
        keep.clear()
        calls += 1


class Resizing:
    """An Ntrials item whose float() resizes the response array in place."""

    def __init__(self, arr):
        self.arr = arr

    def __float__(self):
        if self.arr.size > 1:
            self.arr.resize(1, refcheck=False)
            keep.append(np.full(4_000_000, 7.0))
        return 5.0


for _ in range(3):
    y = np.full(2_000_000, 9.0)
    ending(lambda: S.enforce_binomial_support({"model": {"response": y}, "Ntrials": [Resizing(y), 5.0]},
                                               families=("binomial",)))
    keep.clear()
    calls += 1
print(json.dumps([calls, found]))
'''


def test_cells_moved_by_code_of_the_callers_are_never_read(run_python):
    # An import hook (numpy's import before a rule, math's before the scale
    # rule) or an Ntrials item that resizes an array in place frees the
    # memory of its cells: the gate reads cells only after the last code of
    # the caller's has run, so it never reads freed memory.
    code = "import builtins\nREAL_IMPORT = builtins.__import__\n" + inspect.getsource(unmap_freed_blocks) + MOVED
    calls, found = run_child(run_python, code)
    assert calls > 0 and found == []
