"""Arrays the gate keeps while code of the caller's runs: their cells are
read only where they still lie.

- Whatever memory an array's cells rest on (its own, another array's, a
  bytes object, a bytearray, memory the gate cannot watch and copies), every
  check gives what it gives for a plain array of the same values, and the
  caller's array is left as it was.
- The response's flattened array is a view the gate makes of the caller's
  array. Code of the caller's that resizes that array afterwards (here an
  attribute lookup on numpy's module) leaves the view pointing at freed
  cells: the check then refuses the response as unreadable, the error of the
  moved cells as its cause, and never reads them.
- A function of the caller's that stands in for numpy.asarray is never
  handed such a view: it gets an array of its own. Handed the caller's own
  view, one that gives the view's root a new state meanwhile gets the value
  refused as unreadable, whatever it hands back."""
import array
import ctypes
import inspect
import json

import pytest

from tests._safety.conftest import (GATE_PREFIX, MOVED, RESIZED_AT_LOOKUP, UNREADABLE_RESPONSE, ending,
                                    unmap_freed_blocks)

np = pytest.importorskip("numpy")


def resting(kind, values):
    """float64 `values` as an array whose cells rest on `kind` of memory."""
    plain = np.array(values, dtype=float)
    if kind == "its own":
        return plain
    if kind == "a slice":
        return np.concatenate([[7.0], plain, [7.0]])[1:-1]
    if kind == "a column":
        m = np.full((plain.size, 3), 7.0)
        m[:, 1] = plain
        return m[:, 1]  # strided
    if kind == "reversed":
        return plain[::-1].copy()[::-1]
    if kind == "fifty views":
        a = plain
        for _ in range(50):
            a = a[:]
        return a
    if kind == "bytes":
        return np.frombuffer(plain.tobytes())
    if kind == "bytearray":
        return np.frombuffer(bytearray(plain.tobytes()))
    if kind == "array.array":
        return np.asarray(memoryview(array.array("d", plain.tolist())))
    if kind == "ctypes":
        return np.asarray((ctypes.c_double * plain.size)(*plain.tolist()))
    raise AssertionError(kind)


KINDS = ["its own", "a slice", "a column", "reversed", "fifty views", "bytes", "bytearray", "array.array",
         "ctypes"]

CHECKS = [
    # (name, the check's call on an array, values it refuses)
    ("poisson response", lambda S, a: S.enforce_poisson_support({"model": {"response": a}}, families=("poisson",)),
     [1.0, -2.0, 3.5]),
    ("gaussian response", lambda S, a: S.enforce_gaussian_support({"model": {"response": a}},
                                                                  families=("gaussian",)), [1.0, np.inf]),
    ("beta response", lambda S, a: S.enforce_beta_support({"model": {"response": a}}, families=("beta",)),
     [0.5, 1.5]),
    ("binomial bounded", lambda S, a: S.enforce_binomial_support({"model": {"response": a}, "Ntrials": a[::-1]},
                                                                 families=("binomial",)), [1.0, 2.0, 6.0]),
    ("Ntrials", lambda S, a: S.enforce_binomial_trials({"model": {"response": [1, 2, 3]}, "Ntrials": a},
                                                       families=("binomial",)), [3.0, 2.5, 4.0]),
    ("E", lambda S, a: S.enforce_poisson_exposure({"model": {"response": [1, 2, 3]}, "E": a},
                                                  families=("poisson",)), [1.0, 0.0, 2.0]),
    ("scale", lambda S, a: S.enforce_scale_usage({"scale": a}, families=("gaussian",)), [1.0, -1.0, 2.0]),
    ("offset", lambda S, a: S.enforce_offset_values({"offset": a}), [0.0, np.nan, 1.0]),
    ("survival time", lambda S, a: S.enforce_survival_response(
        {"model": {"response": {"time": a, "event": [1, 1, 1]}}}, families=("exponentialsurv",)), [1.0, -1.0, 2.0]),
    ("as float list", lambda S, a: S._as_float_list("x", a), [1.0, 2.0, 3.0]),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, call, refused", CHECKS, ids=[c[0] for c in CHECKS])
def test_cells_on_any_memory_give_what_a_plain_array_gives(safety, monkeypatch, kind, name, call, refused):
    if name == "survival time":
        monkeypatch.setattr(safety, "is_vesk_surv", lambda response: True)
    passing = [abs(v) if np.isfinite(v) else 1.0 for v in refused]
    if name in ("beta response",):
        passing = [0.5, 0.25]
    for values in (refused, passing):
        a = resting(kind, values)
        before = a.copy()
        assert ending(lambda: call(safety, a)) == ending(lambda: call(safety, np.array(values, dtype=float)))
        np.testing.assert_array_equal(a, before)


# ------------------------------------------------------------ cells moved after the gate took them

MOVED_ROADS = RESIZED_AT_LOOKUP + r'''

out = {}
for family, (check, fill) in ROADS.items():
    for form, make in FORMS.items():
        y = np.full(N, fill)
        STATE.update(n=0, k=2, array=y)
        out[family + " " + form] = ending(lambda: check(make(y), families=(family,)))
        STATE["array"] = None
        keep.clear()
np.__class__ = types.ModuleType
print(json.dumps(out))
'''


def test_a_response_moved_after_its_view_was_made_is_refused_as_unreadable(run_python):
    # The first lookup of numpy.asarray serves the response's flattening
    # (a view of the caller's array), the second its float conversion: the
    # array resized in between freed the cells the view shows. The checks
    # read those cells (SIGSEGV, 3.9 to 3.13).
    code = ("import json\nimport warnings\nimport numpy as np\nfrom quorval import _safety as S\n"
            + inspect.getsource(ending)
            + inspect.getsource(unmap_freed_blocks) + MOVED_ROADS)
    r = run_python(code, timeout=300)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    endings = json.loads(r.stdout.strip().splitlines()[-1])
    expected = {f"{family} {form}": ["raised", "SafetyError", GATE_PREFIX + text, ["RuntimeError", MOVED], []]
                for family, text in UNREADABLE_RESPONSE.items() for form in ("values", "by name", "pair")}
    assert endings == expected


def test_a_stand_in_for_numpy_asarray_never_gets_the_gates_view(safety, monkeypatch):
    # The response's flat array is a view the gate made of the caller's
    # array; a function of the caller's could free those cells before
    # handing the view back to numpy. It gets an array of its own instead.
    real = np.asarray
    y = np.array([1.0, 2.0, 3.0])
    seen = []

    def wrapper(value, *args, **kwargs):
        if isinstance(value, np.ndarray):
            seen.append(value is y or np.shares_memory(value, y))
        return real(value, *args, **kwargs)

    monkeypatch.setattr(np, "asarray", wrapper)
    assert safety.enforce_poisson_support({"model": {"response": y}}, families=("poisson",)) is None
    # First the caller's own array (numpy reads it where it lies), then an
    # array of the gate's making in place of its view.
    assert seen == [True, False]


RENEWED_ROOT = [
    ("Ntrials", lambda S, v: S.enforce_binomial_support({"model": {"response": np.full(8, 1.0)}, "Ntrials": v},
                                                        families=("binomial",)),
     "could not interpret response values for binomial likelihood."),
    ("offset", lambda S, v: S.enforce_offset_values({"offset": v}), "could not interpret 'offset' as numeric values."),
]


@pytest.mark.parametrize("name, call, text", RENEWED_ROOT, ids=[c[0] for c in RENEWED_ROOT])
def test_a_stand_in_for_numpy_asarray_that_renews_the_views_root_is_refused(safety, monkeypatch, name, call, text):
    # The caller's own view goes to a function of the caller's, as numpy's
    # road hands it; that function gives the view's root a new state (its
    # cells freed) and hands back floats: whatever it gave was no reading of
    # the value's cells, which no longer are. The value is refused as
    # unreadable (it was read as the floats handed back).
    real = np.asarray
    root = np.full(8, 5.0, ">f8")
    view = root[:]
    renewed = []

    def wrapper(value, *args, **kwargs):
        if value is view and kwargs.get("dtype") is float:
            renewed.append(True)
            root.__setstate__((1, (8,), np.dtype(object), False, [5.0] * 8))
            return real(np.full(8, 5.0))
        return real(value, *args, **kwargs)

    monkeypatch.setattr(np, "asarray", wrapper)
    with pytest.raises(safety.SafetyError) as info:
        call(safety, view)
    assert renewed and str(info.value) == GATE_PREFIX + text
    assert (type(info.value.__cause__), str(info.value.__cause__)) == (RuntimeError, MOVED)


STALE = r'''
N = 200_000
unmap_freed_blocks()


class Stale:
    """A response whose __array__ hands numpy a view of an array it has just
    resized (the view points at the freed cells), and whose iteration walks
    that view."""

    def __init__(self):
        self.base = np.full((N, 2), 1.0)

    def __array__(self, dtype=None, copy=None):
        self.view = self.base[:, 0]
        self.base.resize(1, refcheck=False)
        self.keep = np.full(4 * N, 7.0)
        return self.view

    def __iter__(self):
        return iter(self.view)


out = [ending(lambda: S.enforce_poisson_support({"model": {"response": Stale()}}, families=("poisson",))),
       ending(lambda: S.enforce_gaussian_support({"model": {"response": Stale()}}, families=("gaussian",))),
       ending(lambda: S.enforce_binomial_trials({"model": {"response": Stale()}}, families=("binomial",)))]
print(json.dumps(out))
'''


def test_a_response_whose_array_moved_before_it_was_flattened_is_never_listed(run_python):
    # numpy's array of the response was found pointing at freed cells: the
    # flattening's fallback, listing the response, would read them (pandas
    # does so for a frame's column whose block moved); the response is
    # refused as unreadable instead, nothing of it read.
    code = ("import json\nimport warnings\nimport numpy as np\nfrom quorval import _safety as S\n"
            + inspect.getsource(ending) + inspect.getsource(unmap_freed_blocks) + STALE)
    r = run_python(code, timeout=300)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    cause = ["RuntimeError", MOVED]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [
        ["raised", "SafetyError", GATE_PREFIX + "could not interpret response values for poisson likelihood.", cause, []],
        ["raised", "SafetyError", GATE_PREFIX + "could not interpret response values for gaussian likelihood.", cause,
         []],
        ["raised", "SafetyError", GATE_PREFIX + "could not interpret response when validating missing 'Ntrials'.",
         cause, []],
    ]
