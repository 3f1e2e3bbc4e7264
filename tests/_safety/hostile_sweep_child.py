"""The child of the hostile sweep (test_safety_hostile_sweep.py runs it with
conftest's `unmap_freed_blocks` put before it, the plan on its standard
input as JSON).

A road is one call of the gate that reads a caller's value at one of its
inputs: a function of quorval._safety called directly or through
capture_user_call, the input, the value's variant (a float64 or int64 array,
a float64 view whose root is an array of another kind, an array whose dtype
carries metadata, an array of objects, a sequence or list of a user's class)
and, for a response, the form it is given in.
An event is something code of the caller's can do while the call runs: a
collection starts, a finalizer runs, an import is made, the meta path is
asked, a key of the call's mappings or of the module's namespace is
compared, an item of another input (or of the value itself) is converted,
an attribute of numpy's module is looked up, numpy.asarray is called, the
gate's record of the class it last judged sound lets a class go. An
action is what that code does at the K-th event of one kind: the value's
root resized in place (refcheck=False frees its old cells), given another
dtype or another shape of the same size by ndarray.__setstate__ (which
frees its cells and takes new ones, at the same address for a small
array), its dtype's byte order turned in place by dtype.__setstate__ (its
cells swapped to match), the value's objects given another class by
__class__ assignment, or a list value emptied, reversed or rewritten.
Beside the case, numpy's own conversion and a scan of the same
value run under the same event armed for the same K (and, when it never
came, right after the action): where numpy dies too, the gate need not live.
The gate's run also tells (note) how many conversions of a user's numbers
had begun when the action came, even when it dies: after a list action,
numpy's own passes over a list made alike, acted on at that same point,
give the values the gate may end on (or die, and the case is numpy's), and
where the gate's run dies after another action (or, after a new state of an
array of objects holding a user's numbers, ends on other values than the
value's before or after) numpy's road is taken to that point too (for a forged class given during the call, to any point of
numpy's own run under the event).

The plan also says how numpy's identity stands when the gate loads: as
numpy left it, its compiled module taken out of sys.modules, or the table
of its C interface replaced in Python.

The child runs the items of the plan in order: an item names a road, an
event, an action and the K to run (none: it counts the events of a run with
no action first, then runs the K the mode asks for). Each run is a process
of its own, forked from this one once the road has been called once here
(in_fork): every run starts from the same state, and a run that dies is
told to the parent (a JSON line, as every step is) while the next one goes
on."""
import builtins
import gc
import hashlib
import json
import os
import signal
import struct
import sys
import types
import warnings
import weakref

import numpy as np

try:
    import pandas as pd
except ImportError:
    pd = None

REAL_IMPORT = builtins.__import__
REAL_ASARRAY = np.asarray
FULL = np.full
# float64 cells of an array that is resized: 320 kB, a block of its own that
# is unmapped when freed.
N = 40_000
# Cells of an array whose root is given new cells by __setstate__ or whose
# objects change class: numpy copies a state of up to 1000 bytes into cells
# of its own (above, its array views the state's bytes instead), and the
# allocator hands cells of the size just freed back at the same address:
# the gate finds its array where it was, holding something else. A root of
# 16-byte items (a record, a complex number, two columns) still fits.
SMALL = 60
# The values a user's class answers through __array__ once its objects
# changed class: numpy reads these, never the items.
OTHER = -1.0

S = None          # the gate, loaded by load() once numpy's identity stands as the plan asks
vesk_surv = None
PREFIX = ""       # how every refusal of the gate begins (the plan gives it)
MOVED = ""        # the cause of a refusal of cells found moved (the plan gives it)

unmap_freed_blocks()  # noqa: F821 - put before this text by the parent
warnings.simplefilter("ignore")  # what a call warns is not its ending here
keep = []


def say(*record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


# ------------------------------------------------------------------ numpy's identity


def compiled_numpy_name():
    for name in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath"):
        if name in sys.modules:
            return name
    raise AssertionError("numpy's compiled module is not loaded")


def load(numpy_mode):
    """The gate loaded, numpy's identity first set up as `numpy_mode` says:
    "loaded" (as numpy left it), "module out" (its compiled module taken out
    of sys.modules, and kept out) or "table replaced" (the module's
    `_ARRAY_API` a capsule of another name). Extensions built on numpy read
    that table as they load: those of pandas and scipy are loaded first."""
    global S, vesk_surv
    try:
        import scipy.sparse  # noqa: F401
    except ImportError:
        pass
    name = compiled_numpy_name()
    if numpy_mode == "module out":
        keep.append(sys.modules.pop(name))
    elif numpy_mode == "table replaced":
        import datetime

        sys.modules[name]._ARRAY_API = datetime.datetime_CAPI
    elif numpy_mode != "loaded":
        raise AssertionError(numpy_mode)
    from quorval import _safety
    from quorval.surv import vesk_surv as surv

    S, vesk_surv = _safety, surv


NUMPY_MODES = ("loaded", "module out", "table replaced")


# ------------------------------------------------------------------ memory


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


def full(v, shape=None, dtype=np.float64):
    """An array of v (of the road's size when no shape is given). A big one
    gets a block of its own, mapped apart (as unmap_freed_blocks asks) and
    unmapped when freed: one the allocator carves from a freed block's
    place in the heap (a big list the sweep made and freed leaves one) is
    set aside until the case ends, and the next one is taken."""
    shape = SIZE[0] if shape is None else shape
    a = FULL(shape, v, dtype=dtype)
    for _ in range(64):
        if a.nbytes < 128 * 1024 or not in_heap(a):
            break
        fillers.append(a)
        a = FULL(shape, v, dtype=dtype)
    return a


# ------------------------------------------------------------------ the actions


def resize(a):
    """The array's cells freed (all but the first), then big blocks taken,
    so that a read of the old cells ends the process instead of reading
    stale values."""
    if a.size > 1:
        old, nbytes = a.__array_interface__["data"][0], a.nbytes
        a.resize(1, refcheck=False)
        new = a.__array_interface__["data"][0]
        # The block shrunk where it lay keeps its first page.
        guard(old + 8 if new == old else old, old + nbytes)
        keep.append(FULL(4 * N, 7.0))


def grow(a):
    """The array resized in place to four times its size: numpy moves its
    cells to a bigger block and frees the old one. The pages right after
    the block are reserved first, so that the block cannot grow where it
    lies, and the old block's pages after it, so that a read of the old
    cells ends the process."""
    old, nbytes = a.__array_interface__["data"][0], a.nbytes
    guard(old + nbytes, old + nbytes + 2 * PAGE)
    a.resize(4 * a.size, refcheck=False)
    if a.__array_interface__["data"][0] != old:
        # A block of its own begins a page before its cells, with the
        # allocator's header.
        guard(old - 16, old + nbytes)


def fortran(a):
    """Whether numpy's state of `a` lists its cells in Fortran order."""
    return a.ndim > 1 and a.flags.f_contiguous and not a.flags.c_contiguous


def new_state(root, action, fill):
    """The state __setstate__ gives `root` for an action, of the root's byte
    size. A root that is the caller's value itself (`fill`: its one value)
    gets cells of the same values in the new dtype where it can hold them,
    so that numpy's read of them gives what it gave before, and a read of
    them as the old cells gives what numpy never gives; a root behind a
    view gets bytes the view reads as something else:
    - "dtype": int64 cells (of `fill` when it is whole, else -1: all bits
      set, as float64 a NaN) for float64 and any other root, float64 cells
      of `fill` for an int64 root (as int64, a huge count) and for an array
      of objects (as pointers, nowhere);
    - "object": objects (Python floats: `fill`, or -1.5) in place of the
      cells (their pointers, as float64, tiny numbers; as int64, huge ones);
    - "shape": the same dtype in another shape and order, its first half the
      old bytes and the rest all bits set."""
    nbytes = root.nbytes
    if action == "dtype":
        if root.dtype == object or root.dtype == np.int64:
            new = np.full(nbytes // 8, 0.5 if fill is None else float(fill))
        elif nbytes % 8 == 0:
            whole = fill is not None and float(fill).is_integer()
            new = np.full(nbytes // 8, int(fill) if whole else -1, np.int64)
        else:
            new = np.full(nbytes, -1, np.int8)
        shape = root.shape if new.itemsize == root.itemsize else new.shape
        return (1, shape, new.dtype, fortran(root), new.tobytes())
    if action == "object":
        return (1, (nbytes // 8,), np.dtype(object), False, [-1.5 if fill is None else float(fill)] * (nbytes // 8))
    if action == "shape":
        if root.ndim == 1:
            m = root.size
            d = next((d for d in range(2, m) if m % d == 0), 1)
            shape = (d, m // d)
        else:
            shape = root.shape[::-1]
        raw = root.tobytes(order="A")
        half = root.size // 2 * root.itemsize
        return (1, shape, root.dtype, not fortran(root), raw[:half] + b"\xff" * (nbytes - half))
    raise AssertionError(action)


def reclass(road, action):
    """The value's objects of a user's class given the forged class of
    their layout, or their class given an __array__ (FORGED, ARRAYED: made
    with the classes of the values below)."""
    for obj in road.carrier:
        obj.__class__ = (FORGED if action == "forged" else ARRAYED)[type(obj)]


def turn_byte_order(root):
    """The root's cells byteswapped, then its dtype (one that carries
    metadata: the array's own, not numpy's shared float64) told in place,
    by dtype.__setstate__, that they are of the other byte order: numpy
    reads the same values from them as before, and a read that still takes
    them in the old order reads other values."""
    root.view(np.uint64).byteswap(inplace=True)
    # The state dtype.__reduce__ gives (version 4 on every numpy the sweep
    # meets), written out: __reduce__ imports numpy's compiled module, which
    # a numpy whose module was taken out cannot import again.
    order = "<" if root.dtype.byteorder == ">" else ">"
    root.dtype.__setstate__((4, order, None, None, None, -1, -1, 0, dict(METADATA)))


# What "list rewritten" puts at every place of the list: out of the support
# of every rule the lists meet (a count, a weight, an exposure, a beta
# response), so that a verdict read from it differs.
REWRITTEN = -1.0


def relist(road, action):
    """The list value emptied, reversed or its items replaced, in place."""
    lst = road.listed
    if action == "list emptied":
        lst.clear()
    elif action == "list reversed":
        lst.reverse()
    else:
        lst[:] = [Num(REWRITTEN) for _ in lst]


SETSTATE = ("dtype", "object", "shape")
CLASS_ACTIONS = ("forged", "arrayed")
LIST_ACTIONS = ("list emptied", "list reversed", "list rewritten")
BYTE_ORDER = "byte order"
# The actions after which a road's cells say something new: the call must
# end as on the value before or after them, or refuse it.
NEW_STATES = SETSTATE + (BYTE_ORDER,)


def act(road, action):
    """What the caller's code does at the chosen event. How many
    conversions of a user's numbers the call had begun by then is told at
    once to the process that forked this run (note): numpy's own road is
    taken to that point (numpys_values, numpy_to_point), whether or not the
    run lives."""
    note(CONVERSIONS[0])
    if action == "resize":
        resize(road.root)
    elif action == "grow":
        grow(road.root)
    elif action in SETSTATE:
        road.root.__setstate__(new_state(road.root, action, road.fill))
    elif action == BYTE_ORDER:
        turn_byte_order(road.root)
    elif action in LIST_ACTIONS:
        relist(road, action)
    else:
        reclass(road, action)


# ------------------------------------------------------------------ the values


def _hit():
    """An event of the value's own objects (their conversions and protocol
    asks), when the "dunder" event is armed."""
    if OWN_HIT[0] is not None:
        OWN_HIT[0]()


OWN_HIT = [None]


class Box(list):
    """A list of a user's class; numpy (and the gate) ask its array
    protocols before reading it as a list: an ask is an event."""

    @property
    def __array_interface__(self):
        _hit()
        raise AttributeError("__array_interface__")


class Rows:
    """A sequence of a user's class: len() and items are events."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        _hit()
        return len(self.items)

    def __getitem__(self, i):
        _hit()
        return self.items[i]


class Num:
    """A number of a user's class: its conversion is an event. Each
    conversion begun is counted (CONVERSIONS: every action notes how many
    had begun when it came), and told to ON_READ when set (numpy's own road
    taken to the gate's point)."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        CONVERSIONS[0] += 1
        if ON_READ[0] is not None:
            ON_READ[0]()
        _hit()
        return float(self.v)


CONVERSIONS = [0]  # conversions of a user's numbers begun in the run
ON_READ = [None]


class Flaky:
    """An object an array of objects holds first: its first conversion
    fails (numpy's conversion of the array ends there, and the gate takes
    its own path over the items), later ones give its value; each is an
    event, and is counted and told as a Num's is (a user's number too)."""

    def __init__(self, v):
        self.v, self.calls = v, 0

    def __float__(self):
        CONVERSIONS[0] += 1
        if ON_READ[0] is not None:
            ON_READ[0]()
        _hit()
        self.calls += 1
        if self.calls == 1:
            raise TypeError("not a number yet")
        return float(self.v)


def forged(name, base):
    """A class of the layout of `base` whose metaclass's mro() names numpy's
    abstract scalar type, which it does not derive from: numpy then reads
    its objects as numpy scalars."""

    class NamesNumpy(type):
        def mro(cls):
            return (cls, base, np.generic, object) if base is not object else (cls, np.generic, object)

    return NamesNumpy(name, (base,), {})


def arrayed(cls):
    """cls given an __array__ that answers OTHER for every item."""

    def __array__(self, dtype=None, copy=None):
        n = len(self.items) if isinstance(self, Rows) else (len(self) if isinstance(self, list) else ())
        return FULL(n, OTHER, dtype=dtype or np.float64)

    return type("Arrayed" + cls.__name__, (cls,), {"__array__": __array__})


FORGED = {Box: forged("ForgedBox", list), Rows: forged("ForgedRows", object), Num: forged("ForgedNum", object)}
ARRAYED = {c: arrayed(c) for c in (Box, Rows, Num)}


class Variant:
    """How the value the actions reach is made: `make(fill, shape, dt)`
    gives the value put in the call and sets what the actions act on
    (MADE: the root whose cells change, the objects whose class changes).
    `actions`: those that apply to it; `flat`: made for a 1-D input only;
    `reference`: a road of this variant must give, with no event, what the
    same road gives for a plain float64 array of the same values."""

    def __init__(self, name, make, actions, flat=True, reference=False, pandas=False):
        self.name, self.make, self.actions = name, make, actions
        self.flat, self.reference, self.pandas = flat, reference, pandas


MADE = {}


def plain(fill, shape, dt):
    a = full(fill, shape, dt)
    MADE.update(root=a, fill=fill)
    return a


def rooted(build):
    """A float64 view of fill made by build(n, fill) -> (view, root)."""

    def make(fill, shape, dt):
        view, root = build(shape, fill)
        MADE.update(root=root)
        return view

    return make


def _datetime_root(code):
    def build(n, fill):
        root = np.zeros(n, code)
        v = root.view(np.float64)
        v[:] = fill
        return v[:], root

    return build


def _record_root(n, fill):
    root = np.zeros(n, [("a", "f8"), ("t", "M8[s]")])
    root["a"] = fill
    return root["a"], root


def _complex_root(n, fill):
    root = np.full(n, complex(fill, 7.0))
    return root.real, root


def _byteswapped_root(n, fill):
    root = np.full(n, fill, ">f8")
    return root[:], root


def _unaligned_root(n, fill):
    root = np.zeros(8 * n + 1, np.uint8)
    v = root[1:].view(np.float64)
    v[:] = fill
    return v, root


def _fortran_root(n, fill):
    root = np.full((n, 2), fill, order="F")
    root[:, 0] = 7.0
    return root[:, 1], root


def _reversed_root(n, fill):
    root = np.full(n, fill)
    return root[::-1], root


def _records_root(n, fill):
    df = pd.DataFrame({"y": FULL(n, fill)}, index=pd.date_range("2020-01-01", periods=n, freq="D"))
    root = df.to_records()
    return root["y"], root


def objects(fill, shape, dt):
    a = np.empty(shape, dtype=object)
    a[:] = [float(fill)] * shape
    a[0] = Flaky(fill)
    MADE.update(root=a, fill=fill)
    return a


def user_objects(fill, shape, dt):
    """An array of objects that holds a user's numbers first, midway and
    last, floats elsewhere: the gate judges each of those (the record's
    event) and converts it by its __float__ (an event), between the cells it
    reads; a few of them, so that the events of a big array stay few."""
    a = np.empty(shape, dtype=object)
    a[:] = [float(fill)] * shape
    nums = [Num(fill) for _ in range(3)]
    for at, num in zip((0, shape // 2, shape - 1), nums):
        a[at] = num
    MADE.update(root=a, fill=fill, carrier=nums)
    return a


def with_metadata(fill, shape, dt):
    """A float64 array of a dtype of its own, one that carries metadata:
    numpy gives such a dtype to that array alone, and its __setstate__
    changes it in place (BYTE_ORDER)."""
    a = FULL(shape, fill, dtype=np.dtype(np.float64, metadata=dict(METADATA)))
    MADE.update(root=a, fill=fill)
    return a


METADATA = {"k": 1}


# The value of the first item of a list of a user's numbers, the others
# being the road's `fill`: inside the support of every rule the list meets,
# and other than the fill, so that a list reversed reads otherwise.
FIRST = {1.0: 2.0, 0.5: 0.25, 0.0: 1.0, 5.0: 4.0}


def carrier(kind):
    def make(fill, shape, dt):
        if kind == "list subclass":
            value = Box([float(fill)] * shape)
            objs = [value]
        elif kind == "user sequence":
            value = Rows([float(fill)] * shape)
            objs = [value]
        elif kind == "list subclass, then a sequence":
            # Two rows: the walk meets the list first, then asks the
            # sequence its length and items (events), and numpy is asked of
            # the list after.
            box = Box([float(fill)] * (shape // 2))
            value = [box, Rows([float(fill)] * (shape - shape // 2))]
            objs = [box]
        else:
            items = [Num(FIRST[fill])] + [Num(fill) for _ in range(shape - 1)]
            value = items if kind == "user numbers" else Box(items)
            # The class actions reach the numbers: an exact list's items
            # are seen by the gate's quiet walk, a list subclass's are not
            # (its walk would run code of the subclass's).
            objs = items
            # What the list actions act on: the list and the items it held.
            MADE.update(listed=value, items=list(items))
        MADE.update(carrier=objs)
        return value

    return make


RESIZES = ("resize", "grow")
ARRAY_ACTIONS = RESIZES + SETSTATE
VARIANTS = {v.name: v for v in [
    Variant("float64", plain, ARRAY_ACTIONS, flat=False),
    Variant("int64", plain, ARRAY_ACTIONS, flat=False),
    # Views whose roots hold other things than float64 cells, or hold them
    # otherwise; their cells are numpy's to read where the root's state
    # says. A resize of the root leaves such a view pointing at freed
    # cells, which numpy's own read does not survive: only __setstate__.
    Variant("f8 of M8 root", rooted(_datetime_root("M8[s]")), SETSTATE, reference=True),
    Variant("f8 of m8 root", rooted(_datetime_root("m8[s]")), SETSTATE, reference=True),
    Variant("record field", rooted(_record_root), SETSTATE, reference=True),
    Variant("real of complex", rooted(_complex_root), SETSTATE, reference=True),
    Variant("byteswapped", rooted(_byteswapped_root), SETSTATE, reference=True),
    Variant("unaligned", rooted(_unaligned_root), ("dtype", "shape"), reference=True),
    Variant("F-order column", rooted(_fortran_root), SETSTATE, reference=True),
    Variant("reversed", rooted(_reversed_root), SETSTATE, reference=True),
    Variant("frame records", rooted(_records_root), SETSTATE, reference=True, pandas=True),
    Variant("f8 with metadata", with_metadata, (BYTE_ORDER,), reference=True),
    Variant("objects", objects, ("dtype",)),
    # A user's numbers among floats, each judged by the gate: a resize frees
    # the cells holding them (the objects live on, held by the road).
    Variant("user objects", user_objects, RESIZES + ("dtype",) + CLASS_ACTIONS),
    Variant("list subclass", carrier("list subclass"), CLASS_ACTIONS),
    Variant("user sequence", carrier("user sequence"), CLASS_ACTIONS),
    Variant("user numbers", carrier("user numbers"), CLASS_ACTIONS + LIST_ACTIONS),
    Variant("user numbers in a list subclass", carrier("user numbers in a list subclass"),
            CLASS_ACTIONS + LIST_ACTIONS),
    Variant("list subclass, then a sequence", carrier("list subclass, then a sequence"), CLASS_ACTIONS),
]}
DTYPES = {"float64": np.float64, "int64": np.int64}
# The variant of a DataFrame given by name: the frame of the float64 or
# int64 roads, and one with a date index.
DATED = "dated float64"
SIZE = [N]


def sized(action):
    """The size of the values of a road run for `action`."""
    return N if action in RESIZES else SMALL


# ------------------------------------------------------------------ the roads


class Road:
    """One road: `target` is the caller's value in the call; `root` the
    array whose cells the actions change (resize, __setstate__), `carrier`
    the objects whose class they change, `listed` the list the list actions
    change (`items`: the user's numbers it held as made); `value()` what
    numpy's own conversion is handed beside the call (looked up when
    called); `fn(*args, **kw)` the call."""

    def __init__(self, fn, args, target, value=None, kw=None):
        self.fn, self.args, self.target, self.kw = fn, list(args), target, kw or {}
        self.value = value or (lambda: target)
        self.needs_pandas = False
        self.root = MADE.get("root")
        self.fill = MADE.get("fill")  # the one value of a root that is the caller's value itself
        self.carrier = MADE.get("carrier", [])
        self.listed = MADE.get("listed")
        self.items = MADE.get("items", [])

    def call(self):
        return self.fn(*self.args, **self.kw)


def frame_of(a, dated=False):
    """A DataFrame whose column "y" holds a's values (pandas copies what it
    is given), with a date index when `dated`; the array of numpy's own
    whose memory holds that column is the root the actions reach. Found
    through the frame's own conversion, not its column: pandas before
    copy-on-write keeps a column once looked up, and the caller's frame has
    none kept."""
    index = pd.date_range("2020-01-01", periods=len(a), freq="D") if dated else None
    df = pd.DataFrame({"y": a}, index=index)
    root = REAL_ASARRAY(df)
    while isinstance(root.base, np.ndarray):
        root = root.base
    MADE.update(root=root)
    return df


def subject(fill, variant, shape=None, dt=np.float64):
    """The caller's value the road is about, made as its variant says."""
    shape = SIZE[0] if shape is None else shape
    return VARIANTS[variant].make(fill, shape, dt)


def response_kwargs(family, form, fill, variant, **extra):
    """The keyword arguments of a model call whose response is `fill`, given
    as values, by name from a dict `data`, by name from a DataFrame, or as a
    (name, values) pair; the caller's value; the value numpy's own
    conversion is handed (None: the value itself). numpy's road of a frame
    is its column looked up afresh, when numpy converts it: after the
    action, the frame as it then is."""
    value = data = None
    if form == "frame":
        dt = np.int64 if variant == "int64" else np.float64
        data = target = frame_of(full(fill, dtype=dt), dated=variant == DATED)
        MADE.update(fill=fill)
        model = {"response": "y"}
        value = lambda: data["y"]  # noqa: E731
    else:
        target = subject(fill, variant, dt=DTYPES.get(variant, np.float64))
        if form == "values":
            model = {"response": target}
        elif form == "data":
            model, data = {"response": "y"}, {"y": target}
        else:
            model = {"response": ("y", target)}
    kwargs = dict(extra, family=family, model=model)
    if data is not None:
        kwargs["data"] = data
    return kwargs, target, value


def with_input(family, key, fill, variant, shape=None, response=1.0, **extra):
    """A model call with a response of `response` and the value at `key`."""
    extra = {k: full(v) for k, v in extra.items()}
    a = subject(fill, variant, shape, DTYPES.get(variant, np.float64))
    return dict(extra, family=family, model={"response": full(response)}, **{key: a}), a, None


def z_entry(**entry):
    entry.setdefault("Z", full(1.0, (10, 2)))
    return dict(entry, model="z", id="g")


def side():
    """The side of a square matrix the sweep resizes (200 x 200: a block of
    its own) or gives a new state (10 x 10: cells numpy copies)."""
    return 200 if SIZE[0] == N else 10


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
BOTH = ("float64", "int64")
FLOAT = ("float64",)
# The variants beside float64 and int64 that each road meets, at the inputs
# given as values. A view of another root, an array whose dtype carries
# metadata and the arrays of objects (the roots table: every rule reads them
# as it reads a plain array) meet the functions that read one input
# directly and the checks of the offset, weights, exposure, trials and beta
# response, called directly and through the whole gate (the response of a
# gaussian call standing for the other responses there); the sequences and
# lists of a user's class those and the checks of the length and of a
# poisson response.
ROOTS = tuple(name for name, v in VARIANTS.items() if v.reference) + ("objects", "user objects")
CARRIERS = ("list subclass", "user sequence", "user numbers", "user numbers in a list subclass",
            "list subclass, then a sequence")
OTHERS = {
    ("_as_float_list", "values"): ROOTS + CARRIERS,
    ("_coerce_length", "values"): CARRIERS,
    ("_normalize_positive_sequence", "values"): ROOTS + CARRIERS,
    ("enforce_offset_values", "offset"): ROOTS + CARRIERS,
    ("enforce_weights_values", "weights"): ROOTS + CARRIERS,
    ("enforce_poisson_exposure", "E"): ROOTS + CARRIERS,
    ("enforce_binomial_support", "Ntrials"): ROOTS + CARRIERS,
    ("enforce_beta_support", "response"): ROOTS + CARRIERS,
    ("enforce_poisson_support", "response"): CARRIERS,
    ("capture_user_call", "response (gaussian)"): ROOTS + CARRIERS,
    ("capture_user_call", "offset (poisson)"): ROOTS + CARRIERS,
    ("capture_user_call", "weights (poisson)"): ROOTS + CARRIERS,
    ("capture_user_call", "E (poisson)"): ROOTS + CARRIERS,
    ("capture_user_call", "Ntrials (binomial)"): ROOTS + CARRIERS,
}


def table():
    """The sweep's inputs: (functions, input, family, dtypes, forms, make)
    where make(variant, form) gives the keyword arguments of a model call of
    that family, the caller's value in them and what numpy's own conversion
    is handed. Each function of `functions` makes a road of them
    (capture_user_call among them: the same call through the whole gate)."""
    rows = []
    for check, family, fill, counts in SUPPORT:
        extra = {"Ntrials": 5.0} if family == "binomial" else {}
        rows.append(((check, "capture_user_call"), "response", family, BOTH if counts else FLOAT, FORMS,
                     lambda v, form, family=family, fill=fill, extra=extra: response_kwargs(
                         family, form, fill, v, **{k: full(x) for k, x in extra.items()})))
    for family, fill in (("gaussian", 1.0), ("xbinomial", 0.5)):
        extra = {"Ntrials": 1.0} if family == "xbinomial" else {}
        rows.append((("enforce_scale_usage", "capture_user_call"), "scale", family, FLOAT, ("-",),
                     lambda v, form, family=family, fill=fill, extra=extra: with_input(
                         family, "scale", fill, v, **extra)))
    rows += [
        (("enforce_binomial_support", "enforce_binomial_trials", "capture_user_call"), "response without Ntrials",
         "binomial", BOTH, FORMS, lambda v, form: response_kwargs("binomial", form, 1.0, v)),
        (("enforce_binomial_support", "enforce_binomial_trials", "capture_user_call"), "Ntrials", "binomial",
         BOTH, ("-",), lambda v, form: with_input("binomial", "Ntrials", 5.0, v)),
        (("capture_user_call",), "Ntrials", "xbinomial", FLOAT, ("-",),
         lambda v, form: with_input("xbinomial", "Ntrials", 1.0, v)),
        (("enforce_poisson_exposure", "capture_user_call"), "E", "poisson", BOTH, ("-",),
         lambda v, form: with_input("poisson", "E", 1.0, v)),
        (("enforce_nbinomial_exposure", "capture_user_call"), "E", "nbinomial", BOTH, ("-",),
         lambda v, form: with_input("nbinomial", "E", 1.0, v)),
        (("enforce_offset_values", "capture_user_call"), "offset", "poisson", FLOAT, ("-",),
         lambda v, form: with_input("poisson", "offset", 0.0, v)),
        (("enforce_weights_values", "capture_user_call"), "weights", "poisson", FLOAT, ("-",),
         lambda v, form: with_input("poisson", "weights", 1.0, v)),
        (("enforce_survival_response", "capture_user_call"), "survival time", "exponentialsurv", FLOAT, ("-",),
         lambda v, form: survival("time", v)),
        (("enforce_survival_response", "capture_user_call"), "survival event", "exponentialsurv", FLOAT, ("-",),
         lambda v, form: survival("event", v)),
        # Each matrix is an array of its own, not a view of another: resizing
        # it frees the cells the call reads, and nothing else views them.
        (("enforce_random_structure", "capture_user_call"), "Z", "gaussian", FLOAT, ("-",),
         lambda v, form: matrix(v, (SIZE[0] // 2, 2), lambda a: z_entry(Z=a))),
        (("enforce_random_structure", "capture_user_call"), "z Cmatrix", "gaussian", FLOAT, ("-",),
         lambda v, form: matrix(v, (side(), side()),
                                lambda a: z_entry(Z=full(1.0, (10, side())), Cmatrix=a))),
        (("enforce_random_structure", "capture_user_call"), "extraconstr A", "gaussian", FLOAT, ("-",),
         lambda v, form: matrix(v, (SIZE[0] // 20, 20), lambda a: z_entry(Z=full(1.0, (10, 10)),
                                                                          extraconstr={"A": a}))),
        (("enforce_random_structure", "capture_user_call"), "extraconstr e", "gaussian", FLOAT, ("-",),
         lambda v, form: matrix(v, None, lambda a: z_entry(extraconstr={"A": full(1.0, (SIZE[0], 12)), "e": a}))),
        (("enforce_random_structure", "capture_user_call"), "generic0 Cmatrix", "gaussian", FLOAT, ("-",),
         lambda v, form: matrix(v, (side(), side()), lambda a: {"model": "generic0", "id": "g", "Cmatrix": a})),
        # A loggamma prior's two parameters: two cells only, so a read of
        # them once freed shows under the sanitizers (a plain build reads the
        # page they lay in, still mapped).
        (("enforce_gaussian_hyperstructure", "capture_user_call"), "param", "gaussian", FLOAT, ("-",),
         lambda v, form: gaussian_param(v)),
        (("_infer_observation_count", "_extract_response_array"), "response", "poisson", BOTH, FORMS,
         lambda v, form: response_kwargs("poisson", form, 1.0, v)),
    ]
    return rows


def survival(key, variant):
    a = subject(1.0, variant)
    other = full(1.0)
    surv = vesk_surv(a, event=other) if key == "time" else vesk_surv(other, event=a)
    return {"family": "exponentialsurv", "model": {"response": surv}}, a, None


def matrix(variant, shape, entry):
    a = subject(1.0, variant, shape)
    return {"family": "gaussian", "model": {"response": full(1.0, 10), "random": [entry(a)]}}, a, None


def gaussian_param(variant):
    a = subject(1.0, variant, 2)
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
    MADE.clear()
    kwargs, target, value = make()
    if function == "capture_user_call":
        road = Road(S.capture_user_call, [(), kwargs], target, value)
    else:
        fn = getattr(S, function)
        road = Road(fn, [kwargs], target, value, {"families": (kwargs["family"],)} if takes_families(fn) else None)
    road.needs_pandas = value is not None  # a response given in a DataFrame
    return road


def value_roads():
    """The functions that take the value itself, or a family block:
    {(function, input, form): make(variant)}."""
    makers = {}
    for function in ("_as_float_list", "_normalize_positive_sequence", "_coerce_length"):
        def make(variant, function=function):
            MADE.clear()
            a = subject(1.0, variant, dt=DTYPES.get(variant, np.float64))
            fn = getattr(S, function)
            return Road(fn, ["values", a] if function != "_coerce_length" else [a], a)

        makers[function, "values", "-"] = (BOTH, make)

    def block(variant):
        MADE.clear()
        kwargs, a, _ = gaussian_param(variant)
        return Road(S._validate_gaussian_family_block, [kwargs["control"]["family"]], a)

    makers["_validate_gaussian_family_block", "param", "-"] = (FLOAT, block)
    return makers


def build_roads():
    """{name: (make, actions)}: the road maker (of the size an action asks:
    make(action)) and the actions that apply to it. A name reads
    `function|input|variant|form`, the input of capture_user_call followed
    by the call's family."""
    makers = {}
    for functions, input, family, dtypes, forms, make in table():
        for function in functions:
            # The whole gate meets one input in several families' calls, and
            # so does the scale check: the family tells them apart.
            label = input + " (" + family + ")" if function in ("capture_user_call", "enforce_scale_usage") else input
            for form in forms:
                variants = list(dtypes)
                if form == "frame":
                    if pd is None:
                        continue
                    variants.append(DATED)
                elif form in ("values", "-"):
                    variants += OTHERS.get((function, label), ())
                for variant in variants:
                    makers[function, label, variant, form] = (
                        lambda variant, function=function, make=make, form=form:
                        road_of(function, lambda: make(variant, form)))
    for (function, label, form), (dtypes, make) in value_roads().items():
        for variant in dtypes + OTHERS.get((function, label), ()):
            makers[function, label, variant, form] = make
    roads = {}
    for (function, label, variant, form), make in makers.items():
        kind = VARIANTS.get(variant)
        if kind is not None and kind.pandas and pd is None:
            continue
        actions = kind.actions if kind is not None else ARRAY_ACTIONS  # a frame's own variants
        roads["|".join((function, label, variant, form))] = (
            lambda action, make=make, variant=variant: sized_road(make, variant, action), actions)
    return roads


def sized_road(make, variant, action):
    SIZE[0] = sized(action)
    return make(variant)


def reference_road(name):
    """The name of the road that gives, with no event, what a road of a
    view of another root must give: the same road on a plain float64
    array (a plain frame for one with a date index)."""
    function, label, variant, form = name.split("|")
    if variant == DATED or (variant in VARIANTS and VARIANTS[variant].reference):
        return "|".join((function, label, "float64", form))
    return None


# ------------------------------------------------------------------ the events


class Counter:
    """Counts the events of one run and acts at the k-th (k = 0: never).
    Events outside the call (the trigger's own set-up) do not count."""

    def __init__(self, road, action, k):
        self.road, self.action, self.k = road, action, k
        self.seen = 0
        self.live = False
        self.fired = False

    def __call__(self):
        if not self.live:
            return
        self.seen += 1
        if self.seen == self.k:
            self.fired = True
            act(self.road, self.action)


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


def listed_others(road, hit):
    """Every other array of the call given as a list (nested for a matrix)
    whose first item is an Item that calls hit()."""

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
        elif isinstance(obj, list) and obj is not road.target:
            obj[:] = [listed(v) for v in obj]
        elif isinstance(obj, tuple):
            return tuple(listed(v) for v in obj)
        return obj

    road.args[:] = [listed(a) for a in road.args]


class Dunder:
    """Every other array of the call given as a list (nested for a matrix)
    whose first item is an Item; the value's own objects of a user's class
    (their conversions, lengths, items and protocol asks) count too."""

    def arm(self, road, hit):
        listed_others(road, hit)
        OWN_HIT[0] = hit


# The names of the classes whose MRO leaves them out (Leaving).
LEAVING = set()


class Leaving(type):
    """A metaclass whose classes named in LEAVING have an MRO without
    themselves: such a class holds no reference to itself through its MRO,
    so that once nothing else holds it, it dies at once, not at a
    collection."""

    def mro(cls):
        order = type.mro(cls)
        return tuple(c for c in order if c is not cls) if cls.__name__ in LEAVING else order


class Apart:
    """The base a class of Record's is moved to."""

    __slots__ = ()


def noop():
    pass


def record_check():
    """The events Record counts in each of two calls of the gate that judge
    objects of two classes of a user's, the first after Record armed (on a
    road of those calls), the second after its callbacks armed it again."""
    class One:
        __float__ = lambda self: 1.0  # noqa: E731

    class Two:
        __float__ = lambda self: 2.0  # noqa: E731

    values = [One(), Two()]
    MADE.clear()
    road = Road(S._as_float_list, ["values", values], values)
    seen = []
    hit = Counter(road, None, 0)
    trigger = Record()
    trigger.arm(road, hit)
    hit.live = True
    for _ in range(2):
        before = hit.seen
        road.call()
        seen.append(hit.seen - before)
    if trigger.faults:
        raise AssertionError(trigger.faults[0])
    return seen


class Record:
    """The gate's record of the class it last judged sound lets a class go.
    The record holds that class's __mro__ and __bases__ tuples; the tuples
    of a record replaced are let go when the gate next judges a class. A
    class that nothing else holds is made to be held by such tuples alone:
    a class A (made normally, then given an MRO without itself), a subclass
    B of it whose object a call of the gate of its own judges (the record
    then holds B's tuples, which name A), B then moved to another base (its
    old tuples held by the record alone) and A dropped. When the gate lets
    those tuples go, A dies and a weak reference's callback runs, inside
    the gate: that is the event, after which the callback makes the next
    such pair, so that the event comes again at the next judgement. The
    call's other inputs are given as lists whose first item is of a user's
    class (as for Dunder, their conversions no event here), so that the
    call judges classes where the value holds no objects of a user's class
    too."""

    def arm(self, road, hit):
        listed_others(road, noop)
        self.hit, self.refs, self.faults = hit, [], []
        self.hold()

    def hold(self):
        name = "Held%d" % len(self.refs)
        held = Leaving(name, (), {"__slots__": ()})
        sub = Leaving("Sub" + name, (held,), {"__slots__": ()})
        LEAVING.add(name)
        held.__bases__ = (object,)  # its MRO made anew, without itself
        try:
            S._as_float_list("record", [sub()])
        except S.SafetyError:
            pass  # refused (no number): the class was judged sound all the same
        self.refs.append(weakref.ref(held, self.let_go))
        sub.__bases__ = (Apart,)

    def let_go(self, ref):
        # An error here would be printed and dropped by the host: it is
        # kept, and fails the run after the call (the sweep's own fault).
        try:
            self.hit()
            self.hold()
        except BaseException:  # noqa: BLE001 - told after the call
            import traceback

            self.faults.append(traceback.format_exc())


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
    "record lets go": Record,
}


# ------------------------------------------------------------------ the runs


def digest(result):
    """What a result says, as text that compares across runs: the values of
    a list of floats (by their bits: NaN equals NaN), the keys of the gate's
    snapshot (it holds the caller's own objects), the shape of an array
    (the gate hands back a view of the caller's array, which is numpy's to
    read), the text of a number or None."""
    if result is None or type(result) in (bool, int, float, str):
        return repr(result)
    if isinstance(result, np.ndarray):
        return "array of shape %r" % (result.shape,)
    if isinstance(result, dict):
        return "dict of %s" % sorted(map(str, result))
    if isinstance(result, list) and all(type(x) is float for x in result):
        bits = b"".join(struct.pack("<d", x) for x in result)
        return "%d floats %s" % (len(result), hashlib.sha1(bits).hexdigest()[:16])
    return "a %s" % type(result).__name__


def claim_refusals():
    """The whole texts of the gate's refusal of an object whose class names
    numpy's types without deriving from them, for each forged class."""
    return {"an object of class %r names numpy's types in its method resolution order without deriving from them"
            % cls.__name__ for cls in FORGED.values()}


def refused_to_read(exc):
    """Whether an error is the gate's refusal to read: a value it could not
    interpret, cells found moved, or an object whose class names numpy's
    types without deriving from them (the error or its cause)."""
    if isinstance(exc, S.SafetyError) and str(exc).startswith(PREFIX + "could not interpret"):
        return True
    claims = claim_refusals()
    while exc is not None:
        if str(exc) == MOVED or (isinstance(exc, TypeError) and str(exc) in claims):
            return True
        exc = exc.__cause__
    return False


def ending(call):
    """How a call ends: ["result", what it says (digest)], or the type of
    its error, the error's text and whether it is a refusal to read."""
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - every ending is recorded
        return [type(exc).__name__, str(exc)[:300], refused_to_read(exc) if S is not None else False]
    return ["result", digest(result), False]


def converted(value, passes=("fills",)):
    """numpy's own conversion of the value, pass by pass (PASSES: the
    control converts at once), and a read of every cell of the last."""
    for kind in passes:
        arr = np.asarray(value, dtype=float) if kind == "fills" else np.asarray(value).astype(float)
    return int(np.isinf(arr).sum()), float(arr.sum())


def run(make, event, k, action, control=False, before=False, values=None, shift=0, passes=("fills",)):
    """One run of a road under an event armed for k: the gate's call, or
    numpy's own conversion and scan (control), with the action done first
    (before), or with the value holding numbers of `values` in place of its
    own (a list: a user's numbers; an array of objects: Python floats); `shift` objects the collector tracks made right
    before the call (a collection at every allocation then falls on the
    others: SHIFTS); numpy's own conversion in those passes (PASSES). The
    road, the count of events, whether the action
    came, and the ending. Cases run in a process of their own (in_fork),
    which ends after it: nothing is put back, and a run leaves nothing
    behind for the next."""
    road = make(action)
    hit = Counter(road, action, k)
    trigger = EVENTS[event]()
    trigger.arm(road, hit)
    if before:
        act(road, action)
    if values is not None:
        if road.listed is not None:
            road.listed[:] = [Num(v) for v in values]
        else:
            # The caller's array holding those numbers, as Python floats in
            # an array of objects (numpy's cast of which gives them).
            road.root.__setstate__((1, (len(values),), road.root.dtype, False, [float(v) for v in values]))
    CONVERSIONS[0] = 0
    hit.live = True
    for _ in range(shift):
        keep.append([])
    # numpy's road looks the value up as it converts it (a frame's column,
    # afresh).
    end = ending(road.call if not control else lambda: converted(road.value(), passes))
    hit.live = False
    faults = getattr(trigger, "faults", None)
    if faults:
        raise AssertionError("the event's own code failed:\n" + faults[0])
    return road, hit.seen, hit.fired, end


CASE_SECONDS = 300  # a case still running then is ended by SIGALRM: a hang


NOTE_FD = [None]  # in a forked run: where note() writes
NOTED = [None]    # after in_fork: what the run noted last (None: nothing)


def note(value):
    """Tells the process that forked this run `value` at once: it outlives
    the run, should the run die."""
    if NOTE_FD[0] is not None:
        os.write(NOTE_FD[0], (json.dumps(value) + "\n").encode())


def in_fork(work):
    """work() in a process of its own, forked from this one as it stands
    (everything imported, the road warmed): its exit status (0: it lived,
    a negative number: the signal that ended it) and what it returned. What
    the run noted (note) is left in NOTED."""
    sys.stdout.flush()
    sys.stderr.flush()
    r, w = os.pipe()
    nr, nw = os.pipe()
    pid = os.fork()
    if pid == 0:
        reports_apart()
        os.close(r)
        os.close(nr)
        NOTE_FD[0] = nw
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
    os.close(nw)
    out = read_all(r)
    _, status = os.waitpid(pid, 0)
    # A few short lines: the pipe held them all while the run wrote them.
    lines = read_all(nr).decode().split()
    NOTED[0] = json.loads(lines[-1]) if lines else None
    code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
    return code, (json.loads(out) if out and code == 0 else None)


def read_all(fd):
    """All a pipe's reading end gives until its writers close it; closes it."""
    chunks = []
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(fd)
    return b"".join(chunks)


HARNESS_FAILED = 97


def reports_apart():
    """Under the sanitizers, what a run reports goes to its process's
    standard error, not where the sanitizers' reports fail the run: every
    run is forked (in_fork), and the sweep judges a death itself (a case
    where numpy's own road dies too is numpy's, skipped; any other death of
    the gate's run fails the sweep)."""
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


# The action whose objects numpy reads as its own scalars (numpy dies on
# them before 2.4, and on 2.4 and later where the class's order names
# another type, list or object, before numpy's): the gate's quiet walk
# refuses such a class standing when the call begins, wherever it can see
# it without running code (the value itself, the items of exact lists and
# tuples, the objects of an array of objects), however numpy fares. Given
# during the call, the class meets numpy as it is: the case is numpy's.
FORGED_ACTION = "forged"
# The variants whose forged objects the walk cannot see: the items of a
# list subclass (its items are the subclass's to give).
UNSEEN = ("user numbers in a list subclass",)


def forged_in_sight(name, action):
    """Whether a road's action stands, at the call's start, where the walk
    refuses it (gate_after)."""
    return action == FORGED_ACTION and name.split("|")[2] not in UNSEEN


def refused_at_start(name, end, baseline):
    """Whether the gate's ending with a forged class standing where the
    walk sees it refuses it: a refusal to read it (refused_to_read), or the
    call's ending with no action (a call that needs none of the value's
    numbers), or no length at all from the length check, whose refusal that
    is."""
    if end[2] or end == baseline:
        return True
    return name.startswith("_coerce_length|") and end == ["result", "None", False]


def main():
    global PREFIX, MOVED
    plan = json.loads(sys.stdin.read())
    roads = build_roads()
    if plan.get("list"):
        say("roads", {name: list(actions) for name, (_, actions) in sorted(roads.items())}, list(EVENTS),
            list(NUMPY_MODES))
        return
    PREFIX, MOVED = plan["prefix"], plan["moved"]
    load(plan["numpy"])
    if plan.get("record check"):
        say("record", record_check())
        return
    if plan.get("references"):
        # Every road of a view of another root, with no event, beside the
        # same road on a plain float64 array.
        checked = 0
        for name, (make, _) in sorted(roads.items()):
            reference = reference_road(name)
            if reference is None:
                continue
            end, expected = ending(make("dtype").call), ending(roads[reference][0]("dtype").call)
            if end != expected:
                say("unlike", name, end, expected)
            checked += 1
        say("checked", checked)
        return
    mode = plan["mode"]
    warm = set()
    baseline = [None]  # the ending of the item's run with no action
    after_end = [None]  # the gate's ending with the action done before the call (list actions)
    fresh = [None]  # (a frame resized) numpy's road of a frame made alike, resized before the call
    for i, name, event, action, ks in plan["items"]:
        make = roads[name][0]
        if (name, action) not in warm:
            # The road once here, before any case is forked: what its first
            # call imports and learns is done in every case alike.
            say("at", i, "warm", 0)
            ending(make(action).call)
            warm.add((name, action))

        def count():
            _, n, _, end = run(make, event, 0, action)
            return n, end, CONVERSIONS[0]

        def control(k):
            road, _, fired, end = run(make, event, k, action, control=True)
            if not fired:
                # The event did not come while numpy converted: the action
                # then comes first, as it does before the gate's read, and
                # numpy's road looks the value up afresh (pandas refuses a
                # frame resized under it).
                say("at", i, "forced", k)
                act(road, action)
            again = ending(lambda: converted(road.value()))
            return [end[0], again[0]]

        def gate(k):
            """The gate's ending and whether the action came."""
            road, _, fired, end = run(make, event, k, action)
            return end, fired

        def after():
            """numpy's road of the value with the action done first."""
            road, _, _, numpy_end = run(make, event, 0, action, control=True, before=True)
            return numpy_end

        fresh[0] = None
        if ks is None:
            say("at", i, "count", 0)
            code, out = in_fork(count)
            if code:
                say("died", i, 0, code)
                continue
            n, end, conversions = out
            ks = select(n, mode)
            say("count", i, n, ks, end)
            baseline[0] = end
            after_end[0] = None
            if name.split("|")[2] in NUMBERED:
                say("at", i, "numpy's count", 0)
                code, numpys = in_fork(lambda: numpys_count(make, action, name))
                if code or conversions != numpys:
                    # The sweep's own account of numpy's road of this input
                    # is wrong: its judgement at the gate's point would be.
                    say("unplanned", i, conversions, numpys, numpy_passes(name))
            if action in CLASS_ACTIONS + LIST_ACTIONS:
                lived, after_end[0] = gate_after(i, make, event, action, after, name, end)
                if not lived:
                    continue
            if action in RESIZES and name.endswith("|frame"):
                # A column pandas looked up before the resize, and keeps, is
                # a view of the freed cells. Where reading them does not end
                # the process (an allocator that keeps freed blocks mapped,
                # as the sanitizers' does, whose checks numpy's own code
                # lacks), numpy's road of the frame is also the lookup of a
                # frame made alike with the resize done first, no column
                # kept: pandas' own ending of a resized frame.
                say("at", i, "numpy after", 0)
                code, out = in_fork(after)
                if code == HARNESS_FAILED:
                    say("died", i, 0, code)
                fresh[0] = None if code else out[0]
        unlike = False  # an ending of the gate's neither the baseline nor a refusal
        for k in ks:
            if action in LIST_ACTIONS:
                list_case(i, k, name, make, event, action, baseline[0], after_end[0], gate, after)
                continue
            say("at", i, "control", k)
            code, numpy_end = in_fork(lambda: control(k))
            if code:
                say("died", i, k, code)
                if plan.get("skipped"):
                    # The gate all the same, where numpy's own road died: how
                    # it fares there is counted apart.
                    say("at", i, "gate where numpy died", k)
                    code, out = in_fork(lambda: gate(k))
                    say("beyond", i, k, code, out[0][0] if out else None)
                continue
            say("at", i, "gate", k)
            code, out = in_fork(lambda: gate(k))
            if code and code != HARNESS_FAILED:
                # Where numpy's own road died too: at the gate's point, found
                # by the conversions of a user's numbers begun when the
                # action came; for a class naming numpy's types, at any
                # point of numpy's own run under the event.
                at = NOTED[0]
                numpys = 0
                if at is not None and name.split("|")[2] in NUMBERED:
                    numpys = numpy_at_the_gates_point(i, k, make, event, action, at, name, after)
                if not numpys and action == FORGED_ACTION:
                    numpys = numpy_dies_elsewhere(i, k, make, event, action, after, name)
                if numpys:
                    say("died", i, k, numpys)
                    say("beyond", i, k, code, None)
                    continue
                say("at", i, "gate", k)
            if code:
                say("died", i, k, code)
                continue
            end, fired = out
            numpys = None
            if action in SETSTATE and name.split("|")[2] in HELD and not (end[2] or end == baseline[0]):
                # An array of objects holding a user's numbers given a new
                # state while numpy cast it: numpy's values are those of its
                # cast at the gate's point.
                numpys = numpys_held_endings(i, k, make, event, action, NOTED[0], name, end)
                if numpys is None:
                    continue
            if not fired:
                # Fewer events came than the run with no action counted:
                # the case ran as no case (told, and counted apart).
                say("unfired", i, k)
            say("end", i, k, end, numpy_end + [fresh[0]] * (fresh[0] is not None), numpys)
            unlike = unlike or not (end[2] or end == baseline[0])
        if action in NEW_STATES and (unlike or mode == "full"):
            # The call's ending on the value as the new state leaves it:
            # asked when an ending needs it, and of every case in the full
            # mode (where the call with the new state given before it must
            # live too).
            gate_after(i, make, event, action, after, name, baseline[0])
            if unlike and name.endswith("|frame"):
                column_left_behind(i, make, action)
    say("done")


def column_left_behind(i, make, action):
    """Told as "left behind" when a column pandas gave before the new state
    no longer reads as the frame does: the column keeps a view of the cells
    the state freed (numpy reads what now lies there, or dies). A call that
    looked the column up before the event reads it so, as numpy's own road
    of the call does: its values are then neither the frame's before nor
    after, and only its life is judged."""

    def compare():
        road = make(action)
        column = road.value()
        act(road, action)
        # The frame's values after the action, of a frame made alike that
        # gave no column before it (pandas 1.x hands the one it gave again).
        fresh = make(action)
        act(fresh, action)
        return np.asarray(column, dtype=float).tobytes() != np.asarray(fresh.value(), dtype=float).tobytes()

    say("at", i, "left behind", 0)
    code, differs = in_fork(compare)
    if code or differs:
        say("left behind", i)


def numpy_dies_elsewhere(i, k, make, event, action, after, name):
    """Where the gate's run died after a class naming numpy's types was
    given during the call: whether numpy's own conversion of the value
    dies under the same event and action at any point of its own run (the
    class given first, or at any K of numpy's own events). The class meets
    numpy's conversion wherever the gate's run was then, a point the
    control's K-th event (numpy's run alone) need not match. The exit
    status of numpy's death, told under the stage "numpy elsewhere", or 0."""
    say("at", i, "numpy elsewhere", k)
    code, _ = in_fork(after)
    return code or numpys_own_points(make, event, action, numpy_passes(name))


def gate_after(i, make, event, action, after, name, baseline):
    """The gate's ending with the action done before the call, told as
    "after" (numpy's road of the value as the action leaves it runs first:
    where it dies, nothing is told, but for a forged class the gate's quiet
    walk sees, which the gate must refuse however numpy fares: told as
    "unrefused" where it does not). Whether the gate lived, and its ending
    (None when not asked or when it died)."""
    say("at", i, "numpy after", 0)
    code, _ = in_fork(after)
    in_sight = forged_in_sight(name, action)
    if code and in_sight:
        say("numpy died", i, 0, code)
    elif code:
        say("numpy died after", i, code)
        return True, None
    say("at", i, "after", 0)
    code, end = in_fork(lambda: run(make, event, 0, action, before=True)[3])
    if code:
        say("died", i, 0, code)
        return False, None
    say("after", i, end, in_sight)
    if in_sight and not refused_at_start(name, end, baseline):
        say("unrefused", i, end)
    return True, end


# How numpy's own road of a function and input meets a list of a user's
# numbers, pass by pass: it converts the list to floats at once (asarray
# with dtype=float: "fills", numpy taking each item from the list right
# before converting it), or first makes its own array of it (asarray, then
# a float conversion of that array: "array", an array of objects holding
# the items as they were when it was made). The whole gate reads Ntrials
# in two checks (the trials check, then the bound of the binomial support).
# Every other input: one pass of "array". A pass numpy refuses is followed
# by the gate's element path (float() of each item as the value then holds
# it), but where the reading ends there (ENDS_WITH_NUMPY). The run with no
# action checks that the gate converts the value's numbers as many times as
# this says (numpys_count).
PASSES = {
    ("enforce_offset_values", "offset"): ("fills",),
    ("enforce_weights_values", "weights"): ("fills",),
    ("enforce_binomial_support", "Ntrials"): ("fills",),
    ("capture_user_call", "offset (poisson)"): ("fills",),
    ("capture_user_call", "weights (poisson)"): ("fills",),
    ("capture_user_call", "Ntrials (binomial)"): ("array", "fills"),
}


# The inputs whose reading ends where numpy refuses the value: the beta
# check refuses it, and the bound of the binomial support is not asked of
# trials numpy cannot convert.
ENDS_WITH_NUMPY = {("enforce_beta_support", "response"), ("enforce_binomial_support", "Ntrials")}


def numpy_passes(name):
    return PASSES.get(tuple(name.split("|")[:2]), ("array",))


def element_path(name):
    """Whether the gate's road of the input reads the items one by one where
    numpy refuses the value."""
    return tuple(name.split("|")[:2]) not in ENDS_WITH_NUMPY


def numpys_passes(road, action, at, passes, element=True):
    """numpy's own passes over the road's value (looked up afresh for each,
    as the gate's road hands it to numpy), the action done inside the at-th
    conversion of a user's numbers begun (None: never; 0: before the first
    pass). A pass numpy refuses is followed, where `element`, by the
    element path: float() of each item as the value then holds it. The
    values of each pass (None: refused, and no element path, or the element
    path refused too), flat; its process dies where numpy's own road dies."""
    seen = [0]

    def on_read():
        seen[0] += 1
        if seen[0] == at:
            act(road, action)

    if at == 0:
        act(road, action)
    found = []
    ON_READ[0] = on_read
    try:
        for kind in passes:
            value = road.value()
            try:
                arr = REAL_ASARRAY(value, dtype=float) if kind == "fills" else REAL_ASARRAY(value).astype(float)
                found.append(arr.reshape(-1).tolist())
            except Exception:  # noqa: BLE001 - numpy refused the value
                if not element:
                    found.append(None)
                    continue
                try:
                    found.append([float(x) for x in value])
                except Exception:  # noqa: BLE001 - the element path refuses it too
                    found.append(None)
    finally:
        ON_READ[0] = None
    return found, seen[0]


def numpys_count(make, action, name):
    """How many conversions of a user's numbers numpy's own road of the
    value (numpys_passes, no action) begins."""
    road = make(action)
    CONVERSIONS[0] = 0
    numpys_passes(road, action, None, numpy_passes(name), element_path(name))
    return CONVERSIONS[0]


def numpys_values(make, action, at, passes):
    """The values numpy's own road gives, pass by pass, for a list of the
    road acted on once `at` conversions of its numbers had begun (None:
    never): the road's passes run on a list made alike, the action done
    inside the at-th conversion (numpys_passes). A pass numpy refuses (a
    list whose length changed while numpy filled its array) is followed, as
    the gate follows it, by the element path: float() of each item the list
    then holds (where the gate's reading ends at numpy's refusal instead,
    ENDS_WITH_NUMPY, it ends as the call does on those values: a refusal,
    or no bound asked of them). Its process dies where numpy's own road
    dies. Returns the values of the list as made and as the action leaves
    it, and the lists of values numpy's passes may give."""
    road = make(action)
    lst = road.listed
    before = [x.v for x in road.items]
    if at is None:
        return before, None, [before]
    if at == 0:
        # No conversion had begun: the action came before numpy was handed
        # the list, or while it took the list in, before it converted an
        # item. numpy's own array of objects, or its copy of a list
        # subclass, holds the items as they were; a list it fills it reads
        # as the action left it (a changed length is refused first, and the
        # element path reads the list as it then is).
        act(road, action)
        now = [x.v for x in lst]
        copies = passes[0] == "array" or type(lst) is not list
        return before, now, [now] + ([before] if copies else [])
    found, seen = numpys_passes(road, action, at, passes)
    if seen < at:
        act(road, action)  # the action came after numpy's passes
    return before, [x.v for x in lst], [values for values in found if values is not None]


# The shifts of numpy's own run under an event of the collector's: a
# collection starts at every second allocation or so, so numpy's run alone
# meets it at other allocations than the gate's run does; one or two more
# objects made first move it to the others. (From 3.12 on a collection
# is due at an allocation and runs where the interpreter next checks for
# pending work, which numpy's run alone may not reach at the gate's point.)
SHIFTS = {"collection": (0, 1, 2), "finalizer": (0, 1, 2)}


def numpys_own_points(make, event, action, passes, at=None):
    """The exit status of numpy's own conversion of the value under the
    event (in the passes of the gate's road of it), acted on at each of its
    own events (K) in each shift (SHIFTS), where `at` (when given)
    conversions of the value's numbers had then begun; 0 where it lives at
    all of them."""
    for shift in SHIFTS.get(event, (0,)):
        other = 1
        while True:
            code, _ = in_fork(lambda: run(make, event, other, action, control=True, shift=shift, passes=passes)[2])
            begun = NOTED[0]
            if begun is None or (at is not None and begun > at):
                break  # numpy's own run has no more events, or is past the gate's point
            if code and (at is None or begun == at):
                return code
            other += 1
    return 0


# The variants whose value holds a user's numbers, whose conversions tell
# where a run was when the action came: the arrays of objects among them
# (HELD: a Flaky first, or a few Nums among floats) and the lists.
HELD = ("objects", "user objects")
NUMBERED = HELD + ("user numbers", "user numbers in a list subclass")


def numpy_at_the_gates_point(i, k, make, event, action, at, name, after):
    """Where the gate's run died once `at` conversions of the value's
    numbers had begun: whether numpy's own road dies at a point of the same
    count, anywhere from the start of the at-th conversion to that of the
    next (an event may come as the next conversion is called, before its
    first statement counts it). numpy's passes acted on inside the at-th
    and inside the next conversion (numpy_to_point), or, where none had
    begun, also with the action first; and numpy's own conversion under the
    same event acted on at each of its own events that comes with `at`
    conversions begun (numpys_own_points). The exit status of numpy's
    death, told under the stage "numpy at the gate's point", or 0."""
    say("at", i, "numpy at the gate's point", k)
    code, _ = in_fork(lambda: numpy_to_point(make, action, at + 1, name))
    if code:
        return code
    if at:
        code, _ = in_fork(lambda: numpy_to_point(make, action, at, name))
    else:
        code, _ = in_fork(after)
    return code or numpys_own_points(make, event, action, numpy_passes(name), at)


def numpys_held_endings(i, k, make, event, action, at, name, end):
    """The endings of the call on the values numpy's own road gives for an
    array of objects holding a user's numbers acted on once `at`
    conversions of them had begun (the action came between the start of
    that conversion and of the next): numpy's passes over an array made
    alike, the action inside the at-th conversion, or inside the next
    (numpys_passes; at 0, also before the first pass), each list of values
    then given to the call as the caller's array holding those numbers, the
    same event armed (no action). Asked only while the gate's own ending is
    none of them. None where numpy's road dies at both points: the case is
    numpy's (told as died at that stage, the gate's ending counted apart)."""
    if at is None:
        return []
    say("at", i, "numpy at the gate's point", k)
    endings, living, code = [], False, 0
    for point in (at, at + 1):
        died, out = in_fork(lambda: numpys_passes(make(action), action, point, numpy_passes(name),
                                                  element_path(name))[0])
        if died:
            code = died
            continue
        living = True
        for values in out:
            if values is None or end in endings:
                continue
            say("at", i, "numpy's values", k)
            died, ended = in_fork(lambda: run(make, event, 0, action, values=values)[3])
            if died:
                say("died", i, k, died)
                return None
            endings.append(ended)
        if end in endings:
            break
    if not living:
        say("died", i, k, code)
        say("beyond", i, k, 0, end[0])
        return None
    return endings


def numpy_to_point(make, action, at, name):
    """numpy's own passes over the value of a road made alike, the action
    done inside the at-th conversion of a user's numbers (numpys_passes,
    the element path where the gate takes it): its process dies where
    numpy's own road dies at the gate's point."""
    numpys_passes(make(action), action, at, numpy_passes(name), element_path(name))


def list_case(i, k, name, make, event, action, baseline, after, gate, after_numpy):
    """One K of a list action. The gate's run tells (note) how many
    conversions of the list's numbers had begun when the action came: it
    came between the start of that conversion and the start of the next
    (an event may come as the next one is called, before it counts), and
    numpy's own road is taken to each in turn (numpys_values), the second
    asked only where the first does not give the gate's ending. Where it
    dies at both, the case is numpy's: told as died at that stage (numpy
    died too), the gate's ending counted apart ("beyond"). Else the gate
    must live (numpy_at_the_gates_point decides where it does not), and end
    in a refusal or as the call ends on the values numpy gave at either
    (numpys_list_endings)."""
    say("at", i, "gate", k)
    gate_code, out = in_fork(lambda: gate(k))
    at = NOTED[0]
    if gate_code == HARNESS_FAILED:
        say("died", i, k, gate_code)
        return
    if not gate_code and out[0][2]:
        # A refusal stands wherever the action came.
        end, fired = out
        if not fired:
            say("unfired", i, k)
        say("end", i, k, end, [], None)
        return
    if gate_code:
        code = numpy_at_the_gates_point(i, k, make, event, action, at, name, after_numpy) if at is not None else 0
        if code:
            say("died", i, k, code)
            say("beyond", i, k, gate_code, None)
            return
        say("at", i, "gate", k)
        say("died", i, k, gate_code)
        return
    end, fired = out
    say("at", i, "numpy at the gate's point", k)
    endings, living, code = [], False, 0
    for point in [None] if at is None else [at, at + 1]:
        died, found = in_fork(lambda: numpys_values(make, action, point, numpy_passes(name)))
        if died:
            code = died
            continue
        living = True
        endings += numpys_list_endings(i, k, make, event, action, found, end, baseline, after)
        if end in endings:
            break
    if not living:
        say("died", i, k, code)
        say("beyond", i, k, 0, end[0])
        return
    if not fired:
        say("unfired", i, k)
    say("end", i, k, end, [], endings)


def numpys_list_endings(i, k, make, event, action, found, end, baseline, after):
    """The endings of the call on the values numpy's own road gave
    (numpys_values: the list as made, as the action left it, and the values
    of numpy's passes): the ending with no action where they are the list
    as made, the ending with the action done first where they are the list
    as the action left it, else the call run (under the same event, no
    action) on a list of a user's numbers of those values, asked only while
    the gate's own ending is none of the others."""
    before, now, passes = found
    endings = []
    for values in passes:
        if values == before:
            endings.append(baseline)
        elif values == now and after is not None:
            endings.append(after)
    for values in passes:
        if end in endings:
            break
        if values == before or (values == now and after is not None):
            continue
        say("at", i, "numpy's values", k)
        code, ended = in_fork(lambda: run(make, event, 0, action, values=values)[3])
        if code:
            say("died", i, k, code)
        else:
            endings.append(ended)
    return endings


if __name__ == "__main__":
    main()
