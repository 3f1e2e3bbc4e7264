"""Instruction counts of the safety gate's benches under callgrind.

Wall time on a shared machine moves from run to run; the number of
instructions a run executes (callgrind's Ir) does not, so the same scenarios
run on two builds compare closely. Each scenario runs one Python process
under `valgrind --tool=callgrind`, against whatever quorval the PYTHONPATH
(or the environment) gives, with BLAS at one thread and PYTHONHASHSEED=0.

For each scenario the table gives its total Ir, the total of its base run
(one that imports the same modules, or builds the same inputs, and calls
nothing), their difference (the calls' own cost, numpy's baseline calls
included where the scenario makes them), and the instructions executed
inside the gate's own extension module (`_safety*.so`, self cost).

Scenarios (--only picks some, comma-separated):
  import-safety   python -c "import quorval._safety"                     (base)
  import-pandas   python -c "import numpy, pandas, quorval._safety"      (base)
  overhead-base   bench/gate_overhead.py --number 0: the two calls built and
                  made once each, nothing timed                            (base)
  overhead        bench/gate_overhead.py --repeat 3 --number 200: 600 timed
                  gate calls and 600 snapshot-only calls of each of its two
                  model calls                                              base overhead-base
  gate-support    bench/gate.py 1000000, its support table alone
                  (GATE_BENCH_TABLES=support); GATE_BENCH_REPEAT=1 and
                  GATE_BENCH_PEAKS=0 keep it to minutes: each call of a
                  case (gate, check, numpy) made twice, the warm-up and one
                  timed; with both tables, 9 timed calls and the peaks'
                  four it ran past 25 minutes                              base import-pandas
  gate-values     the same for its values table                          base import-pandas
  list-data       bench/gate_exact.py --inputs list --calls 0: an exact list
                  of 10^6 floats built, no call                            (base)
  list-gate       the offset and gaussian support checks, 3 calls each     base list-data
  list-numpy      the same rules by numpy's road, 3 calls each             base list-data
  array-data, array-gate, array-numpy
                  the same on a float64 array of 10^6                      base array-data
  objects-data, objects-gate, objects-numpy
                  on an array of 10^5 objects of a user's class: 3 calls
                  each of the two checks, E of a poisson call,
                  _as_float_list and the whole gate (gaussian response)    base objects-data

    PYTHONPATH=/path/to/src python3 bench/instructions.py [--out DIR] [--only overhead,list-gate,...]

The callgrind files stay in --out (default: a new folder in the temporary
folder), with summary.tsv. A base run is made whenever a scenario needs it.
Figures only; nothing here fails (a scenario whose process fails is shown
as failed).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def script(name):
    return os.path.join(HERE, name)


# name: (argv after the interpreter, extra environment, base scenario or None)
SCENARIOS = {
    "import-safety": (["-c", "import quorval._safety"], {}, None),
    "import-pandas": (["-c", "import numpy, pandas, quorval._safety"], {}, None),
    "overhead-base": ([script("gate_overhead.py"), "--number", "0"], {}, None),
    "overhead": ([script("gate_overhead.py"), "--repeat", "3", "--number", "200"], {}, "overhead-base"),
    "gate-support": ([script("gate.py"), "1000000"],
                     {"GATE_BENCH_TABLES": "support", "GATE_BENCH_REPEAT": "1", "GATE_BENCH_PEAKS": "0"},
                     "import-pandas"),
    "gate-values": ([script("gate.py"), "1000000"],
                    {"GATE_BENCH_TABLES": "values", "GATE_BENCH_REPEAT": "1", "GATE_BENCH_PEAKS": "0"},
                    "import-pandas"),
}


def exact(name, inputs, rows, checks):
    """name-data, name-gate and name-numpy: the inputs built alone, then with
    3 calls of each check by the gate, or by numpy's road."""
    argv = [script("gate_exact.py"), "--inputs", inputs, "--rows", str(rows), "--checks", checks]
    SCENARIOS[f"{name}-data"] = (argv + ["--calls", "0"], {}, None)
    SCENARIOS[f"{name}-gate"] = (argv + ["--road", "gate", "--calls", "3"], {}, f"{name}-data")
    SCENARIOS[f"{name}-numpy"] = (argv + ["--road", "numpy", "--calls", "3"], {}, f"{name}-data")


exact("list", "list", 1_000_000, "offset,support")
exact("array", "array", 1_000_000, "offset,support")
exact("objects", "objects", 100_000, "offset,support,E,list,gate")


def run(name, opts):
    argv, extra, _ = SCENARIOS[name]
    out = os.path.join(opts.out, f"{name}.callgrind")
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
        env[var] = "1"
    env["PYTHONHASHSEED"] = "0"
    env.update(extra)
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", opts.python, *argv]
    t0 = time.monotonic()
    with open(os.path.join(opts.out, f"{name}.log"), "w") as log:
        rc = subprocess.run(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, check=False).returncode
    seconds = time.monotonic() - t0
    if rc != 0 or not os.path.exists(out):
        return {"name": name, "failed": rc, "seconds": seconds}
    total, by_object = read_counts(out)
    own = sum(ir for ob, ir in by_object.items() if re.search(r"/_safety[.][^/]*so$", ob))
    return {"name": name, "total": total, "safety": own, "seconds": seconds}


def read_counts(path):
    """Total Ir, and the self Ir of each object file, from a callgrind file
    (one event, Ir; positions by line, the default)."""
    names = {}
    current = None
    total = None
    by_object = {}
    after_calls = False
    with open(path) as f:
        for line in f:
            c = line[0]
            if c.isdigit() or c in "+-*":
                if after_calls:  # a call's inclusive cost: not the caller's own
                    after_calls = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    by_object[current] = by_object.get(current, 0) + int(parts[1])
                continue
            after_calls = False
            if line.startswith("ob="):
                current = _name(line[3:].strip(), names)
            elif line.startswith("calls="):
                after_calls = True
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
            elif line.startswith(("cob=",)):
                _name(line[4:].strip(), names)  # defines a compressed name for later use
    if total is None:
        total = sum(by_object.values())
    return total, by_object


def _name(text, names):
    m = re.match(r"\((\d+)\)\s*(.*)", text)
    if not m:
        return text
    key, value = m.group(1), m.group(2)
    if value:
        names[key] = value
    return names.get(key, value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=None, help="folder for the callgrind files (default: a new temporary one)")
    parser.add_argument("--only", default=None, help="comma-separated scenario names")
    parser.add_argument("--python", default=sys.executable)
    opts = parser.parse_args()
    opts.out = opts.out or tempfile.mkdtemp(prefix="quorval-instructions-")
    os.makedirs(opts.out, exist_ok=True)
    wanted = [n for n in (opts.only.split(",") if opts.only else SCENARIOS) if n]
    for n in wanted:
        if n not in SCENARIOS:
            raise SystemExit(f"instructions.py: unknown scenario {n!r}; known: {', '.join(SCENARIOS)}")
    order = []
    for n in wanted:  # each base before the scenarios that need it
        base = SCENARIOS[n][2]
        if base and base not in order:
            order.append(base)
        if n not in order:
            order.append(n)

    quorval = subprocess.run([opts.python, "-c", "import quorval._safety as s; print(s.__file__)"],
                             capture_output=True, text=True, check=False).stdout.strip()
    print(f"python {opts.python}; quorval._safety from {quorval or '(not importable)'}; files in {opts.out}")
    header = (f"{'scenario':14} | {'total Ir':>16} | {'base':14} {'base Ir':>16} | {'own Ir':>16} | "
              f"{'_safety.so Ir':>16} | {'s':>6}")
    print(header)
    print("-" * len(header))
    results = {}
    with open(os.path.join(opts.out, "summary.tsv"), "w") as tsv:
        tsv.write("scenario\ttotal_ir\tbase\tbase_ir\town_ir\tsafety_so_ir\tseconds\n")
        for n in order:
            r = results[n] = run(n, opts)
            base = SCENARIOS[n][2]
            b = results.get(base) if base else None
            if "failed" in r:
                print(f"{n:14} | failed (exit status {r['failed']}; see {n}.log)")
                tsv.write(f"{n}\tfailed\t{base or ''}\t\t\t\t{r['seconds']:.0f}\n")
                continue
            base_ir = b.get("total") if b else None
            own = r["total"] - base_ir if base_ir is not None else None
            print(f"{n:14} | {r['total']:16,} | {base or '':14} {fmt(base_ir):>16} | {fmt(own):>16} | "
                  f"{r['safety']:16,} | {r['seconds']:6.0f}")
            sys.stdout.flush()
            tsv.write(f"{n}\t{r['total']}\t{base or ''}\t{'' if base_ir is None else base_ir}\t"
                      f"{'' if own is None else own}\t{r['safety']}\t{r['seconds']:.0f}\n")


def fmt(n):
    return "" if n is None else f"{n:,}"

if __name__ == "__main__":
    main()
