"""The child of the hostile sweep (test_safety_hostile_sweep.py runs it with
conftest's `unmap_freed_blocks` put before it, the plan on its standard
input as JSON).

A road is one call of the gate that reads a caller's numpy array at one of
its inputs: a function of quorval._safety called directly or through
capture_user_call, the input, the array's type and, for a response, the
form it is given in. An event is something code of the caller's can do while
the call runs: a collection starts, a finalizer runs, an import is made, the
meta path is asked, a key of the call's mappings or of the module's
namespace is compared, an item of another input is converted, an attribute
of numpy's module is looked up, numpy.asarray is called. A case resizes the
array in place (refcheck=False frees its old cells) at the K-th event of
one kind. Beside the case, numpy's own conversion and a scan of the same
value run under the same event armed for the same K (and, when it never
came, right after a resize): where numpy dies too, the gate need not live.

The child runs the items of the plan in order: an item names a road and an
event and the K to run (none: it counts the events of a run with no action
first, then runs the K the mode asks for). Each run is a process of its own,
forked from this one once the road has been called once here (in_fork):
every run starts from the same state, and a run that dies is told to the
parent (a JSON line, as every step is) while the next one goes on."""
import builtins
import gc
import json
import os
import signal
import sys
import types
import warnings

import numpy as np
from quorval import _safety as S
from quorval.surv import vesk_surv

try:
    import pandas as pd
except ImportError:
    pd = None

REAL_IMPORT = builtins.__import__
REAL_ASARRAY = np.asarray
FULL = np.full
N = 40_000  # float64 cells: 320 kB, a block of its own that is unmapped when freed

unmap_freed_blocks()  # noqa: F821 - put before this text by the parent
warnings.simplefilter("ignore")  # what a call warns is not its ending here
keep = []


def say(*record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


# ------------------------------------------------------------------ the roads


def _libc():
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_long]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        libc.sbrk.restype = ctypes.c_void_p
        libc.sbrk.argtypes = [ctypes.c_ssize_t]
        return libc
    except (OSError, AttributeError):
        return None


LIBC = _libc()
PAGE = 4096


def guard(start, end):
    """The pages from start to end, freed and unmapped, reserved with no
    access for the rest of the case (its process ends with it): nothing the
    call allocates can be placed there, so a read of those cells ends the
    process however the call allocates after the resize. Only where nothing
    lies: a range still mapped (a sanitizer's quarantine, a block the
    allocator kept) is left alone."""
    start = -(-start // PAGE) * PAGE
    end = end // PAGE * PAGE
    if LIBC is None or end <= start:
        return
    # PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE
    got = LIBC.mmap(start, end - start, 0, 0x02 | 0x20 | 0x100000, -1, 0)
    if got is None or got == 2**64 - 1:  # MAP_FAILED: something lies there
        return
    if got != start:  # a kernel that took the address as a hint only
        LIBC.munmap(got, end - start)
        return


def resize(a):
    """What the caller's code does at the chosen event: the array's cells
    freed (all but the first), then big blocks taken, so that a read of the
    old cells ends the process instead of reading stale values."""
    if a.size > 1:
        old, nbytes = a.__array_interface__["data"][0], a.nbytes
        a.resize(1, refcheck=False)
        new = a.__array_interface__["data"][0]
        # The block shrunk where it lay keeps its first page.
        guard(old + 8 if new == old else old, old + nbytes)
        keep.append(FULL(4 * N, 7.0))


class Road:
    """One road: `target` is the caller's array the events resize; `value()`
    what numpy's own conversion is handed beside the call; `fn(*args, **kw)`
    the call."""

    def __init__(self, fn, args, target, value=None, kw=None):
        self.fn, self.args, self.target, self.kw = fn, list(args), target, kw or {}
        self.value = value or (lambda: target)
        self.needs_pandas = False

    def call(self):
        return self.fn(*self.args, **self.kw)


def _heap_start():
    """Where the heap that grows by brk begins (/proc/self/maps), if known."""
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                if line.rstrip().endswith("[heap]"):
                    return int(line.split("-")[0], 16)
    except (OSError, ValueError):
        pass
    return None


HEAP = _heap_start() if LIBC is not None else None
fillers = []


def in_heap(a):
    """Whether a's cells lie in the heap that grows by brk: a block the
    allocator carved from the space a freed big block left there, which
    stays mapped when freed."""
    p = a.__array_interface__["data"][0]
    return HEAP is not None and HEAP <= p < (LIBC.sbrk(0) or 0)


def full(v, shape=N, dtype=np.float64):
    """An array of v. A big one gets a block of its own, mapped apart (as
    unmap_freed_blocks asks) and unmapped when freed: one the allocator
    carves from a freed block's place in the heap (a big list the sweep
    made and freed leaves one) is set aside until the case ends, and the
    next one is taken."""
    a = FULL(shape, v, dtype=dtype)
    for _ in range(64):
        if a.nbytes < 128 * 1024 or not in_heap(a):
            break
        fillers.append(a)
        a = FULL(shape, v, dtype=dtype)
    return a


def frame_of(a):
    """A DataFrame whose column "y" holds a's values, and the array of
    numpy's own whose memory holds that column (pandas copies what it is
    given): the caller's array of that form."""
    df = pd.DataFrame({"y": a})
    root = REAL_ASARRAY(df["y"])
    while isinstance(root.base, np.ndarray):
        root = root.base
    return df, root


def response_kwargs(family, form, fill, dt, **extra):
    """The keyword arguments of a model call whose response is an array of
    `fill`, given as values, by name from a dict `data`, by name from a
    DataFrame, or as a (name, values) pair; the caller's array; the value
    numpy's own conversion is handed (None: the array)."""
    a = full(fill, dtype=dt)
    value = data = None
    target = a
    if form == "values":
        model = {"response": a}
    elif form == "data":
        model, data = {"response": "y"}, {"y": a}
    elif form == "pair":
        model = {"response": ("y", a)}
    else:
        model = {"response": "y"}
        data, target = frame_of(a)
        value = lambda: data["y"]  # noqa: E731
    kwargs = dict(extra, family=family, model=model)
    if data is not None:
        kwargs["data"] = data
    return kwargs, target, value


def with_input(family, key, fill, dt, shape=N, response=1.0, **extra):
    """A model call with a response of `response` and the array at `key`."""
    a = full(fill, shape, dt)
    return dict(extra, family=family, model={"response": full(response)}, **{key: a}), a, None


def z_entry(**entry):
    entry.setdefault("Z", full(1.0, (10, 2)))
    return dict(entry, model="z", id="g")


# Each response check: the family that triggers it, a valid fill, and
# whether its rule counts (then an int64 response is swept too: numpy's road
# of it is a new float array).
SUPPORT = [
    ("enforce_gaussian_support", "gaussian", 1.0, False),
    ("enforce_t_support", "t", 1.0, False),
    ("enforce_logistic_support", "logistic", 1.0, False),
    ("enforce_sn_support", "sn", 1.0, False),
    ("enforce_gamma_support", "gamma", 1.0, False),
    ("enforce_exponential_support", "exponential", 1.0, False),
    ("enforce_lognormal_support", "lognormal", 1.0, False),
    ("enforce_weibull_support", "weibull", 1.0, False),
    ("enforce_loglogistic_support", "loglogistic", 1.0, False),
    ("enforce_poisson_support", "poisson", 1.0, True),
    ("enforce_nbinomial_support", "nbinomial", 1.0, True),
    ("enforce_binomial_support", "binomial", 1.0, True),
    ("enforce_beta_support", "beta", 0.5, False),
]
FORMS = ("values", "data", "frame", "pair")
DTYPES = {"float64": np.float64, "int64": np.int64}
BOTH = ("float64", "int64")
FLOAT = ("float64",)


def table():
    """The sweep's inputs: (functions, input, family, dtypes, forms, make)
    where make(dtype, form) gives the keyword arguments of a model call of
    that family, the caller's array in them and what numpy's own conversion
    is handed. Each function of `functions` makes a road of them
    (capture_user_call among them: the same call through the whole gate)."""
    rows = []
    for check, family, fill, counts in SUPPORT:
        extra = {"Ntrials": 5.0} if family == "binomial" else {}
        rows.append(((check, "capture_user_call"), "response", family, BOTH if counts else FLOAT, FORMS,
                     lambda dt, form, family=family, fill=fill, extra=extra: response_kwargs(
                         family, form, fill, dt, **{k: full(v) for k, v in extra.items()})))
    for family, fill in (("gaussian", 1.0), ("xbinomial", 0.5)):
        extra = {"Ntrials": 1.0} if family == "xbinomial" else {}
        rows.append((("enforce_scale_usage", "capture_user_call"), "scale", family, FLOAT, ("-",),
                     lambda dt, form, family=family, fill=fill, extra=extra: with_input(
                         family, "scale", fill, dt, **{k: full(v) for k, v in extra.items()})))
    rows += [
        (("enforce_binomial_support", "enforce_binomial_trials", "capture_user_call"), "response without Ntrials",
         "binomial", BOTH, FORMS, lambda dt, form: response_kwargs("binomial", form, 1.0, dt)),
        (("enforce_binomial_support", "enforce_binomial_trials", "capture_user_call"), "Ntrials", "binomial",
         BOTH, ("-",), lambda dt, form: with_input("binomial", "Ntrials", 5.0, dt)),
        (("capture_user_call",), "Ntrials", "xbinomial", FLOAT, ("-",),
         lambda dt, form: with_input("xbinomial", "Ntrials", 1.0, dt)),
        (("enforce_poisson_exposure", "capture_user_call"), "E", "poisson", BOTH, ("-",),
         lambda dt, form: with_input("poisson", "E", 1.0, dt)),
        (("enforce_nbinomial_exposure", "capture_user_call"), "E", "nbinomial", BOTH, ("-",),
         lambda dt, form: with_input("nbinomial", "E", 1.0, dt)),
        (("enforce_offset_values", "capture_user_call"), "offset", "poisson", FLOAT, ("-",),
         lambda dt, form: with_input("poisson", "offset", 0.0, dt)),
        (("enforce_weights_values", "capture_user_call"), "weights", "poisson", FLOAT, ("-",),
         lambda dt, form: with_input("poisson", "weights", 1.0, dt)),
        (("enforce_survival_response", "capture_user_call"), "survival time", "exponentialsurv", FLOAT, ("-",),
         lambda dt, form: survival("time", dt)),
        (("enforce_survival_response", "capture_user_call"), "survival event", "exponentialsurv", FLOAT, ("-",),
         lambda dt, form: survival("event", dt)),
        # Each matrix is an array of its own, not a view of another: resizing
        # it frees the cells the call reads, and nothing else views them.
        (("enforce_random_structure", "capture_user_call"), "Z", "gaussian", FLOAT, ("-",),
         lambda dt, form: matrix(dt, (N // 2, 2), lambda a: z_entry(Z=a))),
        (("enforce_random_structure", "capture_user_call"), "z Cmatrix", "gaussian", FLOAT, ("-",),
         lambda dt, form: matrix(dt, (200, 200), lambda a: z_entry(Z=full(1.0, (10, 200)), Cmatrix=a))),
        (("enforce_random_structure", "capture_user_call"), "extraconstr A", "gaussian", FLOAT, ("-",),
         lambda dt, form: matrix(dt, (N // 20, 20), lambda a: z_entry(Z=full(1.0, (10, 10)),
                                                                      extraconstr={"A": a}))),
        (("enforce_random_structure", "capture_user_call"), "extraconstr e", "gaussian", FLOAT, ("-",),
         lambda dt, form: matrix(dt, N, lambda a: z_entry(extraconstr={"A": full(1.0, (N, 12)), "e": a}))),
        (("enforce_random_structure", "capture_user_call"), "generic0 Cmatrix", "gaussian", FLOAT, ("-",),
         lambda dt, form: matrix(dt, (200, 200), lambda a: {"model": "generic0", "id": "g", "Cmatrix": a})),
        # A loggamma prior's two parameters: two cells only, so a read of
        # them once freed shows under the sanitizers (a plain build reads the
        # page they lay in, still mapped).
        (("enforce_gaussian_hyperstructure", "capture_user_call"), "param", "gaussian", FLOAT, ("-",),
         lambda dt, form: gaussian_param(dt)),
        (("_infer_observation_count", "_extract_response_array"), "response", "poisson", BOTH, FORMS,
         lambda dt, form: response_kwargs("poisson", form, 1.0, dt)),
    ]
    return rows


def survival(key, dt):
    a = full(1.0, dtype=dt)
    other = full(1.0)
    surv = vesk_surv(a, event=other) if key == "time" else vesk_surv(other, event=a)
    return {"family": "exponentialsurv", "model": {"response": surv}}, a, None


def matrix(dt, shape, entry):
    a = full(1.0, shape, dt)
    return {"family": "gaussian", "model": {"response": full(1.0, 10), "random": [entry(a)]}}, a, None


def gaussian_param(dt):
    a = full(1.0, 2, dt)
    return {"family": "gaussian", "model": {"response": full(1.0)},
            "control": {"family": {"hyper": [{"prior": "loggamma", "param": a}]}}}, a, None


_families = {}


def takes_families(fn):
    """Whether the check takes `families=` (the family checks do)."""
    if fn not in _families:
        import inspect

        _families[fn] = "families" in inspect.signature(fn).parameters
    return _families[fn]


def road_of(function, make):
    """The Road of `function` on what make() gives."""
    kwargs, target, value = make()
    if function == "capture_user_call":
        road = Road(S.capture_user_call, [(), kwargs], target, value)
    else:
        fn = getattr(S, function)
        road = Road(fn, [kwargs], target, value, {"families": (kwargs["family"],)} if takes_families(fn) else None)
    road.needs_pandas = value is not None  # a response given in a DataFrame
    return road


def value_roads():
    """The functions that take the value itself, or a family block."""
    roads = {}
    for function in ("_as_float_list", "_normalize_positive_sequence", "_coerce_length"):
        for dt in BOTH:
            def make(function=function, dt=dt):
                a = full(1.0, dtype=DTYPES[dt])
                fn = getattr(S, function)
                return Road(fn, ["values", a] if function != "_coerce_length" else [a], a)

            roads["|".join((function, "values", dt, "-"))] = make

    def block():
        kwargs, a, _ = gaussian_param(np.float64)
        return Road(S._validate_gaussian_family_block, [kwargs["control"]["family"]], a)

    roads["_validate_gaussian_family_block|param|float64|-"] = block
    return roads


def build_roads():
    """{name: road maker}; a name reads `function|input|dtype|form`, the
    input of capture_user_call followed by the call's family."""
    roads = {}
    for functions, input, family, dtypes, forms, make in table():
        for function in functions:
            # The whole gate meets one input in several families' calls, and
            # so does the scale check: the family tells them apart.
            label = input + " (" + family + ")" if function in ("capture_user_call", "enforce_scale_usage") else input
            for dt in dtypes:
                for form in forms:
                    if form == "frame" and pd is None:
                        continue
                    name = "|".join((function, label, dt, form))
                    roads[name] = (lambda function=function, make=make, dt=DTYPES[dt], form=form:
                                   road_of(function, lambda: make(dt, form)))
    roads.update(value_roads())
    return roads


# ------------------------------------------------------------------ the events


class Counter:
    """Counts the events of one run and resizes the caller's array at the
    k-th (k = 0: never). Events outside the call (the trigger's own set-up)
    do not count."""

    def __init__(self, target, k):
        self.target, self.k = target, k
        self.seen = 0
        self.live = False
        self.fired = False

    def __call__(self):
        if not self.live:
            return
        self.seen += 1
        if self.seen == self.k:
            self.fired = True
            resize(self.target)


class Collection:
    """A collection starts: a gc.callbacks hook, a collection at every
    allocation, the free lists emptied and every older object frozen first
    (so that allocations reach the allocator and collections stay short)."""

    def arm(self, road, hit):
        gc.collect()
        gc.freeze()
        self.callback = self.on_start(hit)
        gc.callbacks.append(self.callback)
        gc.set_threshold(1, 10**6, 10**6)

    def on_start(self, hit):
        def callback(phase, info):
            if phase == "start":
                hit()

        return callback


class Finalizer(Collection):
    """A finalizer runs inside a collection: every collection starts with a
    new reference cycle that carries a __del__, which that collection runs."""

    def on_start(self, hit):
        class Cycle:
            def __del__(self):
                hit()

        def callback(phase, info):
            if phase == "start":
                c = Cycle()
                c.me = c

        return callback


def counted(real, hit):
    """real wrapped: each of its calls is an event."""

    def wrapper(*args, **kwargs):
        hit()
        return real(*args, **kwargs)

    return wrapper


class Import:
    """An import: builtins.__import__ replaced by a wrapper."""

    def arm(self, road, hit):
        builtins.__import__ = counted(REAL_IMPORT, hit)


class Asked:
    def __init__(self, hit):
        self.hit = hit

    def find_spec(self, name, path=None, target=None):
        self.hit()
        return None


class Absent:
    """The finder of an install without these modules."""

    def __init__(self, names):
        self.names = names

    def find_spec(self, name, path=None, target=None):
        if name in self.names:
            raise ModuleNotFoundError("No module named %r" % name, name=name)
        return None


class MetaPath:
    """The meta path is asked: a finder first on sys.meta_path that counts
    and finds nothing. A module in sys.modules is never looked for, so the
    call runs as on an install without pandas and scipy (whose imports the
    gate tries at every call, then reaching the meta path), but for a
    response given in a DataFrame, which needs pandas."""

    HIDDEN = ("pandas", "scipy.sparse")

    def arm(self, road, hit):
        hidden = () if road.needs_pandas else self.HIDDEN
        for name in hidden:
            sys.modules.pop(name, None)
        sys.meta_path[:0] = [Asked(hit), Absent(hidden)]


class Key(str):
    """A key of the call's mappings, equal to the key it replaces, of the same
    hash: every lookup of that key runs this __eq__. (A key added beside the
    real one would be refused by the checks that admit only known keys,
    ending the call before it reads its numbers.)"""

    def __new__(cls, text, hit):
        k = str.__new__(cls, text)
        k.hit = hit
        return k

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        self.hit()
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)


def each_mapping(obj, seen=None):
    """The dicts the call can reach from obj (into dicts, lists and tuples)."""
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return
    seen.add(id(obj))
    if isinstance(obj, dict):
        yield obj
        for v in list(obj.values()):
            yield from each_mapping(v, seen)
    elif isinstance(obj, (list, tuple)):
        for v in obj:
            yield from each_mapping(v, seen)


class CallKey:
    """A key of the call's mappings is compared (Key)."""

    def arm(self, road, hit):
        for d in list(each_mapping(road.args)):
            items = list(d.items())
            d.clear()
            for k, v in items:
                d[Key(k, hit) if type(k) is str else k] = v


class Collider(Key):
    """A key of the module's namespace that collides with one of its names:
    set before it in the table, it is compared at every lookup of that name."""

    def __new__(cls, text, hit):
        k = Key.__new__(cls, text + "\0", hit)
        k.of = text
        return k

    def __hash__(self):
        return hash(self.of)


class ModuleKey:
    """A name of the module's namespace is looked up (the gate finds its
    names there at call time): each name taken out and put back after a
    Collider, which then stands first on the name's probe sequence."""

    def arm(self, road, hit):
        d = vars(S)
        for name in [k for k in d if type(k) is str]:
            value = d.pop(name)
            d[Collider(name, hit)] = None
            d[name] = value


class Item:
    """An item of another input: each of its conversions is an event."""

    def __init__(self, v, hit):
        self.v, self.hit = v, hit

    def __float__(self):
        self.hit()
        return float(self.v)

    def __index__(self):
        self.hit()
        return int(self.v)

    def __len__(self):
        self.hit()
        return 1

    def __array__(self, dtype=None, copy=None):
        self.hit()
        return REAL_ASARRAY(self.v, dtype=dtype)


class Dunder:
    """Every other array of the call given as a list (nested for a matrix)
    whose first item is an Item."""

    def arm(self, road, hit):
        def listed(obj):
            if isinstance(obj, np.ndarray) and obj is not road.target:
                rows = obj.tolist()
                inner = rows
                while isinstance(inner[0], list):
                    inner = inner[0]
                inner[0] = Item(inner[0], hit)
                return rows
            if isinstance(obj, dict):
                for k, v in list(obj.items()):
                    obj[k] = listed(v)
            elif isinstance(obj, list):
                obj[:] = [listed(v) for v in obj]
            elif isinstance(obj, tuple):
                return tuple(listed(v) for v in obj)
            return obj

        road.args[:] = [listed(a) for a in road.args]


class Attribute:
    """An attribute of numpy's module is looked up: its class a subclass of
    the module type whose __getattribute__ counts every lookup."""

    def arm(self, road, hit):
        class Watched(types.ModuleType):
            def __getattribute__(self, name):
                hit()
                return types.ModuleType.__getattribute__(self, name)

        np.__class__ = Watched


class Wrapper:
    """numpy.asarray is called: the module's attribute a wrapper of it."""

    def arm(self, road, hit):
        np.asarray = counted(REAL_ASARRAY, hit)


EVENTS = {
    "collection": Collection,
    "finalizer": Finalizer,
    "import": Import,
    "meta path": MetaPath,
    "call key": CallKey,
    "module key": ModuleKey,
    "dunder": Dunder,
    "numpy attribute": Attribute,
    "asarray wrapper": Wrapper,
}


# ------------------------------------------------------------------ the runs


def ending(call):
    """How a call ends: "result" (the result itself is not looked at: a view
    of the caller's array, resized since, is numpy's to guard), or the type
    of its error with the error's text."""
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - every ending is recorded
        return type(exc).__name__, str(exc)[:300]
    return "result", ""


def converted(value):
    """numpy's own conversion of the value and a read of every cell."""
    arr = np.asarray(value, dtype=float)
    return int(np.isinf(arr).sum()), float(arr.sum())


def run(make, event, k, control=False):
    """One run of a road under an event armed for k: the gate's call, or
    numpy's own conversion and scan (control). The road, the value numpy
    converted, the count of events, whether the resize came, and the
    ending. Cases run in a
    process of their own (in_fork), which ends after it: nothing is put
    back, and a run leaves nothing behind for the next."""
    road = make()
    # The value numpy converts, taken as the call takes it, before anything
    # is armed (a frame's column, say: a view of the frame's memory).
    value = road.value() if control else None
    hit = Counter(road.target, k)
    trigger = EVENTS[event]()
    trigger.arm(road, hit)
    hit.live = True
    end = ending(road.call if not control else lambda: converted(value))
    hit.live = False
    return road, value, hit.seen, hit.fired, end


CASE_SECONDS = 300  # a case still running then is ended by SIGALRM: a hang


def in_fork(work):
    """work() in a process of its own, forked from this one as it stands
    (everything imported, the road warmed): its exit status (0: it lived,
    a negative number: the signal that ended it) and what it returned."""
    sys.stdout.flush()
    sys.stderr.flush()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        code = 0
        try:
            signal.alarm(CASE_SECONDS)
            os.write(w, json.dumps(work()).encode())
        except BaseException:  # noqa: BLE001 - the sweep's own fault: shown, and told apart
            import traceback

            traceback.print_exc()
            code = HARNESS_FAILED
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    os.close(w)
    chunks = []
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
    return code, (json.loads(b"".join(chunks)) if chunks and code == 0 else None)


HARNESS_FAILED = 97


def numpy_reports_apart():
    """Under the sanitizers, what numpy's own conversion reports goes to
    this process's standard error, not where the sanitizers' reports fail
    the run: a case where numpy reads freed cells too is skipped, not the
    gate's fault."""
    if not os.environ.get("QUORVAL_SANITIZER") or LIBC is None:
        return
    try:
        set_path = LIBC.__sanitizer_set_report_path
    except AttributeError:
        return
    import ctypes

    set_path.argtypes = [ctypes.c_char_p]
    set_path(b"stderr")


def select(n, mode):
    """The K to run of n events: all of them ("full"), or `mode` of them
    spread over them, the first and the last among them."""
    if mode == 0:
        return []
    if mode == "full" or n <= mode:
        return list(range(1, n + 1))
    return sorted({1 + round(j * (n - 1) / (mode - 1)) for j in range(mode)})


def main():
    plan = json.loads(sys.stdin.read())
    roads = build_roads()
    if plan.get("list"):
        say("roads", sorted(roads), list(EVENTS))
        return
    mode = plan["mode"]
    warm = set()
    for i, name, event, ks in plan["items"]:
        make = roads[name]
        if name not in warm:
            # The road once here, before any case is forked: what its first
            # call imports and learns is done in every case alike.
            say("at", i, "warm", 0)
            ending(make().call)
            warm.add(name)

        def count():
            _, _, n, _, end = run(make, event, 0)
            return n, end

        def control(k):
            numpy_reports_apart()
            road, value, _, fired, end = run(make, event, k, control=True)
            if not fired:
                # The event did not come while numpy converted: the resize
                # then comes first, as it does before the gate's read.
                say("at", i, "forced", k)
                resize(road.target)
            # numpy's road once the resize is done: the value looked up
            # afresh (pandas refuses a frame resized under it), then the
            # value as it was taken before (a frame's column still viewing
            # the freed memory, which numpy's own read does not survive).
            again = ending(lambda: converted(road.value()))
            return [end[0], again[0], ending(lambda: converted(value))[0]]

        def gate(k):
            return run(make, event, k)[4]

        if ks is None:
            say("at", i, "count", 0)
            code, out = in_fork(count)
            if code:
                say("died", i, 0, code)
                continue
            n, end = out
            ks = select(n, mode)
            say("count", i, n, ks, *end)
        for k in ks:
            say("at", i, "control", k)
            code, numpy_end = in_fork(lambda: control(k))
            if code:
                say("died", i, k, code)
                if plan.get("skipped"):
                    # The gate all the same, where numpy's own road died: how
                    # it fares there is counted apart.
                    say("at", i, "gate where numpy died", k)
                    code, end = in_fork(lambda: gate(k))
                    say("beyond", i, k, code, end[0] if end else None)
                continue
            say("at", i, "gate", k)
            code, end = in_fork(lambda: gate(k))
            if code:
                say("died", i, k, code)
                continue
            say("end", i, k, *end, numpy_end)
    say("done")


if __name__ == "__main__":
    main()
