"""numpy's own types, and classes whose method resolution order names types
that are not among their bases, against hostile callers.

Each case runs in a child process, so a crash shows as a failing test:

- numpy's types are learned from numpy's compiled module itself, so a
  wrapper put in place of numpy.asarray before the gate loaded changes
  nothing the gate decides;
- a class whose metaclass names, in its method resolution order, a compiled
  type outside its bases (numpy's abstract scalar types, the host's
  NoneType) is refused before anything is asked of its objects, numpy known
  or not; one that names a Python class alone converts as numpy converts it;
- a replaced or missing table of numpy's C interface teaches nothing and
  breaks nothing."""
import inspect
import json

import pytest

from tests._safety.conftest import (CORE, GATE_PREFIX, INSIDE_NUMPY, NUMPY_ALONE, REPLACED, ending, in_fork, numpys_ending,
                                    numpys_road, skip_where_numpy_died, unmap_freed_blocks)

np = pytest.importorskip("numpy")

NUMPYS = "an object of class '{}' names numpy's types in its method resolution order without deriving from them"
FORGED = "an object of class '{}' names types in its method resolution order that are not among its bases"


def run_child(run_python, code, wrap=False, before="", env=None):
    """What the child prints last, as JSON. With `wrap`, numpy.asarray is a
    Python function of the caller's from before the gate loads; `before`
    runs between importing numpy and loading the gate."""
    prelude = (
        "import json\nimport sys\nimport warnings\n\nimport numpy as np\n\n"
        + inspect.getsource(ending)
        + inspect.getsource(unmap_freed_blocks)
        + "unmap_freed_blocks()\n"
        + "numpys_asarray = np.asarray\n"
        + (WRAPPER if wrap else "")
        + before
        + "\nfrom quorval import _safety as S\n"
    )
    r = run_python(prelude + code, timeout=300, env=env)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


WRAPPER = r'''

def asarray(*args, **kwargs):
    """The caller's wrapper, in place before the gate loads."""
    return numpys_asarray(*args, **kwargs)


np.asarray = asarray
'''

# Classes made by a metaclass whose mro() names the types given after the
# base: numpy's abstract scalar types, compiled types of the host's, or a
# Python class; and one that lists numpy's abstract type beside a list.
CLASSES = r'''

class Mixin:
    def extra(self):
        return 1


def forged(name, base, *named):
    class Claims(type):
        def mro(cls):
            return (cls, base) + named + (object,)

    return Claims(name, (base,), {})


FORGED = {
    "ListNamingNumpy": forged("ListNamingNumpy", list, np.number, np.generic),
    "TupleNamingNumpy": forged("TupleNamingNumpy", tuple, np.number, np.generic),
    "ListNamingNone": forged("ListNamingNone", list, type(None)),
    "TupleNamingEllipsis": forged("TupleNamingEllipsis", tuple, type(Ellipsis)),
}
MIXED = {
    "ListNamingMixin": forged("ListNamingMixin", list, Mixin),
    "TupleNamingMixin": forged("TupleNamingMixin", tuple, Mixin),
}


class ListedBeside(list, np.number):
    """No metaclass: numpy's abstract type listed beside a list."""
'''

# The roads of the gate a value takes: as it is, and inside a list.
CALLS = r'''
CALLS = {
    "_as_float_list": lambda d: S._as_float_list("x", d),
    "_as_float_list, nested": lambda d: S._as_float_list("x", [d, d]),
    "_coerce_length": lambda d: S._coerce_length(d),
    "_coerce_length, nested": lambda d: S._coerce_length([d]),
    "enforce_offset_values": lambda d: S.enforce_offset_values({"offset": d}),
    "enforce_offset_values, nested": lambda d: S.enforce_offset_values({"offset": [d]}),
    "enforce_beta_support": lambda d: S.enforce_beta_support({"family": "beta", "model": {"response": d}}),
    "enforce_beta_support, nested": lambda d: S.enforce_beta_support(
        {"family": "beta", "model": {"response": [d]}}),
    "capture_user_call": lambda d: S.capture_user_call((), {"family": "gaussian", "model": {"response": d}}),
    "capture_user_call, nested": lambda d: S.capture_user_call(
        (), {"family": "gaussian", "model": {"response": [d, d]}}),
}
'''

# The nested roads hand the value to numpy's conversion: the refusal is the
# cause of the gate's own error.
NESTED_REFUSALS = {
    "_as_float_list, nested": "could not interpret 'x' as numeric values.",
    "enforce_offset_values, nested": "could not interpret 'offset' as numeric values.",
    "enforce_beta_support, nested": "could not interpret response values for beta likelihood.",
    "capture_user_call, nested": "could not interpret response values for gaussian likelihood.",
}


# ------------------------------------------------------------ forged orders

FORGED_ENDINGS = CLASSES + CALLS + r'''
out = {}
for name, cls in FORGED.items():
    d = cls([0.25, 0.5])
    out[name] = {call: ending(lambda: make(d)) for call, make in CALLS.items()}
print(json.dumps(out))
'''


def test_a_forged_order_is_refused_the_same_with_numpys_asarray_wrapped(run_python):
    # With numpy.asarray wrapped before the gate loaded, numpy's types were
    # never learned: nothing was refused, and the walk asked a list whose
    # metaclass names numpy's generic for __array_struct__, which numpy's
    # getter read as a numpy scalar (a crash; numpy's own float conversion
    # of these values crashes too). The types are now learned from numpy's
    # compiled module; a forged order naming any compiled type outside the
    # class's bases is refused, numpy known or not.
    plain = run_child(run_python, FORGED_ENDINGS)
    wrapped = run_child(run_python, FORGED_ENDINGS, wrap=True)
    assert wrapped == plain
    for name, endings in wrapped.items():
        refusal = (NUMPYS if "Numpy" in name else FORGED).format(name)
        for call, text in NESTED_REFUSALS.items():
            assert endings[call] == ["raised", "SafetyError", GATE_PREFIX + text, ["TypeError", refusal], []], (
                name, call)
        # The value itself is refused as such an item is, where numpy's
        # conversion fails and the element path would read it.
        assert endings["_as_float_list"] == ["raised", "SafetyError",
                                             GATE_PREFIX + NESTED_REFUSALS["_as_float_list, nested"],
                                             ["TypeError", refusal], []], name
        assert all(e[0] in ("returned", "raised") for e in endings.values()), name


OBJECTS_TO_A_WRAPPER = r'''
class Number:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return float(self.v)


class NamesNumpy(type):
    def mro(cls):
        return (cls, np.generic, object)


Forged = NamesNumpy("ForgedNumber", (object,), {})


def forged_objects():
    a = np.empty(4, dtype=object)
    a[:] = [Number(0.5) for _ in range(4)]
    for o in a:
        o.__class__ = Forged
    return a


def replaced(*args, **kwargs):
    return numpys_asarray(*args, **kwargs)


np.asarray = replaced
y = np.full(4, 1.0)
out = {
    "offset": ending(lambda: S.enforce_offset_values({"offset": forged_objects()})),
    "weights": ending(lambda: S.enforce_weights_values({"weights": forged_objects()})),
    "offset, whole gate": ending(lambda: S.capture_user_call(
        (), {"family": "poisson", "model": {"response": y}, "offset": forged_objects()})),
}
print(json.dumps(out))
'''


def test_an_array_of_objects_of_a_forged_order_is_refused_before_a_replaced_asarray_gets_it(run_python):
    # numpy.asarray replaced by a function of the caller's gets the caller's
    # own array, as numpy's road hands it; numpy's cast in it of objects
    # whose order names numpy's generic dies before numpy 2.4 (SIGSEGV on
    # 3.9). Their class is judged before the array is handed over.
    out = run_child(run_python, OBJECTS_TO_A_WRAPPER)
    cause = ["TypeError", NUMPYS.format("ForgedNumber")]
    assert out == {
        "offset": ["raised", "SafetyError", GATE_PREFIX + "could not interpret 'offset' as numeric values.", cause, []],
        "weights": ["raised", "SafetyError", GATE_PREFIX + "could not interpret 'weights' as numeric values.", cause,
                    []],
        "offset, whole gate": ["raised", "SafetyError", GATE_PREFIX + "could not interpret 'offset' as numeric values.",
                               cause, []],
    }


MIXED_ENDINGS = CLASSES + r'''
out = {}
for name, cls in MIXED.items():
    d = cls([0.25, 0.5])
    out[name] = [
        S._as_float_list("x", [d, d]),
        numpys_asarray([d, d], dtype=float).reshape(-1).tolist(),
        sorted(S.capture_user_call((), {"family": "gaussian", "model": {"response": [d, d]}})),
    ]
print(json.dumps(out))
'''


@pytest.mark.parametrize("wrap", [False, True], ids=["numpy's asarray", "asarray wrapped"])
def test_an_order_that_names_a_python_class_alone_converts_as_numpy_does(run_python, wrap):
    # A metaclass that adds a Python mixin to the order brings no layout of
    # another type: numpy converts such a list, and so does the gate.
    out = run_child(run_python, MIXED_ENDINGS, wrap=wrap)
    assert set(out) == {"ListNamingMixin", "TupleNamingMixin"}
    for got, numpys, keys in out.values():
        assert got == numpys == [0.25, 0.5, 0.25, 0.5]
        assert "family" in keys


# ------------------------------------------------------------ numpy's types learned

LEARNED = CLASSES + r'''
scalars = [np.float64(0.5), np.float32(0.1), np.float16(0.3), np.int8(-3), np.int16(-300), np.int32(-70000),
           np.int64(-2**40), np.longlong(5), np.intc(7), np.uint8(200), np.uint16(60000), np.uint32(4e9),
           np.uint64(2**63), np.ulonglong(9), np.bool_(True), np.bool_(False)]
d = ListedBeside([1.0])
print(json.dumps([
    S._as_float_list("x", scalars),
    numpys_asarray(scalars, dtype=float).tolist(),
    ending(lambda: S._as_float_list("x", [d])),
    ending(lambda: S.capture_user_call((), {"family": "gaussian", "model": {"response": [d]}})),
]))
'''


@pytest.mark.parametrize("wrap", [False, True], ids=["numpy's asarray", "asarray wrapped"])
def test_numpys_types_are_learned_whatever_numpys_asarray_is(run_python, wrap):
    # numpy's scalars are read where numpy keeps their values, and a class
    # that lists numpy's abstract type beside a list is refused: both need
    # numpy's types, learned without calling anything of numpy's.
    got, numpys, as_list, captured = run_child(run_python, LEARNED, wrap=wrap)
    assert got == numpys
    refusal = NUMPYS.format("ListedBeside")
    assert as_list == ["raised", "SafetyError", GATE_PREFIX + "could not interpret 'x' as numeric values.",
                       ["TypeError", refusal], []]
    assert captured == ["raised", "SafetyError",
                        GATE_PREFIX + "could not interpret response values for gaussian likelihood.",
                        ["TypeError", refusal], []]


LATE = r'''
from quorval import _safety as S
del sys.modules["numpy"]
import numpy as np


class ListedBeside(list, np.number):
    pass


d = ListedBeside([1.0])
print(json.dumps(ending(lambda: S._as_float_list("x", [d]))))
'''


def test_numpys_types_are_learned_when_numpy_is_loaded_after_the_gate(run_python):
    # numpy missing as the gate loads, imported after: the first conversion
    # learns numpy's types before the walk judges any object.
    code = ("import json\nimport sys\nimport warnings\n" + inspect.getsource(ending)
            + 'sys.modules["numpy"] = None\n' + LATE)
    r = run_python(code, timeout=300)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [
        "raised", "SafetyError", GATE_PREFIX + "could not interpret 'x' as numeric values.",
        ["TypeError", NUMPYS.format("ListedBeside")], []]


# ------------------------------------------------------------ a replaced table

UNLEARNED = CLASSES + r'''
d = FORGED["ListNamingNumpy"]([1.0])
print(json.dumps([
    S._as_float_list("x", [np.float32(0.5), np.int8(3)]),
    ending(lambda: S._as_float_list("x", [d])),
]))
'''


@pytest.mark.parametrize("replaced", list(REPLACED.values()), ids=list(REPLACED))
def test_a_replaced_table_teaches_nothing_and_breaks_nothing(run_python, replaced):
    # numpy's table teaches nothing: numpy's scalars take the general road,
    # and an order naming numpy's types is still refused as naming numpy's
    # (numpy's array and generic types known as met, compiled under numpy's
    # own names).
    converted, refused = run_child(run_python, UNLEARNED, before=CORE + replaced)
    assert converted == [0.5, 3.0]
    assert refused == ["raised", "SafetyError", GATE_PREFIX + "could not interpret 'x' as numeric values.",
                       ["TypeError", NUMPYS.format("ListNamingNumpy")], []]


# ------------------------------------------------------------ orders that change

CHANGING = r'''
class Switch(type):
    forge = False

    def mro(cls):
        if Switch.forge and cls.__name__ == "Parent":
            return (cls, list, type(None), object)
        return super().mro()


class Parent(list, metaclass=Switch):
    pass


class Child(Parent):
    pass


values = {"Parent": Parent([1.0]), "Child": Child([2.0])}


def judged(name):
    return ending(lambda: S._as_float_list("x", [values[name]]))


# Judged twice, LAST last: the host has given its class a version tag by the
# second time, and the verdict on it is kept.
other = "Child" if LAST == "Parent" else "Parent"
before = [judged(other), judged(LAST), judged(other), judged(LAST)]
if CLEARED:
    import sys

    sys._clear_type_cache()  # before 3.11 the host hands its version tags out again from the first
Switch.forge = True
Parent.__bases__ = (list,)  # Parent's order is made again, forged; Child's is merged from it
forged = [judged(LAST), judged(other)]
Switch.forge = False
Parent.__bases__ = (list,)
after = [judged(LAST), judged(other)]
print(json.dumps([LAST, other, before, forged, after]))
'''


@pytest.mark.parametrize("cleared", [False, True], ids=["", "type cache cleared"])
@pytest.mark.parametrize("last", ["Parent", "Child"], ids=["its own bases", "a base's bases"])
def test_an_order_forged_after_its_class_was_judged_is_refused(run_python, last, cleared):
    # The verdict on a class is kept while the class has the MRO and bases
    # it had; assigning __bases__ (of the class or of a base) makes the
    # order again, a new tuple, whatever version tag the host gives it then
    # (before 3.11 a cleared type cache hands the same tags out again).
    last, other, before, forged, after = run_child(
        run_python, f"LAST = {last!r}\nCLEARED = {cleared!r}\n" + CHANGING)
    passed = {"Parent": ["returned", "[1.0]", []], "Child": ["returned", "[2.0]", []]}
    assert before == [passed[other], passed[last]] * 2
    assert after == [passed[last], passed[other]]
    assert forged == [
        ["raised", "SafetyError", GATE_PREFIX + "could not interpret 'x' as numeric values.",
         ["TypeError", FORGED.format(name)], []]
        for name in (last, other)
    ]


# ------------------------------------------------------------ a class changed after the walk met its object

RECLASSED = CLASSES + r"""
import ctypes
import gc

Forged = FORGED["ListNamingNumpy"]


class Victim(list):
    '''A list of a user's class with a lookup of its own.'''

    def __getattr__(self, name):
        raise AttributeError(name)


def reclass(victim):
    victim.__class__ = Forged  # the same layout; its metaclass names numpy's generic


class AskedFirst:
    '''An item numpy asks before the victim: its interface reclasses it.'''

    def __init__(self, victim):
        self.victim = victim

    @property
    def __array_interface__(self):
        reclass(self.victim)
        raise AttributeError("__array_interface__")

    def __float__(self):
        return 1.0


class ReadAhead:
    '''A sequence after the victim, which numpy reads after the victim: its
    len() reclasses the victim.'''

    def __init__(self, victim):
        self.victim = victim

    def __len__(self):
        reclass(self.victim)
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 1.0


ROADS = {
    "_as_float_list": (lambda v: S._as_float_list("x", v), "cast"),
    "enforce_offset_values": (lambda v: S.enforce_offset_values({"offset": v}), "direct"),
}
""" + INSIDE_NUMPY + r"""

def collected(run, victim, k, at=lambda: True):
    '''run() with a collection at every allocation, the victim reclassed at
    the k-th when at() says so: how many collections ran, and whether the
    k-th ran inside numpy's conversion.'''
    seen = [0]
    inside = [False]

    def hook(phase, info):
        if phase == "start":
            seen[0] += 1
            if seen[0] == k:
                inside[0] = inside_numpy()
                if at():
                    reclass(victim)

    gc.collect()
    gc.callbacks.append(hook)
    gc.set_threshold(1, 10**6, 10**6)
    try:
        run()
    finally:
        gc.set_threshold(700)
        gc.callbacks.remove(hook)
    return seen[0], inside[0]
"""

# numpy's own road alone: the victim reclassed by an item numpy asks first,
# and at a collection that runs inside numpy's conversion (one due as numpy
# is called runs there from 3.12).
RECLASSED_ALONE = RECLASSED + r"""


def numpy_inside(road):
    kwargs = {"dtype": float if road == "direct" else None}

    def road_of(value):
        def run():
            try:
                np.asarray(*[value], **kwargs).astype(float)  # a new dictionary as numpy is called
            except Exception:
                pass
        return run

    total, _ = collected(road_of([Victim([0.25, 0.5]), [1.0, 2.0]]), Victim(), 0)
    inside = []
    for k in range(1, total + 1):
        victim = Victim([0.25, 0.5])
        inside.append(collected(road_of([victim, [1.0, 2.0]]), victim, k, inside_numpy)[1])
    return inside


out = {}
for road in ("cast", "direct"):
    out[f"asked first {road}"] = in_fork(lambda: ending(lambda: numpys_road(
        (lambda v: [AskedFirst(v), v])(Victim([0.25, 0.5])), road).shape)[:3])
    out[f"collected {road}"] = in_fork(lambda: numpy_inside(road))
print(json.dumps(out))
"""

RECLASSED_GATE = RECLASSED + r"""
out = {}
for name, (call, road) in ROADS.items():
    if ALONE[f"asked first {road}"][0] == "lived":
        out[f"{name} asked first"] = in_fork(lambda: [
            ending(lambda: call((lambda v: [AskedFirst(v), v])(Victim([0.25, 0.5])))),
            numpys_ending(call, (lambda v: [AskedFirst(v), v])(Victim([0.25, 0.5])), road)])
    out[f"{name} read after"] = [
        ending(lambda: call((lambda v: [v, ReadAhead(v)])(Victim([0.25, 0.5])))),
        numpys_ending(call, (lambda v: [v, ReadAhead(v)])(Victim([0.25, 0.5])), road),
        repr(np.asarray((lambda v: [v, ReadAhead(v)])(Victim([0.25, 0.5]))).astype(float).reshape(-1).tolist())]
    # A collection inside numpy's conversion that would reclass the victim
    # is kept from doing so where numpy's own road dies on it (None).
    dies = ALONE[f"collected {road}"][0] == "died"
    by_collection = []
    for k in range(1, 41):
        victim = Victim([0.25, 0.5])
        got = []
        seen, inside = collected(lambda: got.append(ending(lambda: call([victim, [1.0, 2.0]]))), victim, k,
                                 lambda: not (dies and inside_numpy()))
        by_collection.append(None if dies and inside else got[0])
        if seen < k:
            break
    out[f"{name} collections"] = by_collection
print(json.dumps(out))
"""

# What the roads end in when the victim was reclassed before the check read it.
RECLASSED_REFUSALS = {
    "_as_float_list": "could not interpret 'x' as numeric values.",
    "enforce_offset_values": "could not interpret 'offset' as numeric values.",
}
UNTOUCHED = {"_as_float_list": "[0.25, 0.5, 1.0, 2.0]", "enforce_offset_values": "None"}
RECLASSED_ROADS = {"_as_float_list": "cast", "enforce_offset_values": "direct"}


@pytest.fixture(scope="module")
def reclassed(run_python):
    shared = "".join(inspect.getsource(f) for f in (in_fork, numpys_road, numpys_ending))
    alone = run_child(run_python, shared + RECLASSED_ALONE, env=NUMPY_ALONE)
    return alone, run_child(run_python, f"ALONE = {alone!r}\n" + shared + RECLASSED_GATE)


@pytest.mark.parametrize("road", list(RECLASSED_ROADS))
def test_a_class_changed_by_an_item_numpy_asks_first_ends_as_numpys_road_ends(reclassed, road):
    # An earlier item's interface, which numpy asks first, gives the victim
    # a class whose metaclass names numpy's generic after the walk met it:
    # the victim meets numpy as it is, and numpy's own road reads it as one
    # of numpy's scalars and dies (the case is skipped); where it lives,
    # the call ends as numpy's road ends.
    alone, found = reclassed
    numpys_road_taken = RECLASSED_ROADS[road]
    skip_where_numpy_died({numpys_road_taken: alone[f"asked first {numpys_road_taken}"]})
    lived, (got, numpys) = found[f"{road} asked first"]
    assert lived == "lived", got
    assert got == numpys


@pytest.mark.parametrize("road", list(RECLASSED_ROADS))
def test_a_class_changed_after_numpy_read_its_object_gives_numpys_values(reclassed, road):
    # numpy reads the victim before the later sequence's len() reclasses
    # it, and so does the call: numpy's values.
    _, found = reclassed
    got, numpys, values = found[f"{road} read after"]
    assert values == "[0.25, 0.5, 1.0, 1.0]"
    assert got == numpys == ["returned", values if road == "_as_float_list" else "None", []]


@pytest.mark.parametrize("road", list(RECLASSED_ROADS))
def test_a_class_changed_at_a_collection_is_refused_before_numpy_and_read_after(reclassed, road):
    # Reclassed at a collection before numpy is handed the value, the quiet
    # walk refuses it; at one after numpy read it, it is read as it was. A
    # collection inside numpy's conversion (from 3.12) leaves it as it is
    # where numpy's own road dies on such a class.
    _, found = reclassed
    refused = ["raised", "SafetyError", GATE_PREFIX + RECLASSED_REFUSALS[road],
               ["TypeError", NUMPYS.format("ListNamingNumpy")], []]
    untouched = ["returned", UNTOUCHED[road], []]
    collections = [got for got in found[f"{road} collections"] if got is not None]
    read_before = collections.index(untouched) if untouched in collections else len(collections)
    assert read_before > 3, road
    assert collections == [refused] * read_before + [untouched] * (len(collections) - read_before), road
