"""What numpy asks of an object of a user's class reaches the object through
the gate as it reaches it without the gate: as often, in the same order, with
the same answers; and an array of the caller's own that numpy hands back is
left as it was.

- an array protocol answered by a property or by __getattr__ (from 3.12 a
  buffer of the class's own too), whose every answer differs from the last:
  asked once per ask of numpy's, and the values are numpy's;
- len(), iteration, items, float() and the three protocol attributes, traced
  in order, for sequences of users' classes at any depth, list subclasses,
  a sequence whose len() fails, an object met twice;
- classes whose lookups raise AttributeError convert as numpy converts them;
- an array of objects that __array__ hands back, holding the stand-in the
  gate made for the object (reached through the garbage collector), is not
  written to, whether the caller keeps it or only a weak reference to it."""
import gc
import sys
import types
import weakref

import pytest

from tests._safety.conftest import Seq, ending

np = pytest.importorskip("numpy")

N = 4

# The gate's entries that convert a value once, as (name, call): the value
# conversion of _as_float_list, the weights rule and a poisson response (a
# gaussian one accepts any numbers).
ENTRIES = [
    ("_as_float_list", lambda S, v: S._as_float_list("x", v)),
    ("weights", lambda S, v: S.enforce_weights_values({"weights": v})),
    ("response", lambda S, v: S.capture_user_call((), {"family": "poisson", "model": {"response": v}})),
]
GAUSSIAN = ("gaussian response",
            lambda S, v: S.capture_user_call((), {"family": "gaussian", "model": {"response": v}}))


# ------------------------------------------------------------ answers asked once


class Answers:
    """Read through one protocol; every ask hands back a new array, which the
    object keeps alive: -1.0 the first time (which the weights and response
    rules refuse), 2.0 after."""

    def __init__(self):
        super().__init__()
        self.asked = 0
        self.released = 0
        self.kept = []

    def answer(self):
        self.asked += 1
        a = np.full(N, -1.0 if self.asked == 1 else 2.0)
        self.kept.append(a)
        return a


class Interface(Answers):
    @property
    def __array_interface__(self):
        return self.answer().__array_interface__


class Struct(Answers):
    @property
    def __array_struct__(self):
        return self.answer().__array_struct__


class Looked(Answers):
    """The interface found by __getattr__."""

    def __getattr__(self, name):
        if name == "__array_interface__":
            return self.answer().__array_interface__
        raise AttributeError(name)


class Exported(Answers):
    """A buffer of the class's own (the host asks __buffer__ and
    __release_buffer__ from 3.12 on)."""

    def __buffer__(self, flags):
        return memoryview(self.answer())

    def __release_buffer__(self, view):
        self.released += 1


KINDS = [Interface, Struct, Looked] + ([Exported] if sys.version_info >= (3, 12) else [])


def carrier(kind, sequence):
    """An object of `kind`: a list subclass (numpy 1 reads an array-like among
    other items only when it is a sequence), or no sequence."""
    if sequence:
        return type(kind.__name__ + "List", (kind, list), {})()
    return kind()


def passed_on(obj, shape):
    """What the caller hands over for obj: obj itself, a list of it, or an
    object of a compiled class that looks attributes up on its own and
    passes numpy's asks on to obj (a weak reference's proxy, a module whose
    __getattr__ asks obj)."""
    if shape == "nested":
        return [obj]
    if shape == "proxy":
        return weakref.proxy(obj)
    if shape == "module":
        m = types.ModuleType("carrier")
        m.__getattr__ = lambda name: getattr(obj, name)
        return m
    return obj


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("shape", ["sequence", "object", "nested", "proxy", "module"])
@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e[0])
def test_a_protocol_is_asked_as_often_as_numpy_asks_and_its_answer_is_numpys(safety, kind, shape, entry):
    # The gate asked the object for its protocol when it looked, and numpy
    # asked again through the stand-in: an answer that changed in between
    # was converted by numpy from the first and by the gate from the second.
    # Now numpy's ask alone reaches the object.
    if kind is Exported and shape in ("proxy", "module"):
        pytest.skip("what passes attribute lookups on passes on no buffer")
    name, call = entry

    def value():
        obj = carrier(kind, shape in ("sequence", "nested"))
        return obj, passed_on(obj, shape)

    obj, v = value()
    numpy_values = np.asarray(v, dtype=float).reshape(-1).tolist()
    numpy_asks = obj.asked, obj.released
    assert numpy_values == [-1.0] * N  # numpy's conversion read the first answer

    obj, v = value()
    got = ending(lambda: call(safety, v))
    assert (obj.asked, obj.released) == numpy_asks
    obj, v = value()
    expected = ending(lambda: call(safety, np.asarray(v)))
    if name == "_as_float_list":
        assert got == ("returned", repr(numpy_values), [])
    else:
        assert got == expected


# ------------------------------------------------------------ asks in numpy's order

log = []


class Traced:
    """Records every ask numpy may make of an object of a user's class."""

    def __getattr__(self, name):
        log.append((self.tag, name))
        raise AttributeError(name)

    def __float__(self):
        log.append((self.tag, "float"))
        return self.v


class TList(Traced, list):
    def __len__(self):
        log.append((self.tag, "len"))
        return list.__len__(self)

    def __iter__(self):
        log.append((self.tag, "iter"))
        return list.__iter__(self)


class TSeq(Traced):
    """A sequence by len() and position only."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        log.append((self.tag, "len"))
        return len(self.items)

    def __getitem__(self, i):
        log.append((self.tag, "item %d" % i))
        return self.items[i]


class NoLength(TList):
    """A list subclass whose len() fails: numpy takes it as one value."""

    def __len__(self):
        log.append((self.tag, "len"))
        raise RuntimeError("no length")


class TValue(Traced):
    def __init__(self, v):
        self.v = v


class TArray(TList):
    """A list subclass read through __array__."""

    def __array__(self, dtype=None, copy=None):
        log.append((self.tag, "__array__()"))
        return np.asarray(self.real, dtype=dtype)


def tagged(obj, tag, **attributes):
    obj.tag = tag
    for k, v in attributes.items():
        setattr(obj, k, v)
    return obj


TRACED = {
    "list subclass": lambda: tagged(TList([1.0, 2.0]), "a"),
    "sequence": lambda: tagged(TSeq([1.0, 2.0]), "a"),
    "values": lambda: [tagged(TValue(1.0), "a"), tagged(TValue(2.0), "b")],
    "no length": lambda: [tagged(NoLength([1.0]), "a", v=3.0), tagged(TValue(4.0), "b")],
    "nested": lambda: tagged(TList([
        tagged(TSeq([tagged(TList([1.0, tagged(TValue(2.0), "d")]), "c"), [3.0, 4.0]]), "b"),
        [[5.0, 6.0], tagged(TSeq([tagged(TValue(7.0), "f"), 8.0]), "e")],
    ]), "a"),
    "rows": lambda: [tagged(TList([1.0, tagged(TValue(2.0), "c")]), "a"), tagged(TSeq([3.0, 4.0]), "b")],
    "through __array__": lambda: [tagged(TArray([9.0, 9.0]), "a", real=[1.0, 2.0]),
                                  tagged(TSeq([3.0, 4.0]), "b")],
    "met twice": lambda: (lambda s: [s, s])(tagged(TSeq([1.0, 2.0]), "a")),
}

TRACED_ENTRIES = ENTRIES[:2] + [GAUSSIAN]


@pytest.mark.parametrize("make", list(TRACED.values()), ids=list(TRACED))
@pytest.mark.parametrize("entry", TRACED_ENTRIES, ids=lambda e: e[0])
def test_asks_reach_the_objects_in_numpys_order(safety, make, entry):
    # numpy asks each object __array_struct__, __array_interface__,
    # __array__, len() and iter() in turn, depth first, then float() of each
    # value; the gate used to ask first, once, and numpy then asked the
    # stand-ins of what it had found.
    name, call = entry
    log.clear()
    numpy_values = np.asarray(make(), dtype=float).reshape(-1).tolist()
    expected = list(log)
    log.clear()
    got = call(safety, make())
    assert log == expected
    if name == "_as_float_list":
        assert got == numpy_values


# ------------------------------------------------------------ lookups that raise AttributeError


class ListLike(Seq):
    """A sequence by len() and position whose __getattr__ raises
    AttributeError for every name it is asked."""

    def __getattr__(self, name):
        raise AttributeError(name)


class GoneInterface(list):
    """A list subclass whose interface property raises AttributeError."""

    @property
    def __array_interface__(self):
        raise AttributeError("no interface today")


class GoneArray(list):
    """A list subclass whose __array__ is a property raising AttributeError."""

    @property
    def __array__(self):
        raise AttributeError("__array__")


MISSING = {
    "list-like": lambda: ListLike([1.0, 2.0, 3.0]),
    "list-like rows": lambda: [ListLike([1.0, 2.0]), ListLike([3.0, 4.0])],
    "list-like of list-likes": lambda: ListLike([ListLike([1.0, 2.0]), [3.0, 4.0]]),
    "interface gone": lambda: GoneInterface([1.0, 2.0, 3.0]),
    "interface gone, nested": lambda: [GoneInterface([1.0, 2.0]), GoneInterface([3.0, 4.0])],
    "__array__ gone": lambda: GoneArray([1.0, 2.0, 3.0]),
}


@pytest.mark.parametrize("make", list(MISSING.values()), ids=list(MISSING))
@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e[0])
def test_lookups_that_raise_attribute_error_convert_as_numpy_converts(safety, make, entry):
    # An AttributeError is numpy's "missing": the items are read.
    name, call = entry
    got = ending(lambda: call(safety, make()))
    if name == "_as_float_list":
        assert got == ("returned", repr(np.asarray(make(), dtype=float).reshape(-1).tolist()), [])
    else:
        assert got == ending(lambda: call(safety, np.asarray(make())))


# ------------------------------------------------------------ the caller's array


class Captures:
    """numpy reads it through __array__, which hands back an array of
    objects holding the stand-in the gate made for it (found among its
    referrers; itself, without the gate), kept by the object (`keep`
    "strong") or only weakly referenced ("weak"). Its float() notes whether
    that array still holds what was put there, while it lives."""

    def __init__(self, keep):
        self.keep = keep
        self.arr = None
        self.ref = None
        self.held = []

    def __array__(self, dtype=None, copy=None):
        found = [r for r in gc.get_referrers(self) if type(r).__module__ == "quorval._safety"]
        arr = np.array([1.0, None], dtype=object)
        arr[1] = found[0] if found else self
        self.captured = arr[1]
        if self.keep == "strong":
            self.arr = arr
        else:
            self.ref = weakref.ref(arr)
        return arr if dtype is None else arr.astype(dtype)

    def __float__(self):
        arr = self.arr if self.ref is None else self.ref()
        if arr is not None:
            self.held.append(arr[1] is self.captured)
        return 2.0


PUT_BACK_ENTRIES = ENTRIES + [GAUSSIAN, ("length", lambda S, v: S._coerce_length(v))]


@pytest.mark.parametrize("keep", ["strong", "weak"])
@pytest.mark.parametrize("entry", PUT_BACK_ENTRIES, ids=lambda e: e[0])
def test_an_array_of_the_callers_is_never_written(safety, keep, entry):
    # The gate put the objects back in place of their stand-ins in whatever
    # object array numpy handed back, also the caller's own; numpy's asarray
    # leaves that array as it was. Now only an array no one else can reach
    # is written, any other is copied first.
    name, call = entry
    c = Captures(keep)
    expected = ending(lambda: call(safety, np.asarray(Captures(keep))))
    got = ending(lambda: call(safety, c))
    assert got == expected
    if c.captured is c:
        return  # this road never reached numpy's asarray without a dtype
    assert type(c.captured).__module__ == "quorval._safety"
    if keep == "strong":
        assert c.arr[1] is c.captured
    assert all(c.held)


# ------------------------------------------------------------ numpy's own list of a stand-in's items

EMPTIED = r'''
import gc
import json

from quorval import _safety as S


class Emptier:
    """An item that, at the k-th attribute numpy asks of it (or at float(),
    for k 0), empties every list holding what holds it: numpy's own list of
    its row's items among them, which numpy is walking then."""

    asked = 0

    def __getattr__(self, name):
        type(self).asked += 1
        if type(self).asked == K:
            self.empty()
        raise AttributeError(name)

    def __float__(self):
        if K == 0:
            self.empty()
        return 1.0

    def empty(self):
        holders = [h for h in gc.get_referrers(self) if h is not row]
        lists = [r for h in holders for r in gc.get_referrers(h) if type(r) is list and r is not holders]
        for r in lists:
            r.clear()
        keep.append([[0.5] * 8 for _ in range(2000)])  # the freed items' memory taken again


keep = []
row = [Emptier() for _ in range(40)]
ending(lambda: S.enforce_weights_values({"weights": Seq([Seq(row), Seq(row)])}))
print(json.dumps("ended"))
'''


@pytest.mark.parametrize("k", [pytest.param(0, id="at float()"), pytest.param(5, id="at an attribute")])
def test_numpy_walks_no_list_that_code_of_the_callers_can_empty(run_python, k):
    # numpy reads a sequence that is no list or tuple into a list of its own
    # (PySequence_Fast) and walks it while code of the items' runs; code that
    # finds that list through the garbage collector and empties it makes
    # numpy read freed memory. A sequence on which numpy's asks of an
    # array-like find nothing (told from its type, without running code) is
    # handed to numpy as a snapshot of tuples, which nothing can empty.
    # (One that might answer them is asked at numpy's own time, and numpy
    # then lists it as it lists the object itself.)
    import inspect

    r = run_python(f"import warnings\nK = {k}\n" + inspect.getsource(ending) + inspect.getsource(Seq) + EMPTIED,
                   timeout=120)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
