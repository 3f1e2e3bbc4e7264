"""Overhead of the safety gate on a small, realistic model call.

Prints microseconds per call of ``capture_user_call`` beside a trivial
baseline that only takes the snapshot (a dict copy plus the two keys the gate
adds), so the figure shows what the checks themselves cost.

    python bench/gate_overhead.py [--repeat 7] [--number 20000]

Runs against the installed package, or against ``src/`` after an in-place
developer build (``scripts/dev_build.sh``).
"""

import argparse
import os
import sys
import timeit

try:
    import quorval._safety as gate
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    import quorval._safety as gate


def realistic_call():
    n = 50
    data = {
        "y": [0.1 * i - 2.0 for i in range(n)],
        "x": [float(i % 7) for i in range(n)],
        "idx": list(range(1, n + 1)),
    }
    model = {
        "response": "y",
        "fixed": ["x"],
        "random": [{"id": "idx", "model": "iid"}],
    }
    control = {
        "family": {"hyper": [{"prior": "loggamma", "param": [1.0, 5e-05]}]},
        "predictor": {"compute": True},
        "compute": {"dic": True, "cpo": False, "waic": 1, "config": 0},
        "vesk": {"strategy": "simplified.laplace", "int.strategy": "ccd"},
    }
    kwargs = {
        "family": "gaussian",
        "model": model,
        "data": data,
        "control": control,
        "quantiles": [0.025, 0.5, 0.975],
        "safe": True,
    }
    return (), kwargs


def baseline(args, kwargs):
    snapshot = dict(kwargs)
    snapshot["__args__"] = args
    snapshot["__families__"] = ("gaussian",)
    return snapshot


def per_call_us(fn, args, kwargs, repeat, number):
    times = timeit.repeat(lambda: fn(args, kwargs), repeat=repeat, number=number)
    return min(times) / number * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=20000)
    opts = parser.parse_args()

    # Checks that are not in this build yet are stood in by no-ops, and said so.
    missing = [n for n in gate.__all__ if not hasattr(gate, n)]
    for name in missing:
        setattr(gate, name, lambda kwargs, *, families=None: None)

    args, kwargs = realistic_call()
    try:
        gate.capture_user_call(args, kwargs)
    except gate.SafetyError as exc:
        # The call is meant to pass; if a rule refuses it, drop the optional
        # parts so the figure still measures a passing call.
        print(f"note: the gate refused the sample call ({exc}); measuring without random effects")
        kwargs["model"].pop("random", None)
        kwargs["control"].pop("family", None)
        gate.capture_user_call(args, kwargs)

    gate_us = per_call_us(gate.capture_user_call, args, kwargs, opts.repeat, opts.number)
    base_us = per_call_us(baseline, args, kwargs, opts.repeat, opts.number)

    print(f"python {sys.version.split()[0]}, quorval._safety from {gate.__file__}")
    if missing:
        print(f"note: {len(missing)} checks not in this build, stood in by no-ops: "
              + ", ".join(missing))
    print(f"{'capture_user_call (34 checks)':<36}{gate_us:10.2f} us/call")
    print(f"{'baseline (snapshot only)':<36}{base_us:10.2f} us/call")
    print(f"{'gate overhead':<36}{gate_us - base_us:10.2f} us/call")


if __name__ == "__main__":
    main()
