#!/usr/bin/env python3
"""Seeded, bounded fuzzing of quorval's file readers.

Every input is made from (seed, reader, index) alone, so any one of them can
be made again. Inputs are well-formed files, damaged ones (bit flips, fields
set to huge or negative counts, truncations, junk appended, tokens replaced),
random bytes and special files (pipes, devices, a directory, a missing path).
Each must end in a Python exception or in the result a reference reader
written in plain Python and numpy gives for the same bytes (same exception
type and message, or an equal result); readers without a reference (the
graph readers) must give a sound record or an error of the kinds they name.
SystemError always counts as a fault.

The inputs run in batches, each in a child process under an address-space
limit (unless a sanitizer runtime is loaded: its shadow memory cannot live
under one). A child that crashes or hangs is reported with the input it was
on and the command that makes that input again (a gate input runs in a
process of its own: see below).

    python scripts/fuzz.py                       # 2,000 inputs, seed 16
    python scripts/fuzz.py --count 1000000 --jobs 6
    python scripts/fuzz.py --reader tripfile --count 50000 --seed 7
    python scripts/fuzz.py --replay tripfile:1234 --seed 7 --out case.bin

The gate's list inputs are fuzzed the same way ("gate"): an input's bytes
seed a nested value of lists, tuples, their subclasses (one whose len()
fails the first time), plain and numpy numbers, numbers of a user's class,
None, float64 arrays, objects read through an array protocol
(__array_interface__, __array_struct__, a ctypes buffer), some right after
an item whose __array__ moves their cells, and items whose float() or
__array__ resizes an array, put where the gate converts it (the response,
E, Ntrials, scale, offset, weights, a z model's Z, a Cmatrix), sometimes
beside a float64 array in another input. A garbage collection runs at
every allocation of the call; at one of them, at one import of the call or
at one lookup of a key of its mappings (a gc callback, the finalizer of a
garbage cycle, an import hook, a colliding key), one of the value's lists
is shortened, emptied or grown, or one of its arrays resized in place.
Each gate input runs in a process of its own, forked for it from one made
once per batch, so that it starts from the same state wherever it falls
and runs alike alone (the command to do so is given with a fault). The call
must end in a Python exception or a snapshot. It may crash or hang only
where numpy's own conversion of the same value, under the same change,
dies too: the gate hands such a value to numpy as it is, and holds only
where numpy does. So where the gate's process dies (or is stopped after
--input-timeout seconds), the value is made again from the same bytes in
new processes, with the same hooks, trigger and change, and taken down
numpy's own road for its input (a response: numpy.asarray, reshape(-1),
numpy.asarray(..., dtype=float); E, Ntrials, scale: numpy.asarray, then
astype(float); offset, weights: numpy.asarray(..., dtype=float); Z,
Cmatrix: numpy.asarray), the change landing at each count of events the
input could draw and before each step. Where numpy's road dies for any of
them, the input is counted apart ("numpy died too", and a sanitizer's
reports of those processes are dropped); where it lives for all, the
gate's crash or hang is a fault.

A new reader is one more entry in READERS: how to make a well-formed file,
how to damage one, the reference outcome for a file's bytes (or a soundness
test of its results and the error kinds it may raise), and which special
files it is given (see the helpers for int32 fields, gzip and text tokens).
"""
import argparse
import ctypes
import dataclasses
import functools
import gzip
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from typing import Any, Callable, Optional, Tuple

# ------------------------------------------------------------------ outcomes


@dataclasses.dataclass
class Outcome:
    """What a reader gave: a result, or an exception's type and text."""

    result: Any = None
    error: Optional[type] = None
    message: str = ""

    @staticmethod
    def of(call):
        try:
            return Outcome(result=call())
        except Exception as e:  # noqa: BLE001 - every ordinary error is an outcome
            return Outcome(error=type(e), message=str(e))

    def describe(self):
        if self.error is None:
            return "result %r" % (self.result,)
        return "%s(%r)" % (self.error.__name__, self.message)


# ------------------------------------------------------------------ damaging bytes

INT32_EDGES = [0, 1, -1, 2, 3, 7, 8, 255, 256, 65535, 65536, 2**24, 2**30, 2**31 - 1, -(2**31),
               -(2**31) + 1, 2**31 - 2, -2]


def interesting_int32(rng):
    if rng.random() < 0.8:
        return rng.choice(INT32_EDGES)
    return rng.randint(-(2**31), 2**31 - 1)


def set_int32(data, offset, value):
    b = bytearray(data)
    if offset + 4 <= len(b):
        struct.pack_into("=i", b, offset, value)
    return bytes(b)


def damage_bytes(rng, data, int32_fields=()):
    """One to four damages: bit flips, bytes set, an int32 field (one of
    `int32_fields`, byte offsets, or any aligned word) set to an edge value,
    a truncation, junk appended, a chunk repeated or removed."""
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        n = len(data)
        if kind < 0.2 and n:
            i = rng.randrange(n)
            data = data[:i] + bytes([data[i] ^ (1 << rng.randrange(8))]) + data[i + 1:]
        elif kind < 0.3 and n:
            i = rng.randrange(n)
            data = data[:i] + bytes([rng.choice([0, 1, 0x7F, 0x80, 0xFF])]) + data[i + 1:]
        elif kind < 0.6:
            if int32_fields and rng.random() < 0.6:
                offset = rng.choice(int32_fields)
            else:
                offset = 4 * rng.randrange(max(n // 4, 1))
            data = set_int32(data, offset, interesting_int32(rng))
        elif kind < 0.75:
            data = data[:rng.randrange(n + 1)]
        elif kind < 0.85:
            data = data + bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 24)))
        elif kind < 0.93 and n:
            i, j = sorted(rng.randrange(n + 1) for _ in range(2))
            data = data[:j] + data[i:j] + data[j:]
        elif n:
            i, j = sorted(rng.randrange(n + 1) for _ in range(2))
            data = data[:i] + data[j:]
    return data


def random_bytes(rng, most=96):
    return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, most)))


def gzipped(rng, data):
    """The bytes gzip-compressed, now and then damaged after compression."""
    packed = gzip.compress(data, mtime=0)
    if rng.random() < 0.3:
        packed = damage_bytes(rng, packed)
    return packed


TEXT_TOKENS = ["0", "1", "-1", "2", "10", "-0", "+3", "1.5", "1e3", "1e308", "1e400", "-1e400", "nan", "-nan",
               "inf", "-inf", "Infinity", "9223372036854775807", "9223372036854775808", "-9223372036854775809",
               "1e19", "2147483648", "0x1F", "1_000", "abc", "", "\t", "#", "# x", ",", ";", "1,2", "\u0661",
               "\u00a0", "\x00", "\xff", "1" * 400, "0." + "0" * 300 + "1"]


def damage_text(rng, text):
    """Token-level damage of whitespace-separated text: tokens replaced,
    dropped or doubled, lines repeated or cut, odd line ends."""
    lines = text.split("\n")
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        li = rng.randrange(len(lines))
        tokens = lines[li].split(" ")
        if kind < 0.45:
            tokens[rng.randrange(len(tokens))] = rng.choice(TEXT_TOKENS)
        elif kind < 0.55:
            del tokens[rng.randrange(len(tokens))]
        elif kind < 0.65:
            tokens.insert(rng.randrange(len(tokens) + 1), rng.choice(TEXT_TOKENS))
        elif kind < 0.75:
            lines.insert(li, lines[li])
        elif kind < 0.82:
            lines[li] = lines[li][:rng.randrange(len(lines[li]) + 1)]
        elif kind < 0.9:
            lines[li] = lines[li].replace(" ", rng.choice(["\t", "  ", " \t ", ","]))
        else:
            lines[li] = lines[li] + rng.choice(["\r", "\r\n", "\x0b", "\x0c", "\x1c"])
        if kind < 0.65:
            lines[li] = " ".join(tokens)
    return "\n".join(lines)


def text_bytes(rng, text):
    """Mostly UTF-8, sometimes Latin-1 or with stray bytes."""
    r = rng.random()
    if r < 0.85:
        return text.encode("utf-8", "surrogateescape")
    if r < 0.93:
        return text.encode("latin-1", "replace")
    data = text.encode("utf-8", "surrogateescape")
    i = rng.randrange(len(data) + 1)
    return data[:i] + bytes([rng.choice([0x80, 0xC3, 0xFE, 0xFF, 0x00])]) + data[i:]


# ------------------------------------------------------------------ the sparse-matrix file

HEADER_ERROR = "Could not read header (nrow, ncol, nnz)."
PAYLOAD_ERROR = "Unexpected end of file reading sparse matrix payload."
SPECIAL_VALUES = [0.0, -0.0, 1.0, -1.5, 1e308, -1e308, 5e-324, float("inf"), float("-inf"), float("nan")]


def tripfile_make(rng):
    nrow, ncol = rng.randint(0, 40), rng.randint(0, 40)
    nnz = rng.randint(0, 30)
    rows, cols, vals = [], [], []
    for _ in range(nnz):
        # Mostly in range, 1-based; now and then 0, negative or beyond.
        rows.append(rng.randint(1, max(nrow, 1)) if rng.random() < 0.95 else rng.choice([0, -1, nrow + 1]))
        cols.append(rng.randint(1, max(ncol, 1)) if rng.random() < 0.95 else rng.choice([0, -1, ncol + 1]))
        vals.append(rng.choice(SPECIAL_VALUES) if rng.random() < 0.1 else rng.uniform(-1e3, 1e3))
    return struct.pack("=3i%di%di%dd" % (nnz, nnz, nnz), nrow, ncol, nnz, *rows, *cols, *vals)


def tripfile_damage(rng, data):
    if rng.random() < 0.15:
        # A count the file cannot hold, the rest as it is.
        return set_int32(data, 8, rng.choice([2**31 - 1, 2**30, 2**28 + 3, -1, -(2**31), len(data)]))
    return damage_bytes(rng, data, int32_fields=(0, 4, 8))


def zero_based(raw, np):
    # The reader's indices: int32, or int64 where an index would leave int32.
    if (raw == -(2**31)).any():
        return raw.astype(np.int64) - 1
    return raw - np.int32(1)


def tripfile_reference(data):
    import numpy as np
    import scipy.sparse as sp

    if len(data) < 12:
        raise OSError(HEADER_ERROR)
    nrow, ncol, nnz = struct.unpack_from("=3i", data)
    if nnz < 0 or len(data) - 12 < 16 * nnz:
        raise OSError(PAYLOAD_ERROR)
    rows = np.frombuffer(data, "=i4", nnz, 12).copy()
    cols = np.frombuffer(data, "=i4", nnz, 12 + 4 * nnz).copy()
    vals = np.frombuffer(data, "=f8", nnz, 12 + 8 * nnz).copy()
    return sp.coo_matrix((vals, (zero_based(rows, np), zero_based(cols, np))), shape=(nrow, ncol))


def same_coo(a, b):
    import numpy as np

    return (type(a) is type(b) and a.shape == b.shape and a.row.dtype == b.row.dtype
            and a.col.dtype == b.col.dtype and a.data.dtype == b.data.dtype
            and np.array_equal(a.row, b.row) and np.array_equal(a.col, b.col)
            and a.data.tobytes() == b.data.tobytes())


# ------------------------------------------------------------------ the triplet text file


def triplet_make(rng):
    base = rng.choice([0, 1])
    lines = []
    for _ in range(rng.randint(1, 12)):
        i, j = rng.randint(base, 60), rng.randint(base, 60)
        v = rng.choice(["%d" % rng.randint(-9, 9), "%.17g" % rng.uniform(-1e3, 1e3), "%g" % rng.random()])
        lines.append("%d %d %s" % (i, j, v))
    if rng.random() < 0.1:
        lines.insert(rng.randrange(len(lines) + 1), "# comment")
    return "\n".join(lines) + rng.choice(["\n", "", "\n\n"])


def triplet_make_bytes(rng):
    return text_bytes(rng, triplet_make(rng))


def triplet_damage(rng, data):
    if rng.random() < 0.2:
        return damage_bytes(rng, data)
    return text_bytes(rng, damage_text(rng, data.decode("utf-8", "surrogateescape")))


def triplet_reference(path):
    # The numpy formulation of the dimensions of an i j v table.
    import numpy as np

    if not os.path.exists(path):
        raise FileNotFoundError("File not found: " + path)
    table = np.loadtxt(path, dtype=float)
    if table.ndim == 1:
        if table.size != 3:
            raise ValueError("Expected 3 columns in %s; got %s." % (path, table.size))
        table = table.reshape(1, 3)
    i = table[:, 0].astype(np.int64)
    j = table[:, 1].astype(np.int64)
    offset = 1 if (i.min() == 0 or j.min() == 0) else 0
    return int(i.max() + offset), int(j.max() + offset)


def same_value(a, b):
    return type(a) is type(b) and a == b


# ------------------------------------------------------------------ graph files


def random_graph(rng):
    n = rng.randint(0, 12)
    return n, [sorted(set(rng.randint(1, n) for _ in range(rng.randint(0, 3)))) if n else [] for _ in range(n)]


def graph_binary_make(rng):
    # magic -1, the node count, then per node: its number, its count, its neighbours.
    n, nbs = random_graph(rng)
    words = [-1, n]
    for i, nb in enumerate(nbs, start=1):
        words += [i, len(nb)] + nb
    return struct.pack("=%di" % len(words), *words)


def graph_binary_damage(rng, data):
    return damage_bytes(rng, data, int32_fields=(0, 4, 8, 12))


def graph_ascii_make(rng):
    n, nbs = random_graph(rng)
    sep = rng.choice([" ", " ", "\t", "  "])
    lines = [str(n)] + [sep.join(str(x) for x in [i, len(nb)] + nb) for i, nb in enumerate(nbs, start=1)]
    if rng.random() < 0.2:
        # The same tokens, laid out on other lines.
        return text_bytes(rng, " ".join(" ".join(lines).split()) + "\n")
    return text_bytes(rng, "\n".join(lines) + rng.choice(["\n", ""]))


# Reading offsets around the limits of a C integer, where a token plus the
# offset can leave int64.
OFFSET_EDGES = [0, 1, -1, 2, 2**31, -(2**31), 10**18, -(10**18), 2**62 - 1, 2**62, 2**62 + 1, -(2**62) + 1,
                -(2**62), -(2**62) - 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64]


def draw_offset(rng):
    if rng.random() < 0.8:
        return rng.choice(OFFSET_EDGES)
    return rng.randint(-(2**64), 2**64)


def graph_ascii_shifted_make(rng, offset):
    # A graph whose node and neighbour numbers are stored less the offset,
    # so that reading it with the offset gives the graph back.
    n, nbs = random_graph(rng)
    lines = [str(n)] + [" ".join(str(x) for x in [i - offset, len(nb)] + [k - offset for k in nb])
                        for i, nb in enumerate(nbs, start=1)]
    return text_bytes(rng, "\n".join(lines) + "\n")


def graph_ascii_shifted_damage(rng, data):
    # Besides the text damage: numbers near the offsets' own edges, whose
    # sum with an offset may leave int64.
    if rng.random() < 0.5:
        return triplet_damage(rng, data)
    lines = data.decode("utf-8", "surrogateescape").split("\n")
    for _ in range(rng.randint(1, 3)):
        k = rng.randrange(len(lines))
        tokens = lines[k].split() or ["0"]
        e = rng.choice(OFFSET_EDGES)
        tokens[rng.randrange(len(tokens))] = str(rng.choice([e, -e, e + 1, 1 - e, e - 1]))
        lines[k] = " ".join(tokens)
    return text_bytes(rng, "\n".join(lines))


def graph_any_make(rng):
    r = rng.random()
    if r < 0.4:
        return graph_ascii_make(rng)
    data = graph_binary_make(rng)
    return gzip.compress(data, mtime=0) if r < 0.7 else data


def graph_any_damage(rng, data):
    return triplet_damage(rng, data) if data[:1].isdigit() else graph_binary_damage(rng, data)


def valid_graph(g):
    """None for a sound graph record (or the None a reader may give), else what is wrong."""
    if g is None:
        return None
    if type(g).__name__ != "VeskGraph":
        return "not a VeskGraph: %r" % (type(g),)
    if not (isinstance(g.n, int) and g.n >= 0 and len(g.nnbs) == len(g.nbs) == g.n):
        return "node count and lists disagree"
    if not all(c == len(lst) or c == 0 for c, lst in zip(g.nnbs, g.nbs)):
        return "a neighbour count disagrees with its list"
    if sorted(k for nodes in g.cc["nodes"] for k in nodes) != list(range(1, g.n + 1)):
        return "the components do not cover the nodes once"
    return None


def graph_binary_errors():
    import zlib

    return (struct.error, ValueError, IndexError, EOFError, OSError, zlib.error)


def graph_ascii_errors():
    return (ValueError, IndexError, OverflowError, MemoryError, OSError, UnicodeDecodeError)


def graph_any_errors():
    return graph_binary_errors() + graph_ascii_errors()


# ------------------------------------------------------------------ the gate under collections

# Where a value goes in a model call: (family, the call's keyword arguments
# with the value in place of VALUE).
GATE_SLOTS = [
    ("poisson", {"model": {"response": "VALUE"}}),
    ("gaussian", {"model": {"response": "VALUE"}}),
    ("poisson", {"model": {"response": [1, 2]}, "E": "VALUE"}),
    ("binomial", {"model": {"response": [1, 2]}, "Ntrials": "VALUE"}),
    ("gaussian", {"model": {"response": [0.5, 1.5]}, "scale": "VALUE"}),
    ("poisson", {"model": {"response": [1, 2]}, "offset": "VALUE"}),
    ("poisson", {"model": {"response": [1, 2]}, "weights": "VALUE"}),
    ("gaussian", {"model": {"response": [0.1, 0.2], "random": {"model": "z", "id": "g", "Z": "VALUE"}}}),
    ("gaussian", {"model": {"response": [0.1, 0.2],
                            "random": {"model": "generic0", "id": "g", "Cmatrix": "VALUE"}}}),
    # Beside a float64 array (ARRAY) in another input that the call converts.
    ("binomial", {"model": {"response": "VALUE"}, "Ntrials": "ARRAY"}),
    ("binomial", {"model": {"response": "ARRAY"}, "Ntrials": "VALUE"}),
    ("poisson", {"model": {"response": "ARRAY"}, "E": "VALUE"}),
    ("beta", {"model": {"response": "VALUE"}, "scale": "ARRAY"}),
    ("gaussian", {"model": {"response": "ARRAY", "random": {"model": "z", "id": "g", "Z": "VALUE"}}}),
]


def gate_make(rng):
    return rng.getrandbits(64).to_bytes(8, "little")


def gate_damage(rng, data):
    return gate_make(rng)


class FloatItem(float):
    """A float numpy's conversion calls into (not an exact float)."""


class ValueItem:
    """A number of a user's class (no float): numpy takes it as one value."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return float(self.v)


class ListKind(list):
    pass


class TupleKind(tuple):
    pass


class RefusesOnce(list):
    """A list whose len() fails the first time it is asked: numpy takes it
    as one value, then reads it as a sequence when it asks again."""

    def __len__(self):
        if not getattr(self, "asked", False):
            self.asked = True
            raise TypeError("no length yet")
        return list.__len__(self)


class Carrier(list):
    """A sequence numpy reads through a protocol whose answer describes
    cells of its own (`how`: its __array_interface__, its __array_struct__,
    or the buffer of a ctypes array); move() frees them for new ones."""

    def __init__(self, how, n):
        super().__init__()
        self.how, self.n = how, n
        self.real = self.cells()

    def cells(self):
        import numpy as np

        if self.how == "buffer":
            return (ctypes.c_double * self.n)(*([1.0] * self.n))
        return np.full(self.n, 1.0)

    def move(self):
        if self.how == "buffer":
            ctypes.resize(self.real, ctypes.sizeof(ctypes.c_double) * (self.n + 64))
        else:
            self.real = self.cells()
        return self.n

    def __getattr__(self, name):
        if name == "__array_interface__" and self.how == "interface":
            return self.real.__array_interface__
        if name == "__array_struct__" and self.how == "struct":
            return self.real.__array_struct__
        raise AttributeError(name)


class Mover(list):
    """An item numpy converts through __array__, which moves a carrier's
    cells or resizes an array first."""

    def __init__(self, change):
        super().__init__()
        self.change = change

    def __array__(self, dtype=None, copy=None):
        import numpy as np

        # As long as what it changed: numpy then reads that next, not a
        # ragged pair it refuses.
        n = self.change()
        return np.full(n if isinstance(n, int) else 2, 1.0, dtype=dtype)


class Resizing:
    """A number whose float() changes the call's values (once)."""

    def __init__(self, v, change):
        self.v, self.change = v, change

    def __float__(self):
        change, self.change = self.change, lambda: None
        change()
        return float(self.v)


class Collider(str):
    """A key of the call's mappings whose hash is that of the key of the
    same text: each lookup of that key runs this __eq__."""

    def __new__(cls, text, hit):
        k = str.__new__(cls, text + "\0")
        k.text, k.hit = text, hit
        return k

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        self.hit()
        return str.__eq__(self, other)


def resize_in_place(arr):
    n = arr.size
    if n > 1:
        arr.resize(1, refcheck=False)
    return n


class Shortener:
    """A garbage cycle whose finalizer changes a list when a collection
    reaches it."""

    def __init__(self, change):
        self.change = change
        self.me = self

    def __del__(self):
        self.change()


def cells(rng):
    """How many cells an array or a carrier has: a few, or now and then
    enough that its memory is a mapping of its own (see run_batch)."""
    return 20_000 if rng.random() < 0.2 else rng.randint(0, 40)


class Pool:
    """What a value holds that a change can reach: its lists and its
    arrays. A carrier's cells are moved only by the item right before it
    (see gate_value): numpy keeps what it read of a carrier, so moving one
    it has read already makes numpy itself read freed memory."""

    def __init__(self):
        self.lists, self.arrays = [], []

    def later(self, rng):
        """A change drawn when it is made, among all the value holds by
        then (an item's code reaches items after it too), of an array where
        there is one."""
        seed = rng.random()
        return lambda: self.change(random.Random(seed), prefer=("array",))()

    def change(self, rng, prefer=()):
        """A change of one of them, drawn now, made when called."""
        kinds = [k for k, there in (("list", self.lists), ("array", self.arrays)) if there]
        preferred = [k for k in kinds if k in prefer]
        kinds = preferred or kinds
        if not kinds:
            return lambda: None
        kind = rng.choice(kinds)
        if kind == "array":
            return functools.partial(resize_in_place, rng.choice(self.arrays))
        victim = rng.choice(self.lists)
        how = rng.choice(["clear", "cut", "grow"])
        cut = rng.randint(0, 3)

        def change():
            if how == "clear":
                victim.clear()
            elif how == "cut":
                del victim[cut:]
            else:
                victim.extend([1.0] * 64)

        return change


def gate_value(rng, np, pool, depth=0, special=None):
    # How often a leaf reaches the other values: drawn once for the whole value.
    if special is None:
        special = rng.choice([0.02, 0.1, 0.4])

    def leaf():
        if rng.random() < special:
            # Now and then something that reaches the other values.
            what = rng.random()
            if what < 0.3:
                arr = np.full(cells(rng), float(rng.randint(0, 5)))
                pool.arrays.append(arr)
                return arr
            if what < 0.6:
                # Read through its protocol, its cells never moved.
                return Carrier(rng.choice(["interface", "struct", "buffer"]), cells(rng))
            if what < 0.8:
                return Mover(pool.later(rng))
            return Resizing(rng.randint(0, 5), pool.later(rng))
        r = rng.random()
        if r < 0.35:
            return float(rng.randint(0, 5))
        if r < 0.5:
            return FloatItem(rng.randint(0, 5))
        if r < 0.6:
            return np.float64(rng.randint(0, 5))
        if r < 0.7:
            return np.int64(rng.randint(0, 5))
        if r < 0.8:
            return None
        if r < 0.9:
            return rng.randint(0, 5)
        if r < 0.95:
            return ValueItem(rng.randint(0, 5))
        return str(rng.randint(0, 5))

    if rng.random() < special / 2:
        # A carrier right after the item whose __array__ moves its cells:
        # numpy reads the carrier after that code has run.
        carrier = Carrier(rng.choice(["interface", "struct", "buffer"]), cells(rng))
        return [Mover(carrier.move), carrier]
    items = [gate_value(rng, np, pool, depth + 1, special) if depth < 2 and rng.random() < 0.25 else leaf()
             for _ in range(rng.randint(0, 40))]
    kind = rng.choice([list, list, list, ListKind, tuple, TupleKind, RefusesOnce])
    value = kind(items)
    if isinstance(value, list):
        pool.lists.append(value)
    return value


def salt_keys(d, hit):
    """A colliding key beside every text key of the call's mappings."""
    if type(d) is dict:
        for k in list(d):
            if isinstance(k, str):
                d[Collider(k, hit)] = None
        for v in list(d.values()):
            salt_keys(v, hit)


# The change lands at one of the first GATE_EVENTS events of its trigger.
GATE_EVENTS = 30
TRIGGERS = ["callback", "finalizer", "import", "key"]


@dataclasses.dataclass
class GateInput:
    """What an input's bytes make: the value, the call's keyword arguments
    with the value in place, the input it is put in (a key of NUMPY_ROADS),
    and the change, the event it lands at and what brings that event."""

    value: Any
    kwargs: dict
    slot: str
    change: Callable[[], Any]
    at: int
    trigger: str


def slot_of(template):
    for k, v in template.items():
        if isinstance(v, dict):
            inner = slot_of(v)
            if inner:
                return inner
        elif isinstance(v, str) and v == "VALUE":
            return k
    return None


def gate_input(data):
    """The value, the call and the change the bytes seed: made anew in each
    process that needs them, the same each time."""
    import numpy as np

    rng = random.Random(data)
    pool = Pool()
    value = gate_value(rng, np, pool)
    family, template = rng.choice(GATE_SLOTS)
    array = np.full(max(1, cells(rng)), float(rng.randint(0, 5)))
    pool.arrays.append(array)

    def put(x):
        if x == "VALUE":
            return value
        if x == "ARRAY":
            return array
        return {k: put(v) for k, v in x.items()} if isinstance(x, dict) else x

    kwargs = dict(put(template), family=family)
    change = pool.change(rng)
    at = rng.randint(1, GATE_EVENTS)
    trigger = rng.choice(TRIGGERS)
    return GateInput(value, kwargs, slot_of(template), change, at, trigger)


class Events:
    """The events of the input's trigger (the start of a collection, an
    import, a lookup of a key of the call's mappings), counted; the change
    is made at the at-th (at None: never by itself, see fire)."""

    def __init__(self, g, at):
        self.g, self.at, self.seen = g, at, 0

    def hit(self):
        self.seen += 1
        if self.seen == self.at:
            self.fire()

    def fire(self):
        if self.g.trigger == "finalizer":
            Shortener(self.g.change)  # collected by a later collection
        else:
            self.g.change()


def with_events(g, events, call):
    """call() with a collection at every allocation and the input's events
    counted by `events`."""
    import builtins
    import gc

    def hook(phase, info):
        if phase == "start" and g.trigger in ("callback", "finalizer"):
            events.hit()

    real_import = builtins.__import__

    def importing(*args, **kw):
        events.hit()
        return real_import(*args, **kw)

    if g.trigger == "key":
        salt_keys(g.kwargs, events.hit)
    gc.collect(0)
    gc.callbacks.append(hook)
    old = gc.get_threshold()
    # A young-generation collection at every allocation; the older ones stay rare.
    gc.set_threshold(1, 10**6, 10**6)
    if g.trigger == "import":
        builtins.__import__ = importing
    try:
        return call()
    finally:
        builtins.__import__ = real_import
        gc.set_threshold(*old)
        gc.callbacks.remove(hook)


def gate_call(capture, data):
    """One gate call on the value the bytes seed, with a collection at every
    allocation and the value changed at one of them, at one import or at
    one key lookup."""
    g = gate_input(data)
    return sorted(with_events(g, Events(g, g.at), lambda: capture((), g.kwargs)))


# numpy's own road for a value the gate does not read natively, by the input
# it is put in: the steps the gate hands it through, each step given what
# the one before handed back.
NUMPY_STEPS = {
    "asarray": lambda np, x: np.asarray(x),
    "astype(float)": lambda np, x: x.astype(float),
    "reshape(-1)": lambda np, x: x.reshape(-1),
    "asarray(dtype=float)": lambda np, x: np.asarray(x, dtype=float),
}
NUMPY_ROADS = {
    "response": ("asarray", "reshape(-1)", "asarray(dtype=float)"),
    "E": ("asarray", "astype(float)"),
    "Ntrials": ("asarray", "astype(float)"),
    "scale": ("asarray", "astype(float)"),
    "offset": ("asarray(dtype=float)",),
    "weights": ("asarray(dtype=float)",),
    "Z": ("asarray",),
    "Cmatrix": ("asarray",),
}
LONGEST_ROAD = max(len(steps) for steps in NUMPY_ROADS.values())


def numpy_road(data, at=None, before=None):
    """numpy's own road of the value the bytes seed, under the same hooks
    as the gate's call, with the change made at the at-th event of its
    trigger, or as step `before` of the road is reached (the gate may hand
    the value on after the event came; a key lookup or an import never
    comes inside numpy's conversion, only before it or between its steps).
    The road ends in numpy's array or in an exception (numpy refused the
    value): the process lives either way where numpy's conversion does.
    Returns how many events came."""
    import numpy as np

    g = gate_input(data)
    events = Events(g, at)
    steps = NUMPY_ROADS[g.slot]

    def road():
        x = g.value
        for k, step in enumerate(steps):
            if k == before:
                events.fire()
            x = NUMPY_STEPS[step](np, x)
        return x

    if before is None or before < len(steps):
        Outcome.of(lambda: with_events(g, events, road))
    return events.seen


def numpy_dies(data, run):
    """Where numpy's own road of the value the bytes seed dies under the
    same change, as run(work) finds it (work() in a process of its own:
    how it ended where it died, else None, and what work returned):
    "at event K: <how>" or "before step S: <how>", or None where it lives
    however the change lands. The change lands at another count of events
    in numpy's road than in the gate's, so every count the input could
    draw is tried, up to the last that comes."""
    for at in range(1, GATE_EVENTS + 1):
        died, seen = run(functools.partial(numpy_road, data, at=at))
        if died:
            return "at event %d: %s" % (at, died)
        if seen is not None and seen < at:
            break  # the change never came: nor will it at a later count
    for before in range(LONGEST_ROAD):
        died, _ = run(functools.partial(numpy_road, data, before=before))
        if died:
            return "before step %d: %s" % (before + 1, died)
    return None


def gate_warm(capture):
    """A call of each kind on plain values: what the gate loads at its first
    call is loaded before the inputs' processes are forked."""
    import numpy as np

    def put(x):
        if x == "VALUE":
            return [1.0, 2.0]
        if x == "ARRAY":
            return np.ones(2)
        return {k: put(v) for k, v in x.items()} if isinstance(x, dict) else x

    for family, template in GATE_SLOTS:
        Outcome.of(lambda: capture((), dict(put(template), family=family)))
    for steps in NUMPY_ROADS.values():
        x = [1.0, 2.0]
        for step in steps:
            x = NUMPY_STEPS[step](np, x)


def gate_valid(keys):
    return None if "__families__" in keys and "__args__" in keys else "a snapshot without its keys"


def gate_errors():
    return (Exception,)


# ------------------------------------------------------------------ the table of readers


@dataclasses.dataclass
class Reader:
    name: str
    module: str
    function: str
    make: Callable[[random.Random], bytes]              # a well-formed file
    damage: Callable[[random.Random, bytes], bytes]     # a damaged copy of one
    # The reference: from the file's bytes (by_path False) or from a
    # regular file holding them (by_path True); returns the result or raises.
    reference: Optional[Callable[[Any], Any]]
    same: Callable[[Any, Any], bool]                    # results equal
    specials: Tuple[str, ...] = ("null", "directory", "missing", "pipe")
    by_path: bool = False
    gzip: bool = False                                  # also fed gzip-compressed files
    # Without a reference: what a result must satisfy (None when sound, else
    # what is wrong) and the exception types an input may end in.
    valid: Optional[Callable[[Any], Optional[str]]] = None
    errors: Optional[Callable[[], tuple]] = None
    # Called with a reading offset after the path, drawn first for each
    # input and handed to `make` as its second argument.
    offsets: bool = False
    # Called with the input's bytes in place of a path (no file is made).
    call: Optional[Callable[[Callable, bytes], Any]] = None
    # Each input run in a process of its own, forked from one made for the
    # batch (Forker), which ran warm(fn) first: every input starts from the
    # same state, and one that crashes or hangs ends only its own process.
    forked: bool = False
    warm: Optional[Callable[[Callable], None]] = None
    # For those: where a crash or hang of an input is outside what the
    # function must survive, died_too(data, run) says so (see numpy_dies).
    died_too: Optional[Callable[[bytes, Callable], Optional[str]]] = None


READERS = [
    Reader("tripfile", "quorval.tripfile", "vesk_tripfile_read", tripfile_make, tripfile_damage,
           tripfile_reference, same_coo, specials=("null", "zero", "urandom", "directory", "missing", "pipe")),
    # No /dev/zero or /dev/urandom: a text reader given an endless device
    # reads until memory runs out, whatever it is.
    Reader("triplet_text", "quorval.tripfile", "_dim_from_triplet_text_file", triplet_make_bytes, triplet_damage,
           triplet_reference, same_value, by_path=True),
    # The graph readers: judged by the soundness of what they give and the
    # kinds of error they name.
    Reader("graph_binary", "quorval.load_adjacency", "_read_binary_internal", graph_binary_make,
           graph_binary_damage, None, same_value, gzip=True, valid=valid_graph, errors=graph_binary_errors),
    Reader("graph_ascii", "quorval.load_adjacency", "_read_ascii_internal", graph_ascii_make, triplet_damage,
           None, same_value, valid=valid_graph, errors=graph_ascii_errors),
    Reader("graph_load", "quorval.load_adjacency", "vesk_load_adjacency", graph_any_make, graph_any_damage,
           None, same_value, valid=valid_graph, errors=graph_any_errors),
    Reader("graph_ascii_offset", "quorval.load_adjacency", "_read_ascii_internal", graph_ascii_shifted_make,
           graph_ascii_shifted_damage, None, same_value, specials=("null", "missing"), valid=valid_graph,
           errors=graph_ascii_errors, offsets=True),
    Reader("gate", "quorval._safety", "capture_user_call", gate_make, gate_damage, None, same_value,
           specials=(), valid=gate_valid, errors=gate_errors, call=gate_call, forked=True, warm=gate_warm,
           died_too=numpy_dies),
]


# ------------------------------------------------------------------ one input


@dataclasses.dataclass
class Case:
    kind: str          # "bytes" or one of the special kinds
    data: bytes = b""
    args: tuple = ()   # passed after the path


def make_case(reader, seed, index, special_files=True):
    # special_files False: no endless device (no address-space limit to end it).
    rng = random.Random("%s/%s/%d" % (seed, reader.name, index))
    if reader.offsets:
        offset = draw_offset(rng)
        case = make_case_with(reader, rng, special_files, lambda r: reader.make(r, offset))
        case.args = (offset,)
        return case
    return make_case_with(reader, rng, special_files, reader.make)


def make_case_with(reader, rng, special_files, make):
    r = rng.random()
    specials = [s for s in reader.specials if special_files or s != "urandom"]
    if r < 0.03 and specials:
        # An endless device is read until the address-space limit: rarely.
        kind = rng.choices(specials, [1 if s == "urandom" else 8 for s in specials])[0]
        data = reader.damage(rng, make(rng)) if rng.random() < 0.5 else make(rng)
        return Case(kind, data if kind == "pipe" else b"")
    if r < 0.13:
        data = random_bytes(rng)
    elif r < 0.33:
        data = make(rng)
    else:
        data = reader.damage(rng, make(rng))
    if reader.gzip and rng.random() < 0.3:
        data = gzipped(rng, data)
    return Case("bytes", data)


class Feeder:
    """A pipe whose read end is opened by path; a thread writes the data."""

    def __init__(self, data):
        self.r, self.w = os.pipe()
        self.path = "/proc/self/fd/%d" % self.r
        self.thread = threading.Thread(target=self._feed, args=(data,), daemon=True)
        self.thread.start()

    def _feed(self, data):
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(self.w, view):]
        except OSError:
            pass
        finally:
            os.close(self.w)

    def close(self):
        os.close(self.r)  # a writer still blocked gets EPIPE
        self.thread.join(10)


SPECIAL_PATHS = {"null": "/dev/null", "zero": "/dev/zero", "urandom": "/dev/urandom"}


def run_case(reader, fn, case, workdir):
    """(native outcome, reference outcome or None) for one case."""
    if reader.call is not None:
        return Outcome.of(lambda: reader.call(fn, case.data)), None
    regular = os.path.join(workdir, "input")
    if case.kind == "bytes" or case.kind == "pipe":
        with open(regular, "wb") as f:
            f.write(case.data)
    if case.kind == "bytes":
        path = regular
        native = Outcome.of(lambda: fn(path, *case.args))
    elif case.kind == "pipe":
        feeder = Feeder(case.data)
        path = feeder.path
        try:
            native = Outcome.of(lambda: fn(path, *case.args))
        finally:
            feeder.close()
    elif case.kind == "directory":
        path = workdir
        native = Outcome.of(lambda: fn(path, *case.args))
    elif case.kind == "missing":
        path = os.path.join(workdir, "no such file")
        native = Outcome.of(lambda: fn(path, *case.args))
    else:
        path = SPECIAL_PATHS[case.kind]
        native = Outcome.of(lambda: fn(path, *case.args))

    if reader.reference is None or case.kind == "urandom":
        return native, None
    if case.kind in ("bytes", "pipe"):
        if reader.by_path:
            expected = Outcome.of(lambda: reader.reference(regular))
            if expected.error is not None:
                expected.message = expected.message.replace(regular, path)
        else:
            expected = Outcome.of(lambda: reader.reference(case.data))
    elif case.kind in ("null", "zero"):
        expected = Outcome.of(lambda: reader.reference(path) if reader.by_path else
                              reader.reference(b"" if case.kind == "null" else bytes(12)))
    elif reader.by_path:
        expected = Outcome.of(lambda: reader.reference(path))
    elif case.kind == "missing":
        expected = Outcome(error=FileNotFoundError, message=path)
    else:
        expected = Outcome.of(lambda: open(path, "rb", buffering=0).close())
    return native, expected


def judge(reader, native, expected):
    """None when the outcome is sound, else what is wrong."""
    if native.error is SystemError:
        return "SystemError from native code: %s" % native.message
    if reader.reference is None:
        if native.error is None:
            return reader.valid(native.result) if reader.valid else None
        if reader.errors and not issubclass(native.error, reader.errors()):
            return "an error of an unnamed kind"
        return None
    if expected is None:
        return None
    if native.error is None and expected.error is None:
        return None if reader.same(native.result, expected.result) else "results differ"
    if native.error is expected.error and native.message == expected.message:
        return None
    return "outcome differs"


# ------------------------------------------------------------------ a batch (child process)


def under_sanitizer():
    return bool(os.environ.get("QUORVAL_SANITIZER")) or "asan" in os.environ.get("LD_PRELOAD", "")


def limit_address_space(budget):
    import resource

    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    limit = vm + budget
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


# An input's process that ended by an exception past the call (a
# BaseException): the run's own fault or the function's, not a crash.
ESCAPED = 97


def how_it_ended(status, timeout):
    if os.WIFSIGNALED(status):
        if os.WTERMSIG(status) == signal.SIGALRM:
            return "hung (stopped after %d s)" % timeout
        return "ended with status %d" % -os.WTERMSIG(status)
    return "ended with status %d" % os.WEXITSTATUS(status)


def in_fork(work, timeout, err):
    """work() in a process forked from this one, stopped after `timeout`
    seconds, its standard error going to the file `err`: ("lived", what it
    returned), ("escaped", how it ended) or ("died", how it ended), and
    its process id."""
    import gc

    # Nothing young of this process's is left to collect in the new one: each
    # starts the same, whatever this one did before.
    gc.collect()
    sys.stdout.flush()
    sys.stderr.flush()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = ESCAPED
        try:
            os.close(r)
            fd = os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(fd, 2)
            os.close(fd)
            signal.alarm(timeout)
            data = json.dumps(work()).encode()
            while data:
                data = data[os.write(w, data):]
            code = 0
        except BaseException:  # noqa: BLE001 - shown, and told apart from a crash
            traceback.print_exc()
        finally:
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
    if status == 0 and chunks:
        return "lived", json.loads(b"".join(chunks)), pid
    kind = "escaped" if os.WIFEXITED(status) and os.WEXITSTATUS(status) == ESCAPED else "died"
    return kind, how_it_ended(status, timeout), pid


def forget_reports(pid):
    """Removes the sanitizers' reports of process `pid` where they go to
    files (log_path=P writes P.<pid>): those of a crash outside what the
    run judges (numpy's own road dying, the gate dying where it did too)."""
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        for option in re.split(r"[\s:,]", os.environ.get(var, "")):
            if option.startswith("log_path="):
                try:
                    os.remove("%s.%d" % (option[len("log_path="):].strip("'\""), pid))
                except OSError:
                    pass


def alone_command(reader, args, index):
    """The command that runs one input alone, in a batch of its own."""
    return "%s %s --child --reader %s --seed %s --budget %d --input-timeout %d --start %d --stop %d" % (
        sys.executable, os.path.abspath(__file__), reader.name, args.seed, args.budget, args.input_timeout,
        index, index + 1)


def run_forked(reader, fn, args, index, workdir):
    """One input of a forked reader, in a process of its own: (what it came
    to, for the counts; what is wrong, or None; the tail of its standard
    error where it did not live). A crash or hang is a fault unless
    reader.died_too finds where numpy's own conversion dies too."""
    case = make_case(reader, args.seed, index, special_files=not under_sanitizer())
    err = os.path.join(workdir, "forked.err")

    def work():
        native, expected = run_case(reader, fn, case, workdir)
        fault = judge(reader, native, expected)
        if fault:
            fault = "%s: native %s, reference %s" % (fault, native.describe()[:300],
                                                      expected.describe()[:300] if expected else "-")
        return "result" if native.error is None else native.error.__name__, fault

    kind, got, pid = in_fork(work, args.input_timeout, err)
    with open(err, "rb") as f:
        said = f.read()
    if kind == "lived":
        if said:
            os.write(2, said)
        return got[0], got[1], ""
    if kind == "died" and reader.died_too is not None:
        def run(road):
            k, got, p = in_fork(road, args.input_timeout, os.devnull)
            forget_reports(p)
            return (got, None) if k == "died" else (None, got if k == "lived" else None)

        if reader.died_too(case.data, run):
            forget_reports(pid)
            return "numpy died too", None, ""
    alone = alone_command(reader, args, index)
    if kind == "died":
        fault = "%s where numpy's own road of the value lived however the change landed" % got
    else:
        fault = "%s: an exception got past the call" % got
    return "died" if kind == "died" else "escaped", "%s; run it alone with: %s" % (fault, alone), \
        said.decode(errors="replace")[-2000:]


class Forker:
    """A process forked from the batch's before any input runs, that runs
    the inputs of forked readers each in a process forked from it: it runs
    the readers' warm() first and stays as it is, so every input starts
    from the same state (the batch's file readers change nothing of it)
    and runs alike alone. Sent "reader index" lines, it answers each with a
    line of JSON (run_forked)."""

    def __init__(self, readers, functions, args, workdir):
        to_r, to_w = os.pipe()
        back_r, back_w = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        self.pid = os.fork()
        if self.pid == 0:
            code = 1
            try:
                os.close(to_w)
                os.close(back_r)
                self.serve(readers, functions, args, workdir, to_r, back_w)
                code = 0
            except BaseException:  # noqa: BLE001 - the batch reports it as this process ends
                traceback.print_exc()
            finally:
                sys.stderr.flush()
                os._exit(code)
        os.close(to_r)
        os.close(back_w)
        self.to = os.fdopen(to_w, "w")
        self.back = os.fdopen(back_r, "r")

    @staticmethod
    def serve(readers, functions, args, workdir, rfd, wfd):
        import gc

        for reader in readers:
            if reader.warm is not None:
                reader.warm(functions[reader.name])
        # What is loaded by now is never collected in an input's process:
        # its collections leave those pages shared with this process.
        gc.collect()
        gc.freeze()
        by_name = {r.name: r for r in readers}
        with os.fdopen(rfd) as orders, os.fdopen(wfd, "w") as answers:
            for line in orders:
                name, index = line.split()
                reader = by_name[name]
                answers.write(json.dumps(run_forked(reader, functions[name], args, int(index), workdir)) + "\n")
                answers.flush()

    def run(self, reader, index):
        self.to.write("%s %d\n" % (reader.name, index))
        self.to.flush()
        line = self.back.readline()
        if not line:
            raise RuntimeError("the process that forks the inputs ended")
        return json.loads(line)

    def close(self):
        self.to.close()
        os.waitpid(self.pid, 0)
        self.back.close()


def run_batch(args):
    import importlib
    import warnings

    warnings.simplefilter("ignore")
    readers = [r for r in READERS if r.name in args.readers]
    functions = {r.name: getattr(importlib.import_module(r.module), r.function) for r in readers}
    import numpy  # noqa: F401 - loaded before the limit is set
    import scipy.sparse  # noqa: F401

    limited = not under_sanitizer()
    if limited:
        limit_address_space(args.budget << 20)
        # Blocks from 128 KiB up mapped on their own and unmapped when
        # freed: a read of freed cells then ends the child even without a
        # sanitizer, instead of reading what lies there.
        try:
            ctypes.CDLL(None).mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD
        except (OSError, AttributeError):
            pass
    out = sys.stdout
    workdir = tempfile.mkdtemp(prefix="quorval-fuzz-")
    forked = [r for r in readers if r.forked]
    forker = Forker(forked, functions, args, workdir) if forked else None
    counts = {}
    try:
        for index in range(args.start, args.stop):
            reader = readers[index % len(readers)]
            out.write("> %d\n" % index)
            out.flush()
            if reader.forked:
                what, fault, tail = forker.run(reader, index)
                if fault:
                    out.write("FAIL %s:%d %s\n" % (reader.name, index, fault))
                    for line in tail.splitlines():
                        out.write("| %s\n" % line)
            else:
                case = make_case(reader, args.seed, index, special_files=limited)
                native, expected = run_case(reader, functions[reader.name], case, workdir)
                fault = judge(reader, native, expected)
                if fault:
                    out.write("FAIL %s:%d %s: native %s, reference %s\n" % (
                        reader.name, index, fault, native.describe()[:300],
                        expected.describe()[:300] if expected else "-"))
                what = "result" if native.error is None else native.error.__name__
            counts[(reader.name, what)] = counts.get((reader.name, what), 0) + 1
    finally:
        if forker is not None:
            forker.close()
        shutil.rmtree(workdir, ignore_errors=True)
    for (name, what), n in sorted(counts.items()):
        out.write("COUNT %s %s %d\n" % (name, what, n))
    out.write("DONE\n")
    out.flush()


# ------------------------------------------------------------------ the parent


def child_env():
    env = dict(os.environ)
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = "1"
    return env


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--count", type=int, default=2000, help="inputs in all (shared among the readers)")
    p.add_argument("--seed", default="16")
    p.add_argument("--reader", action="append", dest="readers", choices=[r.name for r in READERS],
                   help="fuzz only this reader (repeatable)")
    p.add_argument("--jobs", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    p.add_argument("--batch", type=int, default=5000, help="inputs per child process")
    p.add_argument("--timeout", type=float, default=600, help="seconds a batch may take")
    p.add_argument("--budget", type=int, default=512, help="MiB of address space a child may add")
    p.add_argument("--input-timeout", type=int, default=60,
                   help="seconds a gate input, or numpy's own road of its value, may take")
    p.add_argument("--replay", metavar="READER:INDEX", help="write that input to --out and say what it is")
    p.add_argument("--out", default="fuzz-case.bin")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--stop", type=int, default=0, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    # In table order and once each, as a batch walks them: a crash report
    # names its reader by the same index.
    args.readers = [r.name for r in READERS if not args.readers or r.name in args.readers]

    if args.child:
        run_batch(args)
        return 0
    if args.replay:
        name, index = args.replay.rsplit(":", 1)
        reader = next(r for r in READERS if r.name == name)
        case = make_case(reader, args.seed, int(index))
        with open(args.out, "wb") as f:
            f.write(case.data)
        print("%s:%s is a %s input of %d bytes, written to %s%s%s" % (
            name, index, case.kind, len(case.data), args.out,
            "; read with the further arguments %r" % (case.args,) if case.args else "",
            "; its bytes seed the call %s(...) (see %s); run it alone with: %s" % (
                reader.function, reader.call.__name__, alone_command(reader, args, int(index)))
            if reader.call else ""))
        return 0

    start = time.monotonic()
    batches = [(a, min(a + args.batch, args.count)) for a in range(0, args.count, args.batch)]
    me = os.path.abspath(__file__)
    common = ["--seed", str(args.seed), "--budget", str(args.budget), "--input-timeout", str(args.input_timeout)]
    for name in args.readers:
        common += ["--reader", name]
    running, failures, counts = [], [], {}
    logs = tempfile.mkdtemp(prefix="quorval-fuzz-logs-")

    def finish(child, a, b, log, began, hung):
        with open(log) as f:
            lines = f.read().splitlines()
        current = None
        done = False
        for line in lines:
            if line.startswith("> "):
                current = int(line[2:])
            elif line.startswith("FAIL "):
                failures.append(line[5:])
            elif line.startswith("| ") and failures:
                failures[-1] += "\n" + line[2:]
            elif line.startswith("COUNT "):
                _, name, rest = line.split(" ", 2)
                what, n = rest.rsplit(" ", 1)
                counts[(name, what)] = counts.get((name, what), 0) + int(n)
            elif line == "DONE":
                done = True
        if not done:
            how = "hung (killed after %.0f s)" % (time.monotonic() - began) if hung else \
                "ended with status %s" % child.returncode
            name = args.readers[current % len(args.readers)] if current is not None else "?"
            with open(log + ".err") as f:
                tail = f.read()[-2000:]
            failures.append("%s:%s batch [%d, %d) %s; make it again with: %s --seed %s --replay %s:%s\n%s" % (
                name, current, a, b, how, me, args.seed, name, current, tail))
            # The rest of the batch still runs, in a new child.
            if current is not None and current + 1 < b:
                batches.insert(0, (current + 1, b))

    try:
        while batches or running:
            while batches and len(running) < args.jobs:
                a, b = batches.pop(0)
                log = os.path.join(logs, "%d.out" % a)
                # A child's temporary files go into our folder, so that one
                # that crashes leaves nothing behind once we remove it.
                env = child_env()
                env["TMPDIR"] = logs
                with open(log, "w") as out, open(log + ".err", "w") as err:
                    child = subprocess.Popen([sys.executable, me, "--child", "--start", str(a), "--stop", str(b)]
                                             + common, stdout=out, stderr=err, env=env)
                running.append((child, a, b, log, time.monotonic()))
            time.sleep(0.05)
            for item in list(running):
                child, a, b, log, began = item
                hung = time.monotonic() - began > args.timeout
                if child.poll() is None and not hung:
                    continue
                if hung and child.poll() is None:
                    child.kill()
                    child.wait()
                running.remove(item)
                finish(child, a, b, log, began, hung)
    finally:
        for child, *_ in running:
            child.kill()
            child.wait()
        shutil.rmtree(logs, ignore_errors=True)

    elapsed = time.monotonic() - start
    total = sum(counts.values())
    print("fuzz: seed %s, %d inputs in %.1f s (%d jobs)" % (args.seed, total, elapsed, args.jobs))
    for name in args.readers:
        parts = ["%s %d" % (what, n) for (r, what), n in sorted(counts.items()) if r == name]
        print("  %-14s %s" % (name, ", ".join(parts)))
    for f in failures:
        print("FAULT " + f)
    if failures or total != args.count:
        print("fuzz: %d faults, %d of %d inputs judged" % (len(failures), total, args.count))
        return 1
    print("fuzz: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
