"""The gate loaded where it cannot learn numpy's types: numpy's compiled
module taken out of the host's module table, or its table of numpy's C
interface replaced, before the gate loads. numpy itself works on (its
functions hold its module), so every array is still numpy's; the gate's
rule must hold without knowing it.

Each case runs in a child process, so a crash shows as a failing test:

- an array resized in place at each lookup of numpy.asarray that a check
  makes (a ModuleType subclass put on numpy's module), through every road
  of the response: the call ends as it ends on the array as it was or as
  the resize left it, or refuses the response as unreadable;
- ordinary values (a float64 array, a list, a frame's column) give numpy's
  values and the verdicts the gate gives where it knows numpy;
- a class listing numpy's abstract number type beside a list, whose
  objects numpy's own conversion crashes on, is refused."""
import inspect
import json

import pytest

from tests._safety.conftest import (CORE, GATE_PREFIX, MOVED, REPLACED, RESIZED_AT_LOOKUP, UNREADABLE_RESPONSE,
                                    ending, unmap_freed_blocks)

np = pytest.importorskip("numpy")

from quorval import _safety as S

NUMPYS = "an object of class '{}' names numpy's types in its method resolution order without deriving from them"
FORGED = "an object of class '{}' names types in its method resolution order that are not among its bases"

UNRECOGNISED = {
    # numpy's compiled module under neither of its names (numpy 2's, numpy 1's)
    "out of the module table": (
        "for name in ('numpy._core._multiarray_umath', 'numpy.core._multiarray_umath'):\n"
        "    sys.modules.pop(name, None)\n"
    ),
    **{f"table: {how}": CORE + replaced for how, replaced in REPLACED.items()},
}


def run_child(run_python, setup, code):
    """What the child prints last, as JSON: numpy, pandas and scipy.sparse
    loaded, then `setup`, then the gate, then `code`."""
    prelude = (
        "import json\nimport sys\nimport types\nimport warnings\n\nimport numpy as np\n"
        "try:\n    import pandas as pd\nexcept ImportError:\n    pd = None\n"
        "try:\n    import scipy.sparse\nexcept ImportError:\n    pass\n\n"
        + inspect.getsource(ending)
        + inspect.getsource(unmap_freed_blocks)
        + setup
        + "\nfrom quorval import _safety as S\n"
    )
    r = run_python(prelude + code, "-X", "faulthandler", timeout=300)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


setups = pytest.mark.parametrize("setup", list(UNRECOGNISED.values()), ids=list(UNRECOGNISED))


# ------------------------------------------------------------ cells moved at each lookup

RESIZED = RESIZED_AT_LOOKUP + r'''


def run(check, family, make, y, k):
    STATE.update(n=0, k=k, array=y)
    try:
        return ending(lambda: check(make(y), families=(family,)))
    finally:
        STATE["array"] = None
        keep.clear()


out = {}
for family, (check, fill) in ROADS.items():
    for form, make in FORMS.items():
        # The array as it was, and as the resize leaves it; the lookups a
        # call makes, counted with nothing armed.
        consistent = [run(check, family, make, np.full(N, fill), 0), run(check, family, make, np.full(1, fill), 0)]
        run(check, family, make, np.full(N, fill), 0)
        lookups = STATE["n"]
        endings = []
        for k in range(1, lookups + 2):
            print(family, form, "k =", k, file=sys.stderr, flush=True)
            endings.append(run(check, family, make, np.full(N, fill), k))
        out[family + " " + form] = [lookups, consistent, endings]
np.__class__ = types.ModuleType
print(json.dumps(out))
'''

@setups
def test_an_array_resized_at_any_lookup_is_never_read_where_it_lay(run_python, setup):
    # The second lookup serves the conversion of the view the gate made
    # of the caller's array at the first: resized in between, its cells are
    # freed. Knowing numpy's types or not, the view must be watched or
    # copied when it is taken (SIGSEGV in enforce_beta_support, 3.9 and 3.11).
    out = run_child(run_python, setup, RESIZED)
    assert set(out) == {f"{family} {form}" for family in UNREADABLE_RESPONSE for form in ("values", "by name", "pair")}
    for road, (lookups, consistent, endings) in out.items():
        moved = ["raised", "SafetyError", GATE_PREFIX + UNREADABLE_RESPONSE[road.split()[0]], ["RuntimeError", MOVED], []]
        assert lookups >= 2, road
        for k, got in enumerate(endings, start=1):
            assert got in consistent + [moved], (road, k)


# ------------------------------------------------------------ ordinary values

ORDINARY = r'''
values = [0.5, 1.5, -2.0, float("inf"), 3.0]
inputs = {"float64 array": np.array(values), "list": list(values)}
if pd is not None:
    inputs["frame column"] = pd.DataFrame({"y": values, "t": pd.date_range("2020-01-01", periods=5)})["y"]
out = {}
for name, value in inputs.items():
    out[name] = {
        "numpy's": np.asarray(value, dtype=float).reshape(-1).tolist(),
        "_as_float_list": S._as_float_list("x", value),
        "checks": {check: ending(call) for check, call in checks(value).items()},
    }
print(json.dumps(out))
'''

def checks(v):
    """The checks that read numbers, on v (children run it too:
    inspect.getsource(checks))."""
    return {
        "offset": lambda: S.enforce_offset_values({"offset": v}),
        "weights": lambda: S.enforce_weights_values({"weights": v}),
        "scale": lambda: S.enforce_scale_usage({"scale": v}, families=("gaussian",)),
        "Ntrials": lambda: S.enforce_binomial_trials({"model": {"response": [1] * 5}, "Ntrials": v},
                                                     families=("binomial",)),
        "gaussian response": lambda: S.enforce_gaussian_support({"model": {"response": v}}, families=("gaussian",)),
        "poisson response by name": lambda: S.enforce_poisson_support(
            {"model": {"response": "y"}, "data": {"y": v}}, families=("poisson",)),
        "beta response as a pair": lambda: S.enforce_beta_support({"model": {"response": ("y", v)}},
                                                                  families=("beta",)),
    }


@setups
def test_ordinary_values_give_numpys_values_without_numpys_types(run_python, setup):
    # The verdicts are those the gate gives here, where it knows numpy.
    out = run_child(run_python, setup, inspect.getsource(checks) + ORDINARY)
    plain = np.array([0.5, 1.5, -2.0, np.inf, 3.0])
    known = {check: json.loads(json.dumps(ending(call))) for check, call in checks(plain).items()}
    assert {"float64 array", "list"} <= set(out)
    for name, got in out.items():
        assert got["_as_float_list"] == got["numpy's"] == plain.tolist(), name
        assert got["checks"] == known, name


# ------------------------------------------------------------ numpy's abstract type beside a list

LISTED_BESIDE = r'''
class ListedBeside(list, np.number):
    """No metaclass: numpy's abstract type listed beside a list."""


d = ListedBeside([1.0])
print(json.dumps([
    ending(lambda: S._as_float_list("x", [d])),
    ending(lambda: S.enforce_offset_values({"offset": [d]})),
    ending(lambda: S.capture_user_call((), {"family": "gaussian", "model": {"response": [d]}})),
]))
'''


@setups
def test_numpys_abstract_type_beside_a_list_is_refused_without_numpys_types(run_python, setup):
    # numpy's getters read such a list as one of numpy's scalars (numpy's
    # own conversion of it crashes); where the gate knows numpy's types it
    # refuses the class, and it must refuse it here too.
    as_list, offset, captured = run_child(run_python, setup, LISTED_BESIDE)
    causes = [["TypeError", text.format("ListedBeside")] for text in (NUMPYS, FORGED)]
    for got, unreadable in [(as_list, "could not interpret 'x' as numeric values."),
                            (offset, "could not interpret 'offset' as numeric values."),
                            (captured, "could not interpret response values for gaussian likelihood.")]:
        assert got in [["raised", "SafetyError", GATE_PREFIX + unreadable, cause, []] for cause in causes]
