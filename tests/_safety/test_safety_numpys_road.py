"""A caller's value that can run code goes down numpy's own road as it is.

The gate hands numpy (or whatever the caller put in place of numpy.asarray)
the caller's value itself and reads only what numpy hands back: numpy's
values, read when numpy reads them, with nothing of the gate's made for the
caller's objects. Each case below is one where the gate read, or handed
numpy, something else than the value as numpy reads it:

- an object of a subclass of numpy's scalar types with a __float__ of its
  own: numpy's cast reads the scalar's value, not its float();
- an earlier object's __float__ that writes into a later cell of the
  caller's own array of objects, or a float or int subclass's __float__
  that rewrites a later row: numpy reads each cell when it reaches it;
- a replaced numpy.asarray that refuses objects of a unit class: it is
  handed the caller's objects, and its refusal is the road's verdict;
- collections the gate's own objects would have caused;
- a __float__ that itself calls the gate, inside an outer call: what the
  inner call held is let go when it ends, not kept to the outer's end."""
import gc
import math
import tracemalloc

import pytest

from tests._safety.conftest import GATE_PREFIX, ending, numpys_ending, numpys_road, objects

np = pytest.importorskip("numpy")

from quorval import _safety as S

NAN, INF = math.nan, math.inf


class Num:
    """A number of a user's class."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return float(self.v)


# The checks, with numpy's road each hands the value to.
CHECKS = {
    "offset": (lambda v: S.enforce_offset_values({"offset": v}), "direct"),
    "weights": (lambda v: S.enforce_weights_values({"weights": v}), "direct"),
    "Ntrials": (lambda v: S.enforce_binomial_trials({"Ntrials": v, "model": {"response": [1] * len(v)}},
                                                    families=("binomial",)), "cast"),
    "coercion": (lambda v: S._as_float_list("x", v), "cast"),
    "gaussian response": (lambda v: S.enforce_gaussian_support({"model": {"response": v}}, families=("gaussian",)),
                          "response"),
}


def on_numpys_values(check, make):
    """The check's ending on numpy's own float64 values of a fresh value."""
    call, road = CHECKS[check]
    return ending(lambda: call(numpys_road(make(), road)))


# ------------------------------------------------------------ numpy's scalar subclasses with a float() of their own


class F(np.float64):
    def __float__(self):
        return NAN


class F32(np.float32):
    def __float__(self):
        return NAN


class I64(np.int64):
    def __float__(self):
        return NAN


SCALAR_SHAPES = {
    "an array of objects": lambda kind: objects(kind(3), Num(2.0)),
    "a list beside a user's number": lambda kind: [kind(3), Num(2.0)],
}


@pytest.mark.parametrize("kind", [F, F32, I64], ids=lambda k: k.__name__)
@pytest.mark.parametrize("shape, check", [
    ("an array of objects", "offset"), ("an array of objects", "weights"), ("an array of objects", "Ntrials"),
    ("an array of objects", "coercion"), ("a list beside a user's number", "Ntrials"),
    ("a list beside a user's number", "coercion"),
])
def test_a_scalar_subclass_with_its_own_float_is_read_by_its_value(kind, shape, check):
    # numpy's cast reads one of its own scalars by the value it holds, the
    # subclass's float() unasked: [3.0, 2.0]. The gate read it by float(),
    # NaN, and refused offset, weights and Ntrials that numpy's values pass.
    def make():
        return SCALAR_SHAPES[shape](kind)

    assert numpys_road(make(), CHECKS[check][1]).tolist() == [3.0, 2.0]
    expected = ("returned", repr([3.0, 2.0]) if check == "coercion" else "None", [])
    assert on_numpys_values(check, make) == expected
    assert ending(lambda: CHECKS[check][0](make())) == expected


# ------------------------------------------------------------ cells of the caller's array written while numpy reads it


class Writer(Num):
    """Writes `put` into cell `at` of `owner` when its float() is asked."""

    def __float__(self):
        self.owner[self.at] = self.put
        return float(self.v)


def written(put, later):
    """[Writer(0.5), later, 0.75] as an array of objects, the writer putting
    `put` into the cell of `later`."""
    arr = objects(Writer(0.5), Num(later), Num(0.75))
    arr[0].owner, arr[0].at, arr[0].put = arr, 1, put
    return arr


WRITTEN = {
    # NaN written over a finite number, as a float or a user's number
    "NaN written": lambda: written(NAN, 0.25),
    "NaN written as a user's number": lambda: written(Num(NAN), 0.25),
    # a finite number written over NaN
    "NaN overwritten": lambda: written(0.25, NAN),
    "NaN overwritten by a user's number": lambda: written(Num(0.25), NAN),
}


@pytest.mark.parametrize("case", list(WRITTEN))
@pytest.mark.parametrize("check", ["offset", "weights", "coercion"])
def test_a_cell_written_by_an_earlier_float_is_read_as_numpy_reads_it(check, case):
    # numpy reads each cell of the caller's array when it reaches it, after
    # the earlier float() wrote it: [0.5, nan, 0.75] is refused, [0.5, 0.25,
    # 0.75] passes. The gate read the cells as they were when it took them.
    make = WRITTEN[case]
    numpys = numpys_road(make(), CHECKS[check][1]).tolist()
    assert repr(numpys) == repr([0.5, NAN if case.startswith("NaN written") else 0.25, 0.75])
    got = ending(lambda: CHECKS[check][0](make()))
    assert got == on_numpys_values(check, make)
    if case.startswith("NaN written") and check != "coercion":
        assert got[:3] == ("raised", "SafetyError", GATE_PREFIX + {
            "offset": "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): "
                      "[nan]",
            "weights": "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to "
                       "5): [nan]"}[check])


# ------------------------------------------------------------ rows rewritten by a number's own float()


class Rewriting(float):
    """A float whose float() puts `put` into `owner[at]` first."""

    def __float__(self):
        self.owner[self.at] = self.put
        return float.__float__(self)


class RewritingInt(int):
    """An int whose float() puts `put` into `owner[at]` first."""

    def __float__(self):
        self.owner[self.at] = self.put
        return float(int(self))


def rows(kind, put):
    """[[1.0, 2], [3.0, 4.0]], the 2 of `kind` rewriting the 3.0 to `put`."""
    second = [3.0, 4.0]
    r = kind(2)
    r.owner, r.at, r.put = second, 0, put
    return [[1.0, r], second]


def flat(kind, put):
    """[1.0, 2, 3.0, 4.0], the 2 of `kind` rewriting the 3.0 to `put`."""
    out = [1.0, None, 3.0, 4.0]
    r = kind(2)
    r.owner, r.at, r.put = out, 2, put
    out[1] = r
    return out


REWRITTEN = {
    "rows, float": lambda put: rows(Rewriting, put),
    "rows, int": lambda put: rows(RewritingInt, put),
    "flat, int": lambda put: flat(RewritingInt, put),
}


@pytest.mark.parametrize("shape, check, put", [
    (shape, check, put) for shape in ("rows, float", "rows, int")
    for check, put in (("offset", NAN), ("weights", NAN), ("offset", INF), ("coercion", NAN),
                       ("gaussian response", INF))
] + [("flat, int", "coercion", NAN), ("flat, int", "gaussian response", INF)])
def test_a_row_rewritten_by_a_numbers_own_float_is_read_as_numpy_reads_it(shape, check, put):
    # numpy asks float() of a float or int subclass as it fills its float64
    # array, and reads what comes after once that float() rewrote it:
    # [1, 2, nan, 4] (or inf), refused where a rule refuses it. The gate
    # read the rows, and an int subclass among floats, as they were handed
    # over.
    def make():
        return REWRITTEN[shape](put)

    numpys = numpys_road(make(), CHECKS[check][1]).reshape(-1).tolist()
    assert repr(numpys) == repr([1.0, 2.0, put, 4.0])
    got = ending(lambda: CHECKS[check][0](make()))
    assert got == on_numpys_values(check, make)
    if check != "coercion":
        assert got[:2] == ("raised", "SafetyError")


# ------------------------------------------------------------ a replaced numpy.asarray of the caller's


class Quantity:
    """A measured amount: float() gives it in litres."""

    def __init__(self, millilitres):
        self.millilitres = millilitres

    def __float__(self):
        return self.millilitres / 1000.0


@pytest.fixture
def unit_aware(monkeypatch):
    """numpy.asarray behind a wrapper of the caller's that refuses
    quantities (they must be converted to a unit first); the values it is
    handed are kept in `handed`."""
    real = np.asarray
    handed = []

    def asarray(x, *args, **kwargs):
        handed.append(x)
        items = list(x.ravel()) if isinstance(x, np.ndarray) and x.dtype == object else (
            list(x) if isinstance(x, (list, tuple)) else [x])
        if any(isinstance(item, Quantity) for item in items):
            raise TypeError("convert quantities to a unit before handing them to numpy")
        return real(x, *args, **kwargs)

    monkeypatch.setattr(np, "asarray", asarray)
    return handed


@pytest.mark.parametrize("container", [list, tuple, lambda items: objects(*items)],
                         ids=["list", "tuple", "array of objects"])
def test_a_replaced_asarray_is_handed_the_callers_objects_and_its_refusal_stands(unit_aware, container):
    # The wrapper was handed objects the gate made for the quantities, let
    # them through, and a beta response of 500, 250 and 750 millilitres
    # passed as 0.5, 0.25 and 0.75. It is handed the caller's value itself,
    # and refuses. (Three: a pair is a response's name and values.)
    response = container([Quantity(500), Quantity(250), Quantity(750)])
    got = ending(lambda: S.enforce_beta_support({"model": {"response": response}}, families=("beta",)))
    assert unit_aware[0] is response
    assert got == ("raised", "SafetyError", GATE_PREFIX + "could not interpret response values for beta likelihood.",
                   ("TypeError", "convert quantities to a unit before handing them to numpy"), [])


# ------------------------------------------------------------ collections


def collections_during(call):
    """How many garbage collections start during call() (its second run:
    what a first call loads is loaded), counted from an empty generation."""
    def run():
        try:
            call()
        except Exception:  # noqa: BLE001 - the count is what is compared
            pass

    run()
    started = []

    def hook(phase, info):
        if phase == "start":
            started.append(info["generation"])

    gc.collect()
    gc.callbacks.append(hook)
    try:
        run()
    finally:
        gc.callbacks.remove(hook)
    return len(started)


@pytest.mark.parametrize("check", ["offset", "weights", "coercion", "gaussian response"])
def test_no_collection_runs_that_numpys_own_conversion_does_not_run(check):
    # An array of 20,000 objects of a user's class: numpy's conversion makes
    # no object the collector tracks, and runs no collection. The gate made
    # an object of its own for each, and ran a collection for every 700.
    value = objects(*[Num(float(i % 7 + 1)) for i in range(20000)])
    call, road = CHECKS[check]
    assert collections_during(lambda: call(value)) == collections_during(lambda: numpys_road(value, road))
    assert ending(lambda: call(value)) == numpys_ending(call, value, road)


# ------------------------------------------------------------ the gate called from a float() it asks


class CallsTheGate:
    """A number whose float() is the sum of the gate's coercion of an array
    of 1,000 objects of a user's class."""

    def __float__(self):
        inner = objects(*[Num(0.001 * (i % 3)) for i in range(1000)])
        return sum(S._as_float_list("inner", inner))


def traced_peak(call):
    """The most Python's allocators held at once during call()."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        try:
            call()
        except Exception:  # noqa: BLE001 - the memory is what is compared
            pass
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("check", ["offset", "weights", "coercion", "gaussian response"])
def test_a_float_that_calls_the_gate_ends_as_numpys_road_and_keeps_nothing_of_the_inner_call(check):
    # Each inner call ends before the outer one reads on: what it held is
    # let go then, and the outer call holds no more than numpy's own road of
    # the outer list (whose float() calls make the same inner calls) and one
    # float64 buffer. The gate kept what each inner call made for the inner
    # objects until the outer call ended: 7 MB for 50 such numbers.
    n = 50
    outer = [Num(1.0)] + [CallsTheGate() for _ in range(n)] + [Num(-1.0)]
    call, road = CHECKS[check]
    assert ending(lambda: call(outer)) == numpys_ending(call, outer, road)

    def numpys():
        values = numpys_road(outer, road)
        return values.tolist() if check == "coercion" else values

    numpys()
    assert traced_peak(lambda: call(outer)) <= traced_peak(numpys) + 8 * len(outer) + 4096


# ------------------------------------------------------------ the caller's array as it is when numpy gets it

def acted_at_lookup(act):
    """A module class that runs `act` once, at the lookup of numpy.asarray:
    code of the caller's between the gate's first sight of an array and
    numpy's conversion of it."""
    import types

    class Acting(types.ModuleType):
        def __getattribute__(self, name):
            if name == "asarray" and act:
                act.pop()()
            return types.ModuleType.__getattribute__(self, name)

    return Acting


ARRAY_ACTIONS = {
    # a new state of another shape, at the same address
    "reshaped": lambda a: a.__setstate__((1, (2, 30), np.dtype(np.float64), False, a.tobytes())),
    # resized in place: its old cells freed
    "resized": lambda a: a.resize(1, refcheck=False),
    # a new state of another dtype
    "retyped": lambda a: a.__setstate__((1, (60,), np.dtype(np.int64), False, np.arange(60).tobytes())),
}
ARRAY_CHECKS = {
    "response array": lambda a: S._extract_response_array({"model": {"response": a}}),
    "gaussian response": lambda a: S.enforce_gaussian_support({"model": {"response": a}}, families=("gaussian",)),
    "offset": lambda a: S.enforce_offset_values({"offset": a}),
    "coercion": lambda a: S._as_float_list("x", a),
    "generic Cmatrix": lambda a: S.enforce_random_structure(
        {"model": {"response": [0.1, 0.2], "random": [{"model": "generic0", "id": "g", "Cmatrix": a}]}}),
}


@pytest.mark.parametrize("action", list(ARRAY_ACTIONS))
@pytest.mark.parametrize("check", list(ARRAY_CHECKS))
def test_an_array_changed_before_numpy_gets_it_is_read_as_it_is_then(monkeypatch, check, action):
    # numpy's road reads the caller's array where and as it lies when numpy
    # is handed it: a new shape, size or dtype given meanwhile is numpy's to
    # read, never the end of the road (the response came back unflattened,
    # a Cmatrix resized meanwhile ended in a bare RuntimeError).
    call = ARRAY_CHECKS[check]
    call(np.eye(2))  # what a first call imports, imported
    first = np.full(60, 1.0)
    expected_value = np.full(60, 1.0)
    ARRAY_ACTIONS[action](expected_value)
    expected = ending(lambda: call(expected_value))
    monkeypatch.setattr(np, "__class__", acted_at_lookup([lambda: ARRAY_ACTIONS[action](first)]))
    got = ending(lambda: call(first))
    monkeypatch.undo()
    assert got == expected
