"""Fixtures shared by the test folders."""
import os
import subprocess
import sys
import textwrap

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: a long run (fuzzing, big inputs, the gate's hostile sweep); deselect with -m 'not slow' "
        "(scripts/test.sh does in its runs with a package blocked)"
    )
    # pytest-xdist's own, named here too for a run without it.
    config.addinivalue_line(
        "markers", "xdist_group(name): the cases run in one worker of pytest-xdist with --dist loadgroup "
        "(cases that share an expensive module fixture)"
    )
    config.addinivalue_line(
        "markers", "needs(*packages): the case skips unless every package named can be imported"
    )
    # A run meant to be without a package that has it all the same (its
    # blocker not on PYTHONPATH) would pass while proving nothing.
    for package in os.environ.get("QUORVAL_TEST_WITHOUT", "").split(","):
        if package.strip() and sys.modules.get(package.strip(), ...) is not None:
            raise pytest.UsageError(
                f"QUORVAL_TEST_WITHOUT names {package.strip()}, but it is not blocked: "
                "put the folder tests/without on PYTHONPATH"
            )


# The suite runs against any install. A test module that cannot work without
# numpy (or, for quorval.tripfile and quorval.load_adjacency, without scipy)
# skips as a whole (pytest.importorskip at its top). pandas, scipy and
# threadpoolctl, which the package works without, skip only the cases that use
# them: the module binds the name to None when the package is missing and marks
# those cases needs(...); a value that parametrize builds from the package reads
# `pd and pd.Series(...)`, so that it is None, and its case skipped, without it.
def pytest_runtest_setup(item):
    for mark in item.iter_markers("needs"):
        for package in mark.args:
            pytest.importorskip(package)


# ---------------------------------------------------------------- what a call comes to

# The plain names of a conftest (constants, helpers that children also run)
# are imported by their package path, `from tests.conftest import ...`: the
# suite's import mode (importlib, pyproject.toml) loads every conftest under
# that name before the test modules.

# What an exact-type entry check adds to its message when the argument is an
# instance of a subclass of the type it expects.
SUBCLASS_NOTE = ". Subclasses of built-in types are rejected here; pass an instance of the exact type."


def result_or_error(call, parts=lambda result: result):
    """What call() comes to, in a form that compares by value: the type and
    message of the error it raises, or parts(result)."""
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - the error is what is compared
        return type(exc), str(exc)
    return parts(result)


def described(action, show=repr):
    """What action() comes to as one line of text: "returned " and
    show(result), or the type and message of whatever it raises. Children
    print it: a test hands it over as source, inspect.getsource(described)."""
    try:
        result = action()
    except BaseException as exc:  # noqa: BLE001 - every kind is reported
        return "%s: %s" % (type(exc).__name__, exc)
    return "returned " + show(result)


def _nothing_raised(result):
    raise AssertionError("the call raised nothing")


@pytest.fixture(scope="session")
def raised():
    """raised(fn): the type and message of the error that fn() raises, so that
    a module's error can be compared whole with the one numpy or the host
    raises for the same input."""
    return lambda fn: result_or_error(fn, _nothing_raised)


# Children run slower under the sanitizers (every allocation is checked).
_SLOWDOWN = 4 if os.environ.get("QUORVAL_SANITIZER") else 1


def _child_env(**extra):
    """The environment of a child interpreter that finds this quorval
    package: the whole environment (a sanitizer run preloads its runtime
    there), the package's folder first on PYTHONPATH, plus `extra`."""
    import quorval

    root = os.path.dirname(os.path.dirname(os.path.abspath(quorval.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra)
    return env


@pytest.fixture(scope="session")
def child_env():
    """child_env(**extra): the environment of a child interpreter that finds
    this quorval package, for a test that must start the child itself (a
    script, a child fed through a pipe); run_python's children get the same."""
    return _child_env


@pytest.fixture(scope="session")
def run_python(child_env):
    """run_python(code, *flags, timeout=120, input=None, env=None): run source
    text (dedented) in a fresh interpreter that finds this quorval package,
    with interpreter flags such as "-X", "faulthandler" before it.

    The child keeps the whole environment as it was when the first test
    asked for run_python (child_env), plus the variables in `env`; `input` is its
    standard input (text). A child still running after `timeout` seconds
    (longer under the sanitizers) is killed and the test fails with
    subprocess.TimeoutExpired: a hang never stalls the suite. Returns the
    CompletedProcess (text mode); the caller checks its return code."""
    base = child_env()

    def run(code, *flags, timeout=120, input=None, env=None):
        return subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            input=input,
            env={**base, **(env or {})},
            timeout=timeout * _SLOWDOWN,
        )

    return run


# ---------------------------------------------------------------- daemon threads at exit

# The setup of a daemon thread's dense matrix call: the path graph's
# precision matrix with a small diagonal load, 200 x 200, whose blocks are
# large enough to be worked on without the interpreter lock.
PATH_PRECISION = """
import numpy as np
n = 200
Q = np.diag(np.full(n, 2.01)) - np.diag(np.ones(n - 1), 1) - np.diag(np.ones(n - 1), -1)
"""

# A child whose daemon thread calls `call` over and over while the main thread
# ends: `setup` runs first (imports, inputs); the thread's first call has
# surely begun before the main thread ends (it sleeps a little after the
# thread says it is starting, and `call` is chosen to take longer), and a
# call is in flight whenever the interpreter is torn down.
_DAEMON_EXIT_CHILD = """
import threading
import time
{setup}
starting = threading.Event()


def loop():
    starting.set()
    while True:
        {call}


threading.Thread(target=loop, daemon=True).start()
starting.wait()
time.sleep({wait})
"""


@pytest.fixture(scope="session")
def daemon_exit(child_env):
    """daemon_exit(setup, call, runs=3, wait=0.1): run the child above `runs`
    times at once (each run is its own interpreter, torn down at another point
    of the call) and return each child's (return code, standard error). A
    daemon thread inside a native call when the interpreter ends must not
    end the process otherwise than the main thread ends it.

    The children's BLAS runs on the calling thread alone: OpenBLAS's own
    exit waits for its worker threads, which a daemon thread's matrix call
    in flight may hold, and then hangs whoever made the call (numpy's own
    np.linalg.inv in such a thread does)."""
    base = child_env(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")

    def run(setup, call, runs=3, wait=0.1):
        code = _DAEMON_EXIT_CHILD.format(setup=textwrap.dedent(setup), call=call, wait=wait)
        children = [
            subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True, env=base)
            for _ in range(runs)
        ]
        out = []
        try:
            for child in children:
                _, err = child.communicate(timeout=60 * _SLOWDOWN)
                out.append((child.returncode, err))
        finally:
            for child in children:
                if child.poll() is None:
                    child.kill()
                    child.wait()
        return out

    return run


# ---------------------------------------------------------------- hostile stand-ins


def path_matrix(n):
    """The n x n path graph's Laplacian: 2 on the diagonal, -1 beside it."""
    import numpy as np

    return (2 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)).astype(float)


class Changing:
    """An object whose __array__ gives another matrix at every call: the
    path matrix of the next of the sizes given, the last one from then on."""

    def __init__(self, *sizes):
        self.sizes = list(sizes)

    def __array__(self, dtype=None, copy=None):
        n = self.sizes.pop(0) if len(self.sizes) > 1 else self.sizes[0]
        return path_matrix(n).astype(dtype or float)


class LenRaising(list):
    def __len__(self):
        raise RuntimeError("no length")


class LenChanging(list):
    """A list whose __len__ answers lengths(k) at its k-th asking: 7, 14, 21, ..."""

    def __init__(self, *args):
        super().__init__(*args)
        self.calls = 0

    def lengths(self, k):
        return 7 * k

    def __len__(self):
        self.calls += 1
        return self.lengths(self.calls)


class LenEmptyFirst(LenChanging):
    """Empty at the first asking, seven items long after."""

    def lengths(self, k):
        return 7 if k > 1 else 0


class With:
    """A module, except for the attributes given."""

    def __init__(self, module, **replaced):
        self.__dict__.update(replaced)
        self._module = module

    def __getattr__(self, name):
        return getattr(self._module, name)


@pytest.fixture(scope="session")
def hostile():
    """The stand-ins that the hostile-object tests hand to a module:
    path_matrix(n), Changing(*sizes), lying(array, told_shape), LenRaising,
    LenChanging, LenEmptyFirst and With(module, **replaced). Its lying()
    makes numpy arrays: a test that asks for it skips without numpy."""
    import types

    np = pytest.importorskip("numpy")

    class Lying(np.ndarray):
        """An array whose shape (and ndim) attributes say what the class was told."""

        told = (4000, 4000)

        @property
        def shape(self):
            return type(self).told

        @property
        def ndim(self):
            return len(type(self).told)

    def lying(a, told):
        cls = type("Lying", (Lying,), {"told": told})
        return np.ascontiguousarray(a).view(cls)

    return types.SimpleNamespace(
        path_matrix=path_matrix, Changing=Changing, lying=lying, LenRaising=LenRaising,
        LenChanging=LenChanging, LenEmptyFirst=LenEmptyFirst, With=With,
    )
