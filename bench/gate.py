"""The safety gate on large responses, beside plain numpy.

For the families poisson, binomial (with Ntrials) and gaussian, on 10^6 rows
given as a pandas DataFrame column and as a numpy array, prints the time per
call of `capture_user_call` and of the family's support check alone, and the
peak memory traced during one call (tracemalloc; numpy reports its buffers to
it), beside a plain numpy baseline doing the same conversions and masks.

    PYTHONPATH=src python3 bench/gate.py [rows]

Figures only; nothing here fails.
"""
import os
import statistics
import sys
import time
import tracemalloc

try:
    import quorval._safety as S
except ImportError:  # run from a checkout without PYTHONPATH
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    import quorval._safety as S

import numpy as np
import pandas as pd


def baseline(family, response, ntrials):
    """The support rule as plain numpy writes it: conversion, masks, selection."""
    arr = np.asarray(np.asarray(response).reshape(-1), dtype=float).reshape(-1)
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


def timed(fn, repeat):
    fn()  # warm up
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def peak(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    fn()
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return top


def cases(rows):
    rng = np.random.default_rng(2024)
    counts = rng.poisson(4.0, size=rows).astype(np.int64)
    trials = counts + rng.integers(0, 5, size=rows)
    gauss = rng.normal(size=rows)
    frame = pd.DataFrame({"y": counts, "n": trials, "g": gauss, "x": rng.uniform(size=rows)})
    return [
        ("poisson", "DataFrame", {"family": "poisson", "model": {"response": "y"}, "data": frame}),
        ("poisson", "ndarray", {"family": "poisson", "model": {"response": counts}}),
        ("binomial", "DataFrame", {"family": "binomial", "model": {"response": "y"}, "data": frame, "Ntrials": frame["n"]}),
        ("binomial", "ndarray", {"family": "binomial", "model": {"response": counts}, "Ntrials": trials}),
        ("gaussian", "DataFrame", {"family": "gaussian", "model": {"response": "g"}, "data": frame}),
        ("gaussian", "ndarray", {"family": "gaussian", "model": {"response": gauss}}),
    ]


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = 21
    print(f"rows={rows}, median of {repeat} calls; peak = tracemalloc peak of one call")
    header = (f"{'family':9} {'input':9} | {'gate ms':>8} {'check ms':>8} {'numpy ms':>8} | "
              f"{'gate/np':>7} {'check/np':>8} | {'gate MB':>7} {'check MB':>8} {'numpy MB':>8}")
    print(header)
    print("-" * len(header))
    for family, kind, kwargs in cases(rows):
        check = getattr(S, f"enforce_{family}_support")
        families = (family,)

        def gate():
            return S.capture_user_call((), kwargs)

        def support():
            return check(kwargs, families=families)

        def plain():
            return baseline_from_kwargs(family, kwargs)

        assert plain() == [], "the benchmark data must pass the rule"
        t_gate, t_check, t_np = timed(gate, repeat), timed(support, repeat), timed(plain, repeat)
        m_gate, m_check, m_np = peak(gate), peak(support), peak(plain)
        print(f"{family:9} {kind:9} | {t_gate * 1e3:8.2f} {t_check * 1e3:8.2f} {t_np * 1e3:8.2f} | "
              f"{t_gate / t_np:7.2f} {t_check / t_np:8.2f} | "
              f"{m_gate / 2**20:7.1f} {m_check / 2**20:8.1f} {m_np / 2**20:8.1f}")


if __name__ == "__main__":
    main()
