"""Hostile callers against what the gate hands numpy and the cells it reads.

Each case runs in a child process, so a crash shows as a failing test:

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

Where a value is changed by its own items, the call must end as it ends on
the values the caller handed over, or refuse a list that numpy's road
would have read changed."""
import inspect
import json

import pytest

from tests._safety.conftest import CHANGED, Seq, ending, unmap_freed_blocks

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


def refused_as_changed(got):
    """Whether a call ended refusing a list that changed under numpy's road
    (its error as the cause, or itself where a check lets numpy's errors
    through)."""
    return got[0] == "raised" and (list(got[1:3]) == ["RuntimeError", CHANGED] or
                                   (got[1] == "SafetyError" and got[3] == ("RuntimeError", CHANGED)))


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


def run_child(run_python, code, timeout=300):
    r = run_python(f"CHANGED = {CHANGED!r}\n" + PRELUDE + inspect.getsource(ending) + code, timeout=timeout)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------ collections during the call

COLLECTIONS = r'''
class F(float):
    """A float numpy's conversion calls into: a list holding one is snapshotted."""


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


def under_collections(slot, trigger, how, K):
    """One call with a collection at every allocation; the K-th shortens the
    list (K = 0: none does). Returns how many collections the call saw."""
    L, value = make(slot)
    call = call_with(slot, value)
    st = {"n": 0, "K": K, "armed": True, "shorten": lambda: shorten(L, how)}

    def hook(phase, info):
        if phase == "start":
            st["n"] += 1
            if st["n"] == K:
                shorten(L, how)

    gc.collect()
    if trigger == "callback":
        gc.callbacks.append(hook)
    else:
        Bomb(st)
    # A young-generation collection at every allocation; the older ones,
    # which would walk the whole heap each time, stay as rare as they are.
    gc.set_threshold(1, 10**6, 10**6)
    try:
        ending(call)
    finally:
        gc.set_threshold(700)
        st["armed"] = False
        if trigger == "callback":
            gc.callbacks.remove(hook)
        gc.collect()
    return st["n"]


calls = 0
for slot in SLOTS:
    for trigger, how in (("callback", "clear"), ("finalizer", "del")):
        total = under_collections(slot, trigger, how, 0)
        for K in range(1, min(total, LIMIT) + 1):
            under_collections(slot, trigger, how, K)
            calls += 1
print(json.dumps(calls))
'''


@pytest.mark.parametrize("slots", [FLAT_SLOTS, MATRIX_SLOTS], ids=["flat lists", "matrix rows"])
def test_a_collection_that_shortens_the_input_at_any_allocation_of_the_call(run_python, slots):
    # The snapshot numpy converts once read a list's size, allocated its
    # tuple (where a collection runs gc.callbacks and finalizers), then
    # copied that many items: a list shortened there was read past its end.
    # Every collection the call triggers is tried, up to the limit.
    code = f"SLOTS = {slots!r}\nLIMIT = 25\n" + COLLECTIONS
    assert run_child(run_python, code) > 0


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


found = []
for slot in SLOTS:
    for shape in SHAPES:
        n = 2 if slot in ("Z", "Cmatrix") else 100
        plain = ending(call_with(slot, wrapped(shape, [1.0] * (n + 1))))
        got = ending(call_with(slot, wrapped(shape, probed_row(n))))
        if got != plain and not refused_as_changed(got):
            found.append([slot, shape, got, plain])
print(json.dumps(found))
'''

SHAPES = [["Sub"], ["TSub"], ["list", "Sub"], ["Sub", "list"], ["TSub", "Sub"], ["list", "list", "Sub"],
          ["deque"], ["Seq"], ["list", "Seq"]]


def test_rows_under_sequence_subclasses_are_snapshotted_at_every_depth(run_python):
    # numpy copies a subclass (or any other sequence) by iterating it, but
    # walks the exact rows it holds where they lie: an item that emptied its
    # row when numpy probed it made numpy read freed memory. The snapshot now
    # reaches rows under any sequence, so every call ends as on plain rows,
    # or refuses the row it finds emptied once numpy has converted.
    code = f"SLOTS = {FLAT_SLOTS + MATRIX_SLOTS!r}\nSHAPES = {SHAPES!r}\n" + inspect.getsource(Seq) + SEQUENCES
    assert run_child(run_python, code) == []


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


found = []
for slot in SLOTS:
    n = 2 if slot in ("Z", "Cmatrix") else 100
    for kind in ("len", "iteration"):
        for nest in (1, 2):
            def value(times):
                v = refusing(kind, times, n)
                for _ in range(nest):
                    v = [v]
                return v
            plain = [1.0] * (n + 1)
            for _ in range(nest + 1):
                plain = [plain]
            always = ending(call_with(slot, value(None)))
            once = ending(call_with(slot, value(1)))
            if once not in (always, ending(call_with(slot, plain))):
                found.append([slot, kind, nest, once, always])
print(json.dumps(found))
'''


def test_sequences_that_refuse_to_be_read_once_are_never_walked_by_numpy(run_python):
    # numpy takes a sequence whose len() fails, or whose iteration fails
    # with KeyError, as one value, then asks it again as it converts: one
    # that answered the second time had its rows walked live. numpy is
    # handed a stand-in of a fixed class that asks the object each time
    # numpy asks and hands numpy a snapshot of the rows it reads, never the
    # rows themselves; one that refuses only once ends as one that always
    # refuses, or as the rows it holds (where the check reads the items
    # itself after numpy).
    code = f"SLOTS = {FLAT_SLOTS + MATRIX_SLOTS!r}\n" + REFUSING
    assert run_child(run_python, code) == []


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


found = []
for slot in SLOTS:
    n = 2 if slot in ("Z", "Cmatrix") else 100
    for shape in ("first", "rows"):
        untouched = ending(call_with(slot, value(n, 0, shape)))
        became = ending(call_with(slot, value(n, -1, shape)))
        for k in range(1, 10):
            got = ending(call_with(slot, value(n, k, shape)))
            # The victim is read as it was, or as what it became (where the
            # check reads the items itself after numpy refused them); its row,
            # which numpy asks and empties, may be refused as changed.
            if got not in (untouched, became) and not refused_as_changed(got):
                found.append([slot, shape, k, got, untouched, became])
print(json.dumps(found))
'''


def test_an_object_whose_class_changes_while_numpy_converts_is_never_walked(run_python):
    # An object of a user's class that numpy takes as one value could
    # become a sequence (its class changed, by code numpy runs on another
    # item) before numpy reached it, and numpy walked its rows where they
    # lie. numpy gets a stand-in of a fixed class for it, chosen when the
    # object was no sequence, which asks the object what numpy asks of a
    # value that is no sequence.
    code = f"SLOTS = {FLAT_SLOTS + MATRIX_SLOTS!r}\n" + RECLASSED
    assert run_child(run_python, code) == []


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
    # protocol that its own ask would find, also where a second ask would
    # not (the gate's look used to ask first, and a protocol gone by
    # numpy's ask left a sequence of no items).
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
