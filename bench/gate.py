"""The safety gate on large responses and numeric arguments, beside plain numpy.

For each size (10^5, 10^6 and 10^7 rows unless sizes are given), two tables.

The first is the response support checks of poisson, binomial (with Ntrials)
and gaussian, the data given as a pandas DataFrame column, as a numpy array
and as a plain Python list: the time per call of `capture_user_call` and of
the family's support check alone, beside a plain numpy transcription of the
same conversion and masks (`np.asarray(x, dtype=float)`, then the masks).

The second does the same for the value checks of the other numeric
arguments: a poisson call with E, offset and weights, and a gaussian call with
scale. There "checks" are those value checks alone, and the numpy baselines
are the same conversions and masks (plus the support rule for the whole
gate).

The inputs come as a DataFrame column (by name), a numpy array, a Python
list of floats and ints, a list of numpy scalars (list(arr)), and a Python
list with None for a missing response value.

The third table is lists of numbers of a user's class (up to 10^6 rows:
larger lists take minutes to build): objects with a __float__ and their own
attributes, with __slots__, with an __index__ alone, a user's sequence of
the first kind, fractions.Fraction and decimal.Decimal. Each is read by the
offset check (conversion and the finiteness rule), the gaussian support
check and the whole gate on a gaussian call, beside numpy's own conversion
and a finiteness scan: np.isfinite(np.asarray(x, dtype=float)).all().

A last table times numpy's own conversion, np.asarray(seq, dtype=float),
of a sequence of a user's class holding floats, on one the gate has not
seen and on one it has (alternated, best of several): the gate leaves the
caller's objects as they were, in speed too. Beside them, one whose
dictionary was made by reading obj.__dict__ (which makes the host build the
dictionary of an object that kept its values inline, 3.11 on; from 3.13 on
the host still reads the values kept inline).

BLAS is held at one thread (the variables are set before numpy loads,
unless the caller set them).

Times are the best of several calls. Peak memory is what one call adds at its
highest above what was in use before it (the inputs included): the process's
peak resident size, reset before the call (/proc/self/clear_refs), so native
buffers count as well as numpy's; tracemalloc's peak where that is not
available. "budget" is one float64 buffer per column the call reads
(8 bytes x rows x columns): the most a call on lists should add.

    PYTHONPATH=src python3 bench/gate.py [rows ...]
    GATE_BENCH_TABLES=user,seen PYTHONPATH=src python3 bench/gate.py 1000000   # some tables only (support, values, user, seen)
    GATE_BENCH_REPEAT=1 PYTHONPATH=src python3 bench/gate.py 1000000            # timed calls per case (default 21, 9, 5 by size)
    GATE_BENCH_PEAKS=0 PYTHONPATH=src python3 bench/gate.py 1000000             # no peaks measured (shown as nan)

Figures only; nothing here fails.
"""
import os
import sys
import time
import tracemalloc
import types

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_var, "1")  # before numpy loads
from decimal import Decimal
from fractions import Fraction

try:
    import quorval._safety as S
except ImportError:  # run from a checkout without PYTHONPATH
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    import quorval._safety as S

import numpy as np
import pandas as pd

MB = 2.0**20


# ------------------------------------------------------------ numpy baselines

def baseline(family, response, ntrials):
    """The support rule as plain numpy writes it: conversion, masks, selection."""
    arr = np.asarray(response, dtype=float).reshape(-1)
    if family == "gaussian":
        invalid = arr[np.isinf(arr)]
        return invalid[:5].tolist()
    valid_mask = ~np.isnan(arr)
    valid = arr[valid_mask]
    if valid.size == 0:
        return []
    mask = np.isinf(valid) | (valid < 0.0) | (np.abs(valid - np.round(valid)) > 1e-10)
    if ntrials is not None:
        bound = np.asarray(ntrials, dtype=float).reshape(-1)
        bound = np.full(valid.size, bound[0]) if bound.size == 1 else bound[valid_mask]
        mask |= valid > bound
    return valid[mask][:5].tolist()


def baseline_from_kwargs(family, kwargs):
    response = kwargs["model"]["response"]
    if isinstance(response, str):
        response = kwargs["data"][response]
    return baseline(family, response, kwargs.get("Ntrials"))


def values_baseline(kwargs):
    """The value rules of E, scale, offset and weights as plain numpy writes them."""
    out = []
    if kwargs.get("E") is not None:
        e = np.asarray(kwargs["E"], dtype=float).reshape(-1)
        if e.size == 0:
            out.append("empty")
        out += e[~(e > 0.0) | np.isinf(e)][:5].tolist()
        if e.size != observations(kwargs):
            out.append("length")
    if kwargs.get("scale") is not None:
        s = np.asarray(kwargs["scale"], dtype=float).reshape(-1)
        out += s[~(s > 0.0) | np.isinf(s)][:5].tolist()
    if kwargs.get("offset") is not None:
        o = np.asarray(kwargs["offset"], dtype=float).reshape(-1)
        out += o[~np.isfinite(o)][:5].tolist()
    if kwargs.get("weights") is not None:
        w = np.asarray(kwargs["weights"], dtype=float).reshape(-1)
        out += w[~np.isfinite(w) | (w <= 0.0)][:5].tolist()
    return out


def observations(kwargs):
    data = kwargs.get("data")
    return len(data) if data is not None else len(kwargs["model"]["response"])


# ------------------------------------------------------------ measuring

def timed(fn, repeat):
    fn()  # warm up
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise OSError(field)


def _peak_rss(fn):
    _trim()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from the current one
    before = _rss_kib("VmRSS")
    fn()
    return max(0, _rss_kib("VmHWM") - before) * 1024.0


def _peak_traced(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    fn()
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return float(top)


_LIBC = None


def fixed_mmap_threshold():
    """Blocks from 128 KiB up mapped on their own and unmapped when freed, so
    the resident size follows the buffers a call holds (glibc otherwise
    raises its threshold after a free and keeps such blocks in its heap)."""
    global _LIBC
    try:
        import ctypes

        _LIBC = ctypes.CDLL(None)
        _LIBC.mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD
        _LIBC.malloc_trim(0)
    except (OSError, AttributeError):
        _LIBC = None


def _trim():
    """Free heap pages back to the system: a block freed earlier and reused
    by the call then counts as the new memory it is."""
    if _LIBC is not None:
        _LIBC.malloc_trim(0)


def _choose_peak():
    try:
        _peak_rss(lambda: None)
        return _peak_rss, "resident"
    except OSError:
        return _peak_traced, "tracemalloc"


peak, PEAK_KIND = _choose_peak()


def peak_of(fn):
    """The smallest of three peaks: page-level noise only ever adds."""
    fn()
    return min(peak(fn) for _ in range(3))


def repeats(rows):
    forced = os.environ.get("GATE_BENCH_REPEAT")
    if forced:  # fewer timed calls, as under callgrind
        return max(1, int(forced))
    return 21 if rows <= 100_000 else 9 if rows <= 1_000_000 else 5


# ------------------------------------------------------------ inputs

# The response columns: where a list may hold None for a missing value.
RESPONSES = ("y", "g")


def kinds(frame, columns):
    """The same columns as a DataFrame, as numpy arrays, as Python lists of
    floats and ints, as lists of numpy scalars (list(arr)), and as Python
    lists whose response column holds None for every 100th value (a missing
    value; the other columns are plain lists, None being no valid E, offset,
    weight, scale or Ntrials)."""
    arrays = {k: frame[k].to_numpy(copy=True) for k in columns}
    lists = {k: arrays[k].tolist() for k in columns}
    scalars = {k: list(arrays[k]) for k in columns}
    missing = {k: [None if i % 100 == 50 else v for i, v in enumerate(arrays[k].tolist())]
               if k in RESPONSES else list(lists[k]) for k in columns}
    return (("DataFrame", frame), ("ndarray", arrays), ("list", lists), ("np-scalars", scalars),
            ("list+None", missing))


def support_cases(rows):
    rng = np.random.default_rng(2024)
    counts = rng.poisson(4.0, size=rows).astype(np.int64)
    trials = counts + rng.integers(1, 5, size=rows)  # at least one trial each
    gauss = rng.normal(size=rows)
    frame = pd.DataFrame({"y": counts, "n": trials, "g": gauss})
    out = []
    for kind, src in kinds(frame, ["y", "n", "g"]):
        by_name = kind == "DataFrame"
        out += [
            ("poisson", kind, 1, {"family": "poisson", "model": {"response": "y" if by_name else src["y"]},
                                  "data": frame if by_name else None}),
            ("binomial", kind, 2, {"family": "binomial", "model": {"response": "y" if by_name else src["y"]},
                                   "data": frame if by_name else None, "Ntrials": src["n"]}),
            ("gaussian", kind, 1, {"family": "gaussian", "model": {"response": "g" if by_name else src["g"]},
                                   "data": frame if by_name else None}),
        ]
    for _, _, _, kwargs in out:
        if kwargs["data"] is None:
            del kwargs["data"]
    return out


VALUE_CHECKS = {
    "poisson": ["enforce_exposure_usage", "enforce_poisson_exposure", "enforce_offset_values",
                "enforce_weights_values"],
    "gaussian": ["enforce_scale_usage", "enforce_offset_values", "enforce_weights_values"],
}


def value_cases(rows):
    rng = np.random.default_rng(2025)
    frame = pd.DataFrame({
        "y": rng.poisson(4.0, size=rows).astype(np.int64), "g": rng.normal(size=rows),
        "E": rng.uniform(0.5, 2.0, size=rows), "off": rng.normal(size=rows),
        "w": rng.uniform(0.1, 1.0, size=rows), "s": rng.uniform(0.5, 2.0, size=rows),
    })
    out = []
    for kind, src in kinds(frame, list(frame.columns)):
        # The response is a column of data for the DataFrame, the values
        # themselves otherwise, so every input of a call is of one kind.
        def response(name):
            return name if kind == "DataFrame" else src[name]

        data = {"data": frame} if kind == "DataFrame" else {}
        out.append(("poisson", kind, 4, {"family": "poisson", "model": {"response": response("y")}, **data,
                                         "E": src["E"], "offset": src["off"], "weights": src["w"]}))
        out.append(("gaussian", kind, 2, {"family": "gaussian", "model": {"response": response("g")}, **data,
                                          "scale": src["s"]}))
    return out


# The numbers of a user's class, in lists of up to this many rows.
USER_ROWS_MAX = 1_000_000


class Number:
    """A number of a user's class whose objects keep their attributes."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class SlottedNumber:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class IndexNumber:
    """float() of it goes through __index__."""

    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Sequence:
    """A sequence of no built-in type: numpy reads it by len() and position."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


USER_KINDS = {
    "__float__": lambda v: [Number(x) for x in v.tolist()],
    "__slots__": lambda v: [SlottedNumber(x) for x in v.tolist()],
    "__index__": lambda v: [IndexNumber(int(x)) for x in (v * 1000).tolist()],
    "sequence": lambda v: Sequence([Number(x) for x in v.tolist()]),
    "Fraction": lambda v: [Fraction(int(x), 1000) for x in (v * 1000).tolist()],
    "Decimal": lambda v: [Decimal(int(x)).scaleb(-3) for x in (v * 1000).tolist()],
}


def user_cases(rows):
    """Kind and value of each list of numbers of a user's class."""
    values = np.random.default_rng(2026).uniform(0.5, 2.0, size=rows)
    return [(kind, make(values)) for kind, make in USER_KINDS.items()]


# ------------------------------------------------------------ tables

def support_rows(rows):
    """Name, kind, columns read, and the three calls of each support case."""
    out = []
    for family, kind, columns, kwargs in support_cases(rows):
        check = getattr(S, f"enforce_{family}_support")

        def gate(kwargs=kwargs):
            return S.capture_user_call((), kwargs)

        def support(kwargs=kwargs, check=check, families=(family,)):
            return check(kwargs, families=families)

        def plain(kwargs=kwargs, family=family):
            return baseline_from_kwargs(family, kwargs)

        assert plain() == [], "the benchmark data must pass the rule"
        out.append((family, kind, columns, (gate, support, plain)))
    return out


def value_rows(rows):
    """Name, kind, columns read, and the four calls of each value case."""
    out = []
    for family, kind, columns, kwargs in value_cases(rows):
        def gate(kwargs=kwargs):
            return S.capture_user_call((), kwargs)

        def checks(kwargs=kwargs, names=VALUE_CHECKS[family], families=(family,)):
            for name in names:
                if name in ("enforce_offset_values", "enforce_weights_values"):
                    getattr(S, name)(kwargs)
                else:
                    getattr(S, name)(kwargs, families=families)

        def plain_gate(kwargs=kwargs, family=family):
            return baseline_from_kwargs(family, kwargs) + values_baseline(kwargs)

        def plain_checks(kwargs=kwargs):
            return values_baseline(kwargs)

        assert plain_gate() == [], "the benchmark data must pass the rules"
        out.append((family, kind, columns, (gate, plain_gate, checks, plain_checks)))
    return out


def user_rows(rows):
    """Kind, columns read, and the four calls of each list of numbers of a
    user's class (none above USER_ROWS_MAX rows)."""
    out = []
    if rows > USER_ROWS_MAX:
        return out
    for kind, x in user_cases(rows):
        def offset(x=x):
            return S.enforce_offset_values({"offset": x})

        def support(x=x):
            return S.enforce_gaussian_support({"model": {"response": x}}, families=("gaussian",))

        def gate(x=x):
            return S.capture_user_call((), {"family": "gaussian", "model": {"response": x}})

        def plain(x=x):
            return bool(np.isfinite(np.asarray(x, dtype=float)).all())

        assert plain(), "the benchmark data must pass the rules"
        out.append(("user", kind, 1, (offset, support, gate, plain)))
    return out


def measure(make, sizes, what):
    """For every size and case, `what(call)` of each call of the case."""
    figures = {}
    for rows in sizes:
        for family, kind, _, calls in make(rows):
            figures[rows, family, kind] = [what(call, rows) for call in calls]
    return figures


def print_support(rows, times, peaks):
    print(f"response support checks, rows={rows}, best of {repeats(rows)} calls; MB = peak added by one call")
    header = (f"{'family':9} {'input':10} | {'gate ms':>8} {'check ms':>8} {'numpy ms':>8} | "
              f"{'gate/np':>7} {'check/np':>8} | {'gate MB':>7} {'check MB':>8} {'numpy MB':>8} {'budget':>7}")
    print(header)
    print("-" * len(header))
    for family, kind, columns, _ in support_cases_shape():
        t_gate, t_check, t_np = times[rows, family, kind]
        m_gate, m_check, m_np = peaks[rows, family, kind]
        print(f"{family:9} {kind:10} | {t_gate * 1e3:8.2f} {t_check * 1e3:8.2f} {t_np * 1e3:8.2f} | "
              f"{t_gate / t_np:7.2f} {t_check / t_np:8.2f} | "
              f"{m_gate / MB:7.1f} {m_check / MB:8.1f} {m_np / MB:8.1f} {8 * rows * columns / MB:7.1f}")


def print_values(rows, times, peaks):
    print()
    print(f"E, offset and weights (poisson); scale (gaussian); rows={rows}; checks = the value checks alone")
    header = (f"{'family':9} {'input':10} | {'gate ms':>8} {'np ms':>8} {'checks ms':>9} {'np ms':>8} | "
              f"{'gate/np':>7} {'checks/np':>9} | {'gate MB':>7} {'np MB':>7} {'checks MB':>9} {'np MB':>7} "
              f"{'budget':>7}")
    print(header)
    print("-" * len(header))
    for family, kind, columns, _ in value_cases_shape():
        t_gate, t_np_gate, t_chk, t_np_chk = times[rows, family, kind]
        m_gate, m_np_gate, m_chk, m_np_chk = peaks[rows, family, kind]
        print(f"{family:9} {kind:10} | {t_gate * 1e3:8.2f} {t_np_gate * 1e3:8.2f} {t_chk * 1e3:9.2f} "
              f"{t_np_chk * 1e3:8.2f} | {t_gate / t_np_gate:7.2f} {t_chk / t_np_chk:9.2f} | "
              f"{m_gate / MB:7.1f} {m_np_gate / MB:7.1f} {m_chk / MB:9.1f} {m_np_chk / MB:7.1f} "
              f"{8 * rows * columns / MB:7.1f}")


def user_sequence_class():
    """Sequence as a class of its own each time, its methods' code copied,
    so that the host's specialisation of the attribute reads in one class's
    code is not shared with another's."""
    methods = {name: types.FunctionType(getattr(Sequence, name).__code__.replace(), globals(), name)
               for name in ("__init__", "__len__", "__getitem__")}
    return type("UserSequence", (), methods)


def seen_sequence(rows):
    """numpy's conversion of a user's sequence of `rows` floats: one the gate
    has not seen, one it has (_as_float_list), one whose dictionary was
    read; the three converted in turn, best of several rounds."""
    values = [float(i) for i in range(rows)]
    unseen, seen, read = (user_sequence_class()(values) for _ in range(3))
    S._as_float_list("x", seen)
    read.__dict__
    best = {"unseen": float("inf"), "seen": float("inf"), "read": float("inf")}
    for _ in range(repeats(rows)):
        for name, seq in (("unseen", unseen), ("seen", seen), ("read", read)):
            t0 = time.perf_counter()
            np.asarray(seq, dtype=float)
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def print_seen(rows, best):
    print()
    print(f"numpy's np.asarray(seq, dtype=float) of a user's sequence, rows={rows}, best of {repeats(rows)} "
          f"alternated")
    header = f"{'unseen ms':>9} {'seen ms':>8} {'seen/unseen':>11} | {'__dict__ read ms':>16} {'read/unseen':>11}"
    print(header)
    print("-" * len(header))
    print(f"{best['unseen'] * 1e3:9.2f} {best['seen'] * 1e3:8.2f} {best['seen'] / best['unseen']:11.3f} | "
          f"{best['read'] * 1e3:16.2f} {best['read'] / best['unseen']:11.3f}")


def print_user(rows, times, peaks):
    if rows > USER_ROWS_MAX:
        return
    print()
    print(f"numbers of a user's class, rows={rows}: the offset check, the gaussian support check and the whole "
          f"gate, beside numpy's conversion and a finiteness scan")
    header = (f"{'input':10} | {'offset ms':>9} {'support ms':>10} {'gate ms':>8} {'numpy ms':>8} | "
              f"{'offset/np':>9} {'support/np':>10} {'gate/np':>7} | {'offset MB':>9} {'support MB':>10} "
              f"{'gate MB':>7} {'numpy MB':>8} {'budget':>7}")
    print(header)
    print("-" * len(header))
    for kind in USER_KINDS:
        t_off, t_sup, t_gate, t_np = times[rows, "user", kind]
        m_off, m_sup, m_gate, m_np = peaks[rows, "user", kind]
        print(f"{kind:10} | {t_off * 1e3:9.2f} {t_sup * 1e3:10.2f} {t_gate * 1e3:8.2f} {t_np * 1e3:8.2f} | "
              f"{t_off / t_np:9.2f} {t_sup / t_np:10.2f} {t_gate / t_np:7.2f} | "
              f"{m_off / MB:9.1f} {m_sup / MB:10.1f} {m_gate / MB:7.1f} {m_np / MB:8.1f} {8 * rows / MB:7.1f}")


def support_cases_shape():
    return support_cases(1)


def value_cases_shape():
    return value_cases(1)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000, 10_000_000]
    # Times first, under the allocator's usual settings; then the peaks.
    def time_of(call, rows):
        return timed(call, repeats(rows))

    def peak_of_call(call, rows):
        return peak_of(call)

    tables = [name for name in os.environ.get("GATE_BENCH_TABLES", "support,values,user,seen").split(",") if name]
    makers = {"support": support_rows, "values": value_rows, "user": user_rows}
    times = {name: measure(makers[name], sizes, time_of) for name in tables if name in makers}
    seen_times = {rows: seen_sequence(rows) for rows in sizes} if "seen" in tables else {}
    if os.environ.get("GATE_BENCH_PEAKS", "1") == "0":  # times only, as under callgrind: no inputs built again
        peaks = {name: {key: [float("nan")] * len(figures) for key, figures in times[name].items()} for name in times}
    else:
        fixed_mmap_threshold()
        peaks = {name: measure(makers[name], sizes, peak_of_call) for name in tables if name in makers}
    printers = {"support": print_support, "values": print_values, "user": print_user}
    print(f"peak memory measured as: {PEAK_KIND}")
    for rows in sizes:
        print()
        for name in tables:
            if name == "seen":
                print_seen(rows, seen_times[rows])
            else:
                printers[name](rows, times[name], peaks[name])


if __name__ == "__main__":
    main()
