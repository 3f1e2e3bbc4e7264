"""Overhead of the safety gate on small, realistic model calls.

Prints microseconds per call of ``capture_user_call`` beside a trivial
baseline that only takes the snapshot (a dict copy plus the two keys the gate
adds), so the figure shows what the checks themselves cost. Two calls are
timed: a gaussian model with one iid effect, and a poisson model with two
random effects (a temporal rw2 and a spatial bym2, their priors given by
semantic names and as a list).

    python bench/gate_overhead.py [--repeat 7] [--number 20000]

``--number 0`` builds the calls and makes the one untimed call of each
(which imports what the gate imports) and times nothing: the base run whose
instruction count bench/instructions.py subtracts.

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


def two_effects_call():
    n = 50
    data = {
        "cases": [i % 6 for i in range(n)],
        "x": [float(i % 7) for i in range(n)],
        "week": list(range(1, n + 1)),
        "region": [1 + i % 10 for i in range(n)],
    }
    model = {
        "response": "cases",
        "fixed": ["x"],
        "random": [
            {"id": "week", "model": "rw2", "scale.model": True, "constr": True,
             "hyper": {"prec": {"prior": "pc.prec", "param": [1.0, 0.01]}}},
            {"id": "region", "model": "bym2", "graph": "regions.graph", "scale.model": True,
             "hyper": [{"prior": "pc.prec", "param": [1.0, 0.01]},
                       {"prior": "pc", "param": [0.5, 0.5]}]},
        ],
    }
    control = {
        "predictor": {"compute": True},
        "compute": {"dic": True, "waic": True},
        "vesk": {"strategy": "simplified.laplace", "int.strategy": "ccd"},
    }
    kwargs = {"family": "poisson", "model": model, "data": data, "control": control}
    return (), kwargs


def baseline(args, kwargs):
    snapshot = dict(kwargs)
    snapshot["__args__"] = args
    snapshot["__families__"] = ("gaussian",)
    return snapshot


def per_call_us(fn, args, kwargs, repeat, number):
    # The gate replaces the model's `random` by its normalised list; every
    # call gets the user's own `random` back first (the baseline too,
    # so the restore cancels out of the overhead).
    model = kwargs["model"]
    random = model.get("random")

    def one_call():
        model["random"] = random
        fn(args, kwargs)

    times = timeit.repeat(one_call, repeat=repeat, number=number)
    return min(times) / number * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=20000)
    opts = parser.parse_args()

    print(f"python {sys.version.split()[0]}, quorval._safety from {gate.__file__}")
    for label, make in (("one iid effect", realistic_call),
                        ("two random effects", two_effects_call)):
        args, kwargs = make()
        try:
            gate.capture_user_call(args, kwargs)
        except gate.SafetyError as exc:
            # The calls are meant to pass; if a rule refuses one, drop the
            # optional parts so the figure still measures a passing call.
            print(f"note: the gate refused the {label} call ({exc}); measuring without "
                  "random effects")
            kwargs["model"].pop("random", None)
            kwargs["control"].pop("family", None)
            gate.capture_user_call(args, kwargs)
        if opts.number <= 0 or opts.repeat <= 0:
            continue
        gate_us = per_call_us(gate.capture_user_call, args, kwargs, opts.repeat, opts.number)
        base_us = per_call_us(baseline, args, kwargs, opts.repeat, opts.number)
        print(f"{label}:")
        print(f"  {'capture_user_call (34 checks)':<34}{gate_us:10.2f} us/call")
        print(f"  {'baseline (snapshot only)':<34}{base_us:10.2f} us/call")
        print(f"  {'gate overhead':<34}{gate_us - base_us:10.2f} us/call")


if __name__ == "__main__":
    main()
