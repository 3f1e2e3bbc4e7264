"""Shared fixtures and names for the safety gate tests."""

import copy
import importlib
import sys
import warnings

import pytest

# How every refusal of the gate begins.
GATE_PREFIX = "quorval safety check: "
# The cause of a refusal of cells the gate found moved while it read them.
MOVED = ("the cells of an array moved while they were read (code run meanwhile resized or freed the memory "
         "they lay in)")
# What a case is skipped with where numpy's own conversion of the same value
# ends its process: the gate hands numpy the caller's value itself, and is
# held to live wherever numpy's own conversion of that value lives, not
# beyond.
NUMPY_DIES = "numpy's own conversion dies on this value too ({})"
# The environment of a child that runs numpy's own road alone, to learn
# whether it dies: the host's debugging allocator overwrites freed memory,
# so that numpy reading an object freed under it ends the process instead
# of reading whatever still lay there.
NUMPY_ALONE = {"PYTHONMALLOC": "debug"}


@pytest.fixture(scope="session")
def safety():
    return importlib.import_module("quorval._safety")


@pytest.fixture
def gate(safety):
    """The module, for tests that call the whole gate."""
    return safety


@pytest.fixture
def no_numpy(monkeypatch):
    """numpy cannot be imported for the length of the test."""
    monkeypatch.setitem(sys.modules, "numpy", None)


@pytest.fixture(scope="session")
def verdict(safety):
    """verdict(call): what a check's call comes to: None when it returns;
    for a SafetyError, its message and the type of its cause (None without
    one); "import" for the host's ImportError (numpy missing where a rule
    needs it). Any other error propagates."""

    def run(call):
        try:
            call()
        except ImportError:
            return "import"
        except safety.SafetyError as exc:
            return str(exc), type(exc.__cause__) if exc.__cause__ is not None else None
        return None

    return run


@pytest.fixture(scope="session")
def refusal(safety):
    """refusal(call): the message of the SafetyError a call raises, or None
    when it returns. Any other error propagates."""

    def run(call):
        try:
            call()
        except safety.SafetyError as exc:
            return str(exc)
        return None

    return run


@pytest.fixture(scope="session")
def gate_refusal(safety, refusal):
    """The gate's refusal of a call with these keyword arguments, or None."""
    return lambda kwargs: refusal(lambda: safety.capture_user_call((), kwargs))


class Seq:
    """A sequence of no built-in type: numpy reads it by len() and position.
    Children use it too: inspect.getsource."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def unmap_freed_blocks():
    """Blocks from 128 KiB up mapped on their own and unmapped when freed
    (glibc otherwise keeps freed blocks mapped after the first large free):
    a read of freed cells then ends the process, as it must end a test,
    instead of reading stale values. Children run it:
    inspect.getsource(unmap_freed_blocks), then a call."""
    try:
        import ctypes

        ctypes.CDLL(None).mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        pass


def ending(call):
    """How a call ends, in terms that compare across runs (and print as
    JSON): its result (a dict by its keys, the rest by its text: NaN compares
    unequal, its text does not) or its error with the error's cause, and
    the warnings it gave. Children run it too: inspect.getsource(ending)."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            result = call()
        except Exception as exc:  # noqa: BLE001 - every ending is compared
            cause = exc.__cause__
            return ("raised", type(exc).__name__, str(exc),
                    None if cause is None else (type(cause).__name__, str(cause)),
                    [(w.category.__name__, str(w.message)) for w in seen])
    warned = [(w.category.__name__, str(w.message)) for w in seen]
    if isinstance(result, dict):
        # the gate's snapshot holds the caller's own objects: its keys tell
        return ("returned", sorted(result), warned)
    return ("returned", repr(result), warned)


# ------------------------------------------------------------ numpy's own road, and where it dies

def numpys_road(value, road, failures=None):
    """numpy's own conversion of a caller's value, as a check takes it:
    "cast", numpy's array of the value (its own dtype), then astype(float)
    (the coercion functions, most value rules); "direct", asarray with
    dtype=float (offset, weights, the survival time and events);
    "response", the first, and where it fails, asarray with dtype=float of
    a list of the value's items (the response checks). Each error numpy
    raised is appended to `failures`. Children run it:
    inspect.getsource(numpys_road)."""
    import numpy as np

    failures = [] if failures is None else failures
    try:
        if road == "direct":
            return np.asarray(value, dtype=float)
        return np.asarray(value).astype(float)
    except Exception as exc:  # noqa: BLE001 - numpy's error is its road's verdict
        failures.append(exc)
        if road != "response":
            raise
    try:
        return np.asarray(list(value), dtype=float)
    except Exception as exc:  # noqa: BLE001
        failures.append(exc)
        raise


def numpys_ending(call, value, road):
    """How the check `call` ends on what numpy's own road makes of `value`
    (numpys_road): the check on the float64 array numpy's conversion gives;
    where that road fails, the check on the value as the road left it,
    numpy.asarray raising numpy's errors again, in turn, where the road
    met them (handed the value, then a list of its items), so that the
    check's element path reads the value. Children run it, with ending and
    numpys_road."""
    import numpy as np

    failures = []
    try:
        values = numpys_road(value, road, failures)
    except Exception:  # noqa: BLE001 - numpy's errors are its road's verdict
        real = np.asarray

        replayed = []

        def replaying(x, *args, **kwargs):
            # the value first; then the list of its items the check makes next
            if len(replayed) < len(failures) and (x is value if not replayed else type(x) is list):
                replayed.append(x)
                raise failures[len(replayed) - 1]
            return real(x, *args, **kwargs)

        np.asarray = replaying
        try:
            return ending(lambda: call(value))
        finally:
            np.asarray = real
    return ending(lambda: call(values))


def in_fork(run):
    """run() in a fork of this process, so that a crash ends the fork alone:
    ["lived", what run() returned (made of JSON's types)], or ["died", the
    name of the signal that ended the fork, or the exit status of a fork
    that ended without a result]. Under the sanitizers a fork that reads
    freed memory (numpy's own road may) reports it on its standard error,
    not where the sanitizers' reports fail the run, and ends without a
    result. Children run it (inspect.getsource(in_fork)); POSIX only."""
    import json
    import os
    import signal

    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        if os.environ.get("QUORVAL_SANITIZER"):
            import ctypes

            set_path = getattr(ctypes.CDLL(None), "__sanitizer_set_report_path", None)
            if set_path is not None:
                set_path.argtypes = [ctypes.c_char_p]
                set_path(b"stderr")
        try:
            out = json.dumps(["lived", run()])
        except BaseException as exc:  # noqa: BLE001 - reported, the fork ends either way
            out = json.dumps(["lived", ["escaped", type(exc).__name__, str(exc)]])
        data = out.encode()
        while data:
            data = data[os.write(write, data):]
        os._exit(0)
    os.close(write)
    chunks = []
    while True:
        chunk = os.read(read, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return ["died", signal.Signals(os.WTERMSIG(status)).name]
    if not chunks:
        return ["died", f"exit status {os.WEXITSTATUS(status)}"]
    return json.loads(b"".join(chunks).decode())


def skip_where_numpy_died(numpys):
    """Skips a case where numpy's own road, run alone on the same freshly
    made value (in_fork), died: `numpys` maps each road the case takes to
    how it ended."""
    died = sorted(f"{road}: {how[1]}" for road, how in numpys.items() if how[0] == "died")
    if died:
        pytest.skip(NUMPY_DIES.format(", ".join(died)))


# ------------------------------------------------------------ arrays resized at a lookup of numpy.asarray

# A child's text (after unmap_freed_blocks' source, numpy imported as np and
# the gate as S): numpy's module made to count its lookups of `asarray`, the
# k-th of which resizes the array STATE holds; the response checks to arm
# it on (ROADS: check, a valid fill) and the forms a response is given in.
RESIZED_AT_LOOKUP = r'''
import types

N = 200_000
keep = []
unmap_freed_blocks()


class Watched(types.ModuleType):
    """numpy's module, its lookups of `asarray` counted: the k-th resizes
    the array it is armed with (freeing the cells any view of it shows)."""

    def __getattribute__(self, name):
        if name == "asarray" and STATE["array"] is not None:
            STATE["n"] += 1
            if STATE["n"] == STATE["k"]:
                STATE["array"].resize(1, refcheck=False)
                keep.append(np.full(4 * N, 7.0))
        return types.ModuleType.__getattribute__(self, name)


STATE = {"n": 0, "k": 0, "array": None}
np.__class__ = Watched

ROADS = {
    # the beta check first: it crashed first
    "beta": (S.enforce_beta_support, 0.5),
    "gaussian": (S.enforce_gaussian_support, 1.0),
    "poisson": (S.enforce_poisson_support, 1.0),
    "gamma": (S.enforce_gamma_support, 1.0),
    "binomial": (S.enforce_binomial_trials, 1.0),
}
FORMS = {
    "values": lambda y: {"model": {"response": y}},
    "by name": lambda y: {"model": {"response": "y"}, "data": {"y": y}},
    "pair": lambda y: {"model": {"response": ("y", y)}},
}
'''

# What each of ROADS says of a response it cannot read.
UNREADABLE_RESPONSE = {
    "gaussian": "could not interpret response values for gaussian likelihood.",
    "poisson": "could not interpret response values for poisson likelihood.",
    "gamma": "could not interpret response values for gamma likelihood.",
    "beta": "could not interpret response values for beta likelihood.",
    "binomial": "could not interpret response when validating missing 'Ntrials'.",
}


# ------------------------------------------------------------ inside numpy's conversion

# Children that run a collection at every allocation run INSIDE_NUMPY (after
# numpy is imported): inside_numpy() tells whether the collection running
# now came from numpy's compiled module (a backtrace through its mapping).
INSIDE_NUMPY = r'''
import ctypes
import sys

# Where numpy's compiled module lies in memory: a collection whose native
# stack passes through it runs inside numpy's conversion.
CORE = sys.modules.get("numpy._core._multiarray_umath") or sys.modules["numpy.core._multiarray_umath"]
RANGES = []
with open("/proc/self/maps") as maps:
    for line in maps:
        fields = line.split()
        if len(fields) >= 6 and fields[5] == CORE.__file__:
            low, high = (int(x, 16) for x in fields[0].split("-"))
            RANGES.append((low, high))
LIBC = ctypes.CDLL(None)
FRAMES = (ctypes.c_void_p * 1024)()


def inside_numpy():
    n = LIBC.backtrace(FRAMES, len(FRAMES))
    return any(low <= (address or 0) < high for address in FRAMES[:n] for low, high in RANGES)
'''


# ------------------------------------------------------------ numpy's C interface table replaced

# Children run CORE, then one entry of REPLACED, between importing numpy and
# loading the gate. CORE finds numpy's compiled module (`core`, under `name`)
# once every extension of numpy's that the gate loads with is loaded: they
# read the table as they load, before it is replaced.
CORE = r'''
try:
    import scipy.sparse
except ImportError:
    pass
name = "numpy._core._multiarray_umath" if "numpy._core._multiarray_umath" in sys.modules else "numpy.core._multiarray_umath"
core = sys.modules[name]
'''

REPLACED = {
    # numpy's other nameless capsule, the table of its ufuncs, under the name
    # of its C interface's: the gate must not call into it (an extension of
    # numpy's loaded after this would).
    "the ufuncs' table": "core._ARRAY_API = core._UFUNC_API\n",
    "no table": "del core._ARRAY_API\n",
    "a Python module": (
        "import types\nfake = types.ModuleType(name)\nfake.__dict__.update(core.__dict__)\n"
        "sys.modules[name] = fake\n"
    ),
    "a capsule of another name": "import datetime\ncore._ARRAY_API = datetime.datetime_CAPI\n",
}


@pytest.fixture
def effect(safety):
    """Random effects through enforce_random_structure, on a model mapping
    that holds the caller's own `random` (one of its forms: a list or tuple
    of entries, a mapping of labelled entries, a mapping that names a model).

    ``effect.check(model)`` runs the check on a model mapping and returns it;
    ``effect.model(random)`` does so on a new mapping that holds `random`;
    ``effect.run(entry)`` returns the one normalised entry the check wrote
    back for a single entry; ``effect.refused(random)`` returns the
    SafetyError raised, after checking that nothing was written back (the
    model still holds the caller's own object, with the same items)."""

    class Effect:
        @staticmethod
        def check(model):
            safety.enforce_random_structure({"model": model})
            return model

        @classmethod
        def model(cls, random):
            return cls.check({"random": random})

        @classmethod
        def run(cls, entry):
            (out,) = cls.model([entry])["random"]
            return out

        @classmethod
        def refused(cls, random):
            before = copy.copy(random)
            model = {"random": random}
            with pytest.raises(safety.SafetyError) as exc:
                cls.check(model)
            assert model["random"] is random and random == before
            if isinstance(random, (list, tuple)):
                assert len(random) == len(before) and all(a is b for a, b in zip(random, before))
            return exc.value

    return Effect


def objects(*items):
    """An array of objects holding the items as they are (numpy's own
    construction of it from a list would read them)."""
    import numpy as np

    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out
