"""Cells rewritten in place while the gate holds them: ndarray.__setstate__
frees an array's memory and gives it another dtype or shape; at the same
byte size numpy's cache of small blocks hands back the same address, so the
cells still lie where they lay while they mean something else.

Each case runs in a child process, so a crash shows as a failing test:

- Ntrials' float64 cells, taken before the response is converted, rewritten
  by the first item's __float__ as integers (of another shape too), as
  objects, or, in a frame's block, as integers;
- a response of objects whose float conversion fails at its first item, so
  that the check goes on item by item over the array it took, rewritten by
  that item as float64 (of another shape too) or as integers, or, in a
  frame's block, as float64.

The call ends as it ends when handed numpy's own conversion of its values
made after the same event, or refuses them as unreadable: never with another
verdict, never by reading the cells as what they meant before."""
import inspect
import json

import pytest

from tests._safety.conftest import GATE_PREFIX, MOVED, ending

np = pytest.importorskip("numpy")


PRELUDE = r'''
import json
import sys
import warnings

import numpy as np
from quorval import _safety as S

N = 100  # 800 bytes of cells: a block numpy's cache hands back at the same address


def root_of(arr):
    """The array at the end of arr's base chain, which owns its memory."""
    while isinstance(arr.base, np.ndarray):
        arr = arr.base
    return arr


def rewrite(arr, dtype, shape, fill):
    """arr's memory freed and made again, as `shape` items of `dtype`."""
    size = int(np.prod(shape))
    payload = [fill] * size if np.dtype(dtype) == object else np.full(size, fill, dtype).tobytes()
    arr.__setstate__((1, shape, np.dtype(dtype), False, payload))


def rewrite_once(item):
    """item.target rewritten as REWRITE says, the first time it is asked
    (FIRED counts it)."""
    if item.target is not None:
        target, item.target = item.target, None
        rewrite(target, *REWRITE)
        FIRED.append(1)


'''


def run_child(run_python, code):
    r = run_python(PRELUDE + inspect.getsource(ending) + code, "-X", "faulthandler", timeout=300)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------ a bound rewritten under the response

BOUND = r'''
class Rewriting:
    """A response item: its first float() rewrites Ntrials' memory."""

    def __init__(self, target=None):
        self.target = target

    def __float__(self):
        rewrite_once(self)
        return 1.0


FIRED = []
if IN_FRAME:
    import pandas as pd

    frame = pd.DataFrame({"n": np.full(N, 0.5)})
    ntrials = frame["n"]
    target = root_of(ntrials.to_numpy())  # the frame's block
    REWRITE = (REWRITE[0], target.shape) + REWRITE[2:]
else:
    ntrials = target = np.full(N, 0.5)
response = [Rewriting(target)] + [Rewriting() for _ in range(N - 1)]


def check(response, ntrials):
    return S.enforce_binomial_support({"model": {"response": response}, "Ntrials": ntrials}, families=("binomial",))


got = ending(lambda: check(response, ntrials))
# numpy's own conversion of each value after the event (of a frame's column
# taken before it, the view pandas keeps: the rewritten cells read as floats,
# as the caller's own code would read them).
control = ending(lambda: check(np.asarray(response, dtype=float), np.asarray(ntrials, dtype=float)))
print(json.dumps([len(FIRED), got, control]))
'''

BOUND_REWRITES = [
    # (id, (dtype, shape, fill), in a frame's block): the gate's cells read
    # as doubles (-1 is NaN, 10 a tiny subnormal, an object's address another)
    # give the verdict numpy's values do not
    ("int64 -1", ("<i8", (100,), -1), False),
    ("int64 10", ("<i8", (100,), 10), False),
    ("int64 10, another shape", ("<i8", (10, 10), 10), False),
    ("objects 10", (object, (100,), 10), False),
    ("a frame's block, int64 -1", ("<i8", None, -1), True),
]


@pytest.mark.parametrize("rewrite, in_frame", [r[1:] for r in BOUND_REWRITES], ids=[r[0] for r in BOUND_REWRITES])
def test_a_bound_rewritten_while_the_response_converts_is_never_read_as_it_was(run_python, rewrite, in_frame):
    # The gate took Ntrials' float64 cells before converting the response;
    # the first item's float() rewrote them with numpy's cache handing back
    # the same address, so a watch of where the memory lies still holds.
    # Read as doubles, int64 -1 (NaN) passed where numpy lists [1.0, ...],
    # and 10 (a subnormal) was refused where numpy finds nothing.
    if in_frame:
        pytest.importorskip("pandas")
    dtype, shape, fill = rewrite
    setup = f"REWRITE = ({'object' if dtype is object else repr(dtype)}, {shape!r}, {fill!r})\nIN_FRAME = {in_frame}\n"
    fired, got, control = run_child(run_python, setup + BOUND)
    assert fired == 1
    moved = ["raised", "SafetyError", GATE_PREFIX + "could not interpret response values for binomial likelihood.",
             ["RuntimeError", MOVED], []]
    assert got in (control, moved)


# ------------------------------------------------------------ an array iterated while it is rewritten

ITERATED = r'''
class Rewriting:
    """The first item: its float() fails (so the check reads item by item),
    and the first time it is asked it rewrites the array that holds it."""

    def __init__(self):
        self.target = None

    def __float__(self):
        rewrite_once(self)
        raise TypeError("no float")


ROADS = {
    # road: (the call on the value, by name "y" in data; the check's text for a value it cannot read)
    "gaussian response": (lambda v, d: S.enforce_gaussian_support({"model": {"response": v}}, families=("gaussian",)),
                          "could not interpret response values for gaussian likelihood."),
    "gaussian response by name": (lambda v, d: S.enforce_gaussian_support(
        {"model": {"response": "y"}, "data": d}, families=("gaussian",)),
        "could not interpret response values for gaussian likelihood."),
    "gaussian response as a pair": (lambda v, d: S.enforce_gaussian_support(
        {"model": {"response": ("y", v)}}, families=("gaussian",)),
        "could not interpret response values for gaussian likelihood."),
    "poisson response": (lambda v, d: S.enforce_poisson_support({"model": {"response": v}}, families=("poisson",)),
                         "could not interpret response values for poisson likelihood."),
    "beta response": (lambda v, d: S.enforce_beta_support({"model": {"response": v}}, families=("beta",)),
                      "could not interpret response values for beta likelihood."),
    "binomial response without Ntrials": (lambda v, d: S.enforce_binomial_trials(
        {"model": {"response": v}}, families=("binomial",)),
        "could not interpret response when validating missing 'Ntrials'."),
    "_as_float_list": (lambda v, d: S._as_float_list("x", v), "could not interpret 'x' as numeric values."),
    "offset": (lambda v, d: S.enforce_offset_values({"offset": v}), "could not interpret 'offset' as numeric values."),
    "Ntrials": (lambda v, d: S.enforce_binomial_trials({"model": {"response": [1] * N}, "Ntrials": v},
                                                       families=("binomial",)),
                "could not interpret 'Ntrials' as numeric values."),
    "scale": (lambda v, d: S.enforce_scale_usage({"scale": v}, families=("gaussian",)),
              "could not interpret 'scale' as numeric values."),
}

out = {}
for road, (call, unreadable) in ROADS.items():
    if IN_FRAME and not road.startswith(("gaussian", "poisson", "beta", "binomial")):
        continue  # numpy's own conversion of the column dies here too
    FIRED = []
    first = Rewriting()
    arr = np.array([first] + [1.0] * (N - 1), dtype=object)
    if IN_FRAME:
        import pandas as pd

        frame = pd.DataFrame({"y": arr})
        value, data = frame["y"], frame
        first.target = root_of(value.to_numpy())  # the frame's block
        shape = first.target.shape
    else:
        value, data = arr, {"y": arr}
        first.target = arr
        shape = SHAPE
    REWRITE = (DTYPE, shape, FILL)
    print("road:", road, file=sys.stderr, flush=True)
    got = ending(lambda: call(value, data))
    # numpy's own conversion of the caller's array after the event (a
    # frame's column taken before it reads the rewritten cells as objects:
    # no control there).
    control = None if IN_FRAME else ending(lambda: call(np.asarray(arr, dtype=float), {"y": np.asarray(arr, dtype=float)}))
    out[road] = [len(FIRED), got, control, unreadable]
print(json.dumps(out))
'''

ITERATED_REWRITES = [
    # (id, (dtype, shape, fill), in a frame's block): the gate's iteration
    # reads the new cells as object pointers
    ("float64", ("<f8", (100,), 1.0), False),
    ("int64", ("<i8", (100,), 7), False),
    ("float64, another shape", ("<f8", (10, 10), 1.0), False),
    ("a frame's block, float64", ("<f8", None, 1.0), True),
]


@pytest.mark.parametrize("rewrite, in_frame", [r[1:] for r in ITERATED_REWRITES],
                         ids=[r[0] for r in ITERATED_REWRITES])
def test_an_array_rewritten_while_its_items_are_read_is_never_read_as_it_was(run_python, rewrite, in_frame):
    # numpy's conversion fails at the first item, whose float() rewrote the
    # array as numbers: numpy raises and survives. The check then read the
    # array it took item by item, the numbers as objects (SIGSEGV on the
    # response roads). In a frame, the roads that go on to read the
    # caller's column (the coercion's and the value checks' element paths)
    # read the view pandas keeps, as objects over the new cells, and so does
    # numpy's own conversion of that column: those die alike and are not
    # run (the README says so); the response roads refuse it.
    if in_frame:
        pytest.importorskip("pandas")
    dtype, shape, fill = rewrite
    setup = f"DTYPE, SHAPE, FILL = {dtype!r}, {shape!r}, {fill!r}\nIN_FRAME = {in_frame}\n"
    out = run_child(run_python, setup + ITERATED)
    for road, (fired, got, control, unreadable) in out.items():
        assert fired == 1, road
        if got == control:
            continue
        # Refused as unreadable: its cause is what stopped the read (the
        # cells found moved, the item's own error, or an item of the array
        # as it is now that float() refuses, a row of the new shape).
        kind, error, message, cause, warned = got
        assert [kind, error, message, warned] == ["raised", "SafetyError", GATE_PREFIX + unreadable, []], road


VIEWED = r'''
class Rewriting:
    """An item whose float() fails, rewriting the array that holds it first."""

    def __float__(self):
        rewrite(root, "<f8", (N,), 1.0)
        raise TypeError("no float")


root = np.array([Rewriting()] + [1.0] * (N - 1), dtype=object)
view = root[:]
print(json.dumps(ending(lambda: S._as_float_list("x", view))))
'''


def test_a_view_whose_root_is_rewritten_under_the_coercion_is_never_listed(run_python):
    # numpy's conversion of the caller's view fails at its first item, which
    # rewrote the root as float64 first; listing the view item by item would
    # read the new cells as objects (numpy's own conversion of the view
    # after the event dies so). The coercion refuses it instead.
    got = run_child(run_python, VIEWED)
    assert got == ["raised", "SafetyError", GATE_PREFIX + "could not interpret 'x' as numeric values.",
                   ["RuntimeError", MOVED], []]


LEFT_ON = r'''
# The view is made first, then its root given cells of the other kind at the
# same byte size (numpy's cache hands the same address back): the view now
# lies inside the root's new cells, reading them as what they are not.
if KIND == "numbers over objects":
    root = np.zeros(N, "m8[s]")
    view = root.view("f8")[::-1]
    rewrite(root, object, (N,), -1.5)
else:
    root = np.array([1.0] * N, dtype=object)
    view = root[::-1]
    rewrite(root, "<f8", (N,), 2.0)
ends = [ending(lambda: S._as_float_list("x", view)),
        ending(lambda: S.enforce_binomial_trials({"model": {"response": [1] * N}, "Ntrials": view},
                                                 families=("binomial",)))]
print(json.dumps(ends))
'''


@pytest.mark.parametrize("kind", ["numbers over objects", "objects over numbers"])
def test_a_view_left_on_cells_of_the_other_kind_is_refused(run_python, kind):
    # numpy makes no view that reads an object's reference as a number or a
    # number as a reference; one found so was left on cells its root has
    # been given since. Read, it gives the addresses of objects as tiny
    # numbers, or takes numbers for objects (a crash).
    got = run_child(run_python, f"KIND = {kind!r}\n" + LEFT_ON)
    assert got == [
        ["raised", "SafetyError", GATE_PREFIX + "could not interpret 'x' as numeric values.", ["RuntimeError", MOVED], []],
        ["raised", "SafetyError", GATE_PREFIX + "could not interpret 'Ntrials' as numeric values.",
         ["RuntimeError", MOVED], []],
    ]
