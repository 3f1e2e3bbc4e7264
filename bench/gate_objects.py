"""The safety gate on values that run the caller's Python code, beside numpy's own conversion.

Each table puts the gate's calls beside numpy converting the same value
(`np.asarray(x, dtype=float)`, and where it differs `np.asarray(x).astype(float)`)
followed by the same rule in numpy. Rows are N = 10^6 unless --rows says
otherwise.

arrays   numpy arrays of N objects of a user's class (one with __float__ and
         its own attributes; one subclassing float), given as `offset`
         (enforce_offset_values), as a gaussian response
         (enforce_gaussian_support), as `E` of a poisson call
         (enforce_poisson_exposure, which reads E through _as_float_list),
         to _as_float_list itself, and through the whole gate
         (capture_user_call: a gaussian call with the array as response; a
         poisson call with it as E and offset). For each: time per call
         (best of --repeat), the peak memory one call adds, and the garbage
         collections one call runs (gc.callbacks 'start' events; "full" =
         those of the oldest generation).
user     lists of N numbers of a user's class: bench/gate.py's `user` table
         (its offset, support and gate calls over numpy's conversion).
same     an array of --same-rows cells (3x10^6) all holding one same object
         of a user's class, given as offset.
nested   a user's class whose __float__ calls the gate on an array of
         --inner objects (10^5); an outer list of --outer (200) of them given
         as offset. numpy's road is the same with numpy's conversion in
         __float__ and for the outer list. Peak memory of the outer call.
threads  --threads (60,000) short-lived threads, one after the other, each
         calling the gate on a small list of numbers of a user's class;
         the process's resident size (/proc/self/statm, after a collection
         and malloc_trim) before, every tenth of the way, and after; numpy's
         conversion in the same number of threads beside it.

Peak memory is bench/gate.py's measure: the process's peak resident size,
reset before the call (/proc/self/clear_refs), over the resident size before
it, with glibc's mmap threshold held at 128 KiB and the heap trimmed first,
smallest of several calls. Times are taken first, under the allocator's
usual settings. BLAS is held at one thread.

    PYTHONPATH=src python3 bench/gate_objects.py [--rows 1000000] [--tables arrays,user,same,nested,threads]
        [--repeat 5] [--same-rows 3000000] [--inner 100000] [--outer 200] [--threads 60000]

Figures only; nothing here fails.
"""
import argparse
import gc
import subprocess
import os
import sys
import threading
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_var, "1")  # before numpy loads

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gate as G  # noqa: E402  (bench/gate.py: its measures and its `user` table)

import numpy as np  # noqa: E402

S = G.S
MB = G.MB
TABLES = ("arrays", "user", "same", "nested", "threads")


# ------------------------------------------------------------ a user's numbers

class Number:
    """A number of a user's class whose objects keep their attributes."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class SubFloat(float):
    """A subclass of float: numpy reads its value without calling Python."""


ARRAY_KINDS = {
    "__float__": Number,
    "float subclass": SubFloat,
}


def object_array(items):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr


# ------------------------------------------------------------ measuring

class GcCount:
    """Collections started while it is open: all, and full (oldest generation)."""

    def __enter__(self):
        self.all = self.full = 0
        gc.callbacks.append(self._seen)
        return self

    def _seen(self, phase, info):
        if phase == "start":
            self.all += 1
            self.full += info.get("generation") == 2

    def __exit__(self, *exc):
        gc.callbacks.remove(self._seen)


def collections_of(fn):
    fn()  # what a first call sets up once is not counted
    with GcCount() as n:
        fn()
    return n.all, n.full


def peak_min(fn, calls):
    """The smallest peak of `calls` calls after one unmeasured call."""
    fn()
    return min(G.peak(fn) for _ in range(calls))


def rss_now():
    """Resident size now (/proc/self/statm), after a collection and a trim."""
    gc.collect()
    G._trim()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ------------------------------------------------------------ numpy's roads

def by_dtype(x):
    return np.asarray(x, dtype=float)


def by_astype(x):
    return np.asarray(x).astype(float)


def finite(a):
    return bool(np.isfinite(a).all())


def no_inf(a):
    return not bool(np.isinf(a).any())


def positive(a):
    return not bool((~(a > 0.0) | np.isinf(a)).any())


def as_list(a):
    return a.reshape(-1).tolist()


# ------------------------------------------------------------ tables

def array_cases(rows):
    """(kind, check, gate call, numpy by dtype, numpy by astype) for each
    array of objects of a user's class and each way the gate reads it."""
    rng = np.random.default_rng(2027)
    values = rng.uniform(0.5, 2.0, size=rows)
    response = rng.poisson(4.0, size=rows).astype(float)  # the poisson call's counts, a plain array
    out = []
    for kind, cls in ARRAY_KINDS.items():
        x = object_array([cls(v) for v in values.tolist()])

        def gaussian_rule(a):
            return G.baseline("gaussian", a, None)

        def poisson_rule(conv, x=x):
            return (G.baseline("poisson", response, None)
                    + G.values_baseline({"E": conv(x), "offset": conv(x), "model": {"response": response}}))

        calls = [
            ("offset", lambda x=x: S.enforce_offset_values({"offset": x}), finite),
            ("gaussian support",
             lambda x=x: S.enforce_gaussian_support({"model": {"response": x}}, families=("gaussian",)), no_inf),
            ("E (poisson)",
             lambda x=x: S.enforce_poisson_exposure({"E": x, "model": {"response": response}},
                                                    families=("poisson",)), positive),
            ("_as_float_list", lambda x=x: S._as_float_list("E", x), as_list),
            ("gate gaussian y", lambda x=x: S.capture_user_call((), {"family": "gaussian", "model": {"response": x}}),
             gaussian_rule),
        ]
        for check, gate_call, rule in calls:
            out.append((kind, check, gate_call,
                        lambda x=x, rule=rule: rule(by_dtype(x)), lambda x=x, rule=rule: rule(by_astype(x))))
        out.append((kind, "gate poisson E+off",
                    lambda x=x: S.capture_user_call((), {"family": "poisson", "model": {"response": response},
                                                         "E": x, "offset": x}),
                    lambda: poisson_rule(by_dtype), lambda: poisson_rule(by_astype)))
    return out


def run_arrays(opts):
    cases = array_cases(opts.rows)
    times = [[G.timed(fn, opts.repeat) for fn in case[2:]] for case in cases]
    gcs = [[collections_of(fn) for fn in case[2:]] for case in cases]
    G.fixed_mmap_threshold()
    peaks = [[peak_min(fn, 3) for fn in case[2:]] for case in cases]
    print()
    print(f"arrays of {opts.rows} objects of a user's class, best of {opts.repeat} calls; numpy = np.asarray(x, "
          f"dtype=float), astype = np.asarray(x).astype(float), each then the rule; MB = peak added by one call; "
          f"gcs = collections one call runs (full ones)")
    header = (f"{'objects':14} {'read as':18} | {'gate ms':>8} {'numpy ms':>8} {'astype ms':>9} {'gate/np':>7} | "
              f"{'gate MB':>7} {'numpy MB':>8} {'astype MB':>9} | {'gate gcs':>12} {'numpy gcs':>10} "
              f"{'astype gcs':>10}")
    print(header)
    print("-" * len(header))
    for (kind, check, *_), t, n, m in zip(cases, times, gcs, peaks):
        print(f"{kind:14} {check:18} | {t[0] * 1e3:8.1f} {t[1] * 1e3:8.1f} {t[2] * 1e3:9.1f} {t[0] / t[1]:7.2f} | "
              f"{m[0] / MB:7.1f} {m[1] / MB:8.1f} {m[2] / MB:9.1f} | {gc_text(n[0]):>12} {gc_text(n[1]):>10} "
              f"{gc_text(n[2]):>10}")
    del cases
    gc.collect()


def gc_text(n):
    return f"{n[0]} ({n[1]})"


def run_user(opts):
    # bench/gate.py's own table of lists of numbers of a user's class.
    def time_of(call, rows):
        return G.timed(call, G.repeats(rows))

    def peak_of_call(call, rows):
        return G.peak_of(call)

    times = G.measure(G.user_rows, [opts.rows], time_of)
    G.fixed_mmap_threshold()
    peaks = G.measure(G.user_rows, [opts.rows], peak_of_call)
    print()
    print("(bench/gate.py's table)", end="")
    G.print_user(opts.rows, times, peaks)
    gc.collect()


def print_roads(title, calls, repeat, peak_calls, baseline, width):
    """Times (best of `repeat`), collections and peaks (least of
    `peak_calls`) of each (road, call), printed as a table under `title`,
    each time also over that of calls[baseline]."""
    times = [G.timed(fn, repeat) for _, fn in calls]
    gcs = [collections_of(fn) for _, fn in calls]
    G.fixed_mmap_threshold()
    peaks = [peak_min(fn, peak_calls) for _, fn in calls]
    print()
    print(title)
    header = f"{'road':{width}} | {'ms':>9} {'/numpy':>7} | {'peak MB':>8} | {'gcs (full)':>12}"
    print(header)
    print("-" * len(header))
    for (name, _), t, m, n in zip(calls, times, peaks, gcs):
        print(f"{name:{width}} | {t * 1e3:9.1f} {t / times[baseline]:7.2f} | {m / MB:8.1f} | {gc_text(n):>12}")


def run_same(opts):
    one = Number(1.5)
    x = object_array([one]) if opts.same_rows == 1 else np.full(opts.same_rows, one, dtype=object)
    calls = [("gate offset", lambda: S.enforce_offset_values({"offset": x})),
             ("numpy", lambda: finite(by_dtype(x))),
             ("astype", lambda: finite(by_astype(x)))]
    print_roads(f"an array of {opts.same_rows} cells all holding one same object of a user's class, as offset; "
                f"best of {opts.repeat}; the array's own cells: {x.nbytes / MB:.1f} MB",
                calls, opts.repeat, 3, baseline=1, width=12)


def nested_classes(inner):
    """The outer items' classes: __float__ reads the inner array through the
    gate (_as_float_list, or the offset check) or through numpy."""

    class ThroughList:
        def __float__(self):
            return S._as_float_list("x", inner)[0]

    class ThroughOffset:
        def __float__(self):
            S.enforce_offset_values({"offset": inner})
            return 1.0

    class ThroughNumpy:
        def __float__(self):
            return float(np.asarray(inner, dtype=float)[0])

    return ThroughList, ThroughOffset, ThroughNumpy


def run_nested(opts):
    inner = object_array([Number(float(v)) for v in
                          np.random.default_rng(2028).uniform(0.5, 2.0, size=opts.inner).tolist()])
    through_list, through_offset, through_numpy = nested_classes(inner)
    outer = {cls: [cls() for _ in range(opts.outer)] for cls in (through_list, through_offset, through_numpy)}

    def gate_outer(cls):
        return lambda: S.enforce_offset_values({"offset": outer[cls]})

    def numpy_outer(cls):
        return lambda: finite(by_dtype(outer[cls]))

    calls = [
        ("gate outer, _as_float_list inner", gate_outer(through_list)),
        ("gate outer, offset check inner", gate_outer(through_offset)),
        ("gate outer, numpy inner", gate_outer(through_numpy)),
        ("numpy outer, numpy inner", numpy_outer(through_numpy)),
    ]
    repeat = max(1, min(opts.repeat, 2))
    print_roads(f"nested: an outer list of {opts.outer} objects whose __float__ reads an array of {opts.inner} "
                f"objects of a user's class (one array shared by all), the outer list given as offset; best of "
                f"{repeat}; MB = peak added by the outer call", calls, repeat, 2, baseline=-1, width=34)


def run_threads(opts):
    small = [Number(0.5 + i) for i in range(5)]
    roads = [
        ("numpy", lambda: finite(by_dtype(small))),
        ("gate", lambda: S.capture_user_call((), {"family": "gaussian", "model": {"response": small}})),
    ]
    G.fixed_mmap_threshold()
    steps = 10
    print()
    print(f"threads: {opts.threads} short-lived threads one after the other, each calling once on a list of "
          f"{len(small)} numbers of a user's class; resident size growth (MB) from before the first thread "
          f"(after one call in the main thread and 100 unmeasured threads)")
    header = (f"{'road':6} | " + " ".join(f"{opts.threads * k // steps:>7}" for k in range(1, steps + 1))
              + f" | {'B/thread':>9} {'s':>6}")
    print(header)
    print("-" * len(header))
    for name, fn in roads:
        fn()
        for _ in range(100):
            t = threading.Thread(target=fn)
            t.start()
            t.join()
        start = rss_now()
        marks = []
        t0 = time.perf_counter()
        for k in range(1, steps + 1):
            for _ in range(opts.threads * k // steps - opts.threads * (k - 1) // steps):
                t = threading.Thread(target=fn)
                t.start()
                t.join()
            marks.append(rss_now() - start)
        elapsed = time.perf_counter() - t0
        print(f"{name:6} | " + " ".join(f"{m / MB:7.2f}" for m in marks)
              + f" | {marks[-1] / max(1, opts.threads):9.1f} {elapsed:6.1f}")


RUNNERS = {"arrays": run_arrays, "user": run_user, "same": run_same, "nested": run_nested,
           "threads": run_threads}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--tables", default=",".join(TABLES), help="comma-separated, of " + ", ".join(TABLES))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--same-rows", type=int, default=3_000_000)
    parser.add_argument("--inner", type=int, default=100_000)
    parser.add_argument("--outer", type=int, default=200)
    parser.add_argument("--threads", type=int, default=60_000)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    tables = [name for name in opts.tables.split(",") if name]
    if not opts.child:
        print(f"python {sys.version.split()[0]}, numpy {np.__version__}, quorval._safety from {S.__file__}; "
              f"peak memory measured as: {G.PEAK_KIND}")
        sys.stdout.flush()
    if len(tables) == 1:
        RUNNERS[tables[0]](opts)
        return
    # Each table in a process of its own: the allocator's settings, which the
    # peaks change for good, and the heap one table leaves do not reach the next.
    for name in tables:
        args = [f"--rows={opts.rows}", f"--repeat={opts.repeat}", f"--same-rows={opts.same_rows}",
                f"--inner={opts.inner}", f"--outer={opts.outer}", f"--threads={opts.threads}"]
        subprocess.run([sys.executable, os.path.abspath(__file__), *args, f"--tables={name}", "--child"], check=False)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
