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
- an array of objects that __array__ hands back, holding the object
  itself, is not written to, whether the caller keeps it or only a weak
  reference to it, and numpy is asked for it through nothing of the
  gate's;
- a sequence met more than once is read at each meeting, as numpy reads it,
  and never more often than numpy reads it (one that holds itself too);
- a class given a protocol while numpy converts (by code numpy runs on
  an earlier row) gives numpy's values;
- a class whose metaclass makes it a sequence is read as numpy reads it,
  protocols found on the class taken as numpy takes them;
- the gate leaves no dictionary made on an object that kept its values
  inline."""
import gc
import json
import sys
import types
import weakref

import pytest

from tests._safety.conftest import GATE_PREFIX, Seq, ending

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
    # Every answer differs from the last: the gate asks the object
    # nothing, so numpy's ask alone reaches it, and the values are those of
    # numpy's one answer.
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
    # value; the gate asks nothing of them itself, so the asks the objects
    # see are numpy's, in numpy's order.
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


def converts_as_numpy_converts(safety, make, entry):
    """The entry's call on what make() gives ends as on numpy's array of it
    (the coercion: in numpy's values)."""
    name, call = entry
    got = ending(lambda: call(safety, make()))
    if name == "_as_float_list":
        assert got == ("returned", repr(np.asarray(make(), dtype=float).reshape(-1).tolist()), [])
    else:
        assert got == ending(lambda: call(safety, np.asarray(make())))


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
    converts_as_numpy_converts(safety, make, entry)


# ------------------------------------------------------------ the caller's array


class Captures:
    """numpy reads it through __array__, which hands back an array of
    objects holding whatever of the gate's refers to the object (found among
    its referrers), or the object itself, kept by the object (`keep`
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
    # numpy is handed the caller's object itself (nothing of the gate's
    # refers to it while numpy asks it), and the object array its __array__
    # hands back is read, never written: it holds what the caller put
    # there, as numpy's asarray leaves it.
    name, call = entry
    c = Captures(keep)
    expected = ending(lambda: call(safety, np.asarray(Captures(keep))))
    got = ending(lambda: call(safety, c))
    assert got == expected
    assert c.captured is c
    if keep == "strong":
        assert c.arr[1] is c
    assert all(c.held)


# ------------------------------------------------------------ numpy's own list of a sequence's items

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
    # (PySequence_Fast) and walks it while code of the items' runs, code
    # that finds that list through the garbage collector and empties it.
    # numpy's own road lives on it (it holds what it walks); the gate hands
    # numpy the caller's sequence itself, holds no list of its items that
    # such code could empty under it, and lives too.
    import inspect

    r = run_python(f"import warnings\nK = {k}\n" + inspect.getsource(ending) + inspect.getsource(Seq) + EMPTIED,
                   timeout=120)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"


# ------------------------------------------------------------ a sequence met more than once


class Anew:
    """A sequence by len() and position that answers anew at each reading:
    its items are how many times its first item was asked."""

    def __init__(self):
        self.reads = 0

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        if i == 0:
            self.reads += 1
        return float(self.reads)


MET_AGAIN = {
    "twice in a row": lambda s: [s, s],
    "in a row met twice": lambda s: (lambda row: [row, row])([s]),
    "in rows of their own": lambda s: [[s], [s]],
    # (a pair would be a response's (name, values))
    "in a tuple met three times": lambda s: (lambda row: (row, row, row))((s,)),
    "under a sequence of a user's class": lambda s: Seq([s, s]),
    "three times": lambda s: [s, s, s],
}


@pytest.mark.parametrize("shape", list(MET_AGAIN.values()), ids=list(MET_AGAIN))
@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e[0])
def test_a_sequence_met_again_is_read_again_as_numpy_reads_it(safety, shape, entry):
    # numpy reads a sequence at each place it meets it (and keeps what it
    # read there); the walk read one once for each depth and handed numpy
    # that reading everywhere: [1, 1, 1, 1, 1, 1] where numpy has
    # [[1, 1, 1], [2, 2, 2]].
    name, call = entry
    s = Anew()
    numpy_values = np.asarray(shape(s), dtype=float).reshape(-1).tolist()
    numpy_reads = s.reads
    assert numpy_values[0] != numpy_values[-1]
    s = Anew()
    got = ending(lambda: call(safety, shape(s)))
    assert s.reads == numpy_reads
    if name == "_as_float_list":
        assert got == ("returned", repr(numpy_values), [])
    else:
        assert got == ending(lambda: call(safety, np.asarray(shape(Anew()))))


HOLDING = r"""
import json

import numpy as np
from quorval import _safety as S


class Counted:
    # A sequence by len() and position; counts how often it is read.

    reads = 0

    def __init__(self, items=None):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == 0:
            type(self).reads += 1
        return self.items[i]


def holding(*before, times=1):
    s = Counted()
    s.items = list(before) + [s] * times
    return s


def deep(n):
    row = 1.0
    for _ in range(n):
        row = [row]
    return row


VALUES = {
    "itself": lambda: [holding()],
    "a number, then itself": lambda: [holding(1.0)],
    "a number, then itself twice": lambda: [holding(1.0, times=2)],
    "a row, then itself": lambda: [holding([1.0, 2.0])],
    "a deep row, then one holding itself twice": lambda: [deep(30), holding(times=2)],
}


class Asked(Counted):
    # One with a lookup of its own: numpy alone learns what it holds.

    def __getattr__(self, name):
        raise AttributeError(name)


# After such an object, before a number fixed the shape: the walk no longer
# knows where numpy stops.
AFTER_ASKED = {
    "itself": lambda: [Asked([1.0]), holding()],
    "itself twice": lambda: [Asked([1.0]), holding(times=2)],
    "a row, then itself twice": lambda: [Asked([[1.0]]), holding([1.0], times=2)],
}


def reads(call, make):
    Counted.reads = 0
    try:
        call(make())
    except Exception:
        pass
    return Counted.reads


def both(values):
    return {name: [reads(lambda v: np.asarray(v, dtype=float), make), reads(lambda v: S._as_float_list("x", v), make)]
            for name, make in values.items()}


print(json.dumps([both(VALUES), both(AFTER_ASKED)]))
"""


def test_a_sequence_holding_itself_is_read_no_more_often_than_numpy_reads_it(run_python):
    # Read at each meeting, a sequence that holds itself is read as far as
    # numpy goes into it: to numpy's deepest level (32 nested sequences in
    # numpy 1, 64 in numpy 2), and no deeper than numpy's discovery of the
    # shape goes (a number found at a level stops numpy there; a size that
    # differs from the shape's stops it at that level). The walk read one
    # at every depth to 64 whatever numpy did; read at each meeting with no
    # such bound, one holding itself twice would have been read 2**64 times.
    # A child, so that such a hang ends the test.
    # After an object whose answers numpy alone learns, the walk reads a
    # sequence once for each depth at most, where numpy may stop sooner.
    r = run_python(HOLDING, timeout=120)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    followed, after_asked = json.loads(r.stdout.strip().splitlines()[-1])
    for name, (numpy_reads, gate_reads) in followed.items():
        assert gate_reads == numpy_reads, name
    for name, (numpy_reads, gate_reads) in after_asked.items():
        assert gate_reads <= 64, name


# ------------------------------------------------------------ a class changed while numpy converts


def given_array(target):
    """Gives `target` (a class, or one object) an __array__ of [7, 7]."""
    target.__array__ = lambda *args, **kwargs: np.array([7.0, 7.0])


class Asks(Seq):
    """A row numpy asks first: its interface gives `target` an __array__."""

    def __init__(self, items, target):
        super().__init__(items)
        self.target = target

    @property
    def __array_interface__(self):
        given_array(self.target)
        raise AttributeError("__array_interface__")


class Gives(Seq):
    """A row numpy reads before a later one: its len() gives `target` an
    __array__."""

    def __init__(self, items, target):
        super().__init__(items)
        self.target = target

    def __len__(self):
        given_array(self.target)
        return super().__len__()


def changed_value(how):
    """A value holding a row of class Row, read by its items as long as
    nothing gives it an __array__."""
    row_class = type("Row", (Seq,), {})
    row = row_class([-1.0, 2.0])
    target = row if how.endswith("the object") else row_class
    if how.startswith("asked first"):
        return [Asks([1.0, 1.0], target), row]
    return [row, Gives([3.0, 4.0], target), row]


CHANGES = ["asked first, the class", "asked first, the object", "read before, the class", "read before, the object"]


@pytest.mark.parametrize("how", CHANGES)
def test_a_class_changed_while_numpy_converts_gives_numpys_values(safety, how):
    # Code that runs before numpy reads a row (an earlier row's interface,
    # which numpy asks first; the len() of an earlier row, which numpy reads
    # first) gives its class, or the row itself, an __array__, which numpy
    # reads in place of the items. The gate hands numpy the value itself
    # and reads none of it first: numpy's values.
    numpy_values = np.asarray(changed_value(how), dtype=float).reshape(-1).tolist()
    assert 7.0 in numpy_values
    assert ending(lambda: safety._as_float_list("x", changed_value(how))) == ("returned", repr(numpy_values), [])
    z = np.asarray(changed_value(how))
    got = ending(lambda: safety.capture_user_call((), {"family": "gaussian", "model": {
        "response": [0.1, 0.2], "random": {"model": "z", "id": "g", "Z": changed_value(how)}}}))
    # A z model's Z is numpy's array of the value: two dimensions pass.
    assert z.ndim == 2 and got == ("returned", ["__args__", "__families__", "family", "model"], [])


class Tallied(Seq):
    """A sequence that counts the items it served on its class: each count
    rebinds a class attribute, which gives the class a new version tag."""

    served = 0

    def __getitem__(self, i):
        type(self).served += 1
        return super().__getitem__(i)


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e[0])
def test_a_class_attribute_rebound_while_numpy_converts_changes_nothing(safety, entry):
    # Only what numpy reads counts as a change: the rows are still
    # sequences that numpy's asks find nothing on.
    name, call = entry
    rows = [Tallied([1.0, 2.0]), Tallied([3.0, 4.0])]
    if name == "_as_float_list":
        assert call(safety, rows) == np.asarray(rows, dtype=float).reshape(-1).tolist()
    else:
        assert ending(lambda: call(safety, rows)) == ending(lambda: call(safety, np.asarray(rows)))


class Ordered(type):
    """A metaclass with an mro() of its own (the usual order): before 3.11
    the host gives its classes no valid version tag."""

    def mro(cls):
        return super().mro()


def test_a_class_without_a_valid_tag_is_asked_when_numpy_asks(safety):
    # A row met after an object numpy asks at its own moment is asked then
    # too, whatever version tag its class holds, and numpy's answer is the
    # __array__ given meanwhile.
    def value():
        row_class = Ordered("Row", (Seq,), {})
        return [Asks([1.0, 1.0], row_class), row_class([-1.0, 2.0])]

    numpy_values = np.asarray(value(), dtype=float).reshape(-1).tolist()
    assert ending(lambda: safety._as_float_list("x", value())) == ("returned", repr(numpy_values), [])


# ------------------------------------------------------------ a class as a sequence


class Listing(type):
    """A metaclass that makes its classes sequences of their `values`."""

    def __len__(cls):
        return len(cls.values)

    def __getitem__(cls, i):
        return cls.values[i]


class Interfaced(Listing):
    """The same, with an interface every class of it answers."""

    @property
    def __array_interface__(cls):
        return cls.real.__array_interface__


def listed(values, meta=Listing, **namespace):
    return meta("Listed", (), {"values": values, "real": np.array([7.0, 8.0]), **namespace})


CLASS_VALUES = {
    "a sequence": lambda: listed([1.0, 2.0]),
    "nested": lambda: [listed([1.0, 2.0]), listed([3.0, 4.0])],
    # numpy takes what it finds on a class with a __get__ for nothing
    "its instances' __array__": lambda: listed([1.0, 2.0], __array__=lambda self, dtype=None, copy=None: self.real),
    "its instances' interface": lambda: listed(
        [1.0, 2.0], __array_interface__=property(lambda self: self.real.__array_interface__)),
    "its instances' struct": lambda: listed(
        [1.0, 2.0], __array_struct__=property(lambda self: self.real.__array_struct__)),
    # and reads what has none
    "an interface of the class's own": lambda: listed(
        [1.0, 2.0], __array_interface__=np.array([5.0, 6.0]).__array_interface__),
    "an interface of its metaclass": lambda: listed([1.0, 2.0], meta=Interfaced),
}


@pytest.mark.parametrize("make", list(CLASS_VALUES.values()), ids=list(CLASS_VALUES))
@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e[0])
def test_a_class_of_a_users_metaclass_converts_as_numpy_converts_it(safety, make, entry):
    # The gate handed numpy such a class as one value, which numpy cannot
    # convert; numpy reads it as a sequence when its metaclass makes it one.
    converts_as_numpy_converts(safety, make, entry)


RULES = {
    "E": ("poisson", GATE_PREFIX + "'E' (exposure) must be strictly positive; found invalid values: [-1.0]."),
    "scale": ("gaussian", GATE_PREFIX + "all entries in 'scale' must be strictly positive for "
              "gaussian/logistic/t/nbinomial; found invalid values [-1.0]."),
    "Ntrials": ("binomial", GATE_PREFIX + "'Ntrials' must be positive; found invalid values: [-1.0]."),
}


@pytest.mark.parametrize("key", list(RULES))
def test_a_class_as_a_sequence_meets_the_value_rule(gate_refusal, key):
    # numpy reads it as [1, -1]: the value rule and its message, as for the list.
    family, message = RULES[key]
    kwargs = {"family": family, "model": {"response": [1, 0]}}
    assert gate_refusal({**kwargs, key: listed([1, -1])}) == message
    assert gate_refusal({**kwargs, key: [1, -1]}) == message


# ------------------------------------------------------------ the caller's objects left as they were


def dictionary_made(obj):
    """Whether the host made obj a dictionary of its attributes: one it keeps
    inline is traversed as its values, a dictionary made as the dictionary."""
    return any(type(r) is dict for r in gc.get_referents(obj))


@pytest.fixture
def told_apart():
    """Skips where a made dictionary is not told apart by the referents: before
    3.11 every object has one, and from 3.13 on the host goes on traversing
    the values it keeps inline (and reading them, so a dictionary made costs
    nothing there)."""
    probe = Seq([])
    if dictionary_made(probe):
        pytest.skip("every object keeps a dictionary")
    probe.__dict__
    if not dictionary_made(probe):
        pytest.skip("a dictionary made is not told apart from the values kept inline")


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e[0])
def test_the_gate_makes_no_dictionary_of_a_users_sequence(safety, told_apart, entry):
    # The walk looked a sequence's own attributes up in its dictionary,
    # which made the host build one for an object that kept its values
    # inline: every attribute read of the object was slower after (numpy's
    # own conversion of it 1.2 times slower), as after reading obj.__dict__.
    name, call = entry
    rows = [Seq([1.0, 2.0]), Seq([3.0, 4.0])]
    call(safety, rows)
    call(safety, rows[0])
    assert not any(dictionary_made(r) for r in rows)
