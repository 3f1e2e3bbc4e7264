"""Plain Python lists through the response and value checks.

A list of exact floats, ints and bools (numpy's scalars and None too) is
read straight from its items, but only under numpy's own asarray; any other
list, or any list under a replaced asarray, is handed to numpy's road as it
is. Both roads must end alike, warnings included: every outcome on a list is
compared with the outcome on an equal list while numpy's asarray sits behind
a thin wrapper, which converts exactly as numpy does but closes the direct
road. Hostile lists (items whose __float__ or attribute lookups change the
list, subclasses whose __len__ lies) end as numpy's own road ends on the
same list: where numpy's road holds the items as they were (an array of
objects), what an item does to the list cannot reach the conversion; where
numpy reads the list as it fills, numpy's values, or numpy's refusal and
then the element path on the list as left. Where numpy's own road dies on
such a list, the case is skipped."""
import json
import math
import sys

import pytest

from tests._safety.conftest import (GATE_PREFIX, NUMPY_ALONE, Seq, ending, in_fork, numpys_ending, numpys_road,
                                    skip_where_numpy_died)

np = pytest.importorskip("numpy")

from quorval import _safety as S
from quorval.surv import vesk_surv

INF = math.inf
NAN = math.nan


class Sub(list):
    """A list subclass: never read directly, handed to numpy as it is."""


@pytest.fixture
def conversions_only(monkeypatch):
    """Runs a call with numpy's asarray behind a wrapper of the caller's:
    the wrapper is handed the caller's value itself (a list of plain numbers
    too, which the gate otherwise reads where it lies), and the endings must
    agree with those under numpy's own asarray."""
    real = np.asarray

    def asarray(*args, **kwargs):
        return real(*args, **kwargs)

    def run(call):
        with monkeypatch.context() as m:
            m.setattr(np, "asarray", asarray)
            return ending(call)

    return run


# Lists of plain numbers and the corners of their conversion, then lists the
# direct read leaves to the usual conversions.
ITEMS = {
    "floats": [1.0, 2.5, 3.0],
    "counts": [0, 1, 1, 0, 3],
    "mixed offenders": [3, -1, 2.5, INF, 7, NAN],
    "bools": [True, False, True],
    "bools and numbers": [True, 2, 0.5],
    "signed zeros": [-0.0, 0.0, 1.0],
    "missing only": [NAN, NAN],
    "infinities": [INF, -INF, 1.0],
    "seven negatives": [-1, -2, -3, -4, -5, -6, -7],
    "ints past 2**53": [2**53 + 1, 2**63, 2**64 + 1, 3],
    "ints past int64 both signs": [2**63, -1],
    "int too large for a float": [1.0, 10**400],
    "only an int too large": [-(10**400)],
    "empty": [],
    "subnormals": [5e-324, 1e-310, 0.25],
    "unit interval": [0.5, 0.25, 1.0, 0.0],
    "nested": [[1.0, 2.0], [3.0, -4.0]],
    "ragged": [[1.0, 2.0], [3.0]],
    "numeric text": ["1.5", 2.0, "-3"],
    "word": [1.0, "abc"],
    "None inside": [1.0, None, -2.0],
    "numpy scalars": [np.float64(2.0), np.int64(-3), 1.0],
    "float subclass": [1.0, type("F", (float,), {})(-2.5)],
}


def support(family, **extra):
    def call(values):
        kwargs = {"family": family, "model": {"response": values}, **extra}
        return getattr(S, f"enforce_{family}_support")(kwargs, families=(family,))
    return call


def with_ntrials(values):
    """The binomial support check with Ntrials a list, one 5 per value."""
    count = sum(1 for _ in values)  # not len(): a hostile list may lie about it
    kwargs = {"family": "binomial", "model": {"response": values}, "Ntrials": [5] * max(count, 1)}
    return S.enforce_binomial_support(kwargs, families=("binomial",))


def value_check(name, key, family=None):
    def call(values):
        kwargs = {key: values, "model": {"response": values}}
        fn = getattr(S, name)
        return fn(kwargs, families=(family,)) if family else fn(kwargs)
    return call


# Each reads `values` through a different check.
CHECKS = {
    "gaussian support": support("gaussian"),
    "gamma support": support("gamma"),
    "weibull support": support("weibull"),
    "poisson support": support("poisson"),
    "nbinomial support": support("nbinomial"),
    "binomial support": support("binomial"),
    "binomial support, Ntrials list": with_ntrials,
    "beta support": support("beta"),
    "beta support, censored": support("beta", control={"family": {"beta.censor.value": 0.1}}),
    "trials, response rule": lambda values: S.enforce_binomial_trials(
        {"model": {"response": values}}, families=("binomial",)),
    "trials, Ntrials rules": value_check("enforce_binomial_trials", "Ntrials", "binomial"),
    "poisson exposure": value_check("enforce_poisson_exposure", "E", "poisson"),
    "nbinomial exposure": value_check("enforce_nbinomial_exposure", "E", "nbinomial"),
    "gaussian scale": value_check("enforce_scale_usage", "scale", "gaussian"),
    "xbinomial scale": value_check("enforce_scale_usage", "scale", "xbinomial"),
    "offset": value_check("enforce_offset_values", "offset"),
    "weights": value_check("enforce_weights_values", "weights"),
    "survival": lambda values: survival(values, values),
    "count": S._coerce_length,
    "observations, data column": lambda values: S._infer_observation_count({"data": {"y": values}}),
    "observations, response": lambda values: S._infer_observation_count({"model": {"response": values}}),
    "coercion": lambda values: S._as_float_list("E", values),
    "whole gate, poisson": lambda values: S.capture_user_call(
        (), {"family": "poisson", "model": {"response": values}, "E": values, "offset": values,
             "weights": values}),
    "whole gate, gaussian": lambda values: S.capture_user_call(
        (), {"family": "gaussian", "model": {"response": values}, "scale": values}),
}


@pytest.mark.parametrize("items", list(ITEMS.values()), ids=list(ITEMS))
@pytest.mark.parametrize("check", list(CHECKS))
def test_a_list_ends_as_numpys_conversion_does(conversions_only, check, items):
    direct = ending(lambda: CHECKS[check](list(items)))
    assert direct == conversions_only(lambda: CHECKS[check](list(items)))
    # a list subclass is never read directly
    assert ending(lambda: CHECKS[check](Sub(items))) == conversions_only(lambda: CHECKS[check](Sub(items)))


@pytest.mark.parametrize(
    "call, expected",
    [
        # listings made from the values read, in the order of the list
        (lambda: support("poisson")([3, -1, 2.5, INF, 7, NAN]),
         "poisson likelihood requires non-negative integer response values; found invalid entries "
         "(showing up to 5): [-1.0, 2.5, inf]"),
        (lambda: support("gamma")([1, -1, 0]),
         "gamma likelihood requires strictly positive response values; found invalid entries "
         "(showing up to 5): [-1.  0.]"),
        (lambda: support("poisson")([True, False, 2, -0.0]), None),
        (lambda: value_check("enforce_weights_values", "weights")([1.0, -0.0, True, False]),
         "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to 5): "
         "[-0.0, 0.0]"),
        (lambda: value_check("enforce_offset_values", "offset")([-7, 1.0, NAN, -INF]),
         "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): "
         "[nan, -inf]"),
        (lambda: support("poisson")([2**53 + 1, 2**64 + 1]), None),
        (lambda: support("gaussian")([1.0, 10**400]),
         "could not interpret response values for gaussian likelihood."),
        (lambda: value_check("enforce_poisson_exposure", "E", "poisson")([1.0, 2.0, 0, -1, NAN, 3]),
         "'E' (exposure) must be strictly positive; found invalid values: [0.0, -1.0, nan]."),
        (lambda: S.enforce_binomial_support({"model": {"response": [0, 3, 6, NAN]}, "Ntrials": [5, 5, 5, 5]},
                                            families=("binomial",)),
         "binomial likelihood requires non-negative integer response values not exceeding Ntrials; "
         "found invalid entries (showing up to 5): [6.0]"),
    ],
)
def test_listings_from_lists(call, expected):
    got = ending(call)
    if expected is None:
        assert got == ("returned", "None", [])
    else:
        assert got[:3] == ("raised", "SafetyError", GATE_PREFIX + expected)


def test_a_huge_int_keeps_its_overflow_error_as_the_cause():
    got = ending(lambda: support("gaussian")([1.0, 10**400]))
    assert got[3][0] == "OverflowError"


# ------------------------------------------------------------ hostile lists

class Shrinking:
    """An item whose float() empties the list that holds it."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __float__(self):
        self.owner.clear()
        return self.value


class Growing:
    """An item whose float() appends plain numbers to the list that holds it."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __float__(self):
        self.owner.extend([-1.0] * 1000)
        return self.value


class Reversing:
    """An item whose float() reverses the list that holds it."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __float__(self):
        self.owner.reverse()
        return self.value


class Probed:
    """An item that empties the list holding it whenever one of its missing
    attributes is asked for (numpy asks each item for __array__ and kin)."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __getattr__(self, name):
        self.owner.clear()
        raise AttributeError(name)

    def __float__(self):
        return self.value


def hostile(kind, item_type, position):
    values = kind([1.0, 2.0, -3.0, 4.0])
    values.insert(position, item_type(values, 0.5))
    return values


def survival(time, event):
    return S.enforce_survival_response({"model": {"response": vesk_surv(time, event=event)}}, families=("coxph",))


def survival_by_numpys_road(value):
    """The survival check's ending on what numpy's own road makes of a list
    given as both its times and its events: the times converted first, the
    events after, from the list as the first conversion left it (only when
    the times break no rule); the check ends silently where a conversion
    fails."""
    try:
        time = numpys_road(value, "direct").tolist()
    except Exception:  # noqa: BLE001 - the check's best effort ends there
        return ending(lambda: None)
    on_times = ending(lambda: survival(time, [1] * len(time)))
    if on_times[0] == "raised":
        return on_times
    try:
        event = numpys_road(value, "direct").tolist()
    except Exception:  # noqa: BLE001
        return ending(lambda: None)
    return ending(lambda: survival(time, event))


# The roads of numpy's each check hands the value to. A check that reads the
# value more than once, a read seeing what the items did at the one before,
# is held to end (a result or a refusal) where numpy's roads live.
ROADS = {check: ("cast",) for check in CHECKS}
ROADS.update({check: ("response",) for check in (
    "gaussian support", "gamma support", "weibull support", "poisson support", "nbinomial support",
    "binomial support", "binomial support, Ntrials list", "beta support", "beta support, censored",
    "trials, response rule")})
ROADS.update({"offset": ("direct",), "weights": ("direct",), "survival": ("direct",),
              "whole gate, poisson": ("response", "cast", "direct"), "whole gate, gaussian": ("response", "cast")})
READ_MORE_THAN_ONCE = ("poisson exposure", "nbinomial exposure", "whole gate, poisson", "whole gate, gaussian")


def by_numpys_road(check, value):
    """The check's ending on what numpy's own road makes of `value`."""
    if check == "survival":
        return survival_by_numpys_road(value)
    return numpys_ending(CHECKS_AND_NESTED[check], value, ROADS[check][0])


def as_left(values, item_type):
    """The value as its items left it (rows included), each hostile item as
    the value it gives."""
    if isinstance(values, (list, tuple)):
        return type(values)(as_left(v, item_type) for v in values)
    return values.value if isinstance(values, item_type) else values


ITEM_TYPES = ["Shrinking", "Growing", "Reversing", "Probed"]


def key(case):
    return "|".join(map(str, case))


def numpy_alone(table):
    """How numpy's own roads end, alone, on a fresh value of each case of
    the table, each in a fork of its own (in_fork): by case, then road."""
    cases, _, make = TABLES[table]()
    return {key(case): {road: in_fork(lambda: ending(lambda: numpys_road(make(case), road).shape)[:3])
                        for road in ("cast", "direct", "response")} for case in cases}


def checks_on(table, numpys):
    """For each case of the table, in a fork for each check whose roads of
    numpy's lived alone (`numpys`, numpy_alone's table), a fresh value made
    for every run: the check's ending with numpy's asarray as it is, then
    behind a wrapper of the caller's, then its ending on what numpy's own
    road makes of the value (None for a check that reads the value more
    than once); or how the fork died."""
    cases, checks, make = TABLES[table]()
    real = np.asarray

    def wrapped(*args, **kwargs):
        return real(*args, **kwargs)

    def behind_wrapper(call):
        np.asarray = wrapped
        try:
            return ending(call)
        finally:
            np.asarray = real

    def three(check, case):
        call = CHECKS_AND_NESTED[check]
        return [ending(lambda: call(make(case))), behind_wrapper(lambda: call(make(case))),
                None if check in READ_MORE_THAN_ONCE else by_numpys_road(check, make(case))]

    for check in checks:
        ending(lambda: CHECKS_AND_NESTED[check]([1.0, 2.0]))  # what a check loads on a first call, loaded once
    return {key(case): {check: in_fork(lambda: three(check, case)) for check in checks
                        if all(numpys[key(case)][road][0] == "lived" for road in ROADS[check])}
            for case in cases}


def changed_lists_table():
    """Flat lists changed by one of their items, at the head, the middle and
    the end, through every check."""
    cases = [(item_type, position) for item_type in ITEM_TYPES for position in (0, 2, 4)]
    return cases, list(CHECKS), lambda case: hostile(list, globals()[case[0]], case[1])


TABLE_RUN = """
import importlib.util
import json

spec = importlib.util.spec_from_file_location("lists_under_test", {path!r})
lists = importlib.util.module_from_spec(spec)
spec.loader.exec_module(lists)
print(json.dumps(lists.{function}({table!r}{more})))
"""


def changed_table(run_python, table):
    """numpy_alone's table of `table`, from a child under the host's
    debugging allocator (NUMPY_ALONE: a freed object numpy reads ends the
    process), then checks_on's, from another child: by case, the two."""
    def child(function, more="", env=None):
        r = run_python(TABLE_RUN.format(path=__file__, function=function, table=table, more=more),
                       timeout=300, env=env)
        assert r.returncode == 0, r.stderr[-3000:]
        return json.loads(r.stdout.strip().splitlines()[-1])

    numpys = child("numpy_alone", env=NUMPY_ALONE)
    checks = child("checks_on", f", json.loads({json.dumps(numpys)!r})")
    return {case: {"numpy": numpys[case], "checks": checks[case]} for case in numpys}


def assert_ends_as_numpys_road(found, check):
    """The check's ending against numpy's own road of the same value:
    skipped where that road died; otherwise alive, the same behind a wrapper
    of the caller's (handed the caller's value itself), and as on numpy's
    values (or, where numpy refused, on the value as numpy left it)."""
    skip_where_numpy_died({road: found["numpy"][road] for road in ROADS[check]})
    lived, endings = found["checks"][check]
    assert lived == "lived", endings
    got, wrapped, numpys = endings
    assert wrapped == got
    if check in READ_MORE_THAN_ONCE:
        assert got[0] == "returned" or got[1] == "SafetyError", got
    else:
        assert got == numpys


@pytest.fixture(scope="module")
def changed_lists(run_python):
    return changed_table(run_python, "lists")


@pytest.mark.parametrize("position", [0, 2, 4])
@pytest.mark.parametrize("item_type", ITEM_TYPES)
@pytest.mark.parametrize("check", list(CHECKS))
def test_a_list_changed_by_its_items_ends_as_numpys_road_ends(changed_lists, check, item_type, position):
    # numpy reads the caller's list itself: the road that takes numpy's
    # dtype first holds the items in an array of objects before any float()
    # runs, the road with dtype=float reads the list as it stands at each
    # step (and refuses a list whose length changed, after which the
    # element path reads it as left). Every check ends as numpy's own road
    # ends on the same list; where that road dies (numpy reads items freed
    # under it), the case is skipped. Each run is a fork of its own: some
    # numpy releases crash on these lists.
    assert_ends_as_numpys_road(changed_lists[f"{item_type}|{position}"], check)


@pytest.mark.parametrize("check", ["offset", "weights", "survival"])
def test_a_list_reordered_while_numpy_reads_it_is_never_read_as_it_was(check):
    # numpy fills its array from the list as it stands at each step: a list
    # reversed by an item's float() gives it other values than the items as
    # they were handed over. The check gives numpy's values.
    call = CHECKS[check]

    def value():
        values = [-4.0, -3.0, INF, -1.0]
        values.insert(0, Reversing(values, -5.0))
        return values

    numpys = by_numpys_road(check, value())
    handed_over = ending(lambda: call(as_left(value(), Reversing)))
    assert numpys != handed_over or check == "offset"
    assert ending(lambda: call(value())) == numpys


# Nested values: the item that runs code changes another list of the same
# structure (its own row, a row numpy has already measured, the outer list),
# in a list of rows or a tuple of rows (three: a pair is a response's name
# and values), read by the response checks and by the random-effect
# matrices.
NESTED_CHECKS = {
    **{name: CHECKS[name] for name in ("gaussian support", "poisson support", "count")},
    "z model Z": lambda values: S.capture_user_call(
        (), {"family": "gaussian", "model": {"response": [0.1, 0.2, 0.3],
                                             "random": {"model": "z", "id": "g", "Z": values}}}),
    "generic Cmatrix": lambda values: S.capture_user_call(
        (), {"family": "gaussian", "model": {"response": [0.1, 0.2, 0.3],
                                             "random": {"model": "generic0", "id": "g", "Cmatrix": values}}}),
}
CHECKS_AND_NESTED = {**CHECKS, **NESTED_CHECKS}
ROADS.update({"z model Z": ("cast",), "generic Cmatrix": ("cast",)})


def nested(item_type, owner, outer_kind):
    """Rows [[h, 1.0, 0.0], [2.0, 3.0, 0.0], [4.0, 5.0, 6.0]] whose item h
    changes `owner` ("own row", "other row" or "outer"), the rows held by a
    list or a tuple."""
    first, second = [], [2.0, 3.0, 0.0]
    rows = [first, second, [4.0, 5.0, 6.0]]
    outer = rows if outer_kind is list else outer_kind(rows)
    target = {"own row": first, "other row": second, "outer": rows}[owner]
    first.extend([item_type(target, 0.5), 1.0, 0.0])
    return outer


# The whole gate reads the value more than once (the support check, then
# the count of observations), so a later read sees what an earlier one's
# items changed: it must end where numpy's road lives.
NESTED_READ_TWICE = ("whole gate, gaussian",)
NESTED_SHAPES = [("list", "own row"), ("list", "other row"), ("list", "outer"), ("tuple", "own row"),
                 ("tuple", "other row")]


def changed_rows_table():
    """Rows changed by an item, through the nested checks."""
    cases = [(item_type, outer, owner) for item_type in ITEM_TYPES for outer, owner in NESTED_SHAPES]
    return cases, list(NESTED_CHECKS) + list(NESTED_READ_TWICE), lambda case: nested(
        globals()[case[0]], case[2], {"list": list, "tuple": tuple}[case[1]])


TABLES = {"lists": changed_lists_table, "rows": changed_rows_table}


@pytest.fixture(scope="module")
def changed_rows(run_python):
    return changed_table(run_python, "rows")


@pytest.mark.parametrize("outer, owner", NESTED_SHAPES)
@pytest.mark.parametrize("item_type", ITEM_TYPES)
@pytest.mark.parametrize("check", list(NESTED_CHECKS) + list(NESTED_READ_TWICE))
def test_rows_changed_by_an_item_of_another_row_end_as_numpys_road_ends(changed_rows, check, item_type, outer,
                                                                         owner):
    # numpy measures each row before it converts the items; an item that
    # empties a row (its own or one already measured) when numpy asks it
    # for an attribute makes numpy's own road read freed items, and such
    # cases are skipped. Every other case ends as numpy's own road ends.
    assert_ends_as_numpys_road(changed_rows[f"{item_type}|{outer}|{owner}"], check)


class Opaque(float):
    """A float numpy's conversion calls into (its type is the user's), so a
    structure holding it is handed to numpy's road as it is."""


def shared_rows(first):
    """One row shared by the 2**10 rows of a ten-deep structure."""
    deep = [first, 2.0]
    for _ in range(10):
        deep = [deep, deep]
    return deep


def self_holding(first):
    loop = [first]
    loop.append(loop)
    return loop


@pytest.mark.parametrize("make", [shared_rows, self_holding])
@pytest.mark.parametrize("check", ["count", "gaussian support", "coercion"])
def test_shared_and_self_holding_rows_end_as_their_plain_values_do(make, check):
    # numpy reads a shared row at every place it meets it and stops where
    # its own descent stops: these end as the same structures of plain
    # floats do (which the gate reads where they lie, also a shared row
    # and one holding itself).
    call = CHECKS[check]
    assert ending(lambda: call(make(Opaque(1.0)))) == ending(lambda: call(make(1.0)))


@pytest.mark.parametrize(
    "item_type, position, values",
    [
        (Shrinking, 0, [0.5]), (Shrinking, 2, [1.0, 2.0, 0.5]), (Shrinking, 4, [1.0, 2.0, -3.0, 4.0, 0.5]),
        (Growing, 0, [0.5, 1.0, 2.0, -3.0, 4.0] + [-1.0] * 1000),
        (Growing, 4, [1.0, 2.0, -3.0, 4.0, 0.5] + [-1.0] * 1000),
    ],
)
def test_without_numpy_a_list_changed_by_its_items_float_is_read_to_its_current_end(no_numpy, item_type, position,
                                                                                   values):
    # The element path walks the list by index at its size of the moment.
    shown = [v for v in values if v < 0][:5]
    expected = (GATE_PREFIX + "'weights' must be strictly positive (> 0) and finite; found invalid "
                "entries (showing up to 5): " + repr(shown)) if shown else None
    got = ending(lambda: value_check("enforce_weights_values", "weights")(hostile(list, item_type, position)))
    assert got[:3] == (("raised", "SafetyError", expected) if expected else ("returned", "None", []))
    for check in CHECKS:
        # every check ends as on a list subclass, which is walked by its iterator
        assert ending(lambda: CHECKS[check](hostile(list, item_type, position))) == ending(
            lambda: CHECKS[check](hostile(Sub, item_type, position)))


class LyingLength(list):
    """A list whose len() says something else than it holds."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


@pytest.mark.parametrize("length", [0, 1, 10**9, 2**62, RuntimeError("no length")])
@pytest.mark.parametrize("check", list(CHECKS))
def test_a_list_subclass_with_a_lying_length_ends_as_behind_a_wrapper(conversions_only, check, length):
    # numpy asks the subclass itself, as it asks it behind a wrapper.
    def lying():
        return LyingLength([1.0, -2.0, NAN, 4.0], length)

    assert ending(lambda: CHECKS[check](lying())) == conversions_only(lambda: CHECKS[check](lying()))


def test_a_replaced_asarray_answers_for_lists(monkeypatch):
    # A list is read directly only under numpy's own asarray: a replacement
    # is handed the list itself.
    seen = []
    real = np.asarray

    def spy(values, *args, **kwargs):
        seen.append(type(values).__name__)
        return real(values, *args, **kwargs)

    monkeypatch.setattr(np, "asarray", spy)
    got = ending(lambda: support("poisson")([1, -2]))
    assert got[:3] == ("raised", "SafetyError", GATE_PREFIX + "poisson likelihood requires non-negative "
                       "integer response values; found invalid entries (showing up to 5): [-2.0]")
    assert "list" in seen


def test_without_numpy_lists_take_the_element_path(no_numpy):
    got = ending(lambda: support("binomial")([1, -2, 9]))
    assert got[2] == (GATE_PREFIX + "binomial likelihood requires non-negative integer response values; "
                      "found invalid entries (showing up to 5): [-2.0]")
    assert "numpy" not in sys.modules or sys.modules["numpy"] is None


class OwnItemsList(list):
    """A list whose own iteration and len() say otherwise than its items."""

    asked = []

    def __iter__(self):
        OwnItemsList.asked.append("__iter__")
        return iter([INF, INF])

    def __len__(self):
        OwnItemsList.asked.append("__len__")
        return 2


class OwnItemsTuple(tuple):
    asked = OwnItemsList.asked
    __iter__ = OwnItemsList.__iter__
    __len__ = OwnItemsList.__len__


def located(check, family):
    """A support check whose `_extract_response_array` hands over the
    response itself, whatever it is."""

    def call(values):
        original = S._extract_response_array
        S._extract_response_array = lambda kwargs: kwargs["model"]["response"]
        try:
            return getattr(S, check)({"model": {"response": values}}, families=(family,))
        finally:
            S._extract_response_array = original

    return call


@pytest.mark.parametrize("kind", [OwnItemsList, OwnItemsTuple], ids=["list subclass", "tuple subclass"])
@pytest.mark.parametrize(
    "call, expected",
    [
        # the element paths walk a list or tuple by index: its own items
        (value_check("enforce_offset_values", "offset"),
         "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): [-inf]"),
        (value_check("enforce_weights_values", "weights"),
         "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to 5): "
         "[-2.0, -inf]"),
        (located("enforce_poisson_support", "poisson"),
         "poisson likelihood requires non-negative integer response values; found invalid entries "
         "(showing up to 5): [-2.0, -inf]"),
        (located("enforce_gaussian_support", "gaussian"),
         "gaussian likelihood requires finite response values (no Inf); found invalid entries "
         "(showing up to 5): [-inf]"),
        (located("enforce_beta_support", "beta"),
         "beta likelihood requires response values in (0,1) when censoring disabled; found invalid values "
         "(showing up to 5): [1.0, -2.0, -inf, 3.0]"),
    ],
    ids=["offset", "weights", "poisson support", "gaussian support", "beta support"],
)
def test_without_numpy_the_element_paths_read_a_subclass_by_its_own_items(no_numpy, kind, call, expected):
    del OwnItemsList.asked[:]
    got = ending(lambda: call(kind([1.0, -2.0, -INF, 3.0])))
    assert got[:3] == ("raised", "SafetyError", GATE_PREFIX + expected)
    assert OwnItemsList.asked == []


@pytest.mark.parametrize("kind", [OwnItemsList, OwnItemsTuple], ids=["list subclass", "tuple subclass"])
def test_without_numpy_the_coercion_converts_a_subclass_in_its_iteration_order(no_numpy, kind):
    del OwnItemsList.asked[:]
    assert S._as_float_list("x", kind([1.0, -2.0])) == [INF, INF]
    assert "__iter__" in OwnItemsList.asked


class ShrinkingAt(list):
    """A list subclass whose item at `at` empties it."""


def test_without_numpy_a_subclass_emptied_by_an_item_is_read_to_its_current_end(no_numpy):
    values = ShrinkingAt([1.0, -2.0, 3.0, -4.0])
    values.insert(2, Shrinking(values, -0.5))
    got = ending(lambda: value_check("enforce_weights_values", "weights")(values))
    assert got[:3] == ("raised", "SafetyError", GATE_PREFIX + "'weights' must be strictly positive (> 0) and "
                       "finite; found invalid entries (showing up to 5): [-2.0, -0.5]")


# ------------------------------------------------------------ numpy's scalars, None, other sequences
#
# Lists of numpy's own scalars (list(arr), [np.float64(...)]) and lists
# holding None for a missing value are read natively too; whatever the kinds
# and their mixture, every check ends as numpy's conversion of the list ends
# it: the same values (None is NaN), messages, warnings and counts. Kinds the
# direct read leaves to numpy (complex, long double, a subclass of a numpy
# scalar, timedelta) end as they always did.

NUMPY_ITEMS = {
    "float64 scalars": list(np.array([1.0, 2.5, -3.0, NAN, INF])),
    "float64 counts": [np.float64(v) for v in (0, 1, 3, 7)],
    "int64 scalars": list(np.array([0, 3, -2, 7], dtype=np.int64)),
    "int64 past 2**53": [np.int64(2**53 + 1), np.int64(-(2**63)), np.int64(2**63 - 1)],
    "uint64 past 2**63": [np.uint64(2**64 - 1), np.uint64(2**63 + 1), np.uint64(1)],
    "small integers": [np.int8(-128), np.int16(300), np.int32(-7), np.uint8(255), np.uint16(65535),
                       np.uint32(2**32 - 1)],
    "long long": [np.longlong(5), np.ulonglong(2**64 - 2)],
    "float32": [np.float32(0.1), np.float32(-2.5), np.float32("nan"), np.float32("inf")],
    "float16": [np.float16(0.1), np.float16(-65504), np.float16(6e-8), np.float16("nan"), np.float16("-inf")],
    "numpy bools": [np.bool_(True), np.bool_(False)],
    "None only": [None, None],
    "one None": [None],
    "None among floats": [1.0, None, 2.0, -1.0],
    "None among numpy scalars": [np.float64(1.0), None, np.int64(-2), np.float32(0.5)],
    "numpy scalars and python numbers": [np.int8(3), 300, 0.5, True, np.uint64(7)],
    "numpy ints and python ints": [np.int8(3), 300, -1],
    "numpy bool and numbers": [np.bool_(True), 2, np.float16(3)],
    "None and an int too large": [None, 10**400],
    "complex scalars": [np.complex128(1 + 2j), np.complex64(3)],
    "long double": [np.longdouble(1.5), np.longdouble("1e400")],
    "numpy scalar subclass": [type("F64", (np.float64,), {})(2.0), np.float64(-1.0)],
    "timedelta": [np.timedelta64(3, "s")],
}


@pytest.mark.parametrize("rows", [False, True], ids=["flat", "two rows"])
@pytest.mark.parametrize("items", list(NUMPY_ITEMS.values()), ids=list(NUMPY_ITEMS))
@pytest.mark.parametrize("check", list(CHECKS))
def test_numpy_scalars_and_none_end_as_numpys_conversion_does(conversions_only, check, items, rows):
    def value():
        return [list(items), list(items)] if rows else list(items)

    assert ending(lambda: CHECKS[check](value())) == conversions_only(lambda: CHECKS[check](value()))


@pytest.mark.parametrize(
    "check, values, expected",
    [
        ("poisson exposure", [1.0, None, np.float32(2.0)],
         "'E' (exposure) must be strictly positive; found invalid values: [nan]."),
        ("offset", [np.float64(1.0), None, np.int64(3)],
         "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): [nan]"),
        ("weights", list(np.array([0.5, 0.0, -1.0])) + [None],
         "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to 5): "
         "[0.0, -1.0, nan]"),
        ("gaussian scale", [np.float16(1.0), None],
         "all entries in 'scale' must be strictly positive for gaussian/logistic/t/nbinomial; found invalid "
         "values [nan]."),
        ("poisson support", [np.int64(3), None, np.int64(-1), np.float64(2.5)],
         "poisson likelihood requires non-negative integer response values; found invalid entries "
         "(showing up to 5): [-1.0, 2.5]"),
        ("gamma support", [np.float32(1.0), None, np.int8(-1)],
         "gamma likelihood requires strictly positive response values; found invalid entries "
         "(showing up to 5): [-1.]"),
        ("poisson support", [None, None], None),
        ("count", [None, np.float64(1.0), np.int64(2)], 3),
        ("observations, response", list(np.arange(7.0)) + [None], 8),
    ],
)
def test_listings_and_counts_from_numpy_scalars_and_none(check, values, expected):
    got = ending(lambda: CHECKS[check](values))
    if expected is None:
        assert got == ("returned", "None", [])
    elif isinstance(expected, int):
        assert got == ("returned", repr(expected), [])
    else:
        assert got[:3] == ("raised", "SafetyError", GATE_PREFIX + expected)


@pytest.mark.parametrize("kind", [Sub, __import__("collections").deque], ids=["list subclass", "deque"])
@pytest.mark.parametrize("items", list(ITEMS.values()), ids=list(ITEMS))
@pytest.mark.parametrize("check", list(CHECKS))
def test_a_sequence_nothing_changes_ends_as_the_equal_list_does(check, items, kind):
    # numpy is handed such a sequence itself, and reads it (and the rows
    # under it) as it reads the equal list.
    assert ending(lambda: CHECKS[check](kind(items))) == ending(lambda: CHECKS[check](list(items)))


@pytest.mark.parametrize("wrap", [
    lambda rows: Sub(rows),
    lambda rows: [Sub(r) for r in rows],
    lambda rows: tuple(Seq(r) for r in rows),
    lambda rows: Seq([list(r) for r in rows]),
], ids=["subclass of rows", "subclass rows", "tuple of sequences", "sequence of rows"])
@pytest.mark.parametrize("check", list(NESTED_CHECKS))
def test_rows_under_other_sequences_end_as_plain_rows_do(check, wrap):
    rows = [[0.5, 1.0], [2.0, -3.0], [4.0, 1.5]]  # three: a pair would be read as (name, values)
    assert ending(lambda: NESTED_CHECKS[check](wrap(rows))) == ending(
        lambda: NESTED_CHECKS[check]([list(r) for r in rows]))


class Number:
    """A value of a user's class: numpy takes it as one value, read by float()."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return float(self.v)


class Carrier:
    """No sequence, a user's class: numpy reads it through __array__ alone."""

    def __init__(self, values):
        self.values = np.asarray(values, dtype=float)

    def __array__(self, dtype=None, copy=None):
        return self.values if dtype is None else self.values.astype(dtype)


@pytest.mark.parametrize("values", [[1.0, -2.0, NAN, 4.0, 0.5], [3.0, 1.0, 2.0], [[0.5, 1.0], [2.0, -3.0], [4.0, 1.5]]],
                         ids=["offenders", "counts", "rows"])
@pytest.mark.parametrize("check", list(CHECKS))
def test_objects_of_a_users_class_end_as_the_values_numpy_reads_from_them(check, values):
    # numpy is handed the objects themselves, in the caller's list, and
    # reads their values by float() (or an object's __array__).
    def numbers(v):
        return [numbers(x) for x in v] if isinstance(v, list) else Number(v)

    assert ending(lambda: CHECKS[check](numbers(values))) == ending(lambda: CHECKS[check](values))
    if check != "binomial support, Ntrials list":  # which counts the values by iterating them
        assert ending(lambda: CHECKS[check](Carrier(values))) == ending(lambda: CHECKS[check](np.asarray(values)))


@pytest.mark.skipif(sys.version_info < (3, 12), reason="a class of the caller's exports a buffer (__buffer__) from 3.12 on")
@pytest.mark.parametrize("check", [c for c in CHECKS if c != "binomial support, Ntrials list"])
def test_a_buffer_of_a_users_class_is_read_as_numpy_reads_it(check):
    # Handed to numpy as it is: numpy reads the items of its buffer.
    class Exporter:
        def __init__(self, values):
            self.values = values

        def __buffer__(self, flags):
            return memoryview(self.values)

    values = np.array([1.0, -2.0, NAN, 4.0, 0.5])
    assert ending(lambda: CHECKS[check](Exporter(values))) == ending(lambda: CHECKS[check](values))
