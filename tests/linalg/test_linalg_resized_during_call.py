"""Arrays that user code resizes while a native step of varnorm, covmat or
mixprior is using them.

Code that a caller controls runs in the middle of these functions: a
replaced module name (`np`, `_nullspace`, `_connected_components_from_Q`,
`varnorm_internal`, `sparse_det_bym`), an array subclass's hooks, a
finalizer during an allocation. Such code can resize an array in place
(`ndarray.resize(..., refcheck=False)`), which frees the items a pointer
taken before it still points to. Every native loop reads an array through a
view taken after the last such code, or taken again and checked: an array
that changed is read through numpy instead, or refused with RuntimeError
"<what> changed shape or kind during the call". Each case runs in a child
process, so a read of freed memory shows as a failed case (a crash, or a
report under the sanitizer build), not as a lost test run."""
import inspect

import pytest

from tests.conftest import described

pytest.importorskip("numpy")  # the children's varnorm, covmat and mixprior need it

PRELUDE = '''
import importlib
import numpy as np
from quorval import covmat as cm
from quorval import varnorm as vn
mp = importlib.import_module("quorval.mixprior")


def kind_of(got):
    """A result by its kind: an array's shape, a dict's keys; the values are not compared."""
    if isinstance(got, np.ndarray):
        return "ndarray %s" % (got.shape,)
    if isinstance(got, dict):
        return "dict %s" % sorted(got)
    return type(got).__name__


def shrink(a):
    """a resized in place to one item: its old items are freed (None: nothing)."""
    if a is not None:
        a.resize((1,) * a.ndim, refcheck=False)


def empty_shrinking(target, shape=None):
    """np.empty, which first shrinks the array that target() names when it
    is asked for `shape` (for any shape when None)."""
    def call(asked, dtype=None):
        if shape is None or asked == shape:
            shrink(target())
        return np.empty(asked, dtype)
    return call


def holding(real, held):
    """real, which keeps its first argument in the list `held`."""
    def call(first, *args, **kwargs):
        held.append(first)
        return real(first, *args, **kwargs)
    return call


def shrinking(real, target, at=1):
    """real, which at its at-th call first shrinks the array that target() names."""
    calls = []

    def call(*args, **kwargs):
        calls.append(None)
        if len(calls) == at:
            shrink(target())
        return real(*args, **kwargs)
    return call


def path(n):
    return 2.0 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)


def blocks(*mats):
    n = sum(m.shape[0] for m in mats)
    out, at = np.zeros((n, n)), 0
    for m in mats:
        k = m.shape[0]
        out[at:at + k, at:at + k] = m
        at += k
    return out


made = []  # arrays that the module's np.empty made, in order


def empty(shape, dtype=None):
    a = np.empty(shape, dtype)
    made.append(a)
    return a


def made_as(*shape):
    """The float64 arrays of that shape that np.empty made, in order."""
    return [a for a in made if a.shape == shape and a.dtype == np.float64]


owners = []  # arrays that the stand-ins below made and handed on


class Denominator:
    """np.exp's result as a replaced np gives it: 1 + it and 1 / that are
    worked out by it, the last into a new array that is kept in `owners`
    (so mixprior's phi grid is an array that user code holds)."""

    def __init__(self, values):
        self.values = values

    def __radd__(self, other):
        return Denominator(other + self.values)

    def __rtruediv__(self, other):
        owners.append(other / self.values)
        return owners[-1]


class Basis:
    """A null-space basis whose projection U.T @ M @ U is made by it, into
    a new array kept in `owners`."""

    def __init__(self, u):
        self.u = u

    @property
    def T(self):
        return Basis(self.u.T)

    def __matmul__(self, other):
        if isinstance(other, Basis):
            owners.append(self.u @ other.u)
            return owners[-1]
        return Basis(self.u @ other)
'''

MSG = "RuntimeError: {} changed shape or kind during the call"

# id, the child's code (it defines `run`, and `reference` when the outcome
# is numpy's own for the resized array), the outcome expected (None: that of
# `reference`)
CASES = [
    # M + jitter I: the matrix resized while the result is allocated is
    # added through numpy, as it now is.
    ("covmat jittered matrix", '''
Q = path(200)
cm.np = With(np, empty=empty_shrinking(lambda: Q, (200, 200)))
run = lambda: cm.covmat(Q, {"A": np.ones((1, 200))})
reference = lambda: np.ones((199, 200)) @ np.ones((1, 1))
''', None),
    # varnorm's float64 copy of Q, which _connected_components_from_Q is
    # handed, resized: while a block is taken, after a component's user code,
    # before a lone node is written.
    ("varnorm copy of Q while a block is taken", '''
held = []
vn._connected_components_from_Q = holding(vn._connected_components_from_Q, held)
vn.np = With(np, empty=empty_shrinking(lambda: held[0], (200, 200)))
run = lambda: vn.varnorm_internal(path(200), {"A": np.ones((1, 200))})
''', MSG.format("the float64 copy of Q")),
    ("varnorm copy of Q after a component's user code", '''
held = []
vn._connected_components_from_Q = holding(vn._connected_components_from_Q, held)
vn._nullspace = shrinking(vn._nullspace, lambda: held[0])
run = lambda: vn.varnorm_internal(path(200), {"A": np.ones((1, 200))})
''', MSG.format("the float64 copy of Q")),
    ("varnorm copy of Q before a lone node", '''
real = vn._connected_components_from_Q
def comps(Q):
    found = real(Q)
    shrink(Q)
    return found
vn._connected_components_from_Q = comps
run = lambda: vn.varnorm_internal(blocks(np.ones((1, 1)), path(200)))
''', MSG.format("the float64 copy of Q")),
    # The marginal variances and a component's block, both np.empty's.
    ("varnorm marginal variances", '''
vn.np = With(np, empty=empty)
vn._rowwise_diag_of_USUt = shrinking(vn._rowwise_diag_of_USUt, lambda: made_as(200)[0])
run = lambda: vn.varnorm_internal(path(200), {"A": np.ones((1, 200))})
''', MSG.format("the array of marginal variances")),
    # The block resized before its largest diagonal entry was read (it has
    # been read by then: the jittered block is numpy's sum for what it now
    # is), and before it is scaled into the copy of Q.
    ("varnorm block of a component", '''
vn.np = With(np, empty=empty)
vn._nullspace = shrinking(vn._nullspace, lambda: made_as(200, 200)[0])
run = lambda: vn.varnorm_internal(path(200), {"A": np.ones((1, 200))})
reference = lambda: np.ones((199, 200)) @ np.ones((1, 1))
''', None),
    ("varnorm block of a component before it is scaled", '''
vn.np = With(np, empty=empty)
vn._rowwise_diag_of_USUt = shrinking(vn._rowwise_diag_of_USUt, lambda: made_as(200, 200)[0])
run = lambda: vn.varnorm_internal(path(200), {"A": np.ones((1, 200))})
''', MSG.format("the block of Q")),
    # The caller's constraint matrix, resized between two components: the
    # second one's rows are numpy's selection from what A now is.
    ("varnorm constraint matrix between components", '''
A = np.ones((1, 200))
vn._nullspace = shrinking(vn._nullspace, lambda: A)
run = lambda: vn.varnorm_internal(blocks(path(100), path(100)), {"A": A})
reference = lambda: np.ones((1, 1))[:, np.arange(100, 200)]
''', None),
    # ... and while the rows it keeps are allocated: they were read before.
    ("varnorm constraint matrix while its rows are allocated", '''
A = np.ones((1, 200))
want = vn.varnorm_internal(path(200), {"A": A.copy()})
vn.np = With(np, empty=empty_shrinking(lambda: A, (1, 200)))
got = vn.varnorm_internal(path(200), {"A": A})
run = lambda: bool(np.array_equal(got["Q"], want["Q"]) and np.array_equal(got["var"], want["var"]))
''', "returned bool"),
    ("rowwise diagonal", '''
U = np.ones((200, 200))
vn.np = With(np, empty=empty_shrinking(lambda: U))
run = lambda: vn._rowwise_diag_of_USUt(U, np.eye(200))
''', "returned ndarray (200,)"),
    # mixprior: the Laplacian's weights, the constraint rows, the copy and
    # the variances of the block scaling.
    ("mixprior_Q weights", '''
W = np.ones((200, 200))
mp.np = With(np, empty=empty_shrinking(lambda: W))
run = lambda: mp.mixprior_Q(W)
''', "returned ndarray (1, 1)"),
    ("bym constraint rows", '''
def asarray(x, *args, **kwargs):
    rows = [a for a in made if a.ndim == 2]
    if rows:
        shrink(rows[0])
    return np.asarray(x, *args, **kwargs)
mp.np = With(np, empty=empty, asarray=asarray)
run = lambda: mp.bym_constr_internal(blocks(*[path(2)] * 100))
''', MSG.format("the constraint matrix")),
    ("block scaling copy of Q", '''
copies = []
def array(*args, **kwargs):
    copies.append(np.array(*args, **kwargs))
    return copies[-1]
mp.np = With(np, array=array)
mp.varnorm_internal = shrinking(mp.varnorm_internal, lambda: copies[0])
run = lambda: mp.varnorm_bym_internal(path(200), adjust_for_con_comp=False)
''', MSG.format("the float64 copy of Q")),
    ("block scaling variances", '''
mp.np = With(np, empty=empty)
mp.varnorm_internal = shrinking(mp.varnorm_internal, lambda: made_as(200)[0])
run = lambda: mp.varnorm_bym_internal(path(200), adjust_for_con_comp=False)
''', MSG.format("the array of marginal variances")),
    # The Cholesky factorisation run without the lock: a matrix resized
    # while its copy is allocated goes to scipy's own cho_factor.
    ("factorised matrix", '''
real = mp._nullspace
def nullspace(A):
    return Basis(real(A))
mp._nullspace = nullspace
mp.np = With(np, empty=empty_shrinking(lambda: owners[-1], (199, 199)))
run = lambda: mp.sparse_det_bym(path(200), constr={"A": np.ones((1, 200))})
''', "returned float64"),
    # mixprior_phi: the phi grid on one thread, the eigenvalue path's grid
    # and distances.
    ("phi grid on one thread", '''
import os
os.environ["QUORVAL_NUM_THREADS"] = "1"
mp.np = With(np, exp=lambda x: Denominator(np.exp(x)))
mp.sparse_det_bym = shrinking(mp.sparse_det_bym, lambda: owners[-1], at=2)
run = lambda: mp.mixprior_phi(graph=np.eye(20, k=1) + np.eye(20, k=-1), alpha=0.01)
reference = lambda: np.ones(1)[np.ones(52, bool)]
''', None),
    ("eigenvalue path grid", '''
multiply = shrinking(np.multiply, lambda: next(a for a in reversed(owners) if a.shape == (1000,)), at=2)
mp.np = With(np, exp=lambda x: Denominator(np.exp(x)), multiply=multiply)
ev = np.linspace(0.0, 4.0, 50)
run = lambda: mp.mixprior_phi(eigenvalues=ev, marginal_variances=1.0, rankdef=1, alpha=0.01)
reference = lambda: np.ones(1)[np.ones(1000, bool)]
''', None),
    ("eigenvalue path distances", '''
mp.np = With(np, empty=empty, multiply=shrinking(np.multiply, lambda: made_as(1000)[-1], at=2))
ev = np.linspace(0.0, 4.0, 50)
run = lambda: mp.mixprior_phi(eigenvalues=ev, marginal_variances=1.0, rankdef=1, alpha=0.01)
''', MSG.format("the array of distances")),
    # pc_rw2diid_phi: eigenvalues that a replaced transform hands back in
    # an array of their own, resized while the inverse is allocated; and the
    # inverse itself, resized while numpy redoes a division that overflowed.
    ("rw2d eigenvalues", '''
class Complex(np.ndarray):
    @property
    def real(self):
        owners.append(np.ascontiguousarray(np.asarray(self).real))
        return owners[-1]
fft = With(np.fft, fft2=lambda x: np.fft.fft2(x).view(Complex))
mp.np = With(np, fft=fft, empty=empty_shrinking(lambda: owners[-1] if owners else None, (160, 160)))
run = lambda: mp.pc_rw2diid_phi(100, alpha=0.01)
''', "TypeError: np.fft.fft2 did not give a complex128 array of the torus' shape"),
    ("rw2d inverse eigenvalues", '''
class Complex(np.ndarray):
    @property
    def real(self):
        values = np.full(self.shape, 5e-324)
        values[0, 0] = -1.0
        return values
fft = With(np.fft, fft2=lambda x: np.fft.fft2(x).view(Complex))
mp.np = With(np, fft=fft, empty=empty, sort=shrinking(np.sort, lambda: made_as(160, 160)[-1]))
run = lambda: mp.pc_rw2diid_phi(100, alpha=0.01)
''', MSG.format("the array of inverse eigenvalues")),
]


@pytest.mark.parametrize("code, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_an_array_resized_by_user_code_is_not_read_through_its_old_items(run_python, hostile, code, expected):
    tail = "print(described(run, kind_of))\n" + ("print(described(reference, kind_of))\n" if expected is None else "")
    r = run_python(PRELUDE + inspect.getsource(described) + inspect.getsource(hostile.With) + code + tail)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    if expected is None:
        assert lines[0] == lines[1]
    else:
        assert lines == [expected]
