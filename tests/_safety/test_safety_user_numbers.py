"""Lists of numbers of a user's class (a class with __float__ or __index__,
a subclass of float or int, Fraction, Decimal) through every check that
reads numbers.

The gate hands such a list to numpy's own road as it is (numpy's array of
it, then astype(float), or asarray with dtype=float) and reads only what
numpy hands back; where numpy fails, the check's element path calls float()
of each item. Every check must end as it ends on the plain list of the
values numpy's own conversion gives, and as it ends with numpy's asarray
behind a thin wrapper of the caller's (which is handed the caller's list
itself): the same values, listings, refusals and their causes, warnings,
the same __float__ calls in the same order, and no more memory than
numpy's road takes. Code that a __float__ runs (emptying the list,
assigning another item's class) ends as numpy's own road ends on the same
list, where that road lives."""
import functools
import inspect
import json
import math
import tracemalloc
from decimal import Decimal
from fractions import Fraction

import pytest

from tests._safety.conftest import (GATE_PREFIX, NUMPY_ALONE, Seq, ending, in_fork, numpys_ending, numpys_road,
                                    objects, skip_where_numpy_died, unmap_freed_blocks)

np = pytest.importorskip("numpy")

from quorval import _safety as S

INF, NAN = math.inf, math.nan
NUMPYS = "an object of class '{}' names numpy's types in its method resolution order without deriving from them"


# ------------------------------------------------------------ numbers of a user's class

class Num:
    """A number of a user's class: its objects keep their attributes."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return float(self.v)


class Slotted:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return float(self.v)


class Indexed:
    """float() of it goes through __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class FloatSub(float):
    pass


class IntSub(int):
    pass


class Negated(float):
    """numpy's conversion asks float() of it, which answers otherwise."""

    def __float__(self):
        return -float.__float__(self)


VALUES = [1.0, 2.5, -1.0, INF, 0.0, NAN, 3.0, -INF]
KINDS = {
    "__float__": lambda: [Num(v) for v in VALUES],
    "__slots__": lambda: [Slotted(v) for v in VALUES],
    "__index__ only": lambda: [Indexed(v) for v in (1, 3, -1, 0, 2**80, 7)],
    "Fraction": lambda: [Fraction(1, 3), Fraction(-7, 2), Fraction(0), Fraction(5)],
    "Decimal": lambda: [Decimal(str(v)) for v in VALUES],
    "float and int subclasses": lambda: [FloatSub(2.5), IntSub(3), FloatSub(-INF), IntSub(-4), Negated(2.0)],
    "mixed with plain numbers": lambda: [1, Num(2.5), None, np.float32(-1.5), True, FloatSub(INF), IntSub(3),
                                         np.int64(0), 2.5, Decimal("-2"), Fraction(1, 4), np.bool_(True)],
    "tuple": lambda: tuple(Num(v) for v in VALUES),
    # a sequence of a user's class, which numpy reads first (len(), then its items)
    "a user's sequence": lambda: Seq(Num(v) for v in VALUES),
    "a user's sequence of plain numbers": lambda: Seq(VALUES),
    "a user's sequence of rows": lambda: Seq([[Num(1.0), 2.0], [Slotted(3.0), Num(-INF)]]),
}


def plain(values):
    """numpy's own values of a list, as a list of plain floats."""
    return np.asarray(values, dtype=float).tolist()


# ------------------------------------------------------------ the roads

def support(family, **extra):
    def call(values):
        kwargs = {"family": family, "model": {"response": values}, **extra}
        return getattr(S, f"enforce_{family}_support")(kwargs, families=(family,))
    return call


def count(values):
    return sum(1 for _ in values)  # len() would do as well: nothing here lies


@functools.lru_cache(maxsize=None)
def beside(make, n):
    """What a check is called with beside the value, made once for each
    length: the same list (or array) every time, which no check changes,
    so that tracing a call measures the check's own memory."""
    return make(n)


def ones(n):
    return [1] * n


def zeros(n):
    return [0] * n


def fives(n):
    return [5] * n


def full_fives(n):
    return np.full(n, 5.0)


CHECKS = {
    "coercion": lambda v: S._as_float_list("x", v),
    "positive sequence": lambda v: S._normalize_positive_sequence("scale", v),
    "count": lambda v: S._coerce_length(v),
    "gaussian support": support("gaussian"),
    "gamma support": support("gamma"),
    "poisson support": support("poisson"),
    "binomial support": lambda v: support("binomial", Ntrials=beside(fives, count(v)))(v),
    "binomial support, Ntrials": lambda v: support("binomial", Ntrials=v)(beside(ones, count(v))),
    "binomial support, Ntrials array": lambda v: support("binomial", Ntrials=beside(full_fives, count(v)))(v),
    "offset": lambda v: S.enforce_offset_values({"offset": v}),
    "weights": lambda v: S.enforce_weights_values({"weights": v}),
    "exposure": lambda v: S.enforce_poisson_exposure({"E": v, "model": {"response": beside(ones, count(v))}},
                                                     families=("poisson",)),
    "trials": lambda v: S.enforce_binomial_trials({"Ntrials": v, "model": {"response": beside(zeros, count(v))}},
                                                  families=("binomial",)),
    "scale": lambda v: S.enforce_scale_usage({"scale": v}, families=("gaussian",)),
    "whole gate": lambda v: S.capture_user_call(
        (), {"family": "gaussian", "model": {"response": v}, "offset": v, "scale": v}),
}


@pytest.fixture
def behind_wrapper(monkeypatch):
    """Runs a call with numpy's asarray behind a wrapper of the caller's,
    which the gate hands the caller's value itself, as it hands numpy's
    own: the same conversions, asks and endings."""
    real = np.asarray

    def asarray(*args, **kwargs):
        return real(*args, **kwargs)

    def run(call):
        with monkeypatch.context() as m:
            m.setattr(np, "asarray", asarray)
            return ending(call)

    return run


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("check", list(CHECKS))
def test_a_list_of_numbers_ends_as_numpys_values_do(behind_wrapper, check, kind):
    call, make = CHECKS[check], KINDS[kind]
    got = ending(lambda: call(make()))
    assert got == ending(lambda: call(plain(make())))
    assert got == behind_wrapper(lambda: call(make()))


@pytest.mark.parametrize(
    "check, values, expected",
    [
        ("offset", [Num(1.0), Num(NAN), Slotted(-INF), Decimal("2")],
         "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): [nan, -inf]"),
        ("gamma support", [Fraction(1, 2), Indexed(0), Num(-2.0)],
         "gamma likelihood requires strictly positive response values; found invalid entries "
         "(showing up to 5): [ 0. -2.]"),
        ("poisson support", [Num(3), Num(2.5), None, IntSub(-1), Decimal("4")],
         "poisson likelihood requires non-negative integer response values; found invalid entries "
         "(showing up to 5): [2.5, -1.0]"),
        ("binomial support, Ntrials", [Num(5), Num(0.5), Slotted(-1)],
         "binomial likelihood requires non-negative integer response values not exceeding Ntrials; found invalid "
         "entries (showing up to 5): [1.0, 1.0]"),
        ("coercion", [Num(1), Fraction(1, 4), Decimal("-0"), None, FloatSub(2.0)], [1.0, 0.25, -0.0, NAN, 2.0]),
    ],
)
def test_listings_and_values_from_numbers_of_a_users_class(check, values, expected):
    got = ending(lambda: CHECKS[check](values))
    if isinstance(expected, list):
        assert got == ("returned", repr(expected), [])
    else:
        assert got[:3] == ("raised", "SafetyError", GATE_PREFIX + expected)


# ------------------------------------------------------------ numpy's own dtype first

class IntSays(int):
    """An int whose float() says otherwise: numpy's own dtype of numbers
    alone is an integer one, which reads it by its int(); a float
    conversion of it asks its float()."""

    def __float__(self):
        return -7.5


INT_SUBCLASS_LISTS = {
    "ints alone": lambda: [IntSays(3), 1, IntSays(2)],
    "beside a bool": lambda: [True, IntSays(3)],
    "beside a float": lambda: [IntSays(3), 1.5],
    "beside an object": lambda: [IntSays(3), Num(2.0)],
    "beside numpy's int": lambda: [np.int8(1), IntSays(3)],
}
# Roads that take numpy's own dtype of the value first (asarray, then a
# float conversion of that array), and roads that convert the value to
# floats at once (asarray with dtype=float).
CAST = ["coercion", "positive sequence", "count", "gaussian support", "gamma support", "poisson support",
        "binomial support", "exposure", "trials", "scale"]
DIRECT = ["offset", "weights", "binomial support, Ntrials"]


@pytest.mark.parametrize("kind", list(INT_SUBCLASS_LISTS))
@pytest.mark.parametrize("check", CAST + DIRECT)
def test_an_int_subclass_is_read_as_numpys_road_reads_it(check, kind):
    call, make = CHECKS[check], INT_SUBCLASS_LISTS[kind]
    numpys = np.asarray(make()) if check in CAST else np.asarray(make(), dtype=float)
    assert ending(lambda: call(make())) == ending(lambda: call(numpys))


def test_an_int_subclass_alone_is_numpys_int():
    # numpy's dtype of these is int64: 3 and 1, whatever float() says
    assert S._as_float_list("x", [IntSays(3), 1]) == [3.0, 1.0]
    assert S.enforce_binomial_trials({"Ntrials": [IntSays(3), 1], "model": {"response": [0, 1]}},
                                     families=("binomial",)) is None
    assert S.enforce_poisson_support({"model": {"response": [IntSays(3), 1]}}, families=("poisson",)) is None
    # a float conversion of the list itself asks float()
    assert ending(lambda: S.enforce_weights_values({"weights": [IntSays(3), 1]}))[:3] == (
        "raised", "SafetyError", GATE_PREFIX + "'weights' must be strictly positive (> 0) and finite; found invalid "
        "entries (showing up to 5): [-7.5]")


# ------------------------------------------------------------ asked once

ASKS = [0]


class CountsComparisons(str):
    """A key of an object's own dictionary that collides with numpy's
    __array__: each lookup of that name compares it, and counts."""

    def __hash__(self):
        return hash("__array__")

    def __eq__(self, other):
        ASKS[0] += 1
        return False

    __ne__ = lambda self, other: not self.__eq__(other)  # noqa: E731


class ByAsks:
    """A number whose value is minus a quarter of the lookups made so far."""

    def __float__(self):
        return -0.25 * ASKS[0]


class OwnLookup:
    """A number with a lookup of its own, which numpy asks when it asks the
    object for its array protocols."""

    def __getattr__(self, name):
        raise AttributeError(name)

    def __float__(self):
        return -0.25


def asked_list():
    first = ByAsks()
    first.__dict__[CountsComparisons("x")] = 1
    return [first, OwnLookup()]


@pytest.mark.parametrize("check, numpys", [
    ("coercion", lambda v: np.asarray(v).astype(float)),
    ("weights", lambda v: np.asarray(v, dtype=float)),
    ("gaussian support", lambda v: np.asarray(np.asarray(v), dtype=float)),
])
def test_an_object_whose_lookup_runs_code_is_asked_once_as_numpy_asks_it(check, numpys):
    # numpy is handed the list itself and asks each item once; the gate
    # asks nothing of the items before it (no lookup that runs code).
    ASKS[0] = 0
    expected = ending(lambda: CHECKS[check](numpys(asked_list())))
    numpy_asks = ASKS[0]
    ASKS[0] = 0
    assert ending(lambda: CHECKS[check](asked_list())) == expected
    assert ASKS[0] == numpy_asks


# ------------------------------------------------------------ the calls of __float__

LOG = []


class Traced:
    """Each float() of it is logged; the one marked to fail raises."""

    def __init__(self, i, fails=False):
        self.i, self.fails = i, fails

    def __float__(self):
        LOG.append(self.i)
        if self.fails:
            raise ValueError(f"item {self.i} has no value")
        return float(self.i)


def traced(n, failing=None):
    return [Traced(i, fails=i == failing) for i in range(n)]


def trace(run, call):
    del LOG[:]
    run(call)
    return list(LOG)


@pytest.mark.parametrize("failing", [None, 0, 3, 5], ids=["none fails", "first fails", "fourth fails", "last fails"])
@pytest.mark.parametrize("check", list(CHECKS))
def test_float_is_called_as_often_and_in_the_order_of_numpys_road(behind_wrapper, check, failing):
    # numpy's own road calls float() of each item once, in order, up to a
    # failure; the element path then calls them again from the first (the
    # calls numpy's own road makes, compared where no item fails).
    call = CHECKS[check]
    got = trace(ending, lambda: call(traced(6, failing)))
    assert got == trace(behind_wrapper, lambda: call(traced(6, failing)))
    assert ending(lambda: call(traced(6, failing))) == behind_wrapper(lambda: call(traced(6, failing)))
    if check != "whole gate" and failing is None:  # the whole gate reads the value three times
        road = "direct" if check in DIRECT else "cast"
        assert got == trace(ending, lambda: numpys_ending(call, traced(6, failing), road))
        assert ending(lambda: call(traced(6, failing))) == numpys_ending(call, traced(6, failing), road)


class TracedSeq:
    """A sequence of a user's class whose len() and items are logged (or
    whose len() fails, so that numpy takes it as one value)."""

    def __init__(self, items, len_fails=False):
        self.items, self.len_fails = items, len_fails

    def __len__(self):
        LOG.append("len")
        if self.len_fails:
            raise TypeError("no len")
        return len(self.items)

    def __getitem__(self, i):
        LOG.append(f"item {i}")
        return self.items[i]

    def __float__(self):
        LOG.append("float")
        return 7.0


SEQUENCES = {
    "numbers": lambda: TracedSeq(traced(4)),
    "a failing number": lambda: TracedSeq(traced(4, 2)),
    "rows": lambda: TracedSeq([traced(2), traced(2)]),
    "one value": lambda: TracedSeq(traced(3), len_fails=True),
}


@pytest.mark.parametrize("sequence", list(SEQUENCES))
@pytest.mark.parametrize("check", ["coercion", "gaussian support", "offset", "exposure", "whole gate"])
def test_a_users_sequence_is_read_as_often_as_numpy_reads_it(behind_wrapper, check, sequence):
    # numpy reads a sequence of a user's class first, once (its len(), then
    # its items), before any float(); the gate hands numpy the sequence
    # itself and asks it nothing: the same asks, in the same order, as
    # behind a wrapper of the caller's, and the same ending.
    call, make = CHECKS[check], SEQUENCES[sequence]
    assert trace(ending, lambda: call(make())) == trace(behind_wrapper, lambda: call(make()))
    assert ending(lambda: call(make())) == behind_wrapper(lambda: call(make()))


def test_numpys_own_conversion_calls_float_once_per_item_in_order():
    # the reference the roads above are held to: one float() per item, in order
    assert trace(ending, lambda: np.asarray(traced(5), dtype=float)) == [0, 1, 2, 3, 4]
    assert trace(ending, lambda: S._as_float_list("x", traced(5))) == [0, 1, 2, 3, 4]
    # a failure ends numpy's conversion there; the coercion's container path then calls them again
    assert trace(ending, lambda: np.asarray(traced(5, 2), dtype=float)) == [0, 1, 2]
    assert trace(ending, lambda: S._as_float_list("x", traced(5, 2))) == [0, 1, 2, 0, 1, 2]


def traced_peak(call):
    """The most Python's allocators held at once during a call (tracemalloc)."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        ending(call)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


# numpy's own road of each check's value, as far as memory goes: the roads
# that take numpy's dtype first make an array of the objects, then its
# float64 copy; the direct ones fill a float64 array at once; the coercion
# functions then list it. The whole gate converts the response and scale
# by the first road and the offset by the second, one after the other.
NUMPYS_PEAK_ROAD = {
    **{check: lambda v: np.asarray(v).astype(float) for check in CAST},
    **{check: lambda v: np.asarray(v, dtype=float) for check in DIRECT},
    "coercion": lambda v: np.asarray(v).astype(float).tolist(),
    "positive sequence": lambda v: np.asarray(v).astype(float).tolist(),
    "binomial support, Ntrials array": lambda v: np.asarray(v).astype(float),
    "whole gate": lambda v: np.asarray(v).astype(float),
}


@pytest.mark.parametrize("check", list(CHECKS))
def test_the_gate_holds_no_more_than_numpys_own_road(monkeypatch, check):
    # numpy is handed the caller's list itself, and the gate holds at most
    # one float64 buffer of its own beside what numpy's own road of the
    # check allocates: nothing is made for an item.
    n = 20000
    values = [Num(float(i % 7)) for i in range(n)]
    call = CHECKS[check]
    ending(lambda: call(values))  # anything loaded on a first call, loaded
    numpys = NUMPYS_PEAK_ROAD[check]
    numpys(values)
    assert traced_peak(lambda: call(values)) <= traced_peak(lambda: numpys(values)) + 8 * n + 4096
    # A replaced numpy.asarray is handed the caller's list itself, no copy
    # of it (what the gate then holds is what the replacement hands back).
    handed = []
    real = np.asarray

    def asarray(x, *args, **kwargs):
        handed.append(x)
        return real(x, *args, **kwargs)

    monkeypatch.setattr(np, "asarray", asarray)
    ending(lambda: call(values))
    assert any(x is values for x in handed)


# ------------------------------------------------------------ errors

class Raising:
    def __float__(self):
        raise ValueError("no value here")


class NotAFloat:
    def __float__(self):
        return "1.5"


class SubclassReturned:
    def __float__(self):
        return FloatSub(1.5)


class Valueless:
    """No float(): the host's TypeError names the class."""


ERRORS = {
    "__float__ raises": Raising,
    "__float__ returns text": NotAFloat,
    "__float__ returns a float subclass": SubclassReturned,
    "no float()": Valueless,
    "signalling NaN": lambda: Decimal("sNaN"),
    "int too large": lambda: 10**400,
    "__index__ too large": lambda: Indexed(10**400),
}


@pytest.mark.parametrize("position", [0, 2])
@pytest.mark.parametrize("item", list(ERRORS))
@pytest.mark.parametrize("check", list(CHECKS))
def test_an_item_without_a_value_ends_as_behind_a_wrapper(behind_wrapper, check, item, position):
    def values():
        out = [Num(1.0), Num(2.0), Num(-3.0)]
        out.insert(position, ERRORS[item]())
        return out

    assert ending(lambda: CHECKS[check](values())) == behind_wrapper(lambda: CHECKS[check](values()))


def test_float_errors_are_numpys():
    # what numpy's own conversion raises, the cause the element path shows
    for make, kind, text in [
        (Raising, "ValueError", "no value here"),
        (NotAFloat, "TypeError", "NotAFloat.__float__ returned non-float (type str)"),
        (lambda: Decimal("sNaN"), "ValueError", "cannot convert signaling NaN to float"),
        (lambda: 10**400, "OverflowError", "int too large to convert to float"),
    ]:
        with pytest.raises(Exception) as numpys:
            np.asarray([Num(1.0), make()], dtype=float)
        assert (type(numpys.value).__name__, str(numpys.value)) == (kind, text)
        got = ending(lambda: S.enforce_offset_values({"offset": [Num(1.0), make()]}))
        assert got[:4] == ("raised", "SafetyError", GATE_PREFIX + "could not interpret 'offset' as numeric values.",
                           (kind, text))


class Stop(BaseException):
    """Outside the Exception family: no road of the gate takes it."""


class Stopping:
    def __float__(self):
        raise Stop("stop")


class Unwrapping:
    """Its first float() makes it a sequence, then raises what no road
    takes: numpy's conversion reports a sequence met where a number belongs
    (its own ValueError, the error as its cause), and the element path then
    reads it afresh."""

    calls = 0

    def __float__(self):
        Unwrapping.calls += 1
        if Unwrapping.calls == 1:
            self.__class__ = UnwrappedSequence
            raise Stop("now a sequence")
        return 1.0


class UnwrappedSequence(Unwrapping):
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return 2.0


def unwrapping():
    Unwrapping.calls = 0
    return [Num(1.0), Unwrapping(), Num(2.0)]


def test_numpy_reports_a_sequence_met_where_a_number_belongs():
    # the reference for the test below
    with pytest.raises(ValueError) as numpys:
        np.asarray(unwrapping(), dtype=float)
    assert str(numpys.value) == "setting an array element with a sequence."
    assert type(numpys.value.__cause__) is Stop


@pytest.mark.parametrize("check", ["offset", "gaussian support", "coercion", "exposure", "scale"])
def test_an_error_outside_the_exception_family_ends_as_numpys_conversion_ends(check):
    with pytest.raises(Stop):
        CHECKS[check]([Num(1.0), Stopping()])
    # numpy's conversion turns the error of an item that is a sequence by
    # then into its own: the check's element path reads the item afresh
    assert ending(lambda: CHECKS[check](unwrapping())) == ending(lambda: CHECKS[check]([1.0, 1.0, 2.0]))


# ------------------------------------------------------------ classes judged by their own metaclass

HASHED = []


class Hashing(type):
    """A metaclass that hashes its classes by code of its own: numpy's
    conversion asks it for every object of such a class."""

    def __hash__(cls):
        HASHED.append(cls.__name__)
        return 7

    def __eq__(cls, other):
        return cls is other


class Hashed(Num, metaclass=Hashing):
    pass


def test_a_class_hashed_by_its_metaclass_ends_as_numpys_road_ends(behind_wrapper):
    # numpy's conversion hashes the class by its metaclass's code; the
    # gate asks nothing of it beside numpy.
    values = [Num(1.0), Hashed(-INF), Num(2.0)]
    for check in ("offset", "gaussian support", "coercion"):
        del HASHED[:]
        got = ending(lambda: CHECKS[check](values))
        asked = list(HASHED)
        assert got == behind_wrapper(lambda: CHECKS[check](values))
        del HASHED[:]
        assert got == numpys_ending(CHECKS[check], values, "direct" if check in DIRECT else "cast")
        assert asked == HASHED


# ------------------------------------------------------------ code that runs meanwhile (in a child)

# The values below are made in children: what a __float__ does to the list
# holding it, or to another item's class, is tested where a crash ends a
# child, not the run.
HOSTILE = r'''
import math


class Num:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return float(self.v)


def forged(name, base, *named):
    class Claims(type):
        def mro(cls):
            return (cls, base) + named + (object,)

    return Claims(name, (base,), {})


Forged = forged("Forged", Num, np.floating, np.number, np.generic)


class Protocols(Num):
    """Given to an item late: numpy's conversion no longer asks for it."""

    @property
    def __array_interface__(self):
        raise AssertionError("asked")

    def __array__(self, dtype=None, copy=None):
        raise AssertionError("asked")


class Emptying(Num):
    """Empties the list holding it, and drops the only other reference to
    the objects the list held."""

    def __float__(self):
        self.owner.clear()
        return float(self.v)


class Reclassing(Num):
    """Assigns another class to the item after it."""

    def __float__(self):
        self.owner[self.at + 1].__class__ = self.to
        return float(self.v)


def emptying():
    out = [Num(1.0)]
    e = Emptying(2.0)
    e.owner = out
    out += [e] + [Num(-float(i)) for i in range(3, 2000)]
    return out


class Resizing(Num):
    """Frees the cells of the array `bound` (Ntrials) the check took before
    the response."""

    def __float__(self):
        self.bound.resize(1, refcheck=False)
        return float(self.v)


def resizing():
    bound = np.full(40000, 5.0)  # mapped apart: a read of the freed cells ends the child
    out = [Num(1.0)] + [Resizing(2.0)] + [Num(float(i % 7)) for i in range(39998)]
    out[1].bound = bound
    return out, bound


def reclassing(to):
    out = [Num(1.0), Reclassing(2.0), Num(-3.0), Num(4.0)]
    out[1].owner, out[1].at, out[1].to = out, 1, to
    return out


CASES = {"emptied": emptying, "forged": lambda: reclassing(Forged), "protocols": lambda: reclassing(Protocols),
         "forged in an array of objects": lambda: objects(Num(1.0), Forged(2.0), Num(3.0))}
'''

# Each check, and numpy's roads it hands the value to (the whole gate reads
# the response, then the offset: both roads, one after the other).
HOSTILE_CHECKS = r'''
CHECKS = {
    "coercion": (lambda v: S._as_float_list("x", v), ("cast",)),
    "offset": (lambda v: S.enforce_offset_values({"offset": v}), ("direct",)),
    "gaussian support": (lambda v: S.enforce_gaussian_support({"model": {"response": v}}, families=("gaussian",)),
                         ("response",)),
    "binomial support, Ntrials": (lambda v: S.enforce_binomial_support(
        {"model": {"response": [1.0] * 4}, "Ntrials": v}, families=("binomial",)), ("direct",)),
    "exposure": (lambda v: S.enforce_poisson_exposure({"E": v}, families=("poisson",)), ("cast",)),
    "beta support": (lambda v: S.enforce_beta_support({"model": {"response": v}}, families=("beta",)),
                     ("response",)),
    "whole gate": (lambda v: S.capture_user_call(
        (), {"family": "gaussian", "model": {"response": v}, "offset": v}), ("response", "direct")),
}
'''

NUMPY_ALONE_RUN = HOSTILE + r'''
print(json.dumps({case: {road: in_fork(lambda: ending(lambda: numpys_road(make(), road).shape)[:3])
                         for road in ("cast", "direct", "response")} for case, make in CASES.items()}))
'''

GATE_RUN = HOSTILE + HOSTILE_CHECKS + r'''
for call, _ in CHECKS.values():
    ending(lambda: call([1.0, 2.0]))  # what a first call loads, loaded once, before the forks
found = {}
for case, make in CASES.items():
    for check, (call, roads) in CHECKS.items():
        refused_first = case == "forged in an array of objects"  # numpy's road is never taken
        if not refused_first and any(ALONE[case][road][0] == "died" for road in roads):
            continue
        # the check's ending, then (where it reads the value once) its ending on numpy's own road of it
        found[f"{case}|{check}"] = in_fork(lambda: [
            ending(lambda: call(make())),
            None if refused_first or len(roads) > 1 else numpys_ending(call, make(), roads[0])])
for family in ("binomial", "xbinomial"):
    response, bound = resizing()
    found[f"resized Ntrials {family}"] = ending(lambda: S.enforce_binomial_support(
        {"model": {"response": response}, "Ntrials": bound}, families=(family,)))
    # numpy's own road: the response converted, then Ntrials as it is now
    response, bound = resizing()
    found[f"resized Ntrials {family}, numpy's"] = ending(lambda: S.enforce_binomial_support(
        {"model": {"response": np.asarray(response).astype(float)}, "Ntrials": np.asarray(bound, dtype=float)},
        families=(family,)))
print(json.dumps(found))
'''


def child_endings(run_python, body, env=None):
    code = ("import json\nimport warnings\n\nimport numpy as np\n\nfrom quorval import _safety as S\n\n"
            + "".join(inspect.getsource(f) for f in (ending, unmap_freed_blocks, in_fork, numpys_road,
                                                     numpys_ending, objects))
            + "unmap_freed_blocks()\n" + body)
    r = run_python(code, timeout=300, env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def float_runs(run_python):
    """How numpy's roads end alone on each case (NUMPY_ALONE), and, in a
    fork for each case and check (numpy's roads of it alive), the check's
    ending and its ending on numpy's own road of the value."""
    numpys = child_endings(run_python, NUMPY_ALONE_RUN, env=NUMPY_ALONE)
    return numpys, child_endings(run_python, f"ALONE = json.loads({json.dumps(numpys)!r})\n" + GATE_RUN)


CHECK_ROADS = {"coercion": ("cast",), "offset": ("direct",), "gaussian support": ("response",),
               "binomial support, Ntrials": ("direct",), "exposure": ("cast",), "beta support": ("response",),
               "whole gate": ("response", "direct")}
# What each check says of a value it cannot read (the binomial support
# check passes over Ntrials it cannot read: another check refuses them).
UNREADABLE = {"coercion": "could not interpret 'x' as numeric values.",
              "offset": "could not interpret 'offset' as numeric values.",
              "gaussian support": "could not interpret response values for gaussian likelihood.",
              "binomial support, Ntrials": None,
              "exposure": "could not interpret 'E' as numeric values.",
              "beta support": "could not interpret response values for beta likelihood.",
              "whole gate": "could not interpret response values for gaussian likelihood."}


@pytest.mark.parametrize("check", list(CHECK_ROADS))
@pytest.mark.parametrize("case", ["emptied", "forged", "protocols"])
def test_code_a_float_runs_ends_as_numpys_road_ends(float_runs, case, check):
    # An item's float() empties the list numpy converts, or assigns the next
    # item a class (one that only claims numpy's types: numpy's own cast
    # then reads it as numpy's scalar and dies, and the case is skipped; or
    # one with array protocols, which numpy asks for before any float()).
    # numpy reads the caller's list itself: the check ends as numpy's own
    # road of the list ends.
    numpys, found = float_runs
    skip_where_numpy_died({road: numpys[case][road] for road in CHECK_ROADS[check]})
    lived, (got, on_numpys_road) = found[f"{case}|{check}"]
    assert lived == "lived", got
    if on_numpys_road is None:  # the whole gate reads the value twice
        assert got[0] == "returned" or got[1] == "SafetyError", got
    else:
        assert got == on_numpys_road


EMPTIED = [1.0, 2.0] + [-float(i) for i in range(3, 2000)]


@pytest.mark.parametrize("case, check, expected", [
    ("emptied", "coercion", ["returned", repr(EMPTIED), []]),
    ("emptied", "offset", ["returned", "None", []]),
    ("emptied", "exposure", ["raised", "SafetyError", GATE_PREFIX + "'E' (exposure) must be strictly positive; "
                             "found invalid values: [-3.0, -4.0, -5.0, -6.0, -7.0].", None, []]),
    ("protocols", "coercion", ["returned", repr([1.0, 2.0, -3.0, 4.0]), []]),
    ("protocols", "offset", ["returned", "None", []]),
])
def test_code_a_float_runs_ends_in_numpys_values(float_runs, case, check, expected):
    # The endings above, as numpy's values give them: an array of objects
    # holds the items before any float() runs (the road that takes numpy's
    # dtype first), while asarray with dtype=float reads the list as it
    # fills and refuses it once emptied, after which the element path reads
    # the list as left, empty. Protocols given meanwhile are not asked:
    # numpy asks for them before any float().
    numpys, found = float_runs
    skip_where_numpy_died({road: numpys[case][road] for road in CHECK_ROADS[check]})
    assert found[f"{case}|{check}"] == ["lived", [expected, expected]]


@pytest.mark.parametrize("check", list(CHECK_ROADS))
def test_a_forged_class_in_an_array_of_objects_is_refused_before_numpy_gets_it(float_runs, check):
    # An object whose class only claims numpy's types, in an array of
    # objects the caller made: the walk sees it before numpy is handed the
    # array (numpy's own cast reads it as numpy's scalar, a crash), and the
    # check refuses the value.
    _, found = float_runs
    lived, (got, _) = found[f"forged in an array of objects|{check}"]
    assert lived == "lived", got
    if UNREADABLE[check] is None:
        assert got == ["returned", "None", []]
    else:
        assert got == ["raised", "SafetyError", GATE_PREFIX + UNREADABLE[check],
                       ["TypeError", NUMPYS.format("Forged")], []]


@pytest.mark.parametrize("family", ["binomial", "xbinomial"])
def test_ntrials_freed_while_the_response_converts_is_read_as_numpys_road_reads_it(float_runs, family):
    # Ntrials' cells freed while the response converts are never read where
    # they lay: Ntrials is converted again as it is then, as numpy's own
    # road converts it after the response.
    _, found = float_runs
    got = found[f"resized Ntrials {family}"]
    assert got == found[f"resized Ntrials {family}, numpy's"]
    assert got[:2] == ["raised", "SafetyError"]
