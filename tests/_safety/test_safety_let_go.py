"""What the gate holds for itself is let go only when the call ends: the
call it was let go in (a call of the gate made from the caller's code,
inside another call of the gate, lets go of its own as it ends).

The gate keeps a record of the last class it judged sound (the class's MRO
and bases tuples, held). A caller can make a class that only such a tuple
still holds: a class whose metaclass's mro() leaves the class itself out
(so that nothing of its own holds it), which a subclass then stops naming.
When the record moves on, the class ends and its weak references'
callbacks run code of the caller's. That code must never run while a check
reads what it took before (cells of an array, an item's class): the record
lets go of the tuples once the call has ended. Each case runs in a child
process (a read of freed memory ends it) with freed big blocks unmapped."""
import inspect
import json

import pytest

from tests._safety.conftest import ending, unmap_freed_blocks

pytest.importorskip("numpy")

# A child's text (after `ending` and `unmap_freed_blocks`): the trigger
# (ARMING), and CASES, which each give (the call, a fresh value) for an
# action done at the trigger.
ARMING = r'''
import gc
import json
import weakref

import numpy as np
from quorval import _safety as S

unmap_freed_blocks()
keep = []


class LeavesItselfOut(type):
    """A metaclass whose classes, once marked, leave themselves out of their
    own MRO: nothing of a class's own then holds it."""

    def mro(cls):
        order = type.mro(cls)
        return tuple(c for c in order if c is not cls) if cls.__dict__.get("_left_out") else order


def arm(callback):
    """The gate's record of its last sound class made to hold the only
    references to a class whose end calls `callback`; its next judgement
    of another class, and the one after, let the record move on."""

    class Doomed(metaclass=LeavesItselfOut):
        __slots__ = ()

    class Sub(Doomed):
        __slots__ = ()

    class Other:
        __slots__ = ()

    Doomed._left_out = True
    Doomed.__bases__ = (object,)
    try:
        S._as_float_list("x", np.array([Sub()], dtype=object))  # the record now holds Sub's tuples
    except S.SafetyError:
        pass
    ref = weakref.ref(Doomed, callback)
    Sub.__bases__ = (Other,)  # Sub's old tuples are the record's alone
    keep.append(ref)
    return ref
'''

TRIGGER = ARMING + r'''

class P:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Q(P):
    pass


class R:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return -self.v


def objects(n):
    a = np.empty(n, dtype=object)
    a[:] = [P(0.25) if i % 2 else Q(0.25) for i in range(n)]
    return a


def resized(a):
    def act(_):
        a.resize(3_000_000, refcheck=False)
        keep.append(np.full(500_000, 7.0))
    return act


def reclassed(items):
    """The items given another class, the classes they had collected."""
    def act(_):
        for item in items:
            item.__class__ = R
        gc.collect()
    return act


def numbers(n):
    # two classes, made afresh, taking turns: each item's class is judged
    cls = [type("A", (P,), {}), type("B", (P,), {})]
    return [cls[i % 2](0.25) for i in range(n)]


ROADS = {
    "coercion": lambda v: S._as_float_list("x", v),
    "offset": lambda v: S.enforce_offset_values({"offset": v}),
    "weights": lambda v: S.enforce_weights_values({"weights": v}),
    "gaussian support": lambda v: S.enforce_gaussian_support({"model": {"response": v}}, families=("gaussian",)),
    "Ntrials": lambda v: S.enforce_binomial_trials({"model": {"response": [1.0] * len(v)}, "Ntrials": v},
                                                   families=("binomial",)),
    "binomial bound": lambda v: S.enforce_binomial_support({"model": {"response": [0.0] * len(v)}, "Ntrials": v},
                                                           families=("binomial",)),
}
VALUES = {
    "array of objects, resized": (lambda: objects(20_000), resized),
    "numbers of two classes, reclassed": (lambda: numbers(2_000), reclassed),
}

out = {}
for road, call in ROADS.items():
    for name, (make, action) in VALUES.items():
        plain = ending(lambda: call(make()))
        value = make()
        ended = []
        arm(lambda ref, act=action(value): (ended.append(1), act(ref)))
        got = ending(lambda: call(value))
        out[road + ", " + name] = [got == plain, len(ended), repr(got), repr(plain)]
print(json.dumps(out))
'''


def test_a_class_the_record_holds_last_ends_only_when_the_call_ends(run_python):
    code = "import warnings\n" + inspect.getsource(ending) + inspect.getsource(unmap_freed_blocks) + TRIGGER
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    got = json.loads(r.stdout.strip().splitlines()[-1])
    for case, (same, ended, value, plain) in got.items():
        # the trigger fired (once the call had read everything), and the
        # call ended as it ends with no trigger armed
        assert ended == 1, case
        assert same, (case, value, plain)


NESTED = r'''
class P:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


ended = []
seen = []


class CallsTheGate(P):
    """A number whose first conversion arms the trigger and then calls the
    gate itself: that inner call moves the record on, so that the class
    the record held last is let go in the inner call."""

    def __float__(self):
        if not seen:
            arm(lambda ref: ended.append(1))
            A, B = type("A", (P,), {}), type("B", (P,), {})
            S._as_float_list("y", np.array([A(1.0), B(2.0), A(3.0)], dtype=object))
            seen.append(len(ended))  # back from the inner call
        return self.v


numbers = [CallsTheGate(0.5) for _ in range(3)]
values = {"list": numbers, "array": np.array(numbers + [None], dtype=object)[:3]}[ROAD]
got = S._as_float_list("x", values)
seen.append(len(ended))  # back from the outer call
print(json.dumps([seen, got]))
'''


@pytest.mark.parametrize("road", ["list", "array"])
def test_what_a_call_made_from_the_callers_code_lets_go_of_ends_with_that_call(run_python, road):
    # The gate called from a __float__ that the gate runs: the class the
    # record lets go of in the inner call ends as the inner call returns
    # into the caller's code, not when the outer call ends.
    code = ("import warnings\n" + inspect.getsource(ending) + inspect.getsource(unmap_freed_blocks) + ARMING
            + "ROAD = %r\n" % road + NESTED)
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [[1, 1], [0.5, 0.5, 0.5]]
