"""Lists of numbers of a user's class (a class with __float__ or __index__,
a subclass of float or int, Fraction, Decimal) through every check that
reads numbers.

The gate converts such a list itself, as numpy's conversion with
dtype=float converts it: every item looked at first (nothing of the
caller's runs), then float() of each in order. Every check must end as it
ends on the plain list of the values numpy's own conversion gives, and as
it ends on the road the list took before (numpy's asarray behind a thin
wrapper, which hands numpy a stand-in for every object): the same values,
listings, refusals and their causes, warnings, and the same __float__ calls
in the same order. Code that a __float__ runs (emptying the list, assigning
another item's class) ends in a result or a refusal, never a crash."""
import inspect
import json
import math
import tracemalloc
from decimal import Decimal
from fractions import Fraction

import pytest

from tests._safety.conftest import CHANGED, GATE_PREFIX, Seq, ending, unmap_freed_blocks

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


CHECKS = {
    "coercion": lambda v: S._as_float_list("x", v),
    "positive sequence": lambda v: S._normalize_positive_sequence("scale", v),
    "count": lambda v: S._coerce_length(v),
    "gaussian support": support("gaussian"),
    "gamma support": support("gamma"),
    "poisson support": support("poisson"),
    "binomial support": lambda v: support("binomial", Ntrials=[5] * count(v))(v),
    "binomial support, Ntrials": lambda v: support("binomial", Ntrials=v)([1] * count(v)),
    "binomial support, Ntrials array": lambda v: support("binomial", Ntrials=np.full(count(v), 5.0))(v),
    "offset": lambda v: S.enforce_offset_values({"offset": v}),
    "weights": lambda v: S.enforce_weights_values({"weights": v}),
    "exposure": lambda v: S.enforce_poisson_exposure({"E": v, "model": {"response": [1] * count(v)}},
                                                     families=("poisson",)),
    "trials": lambda v: S.enforce_binomial_trials({"Ntrials": v, "model": {"response": [0] * count(v)}},
                                                  families=("binomial",)),
    "scale": lambda v: S.enforce_scale_usage({"scale": v}, families=("gaussian",)),
    "whole gate": lambda v: S.capture_user_call(
        (), {"family": "gaussian", "model": {"response": v}, "offset": v, "scale": v}),
}


@pytest.fixture
def old_road(monkeypatch):
    """Runs a call with numpy's asarray behind a wrapper of the caller's:
    the same conversions, by the road a list took before the gate read it
    itself (a stand-in handed to numpy for every object)."""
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
def test_a_list_of_numbers_ends_as_numpys_values_do(old_road, check, kind):
    call, make = CHECKS[check], KINDS[kind]
    got = ending(lambda: call(make()))
    assert got == ending(lambda: call(plain(make())))
    assert got == old_road(lambda: call(make()))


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
    """A number with a lookup of its own: the list it is in takes the road of
    stand-ins, where numpy asks each object itself."""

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
    # The quick road asked every item's attributes, then left the list to
    # the road of stand-ins for a later item, where numpy asked them all
    # again. It now asks nothing it cannot ask without running code.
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
def test_float_is_called_as_often_and_in_the_order_of_the_road_before(old_road, check, failing):
    call = CHECKS[check]
    got = trace(ending, lambda: call(traced(6, failing)))
    assert got == trace(old_road, lambda: call(traced(6, failing)))
    assert ending(lambda: call(traced(6, failing))) == old_road(lambda: call(traced(6, failing)))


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
def test_a_users_sequence_is_read_as_often_as_numpy_reads_it(old_road, check, sequence):
    # numpy reads a sequence of a user's class first, once (its len(), then
    # its items), before any float(); the gate reads it so, converts its
    # items itself when they are numbers, and otherwise hands numpy what it
    # read: the same asks, in the same order, as the road before, and the
    # same ending.
    call, make = CHECKS[check], SEQUENCES[sequence]
    assert trace(ending, lambda: call(make())) == trace(old_road, lambda: call(make()))
    assert ending(lambda: call(make())) == old_road(lambda: call(make()))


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


@pytest.mark.parametrize("check", list(CHECKS))
def test_the_roads_make_no_host_object_for_an_item(old_road, check):
    # The gate holds the items in memory of its own, where their values
    # then lie: what the host allocates is at most the coercion's list of
    # floats (32 bytes an item), where the road before made a stand-in for
    # every item, or numpy an array of the objects, and more.
    n = 20000
    values = [Num(float(i % 7)) for i in range(n)]
    call = CHECKS[check]
    ending(lambda: call(values))  # anything loaded on a first call, loaded
    assert traced_peak(lambda: call(values)) < 40 * n
    before = old_road(lambda: traced_peak(lambda: call(values)))
    assert int(before[1]) > 60 * n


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
def test_an_item_without_a_value_ends_as_on_the_road_before(old_road, check, item, position):
    def values():
        out = [Num(1.0), Num(2.0), Num(-3.0)]
        out.insert(position, ERRORS[item]())
        return out

    assert ending(lambda: CHECKS[check](values())) == old_road(lambda: CHECKS[check](values()))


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


def test_a_class_hashed_by_its_metaclass_is_left_to_the_road_before(old_road):
    values = [Num(1.0), Hashed(-INF), Num(2.0)]
    for check in ("offset", "gaussian support", "coercion"):
        assert ending(lambda: CHECKS[check](values)) == old_road(lambda: CHECKS[check](values))


# ------------------------------------------------------------ code that runs meanwhile (in a child)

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


CHECKS = {
    "coercion": lambda v: S._as_float_list("x", v),
    "offset": lambda v: S.enforce_offset_values({"offset": v}),
    "gaussian support": lambda v: S.enforce_gaussian_support({"model": {"response": v}}, families=("gaussian",)),
    "binomial support, Ntrials": lambda v: S.enforce_binomial_support(
        {"model": {"response": [1.0] * 4}, "Ntrials": v}, families=("binomial",)),
    "exposure": lambda v: S.enforce_poisson_exposure({"E": v}, families=("poisson",)),
    "beta support": lambda v: S.enforce_beta_support({"model": {"response": v}}, families=("beta",)),
    "whole gate": lambda v: S.capture_user_call((), {"family": "gaussian", "model": {"response": v}, "offset": v}),
}


def objects(*items):
    """An array of objects holding the items as they are (numpy's own
    construction of it from a list would read them)."""
    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out


CASES = {"emptied": emptying, "forged": lambda: reclassing(Forged), "protocols": lambda: reclassing(Protocols),
         "forged in an array of objects": lambda: objects(Num(1.0), Forged(2.0), Num(3.0))}
found = {f"{case} {check}": ending(lambda: call(make()))
         for case, make in CASES.items() for check, call in CHECKS.items()}
for family in ("binomial", "xbinomial"):
    response, bound = resizing()
    found[f"resized Ntrials {family}"] = ending(lambda: S.enforce_binomial_support(
        {"model": {"response": response}, "Ntrials": bound}, families=(family,)))
    # numpy's own road: the response converted, then Ntrials as it is now
    found[f"resized Ntrials {family}, numpy's"] = ending(lambda: S.enforce_binomial_support(
        {"model": {"response": np.asarray(response, dtype=float)}, "Ntrials": np.asarray(bound, dtype=float)},
        families=(family,)))
print(json.dumps(found))
'''


def test_code_a_float_runs_ends_in_a_result_or_a_refusal(run_python):
    code = ("import json\nimport warnings\n\nimport numpy as np\n\nfrom quorval import _safety as S\n\n"
            + inspect.getsource(ending) + inspect.getsource(unmap_freed_blocks) + "unmap_freed_blocks()\n" + HOSTILE)
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    got = json.loads(r.stdout.strip().splitlines()[-1])
    offset = GATE_PREFIX + "'offset' must contain finite values (no NaN/Inf); found invalid entries " \
                           "(showing up to 5): "
    forged_cause = ["TypeError", NUMPYS.format("Forged")]
    # the items taken are converted, whatever the list holds by then, where
    # numpy's road holds them in an array of objects; where numpy reads the
    # list as it fills (offset), the list emptied meanwhile is refused
    assert got["emptied coercion"][:2] == ["returned", repr([1.0, 2.0] + [-float(i) for i in range(3, 2000)])]
    assert got["emptied offset"][1:4] == ["SafetyError", GATE_PREFIX + "could not interpret 'offset' as numeric "
                                          "values.", ["RuntimeError", CHANGED]]
    assert got["emptied exposure"][:3] == ["raised", "SafetyError", GATE_PREFIX + "'E' (exposure) must be "
                                           "strictly positive; found invalid values: [-3.0, -4.0, -5.0, -6.0, -7.0]."]
    # a class assigned meanwhile that only claims numpy's types is refused when its float() is due
    # (an array of objects one of which has it: numpy's own cast reads it as
    # numpy's scalar, a crash before numpy 2.4)
    for check, text in [("coercion", "could not interpret 'x' as numeric values."),
                        ("offset", "could not interpret 'offset' as numeric values."),
                        ("gaussian support", "could not interpret response values for gaussian likelihood."),
                        ("exposure", "could not interpret 'E' as numeric values."),
                        ("beta support", "could not interpret response values for beta likelihood.")]:
        for case in ("forged", "forged in an array of objects"):
            assert got[f"{case} {check}"][1:4] == ["SafetyError", GATE_PREFIX + text, forged_cause]
    # protocols given meanwhile are not asked: numpy asks for them before any float()
    assert got["protocols coercion"][:2] == ["returned", repr([1.0, 2.0, -3.0, 4.0])]
    assert got["protocols offset"][:2] == ["returned", "None"]
    assert got["protocols whole gate"][0] == "returned"
    # Ntrials' cells freed while the response converts are never read where
    # they lay: Ntrials is converted again as it is then, as numpy's own
    # road converts it after the response
    assert got["resized Ntrials binomial"] == got["resized Ntrials binomial, numpy's"]
    assert got["resized Ntrials binomial"][:2] == ["raised", "SafetyError"]
    for key, value in got.items():
        assert value[0] == "returned" or value[1] == "SafetyError", (key, value)
