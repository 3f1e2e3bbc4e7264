"""The safety gate on large responses and numeric arguments, beside plain numpy.

For the families poisson, binomial (with Ntrials) and gaussian, on 10^6 rows
given as a pandas DataFrame column and as a numpy array, prints the time per
call of `capture_user_call` and of the family's support check alone, and the
peak memory traced during one call (tracemalloc; numpy reports its buffers to
it), beside a plain numpy baseline doing the same conversions and masks.

A second table does the same for the value checks of the other numeric
arguments: a poisson call with E, offset and weights, and a gaussian call with
scale. There "checks" are those value checks alone, and the baselines are the
same conversions and masks in plain numpy (array to array, without the detour
through a list of floats), plus the support rule for the whole gate.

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
    trials = counts + rng.integers(1, 5, size=rows)  # at least one trial each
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


def values_baseline(kwargs):
    """The value rules of E, scale, offset and weights as plain numpy writes them."""
    out = []
    if kwargs.get("E") is not None:
        e = np.asarray(kwargs["E"]).astype(float).reshape(-1)
        if e.size == 0:
            out.append("empty")
        out += e[~(e > 0.0) | np.isinf(e)][:5].tolist()
        if e.size != len(kwargs["data"]):
            out.append("length")
    if kwargs.get("scale") is not None:
        s = np.asarray(kwargs["scale"]).astype(float).reshape(-1)
        out += s[~(s > 0.0) | np.isinf(s)][:5].tolist()
    if kwargs.get("offset") is not None:
        o = np.asarray(kwargs["offset"], dtype=float).reshape(-1)
        out += o[~np.isfinite(o)][:5].tolist()
    if kwargs.get("weights") is not None:
        w = np.asarray(kwargs["weights"], dtype=float).reshape(-1)
        out += w[~np.isfinite(w) | (w <= 0.0)][:5].tolist()
    return out


VALUE_CHECKS = {
    "poisson": ["enforce_exposure_usage", "enforce_poisson_exposure", "enforce_offset_values",
                "enforce_weights_values"],
    "gaussian": ["enforce_scale_usage", "enforce_offset_values", "enforce_weights_values"],
}


def value_cases(rows):
    rng = np.random.default_rng(2025)
    counts = rng.poisson(4.0, size=rows).astype(np.int64)
    gauss = rng.normal(size=rows)
    frame = pd.DataFrame({
        "y": counts, "g": gauss,
        "E": rng.uniform(0.5, 2.0, size=rows), "off": rng.normal(size=rows),
        "w": rng.uniform(0.1, 1.0, size=rows), "s": rng.uniform(0.5, 2.0, size=rows),
    })
    arrays = {k: frame[k].to_numpy(copy=True) for k in frame.columns}
    out = []
    for kind, src in (("DataFrame", frame), ("ndarray", arrays)):
        out.append(("poisson", kind, {"family": "poisson", "model": {"response": "y"}, "data": frame,
                                      "E": src["E"], "offset": src["off"], "weights": src["w"]}))
    for kind, src in (("DataFrame", frame), ("ndarray", arrays)):
        out.append(("gaussian", kind, {"family": "gaussian", "model": {"response": "g"}, "data": frame,
                                       "scale": src["s"]}))
    return out


def values_main(rows, repeat):
    print()
    print("E, offset and weights (poisson); scale (gaussian); checks = the value checks alone")
    header = (f"{'family':9} {'input':9} | {'gate ms':>8} {'np ms':>8} {'checks ms':>9} {'np ms':>8} | "
              f"{'gate/np':>7} {'checks/np':>9} | {'gate MB':>7} {'np MB':>7} {'checks MB':>9} {'np MB':>7}")
    print(header)
    print("-" * len(header))
    for family, kind, kwargs in value_cases(rows):
        names = VALUE_CHECKS[family]
        families = (family,)

        def gate():
            return S.capture_user_call((), kwargs)

        def checks():
            for name in names:
                if name in ("enforce_offset_values", "enforce_weights_values"):
                    getattr(S, name)(kwargs)
                else:
                    getattr(S, name)(kwargs, families=families)

        def plain_checks():
            return values_baseline(kwargs)

        def plain_gate():
            return baseline_from_kwargs(family, kwargs) + values_baseline(kwargs)

        assert plain_gate() == [], "the benchmark data must pass the rules"
        t_gate, t_np_gate = timed(gate, repeat), timed(plain_gate, repeat)
        t_chk, t_np_chk = timed(checks, repeat), timed(plain_checks, repeat)
        m_gate, m_np_gate, m_chk, m_np_chk = peak(gate), peak(plain_gate), peak(checks), peak(plain_checks)
        print(f"{family:9} {kind:9} | {t_gate * 1e3:8.2f} {t_np_gate * 1e3:8.2f} {t_chk * 1e3:9.2f} "
              f"{t_np_chk * 1e3:8.2f} | {t_gate / t_np_gate:7.2f} {t_chk / t_np_chk:9.2f} | "
              f"{m_gate / 2**20:7.1f} {m_np_gate / 2**20:7.1f} {m_chk / 2**20:9.1f} {m_np_chk / 2**20:7.1f}")


if __name__ == "__main__":
    main()
    values_main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000, 21)
