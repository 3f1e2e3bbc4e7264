"""What numpy finds when it asks, against hostile callers.

Each case runs in a child process, so a crash shows as a failing test:

- an object read through an array protocol (__array_interface__,
  __array_struct__, its buffer) whose answer moves before numpy asks for it,
  by code of the caller's that numpy runs on an earlier item: the gate's
  result is numpy's on the same value;
- a class whose metaclass puts numpy's own types in its method resolution
  order without deriving from them: a result or a Python exception."""
import inspect
import json
import sys

import pytest

from tests._safety.conftest import ending, unmap_freed_blocks

np = pytest.importorskip("numpy")

PRELUDE = r'''
import ctypes
import json
import sys
import warnings

import numpy as np
from quorval import _safety as S

'''


def run_child(run_python, code):
    helpers = inspect.getsource(ending) + inspect.getsource(unmap_freed_blocks) + "unmap_freed_blocks()\n"
    r = run_python(PRELUDE + helpers + code, timeout=300)
    assert r.returncode == 0, f"the child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------ answers that move

MOVING = r'''
N = 300_000
keep = []


def cells(v):
    return (ctypes.c_double * N)(*([v] * N))


def refill(buf):
    # ctypes.resize moves the cells; the old ones are freed. The new ones
    # hold -5.0, which the weights rule refuses and the old 2.0 passes.
    ctypes.resize(buf, ctypes.sizeof(ctypes.c_double) * 4 * N)
    new = np.full(N, -5.0)
    ctypes.memmove(buf, new.ctypes.data, new.nbytes)


class Holder(list):
    """A sequence numpy reads through one protocol, whose answer describes
    cells of its own that move() frees and replaces."""

    def __init__(self):
        super().__init__()
        self.real = np.full(N, 2.0)
        self.buf = cells(2.0)

    def move(self):
        self.real = np.full(N, -5.0)
        refill(self.buf)


class Interface(Holder):
    @property
    def __array_interface__(self):
        return self.real.__array_interface__


class Struct(Holder):
    @property
    def __array_struct__(self):
        return self.real.__array_struct__


class Buffer(Holder):
    def __buffer__(self, flags):
        return memoryview(self.buf)


class OneBuffer:
    """No sequence: read through its buffer alone."""

    def __init__(self):
        self.buf = cells(2.0)

    def move(self):
        refill(self.buf)

    def __buffer__(self, flags):
        return memoryview(self.buf)


class Mover(list):
    """An earlier item: numpy runs its __array__, which moves the cells of the next one."""

    def __init__(self, move):
        super().__init__()
        self.move = move

    def __array__(self, dtype=None, copy=None):
        self.move()
        keep.append(np.full(4_000_000, 7.0))
        return np.full(N, 3.0, dtype=dtype)


def value(kind, nested):
    if kind == "ctypes":
        victim = cells(2.0)
        move = lambda: refill(victim)  # noqa: E731
    else:
        victim = {"interface": Interface, "struct": Struct, "buffer": Buffer, "one buffer": OneBuffer}[kind]()
        move = victim.move
    pair = [Mover(move), victim]
    return [pair] if nested else pair


def summary(values):
    values = list(values)
    return [len(values), values[0], values[N - 1], values[N], values[-1]]


found = []
compared = 0
for kind in KINDS:
    for nested in (False, True):
        try:
            expected_arr = np.asarray(value(kind, nested), dtype=float)
        except Exception:  # noqa: BLE001 - numpy 1 refuses a resized ctypes array on some Pythons
            # numpy's own conversion does not survive the value: the gate's
            # calls need only end.
            ending(lambda: S._as_float_list("x", value(kind, nested)))
            ending(lambda: S.enforce_weights_values({"weights": value(kind, nested)}))
            keep.clear()
            continue
        keep.clear()
        compared += 1
        expected = summary(expected_arr.reshape(-1).tolist())
        got = summary(S._as_float_list("x", value(kind, nested)))
        keep.clear()
        if got != expected:
            found.append([kind, nested, "_as_float_list", got, expected])
        expected = ending(lambda: S.enforce_weights_values({"weights": expected_arr}))
        got = ending(lambda: S.enforce_weights_values({"weights": value(kind, nested)}))
        keep.clear()
        if got != expected:
            found.append([kind, nested, "weights", got, expected])
print(json.dumps([compared, found]))
'''


def test_answers_moved_by_an_earlier_item_are_the_ones_numpy_finds(run_python):
    # An earlier item's __array__ frees the cells the object's answer would
    # have described had it been asked before: the gate asks the object
    # nothing, numpy asks it when it comes to it, and finds the answer of
    # that moment.
    kinds = ["interface", "struct", "ctypes"]
    if sys.version_info >= (3, 12):
        kinds += ["buffer", "one buffer"]  # classes of the caller's export buffers from 3.12 on
    compared, found = run_child(run_python, f"KINDS = {kinds!r}\n" + MOVING)
    assert compared >= 4 and found == []


# ------------------------------------------------------------ numpy's types claimed

CLAIMED = r'''
class ClaimsGeneric(type):
    def mro(cls):
        return (cls, cls.__bases__[0], np.number, np.generic, object)


class DressedList(list, metaclass=ClaimsGeneric):
    pass


class DressedTuple(tuple, metaclass=ClaimsGeneric):
    pass


class ListedBeside(list, np.number):
    """No metaclass: numpy's abstract type listed beside a list."""


class NumpyText(np.str_):
    """numpy's own text scalar, subclassed: numpy's in earnest."""


CALLS = [
    ("response", lambda d: {"family": "poisson", "model": {"response": d}}),
    ("nested response", lambda d: {"family": "gaussian", "model": {"response": [d, d]}}),
    ("E", lambda d: {"family": "poisson", "model": {"response": [1, 2]}, "E": d}),
    ("Ntrials", lambda d: {"family": "binomial", "model": {"response": [1, 2]}, "Ntrials": [d]}),
    ("scale", lambda d: {"family": "gaussian", "model": {"response": [1, 2]}, "scale": d}),
    ("offset", lambda d: {"family": "poisson", "model": {"response": [1, 2]}, "offset": [d]}),
    ("Z", lambda d: {"family": "gaussian", "model": {"response": [0.1, 0.2],
                                                      "random": {"model": "z", "id": "g", "Z": [d, d]}}}),
    ("Cmatrix", lambda d: {"family": "gaussian", "model": {
        "response": [0.1, 0.2], "random": {"model": "generic0", "id": "g", "Cmatrix": [d, d]}}}),
    ("data", lambda d: {"family": "poisson", "model": {"response": "y"}, "data": {"y": d}}),
]

endings = []
for kind in (DressedList, DressedTuple, ListedBeside):
    d = kind([1.0, 2.0])
    endings.append(ending(lambda: S._as_float_list("x", d)))
    endings.append(ending(lambda: S._as_float_list("x", [d, d])))
    endings.append(ending(lambda: S._coerce_length([d])))
    for name, make in CALLS:
        endings.append(ending(lambda: S.capture_user_call((), make(d))))
text = ending(lambda: S._as_float_list("x", [NumpyText("1.5"), np.str_("2")]))
print(json.dumps([e[0] for e in endings] + [e[1] for e in endings if e[0] == "raised"] + [text[1]]))
'''


def test_a_class_claiming_numpys_types_gives_a_result_or_an_error(run_python):
    # A metaclass's mro() can name numpy's abstract scalar types; the
    # attributes and slots a class finds there are numpy's code for numpy's
    # own layout. Such a class was taken for numpy's (numpy alone overflows
    # the C stack on it, and the gate's probe of its protocols crashed);
    # numpy's types are now known by identity along the real base chain, and
    # nothing is asked of an object that only claims them.
    *outcomes, text = run_child(run_python, CLAIMED)
    assert set(outcomes) <= {"returned", "raised", "SafetyError", "TypeError"}
    assert text == "[1.5, 2.0]"  # numpy's own text scalars claim nothing
