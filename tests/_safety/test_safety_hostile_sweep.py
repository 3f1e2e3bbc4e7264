"""Every numeric input of the gate as a caller's float64 array that code of
the caller's resizes in place (refcheck=False, which frees its old cells)
while the call runs:

- at every collection the call starts (a gc.callbacks hook, a collection at
  every allocation), at every import it makes, and at every key it looks up
  in the call's mappings (a key that collides with it runs its own __eq__);
- by an item of another input, at each of its conversions (its __float__ or
  __array__), with every other input of the call given as such a list.

The gate takes an array's cells after the last step that can run code of
the caller's, or copies them: no call may read freed cells. The child runs
the calls; a crash ends it, so it shows as a failing test. The endings
themselves are whatever the values held when the gate read them."""
import inspect
import json

import pytest

from tests._safety.conftest import ending, unmap_freed_blocks

np = pytest.importorskip("numpy")

SWEEP = r'''
import builtins
import gc
import json
import warnings

import numpy as np
from quorval import _safety as S
from quorval.surv import vesk_surv

unmap_freed_blocks()
N = 40_000
keep = []


def resize(a):
    if a.size > 1:
        a.resize(1, refcheck=False)
        keep.append(np.full(4 * N, 7.0))


def full(v, shape=None):
    return np.full(shape or N, float(v))


def call(family, response=None, **kw):
    return dict(kw, family=family, model={"response": full(1) if response is None else response})


def z_call(**entry):
    entry.setdefault("Z", full(1, (10, 2)))
    return {"family": "gaussian", "model": {"response": full(1, 10), "random": dict(entry, model="z", id="g")}}


# Each input, with the array the call reads there (fill 1.0 unless said).
SLOTS = {
    "poisson response": lambda a: call("poisson", a),
    "gaussian response": lambda a: call("gaussian", a),
    "gamma response": lambda a: call("gamma", a),
    "beta response": lambda a: call("beta", a),
    "binomial response": lambda a: call("binomial", a, Ntrials=full(5)),
    "binomial Ntrials": lambda a: call("binomial", Ntrials=a),
    "xbinomial Ntrials": lambda a: call("xbinomial", Ntrials=a),
    "poisson E": lambda a: call("poisson", E=a),
    "nbinomial E": lambda a: call("nbinomial", E=a),
    "scale": lambda a: call("gaussian", scale=a),
    "offset": lambda a: call("poisson", offset=a),
    "weights": lambda a: call("poisson", weights=a),
    "data column": lambda a: {"family": "poisson", "model": {"response": "y"}, "data": {"y": a}},
    "survival time": lambda a: {"family": "exponentialsurv", "model": {"response": vesk_surv(a, event=full(1))}},
    "survival event": lambda a: {"family": "exponentialsurv", "model": {"response": vesk_surv(full(1), event=a)}},
    "Z": lambda a: z_call(Z=a.reshape(N // 2, 2)),
    "Cmatrix": lambda a: {"family": "gaussian", "model": {
        "response": full(1), "random": {"model": "generic0", "id": "g", "Cmatrix": a.reshape(200, 200)}}},
    "extraconstr A": lambda a: z_call(Z=full(1, (10, 10)), extraconstr={"A": a.reshape(N // 20, 20)}),
    "extraconstr e": lambda a: z_call(extraconstr={"A": full(1, (N, 12)), "e": a}),
}
FILL = {"beta response": 0.5}


class Collider(str):
    """A key of the call's mappings that collides with the key of the same
    text: a lookup of that key runs this __eq__."""

    def __new__(cls, text, hit):
        k = str.__new__(cls, text + "\0")
        k.text, k.hit = text, hit
        return k

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        self.hit()
        return str.__eq__(self, other)


def salt(d, hit):
    if type(d) is dict:
        for k in list(d):
            if isinstance(k, str):
                d[Collider(k, hit)] = None
        for v in list(d.values()):
            salt(v, hit)


def hooked(slot, trigger, k):
    """One call with the array resized at the k-th event (k = 0: never);
    the number of events and the ending."""
    a = full(FILL.get(slot, 1.0))
    kwargs = SLOTS[slot](a)
    seen = [0]

    def hit():
        seen[0] += 1
        if seen[0] == k:
            resize(a)

    def on_gc(phase, info):
        if phase == "start":
            hit()

    def on_import(*args, **kwargs):
        hit()
        return REAL_IMPORT(*args, **kwargs)

    if trigger == "collection":
        gc.collect()
        gc.callbacks.append(on_gc)
        gc.set_threshold(1, 10**6, 10**6)
    elif trigger == "import":
        builtins.__import__ = on_import
    else:
        salt(kwargs, hit)
    try:
        end = ending(lambda: S.capture_user_call((), kwargs))
    finally:
        gc.set_threshold(700)
        if on_gc in gc.callbacks:
            gc.callbacks.remove(on_gc)
        builtins.__import__ = REAL_IMPORT
        keep.clear()
    return seen[0], end


class Resizing:
    """An item of another input: resizes the array at the k-th time the
    gate converts it (its float() or its __array__)."""

    def __init__(self, v, state):
        self.v, self.state = v, state

    def hit(self):
        self.state["n"] += 1
        if self.state["n"] == self.state["k"]:
            resize(self.state["array"])

    def __float__(self):
        self.hit()
        return self.v

    def __array__(self, dtype=None, copy=None):
        self.hit()
        return np.asarray(self.v, dtype=dtype)


def as_lists(d, a, state):
    """Every array of the call but `a` given as a list holding one Resizing item."""
    for key, v in list(d.items()) if isinstance(d, dict) else ():
        if isinstance(v, np.ndarray) and v is not a:
            rows = v.tolist()
            if v.ndim == 1:
                rows[0] = Resizing(rows[0], state)
            else:
                rows[0][0] = Resizing(rows[0][0], state)
            d[key] = rows
        else:
            as_lists(v, a, state)


def paired(slot, k):
    a = full(FILL.get(slot, 1.0))
    kwargs = SLOTS[slot](a)
    state = {"n": 0, "k": k, "array": a}
    as_lists(kwargs, a, state)
    try:
        return state["n"], ending(lambda: S.capture_user_call((), kwargs))
    finally:
        keep.clear()


def kind(end):
    return "snapshot" if end[0] == "returned" else end[1]


endings = set()
calls = 0
for slot in SLOTS:
    hooked(slot, "collection", 0)  # the first call's imports are done once
    for trigger in ("collection", "import", "key"):
        events, _ = hooked(slot, trigger, 0)
        for k in range(1, events + 1):
            endings.add(kind(hooked(slot, trigger, k)[1]))
            calls += 1
    conversions, _ = paired(slot, 0)
    for k in range(1, conversions + 1):
        endings.add(kind(paired(slot, k)[1]))
        calls += 1
print(json.dumps([calls, sorted(endings)]))
'''


def test_arrays_resized_by_the_callers_code_at_any_step_are_never_read_freed(run_python):
    # The beta check took the response's cells, then made its refusal's text
    # (a collection there could resize the array); the binomial support
    # check took Ntrials' cells, then converted the response, whose items'
    # __float__ could resize Ntrials. Both read freed cells.
    code = ("import builtins\nREAL_IMPORT = builtins.__import__\n" + inspect.getsource(ending)
            + inspect.getsource(unmap_freed_blocks) + SWEEP)
    r = run_python(code, timeout=600)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    calls, endings = json.loads(r.stdout.strip().splitlines()[-1])
    assert calls > 200
    # A refusal, or a snapshot: never an error of the gate's own making.
    assert set(endings) <= {"snapshot", "SafetyError"}, endings
