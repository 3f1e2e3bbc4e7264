"""The offset check and the gaussian support check on exact inputs, beside numpy.

Calls `enforce_offset_values({"offset": x})` and
`enforce_gaussian_support({"model": {"response": x}}, families=("gaussian",))`
--calls times each (3 unless given) on each input, and numpy's road for the
same rules (`np.asarray(x, dtype=float)`, then np.isfinite / np.isinf) as
many times, and prints the best time per call of each. --checks adds E of
a poisson call (enforce_poisson_exposure), _as_float_list and the whole
gate (capture_user_call, x as a gaussian response).

Inputs (--inputs, comma-separated): `list`, an exact list of --rows (10^6)
Python floats; `array`, a float64 array of as many; `objects`, a numpy
array of as many objects of a user's class with __float__.

Small and deterministic so that it can be run under callgrind
(bench/instructions.py does): `--road gate` or `--road numpy` makes only
that road's calls, and `--calls 0` builds the inputs and makes no call, the
run whose count is subtracted to leave the calls' own.

    PYTHONPATH=src python3 bench/gate_exact.py [--rows 1000000] [--calls 3] [--inputs list,array]
        [--checks offset,support,E,list,gate] [--road both]

Figures only; nothing here fails.
"""
import argparse
import os
import sys
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_var, "1")  # before numpy loads

try:
    import quorval._safety as S
except ImportError:  # run from a checkout without PYTHONPATH
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    import quorval._safety as S

import numpy as np

try:
    # The gate's first support check imports pandas (to know its frames);
    # imported here by every run, the base run too, so that the counts of
    # the calls are theirs and not pandas's import.
    import pandas  # noqa: F401
except ImportError:
    pass


class Number:
    """A number of a user's class whose objects keep their attributes."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def make_input(kind, rows):
    values = np.random.default_rng(2029).uniform(0.5, 2.0, size=rows)  # passes every rule, E's too
    if kind == "list":
        return values.tolist()
    if kind == "array":
        return values
    if kind == "objects":
        arr = np.empty(rows, dtype=object)
        arr[:] = [Number(v) for v in values.tolist()]
        return arr
    raise SystemExit(f"gate_exact.py: unknown input {kind!r} (list, array, objects)")


def positive(a):
    return not bool((~(a > 0.0) | np.isinf(a)).any())


def calls_on(x):
    """check name: (label, gate call, numpy's road)."""
    counts = np.ones(len(x))  # the poisson call's response, a plain array of E's length
    return {
        "offset": ("offset",
                   lambda: S.enforce_offset_values({"offset": x}),
                   lambda: bool(np.isfinite(np.asarray(x, dtype=float)).all())),
        "support": ("gaussian support",
                    lambda: S.enforce_gaussian_support({"model": {"response": x}}, families=("gaussian",)),
                    lambda: not bool(np.isinf(np.asarray(x, dtype=float)).any())),
        "E": ("E (poisson)",
              lambda: S.enforce_poisson_exposure({"E": x, "model": {"response": counts}}, families=("poisson",)),
              lambda: positive(np.asarray(x, dtype=float))),
        "list": ("_as_float_list",
                 lambda: S._as_float_list("E", x),
                 lambda: np.asarray(x, dtype=float).reshape(-1).tolist()),
        "gate": ("gate gaussian y",
                 lambda: S.capture_user_call((), {"family": "gaussian", "model": {"response": x}}),
                 lambda: not bool(np.isinf(np.asarray(x, dtype=float)).any())),
    }


def best_of(fn, calls):
    best = float("inf")
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--calls", type=int, default=3)
    parser.add_argument("--inputs", default="list,array")
    parser.add_argument("--checks", default="offset,support", help="comma-separated, of offset, support, E, "
                        "list (_as_float_list), gate (capture_user_call, gaussian)")
    parser.add_argument("--road", choices=("both", "gate", "numpy"), default="both")
    opts = parser.parse_args()
    inputs = [(kind, make_input(kind, opts.rows)) for kind in opts.inputs.split(",") if kind]
    if opts.calls <= 0:
        return
    print(f"rows={opts.rows}, best of {opts.calls} calls")
    header = f"{'input':8} {'check':17} | {'gate ms':>8} {'numpy ms':>8} {'gate/np':>7}"
    print(header)
    print("-" * len(header))
    for kind, x in inputs:
        calls = calls_on(x)
        for check, gate, plain in (calls[name] for name in opts.checks.split(",") if name):
            t_gate = best_of(gate, opts.calls) if opts.road != "numpy" else float("nan")
            t_np = best_of(plain, opts.calls) if opts.road != "gate" else float("nan")
            print(f"{kind:8} {check:17} | {t_gate * 1e3:8.2f} {t_np * 1e3:8.2f} {t_gate / t_np:7.2f}")


if __name__ == "__main__":
    main()
