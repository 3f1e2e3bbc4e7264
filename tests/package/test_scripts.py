"""What scripts/test.sh, scripts/dev_build.sh and scripts/safety_sweep.sh do
when they are stopped or fail, run with stand-ins for the interpreter and
the build tools (nothing is built). They run only from a checkout, where the
scripts are."""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"

pytestmark = [
    pytest.mark.skipif(not (SCRIPTS / "test.sh").is_file(), reason="runs from a checkout, beside scripts/"),
    pytest.mark.skipif(shutil.which("bash") is None or os.name != "posix", reason="needs bash"),
]

# The stand-in interpreter: the real one for -c and stdin, a stand-in for
# venv, and for pip's install and pytest either a quick success or a hang
# with a child of its own (as pip has its build backend and compilers, and
# pytest its children) until a signal ends it. Each hang writes the process
# ids of the stand-in and of its child to $STUB_PIDS.
STUB = '''\
#!{python}
import json, os, shutil, subprocess, sys, time

args = sys.argv[1:]


def record():
    # What the script asked for, and the settings it handed over.
    if os.environ.get("STUB_CALLS"):
        with open(os.environ["STUB_CALLS"], "a") as calls:
            settings = {{k: os.environ.get(k) for k in
                        ("QUORVAL_TEST_WITHOUT", "PYTHONPATH", "QUORVAL_REQUIRE_HOSTCHECK")}}
            calls.write(json.dumps([args, settings]) + "\\n")


def hang(step):
    child = subprocess.Popen([sys.executable, "-c", "import signal, time\\n"
                              "signal.signal(signal.SIGINT, signal.SIG_DFL)\\n"
                              "print(flush=True)\\ntime.sleep(600)"], stdout=subprocess.PIPE)
    child.stdout.readline()  # it has started
    with open(os.environ["STUB_PIDS"], "a") as pids:
        pids.write(f"{{os.getpid()}} {{child.pid}}\\n")
    print(step, flush=True)
    try:
        time.sleep(600)
    except KeyboardInterrupt:
        sys.exit(1 if step.startswith("[") else 2)


if args[:2] == ["-m", "venv"]:
    os.makedirs(os.path.join(args[2], "bin"), exist_ok=True)
    shutil.copy(__file__, os.path.join(args[2], "bin", "python"))
elif args[:3] == ["-m", "pip", "install"] and "--upgrade" in args:
    pass
elif args[:3] == ["-m", "pip", "wheel"]:
    record()
    tag = "cp%d%d" % sys.version_info[:2]
    folder = args[args.index("--wheel-dir") + 1]
    open(os.path.join(folder, f"quorval-0.1.0-{{tag}}-{{tag}}-linux_x86_64.whl"), "w").close()
elif args[:3] == ["-m", "pip", "install"]:
    record()
    if os.environ["STUB_HANG"] == "build":
        hang("[1/79] Building CXX object host/module.cpp.o")
    print("Successfully installed quorval")
elif args[:2] == ["-m", "pytest"]:
    record()
    if os.environ["STUB_HANG"] == "tests":
        hang("collected 5550 items")
    if os.environ.get("QUORVAL_TEST_WITHOUT") and os.environ.get("QUORVAL_TEST_WITHOUT") == os.environ.get("STUB_FAIL"):
        sys.exit(1)
elif args[:3] == ["-m", "pybind11", "--cmakedir"]:
    print(os.path.dirname(__file__))
else:
    os.execv({python!r}, [{python!r}] + args)
'''


@pytest.fixture
def tools(tmp_path):
    """A folder with the stand-in interpreter, `python`, and the environment
    the scripts run in (PATH, TMPDIR and the stand-in's settings)."""
    folder = tmp_path / "tools"
    folder.mkdir()
    stub = folder / "python"
    stub.write_text(STUB.format(python=sys.executable))
    stub.chmod(0o755)
    (tmp_path / "tmp").mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("VENV", "DEPS", "WITHOUT", "WHEELS", "QUORVAL_TEST_WITHOUT", "QUORVAL_WERROR", "LD_PRELOAD",
                        "CMAKE_BUILD_PARALLEL_LEVEL")}
    env.update(PYTHON=str(stub), TMPDIR=str(tmp_path / "tmp"), STUB_PIDS=str(tmp_path / "pids"),
               PATH=str(folder) + os.pathsep + env.get("PATH", ""))
    return folder, env


def started(pids_file, process, deadline=60):
    """The process ids the stand-in wrote once it hangs."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if pids_file.exists() and pids_file.read_text().endswith("\n"):
            return [int(p) for p in pids_file.read_text().split()]
        assert process.poll() is None, process.communicate()
        time.sleep(0.05)
    raise AssertionError("the stand-in never started")


def gone(pid, deadline=5):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def signals_at_default():
    # A runner starts the script with INT at its default action. This suite
    # may itself run with INT ignored (a job started in the background by a
    # shell without job control), which a child would inherit, and a shell
    # cannot trap a signal ignored when it started.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


@pytest.mark.parametrize("step, name, whom", [
    ("build", "INT", "script"),
    ("tests", "INT", "script"),
    ("tests", "INT", "group"),   # Ctrl-C at a terminal
    ("build", "TERM", "script"),
])
def test_test_sh_passes_a_signal_on_and_ends_with_one_line(tools, tmp_path, step, name, whom):
    # A CI runner or a supervisor signals the script's own process, which is
    # the leader of its process group here, as when a runner starts it.
    folder, env = tools
    env["STUB_HANG"] = step
    signum = getattr(signal, "SIG" + name)
    process = subprocess.Popen(["bash", str(SCRIPTS / "test.sh")], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True,
                               preexec_fn=signals_at_default)
    try:
        pids = started(tmp_path / "pids", process)
        sent = time.monotonic()
        if whom == "group":
            os.killpg(process.pid, signum)
        else:
            process.send_signal(signum)
        out, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert time.monotonic() - sent < 15
    scratch = re.escape(str(tmp_path / "tmp")) + r"/quorval-test\.\w+"
    if signum == signal.SIGINT:
        assert process.returncode == 130
        assert re.fullmatch(f"test.sh: interrupted; removing ({scratch})\n", err), err
    else:
        assert process.returncode == 143
        assert re.fullmatch(f"test.sh: removing ({scratch}) \\(the test environment, pip's build folders "
                            "and the tests' temporary files\\)\n", err), err
    assert os.listdir(tmp_path / "tmp") == []
    assert all(gone(pid) for pid in pids), pids
    if step == "tests":
        assert out.endswith("collected 5550 items\n")


ROOT = SCRIPTS.parent


@pytest.mark.parametrize("deps, without, fail, status, install, runs", [
    # The test build, then the tests once as they are and once with each
    # package blocked, the test-only module required every time.
    ("", "numpy scipy pandas", "", 0,
     ["--config-settings=cmake.define.QUORVAL_TESTING=ON", ".[test]"],
     [None, "numpy", "scipy", "pandas"]),
    # A run that fails does not stop the next; the script fails, naming it.
    ("", "numpy scipy", "numpy", 1,
     ["--config-settings=cmake.define.QUORVAL_TESTING=ON", ".[test]"],
     [None, "numpy", "scipy"]),
    # A user's plain install: no test extra, no test-only module.
    ("none", "", "", 0, [".", "pytest", "pytest-xdist"], [None]),
])
def test_test_sh_installs_and_runs_the_tests_as_asked(tools, tmp_path, deps, without, fail, status, install, runs):
    folder, env = tools
    env.update(STUB_HANG="", STUB_CALLS=str(tmp_path / "calls"), STUB_FAIL=fail, DEPS=deps, WITHOUT=without)
    env.pop("PYTHONPATH", None)
    done = subprocess.run(["bash", str(SCRIPTS / "test.sh"), "-x"], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == status, done.stderr
    calls = [json.loads(line) for line in (tmp_path / "calls").read_text().splitlines()]
    (pip, _), *tests = calls
    assert pip == ["-m", "pip", "install", "-v", "--config-settings=cmake.define.QUORVAL_WERROR=OFF"] + install
    hostcheck = None if deps == "none" else "1"
    # Side by side, the long runs once: not again with a package blocked.
    assert tests == [
        [["-m", "pytest", "-q", "-p", "no:cacheprovider", "--basetemp", tests[0][0][6], "-n", "auto",
          "--dist", "loadgroup"] + ["-m", "not slow"] * bool(blocked) + ["tests", "-x"],
         {"QUORVAL_TEST_WITHOUT": blocked, "PYTHONPATH": blocked and str(ROOT / "tests" / "without"),
          "QUORVAL_REQUIRE_HOSTCHECK": hostcheck}]
        for blocked in runs
    ]
    assert [line for line in done.stdout.splitlines() if "blocked" in line] == [
        f"test.sh: the tests again with {blocked} blocked" for blocked in runs[1:]
    ]
    assert done.stderr.splitlines()[:-1] == ([f"test.sh: the tests failed with {fail} blocked (above)"] if fail else [])


def test_test_sh_shares_one_build_among_runs_given_the_same_wheels(tools, tmp_path):
    # The first run builds the test wheel into WHEELS and installs it; the
    # next takes it as it is. A user's plain install is never taken from it.
    folder, env = tools
    wheels = tmp_path / "wheels"
    env.update(STUB_HANG="", STUB_CALLS=str(tmp_path / "calls"), WHEELS=str(wheels))
    tag = "cp%d%d" % sys.version_info[:2]
    wheel = str(wheels / f"quorval-0.1.0-{tag}-{tag}-linux_x86_64.whl")
    outs = []
    for deps in ("oldest", "numpy2.0"):
        done = subprocess.run(["bash", str(SCRIPTS / "test.sh")], env=dict(env, DEPS=deps), capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        outs.append(done.stdout)
    pips = [args for args, _ in map(json.loads, (tmp_path / "calls").read_text().splitlines())
            if args[:2] == ["-m", "pip"]]
    # Each run's own pins of the dependencies ("--constraint", a file).
    assert [[a for j, a in enumerate(args) if "--constraint" not in args[j - 1:j + 1]] for args in pips] == [
        ["-m", "pip", "wheel", "-v", "--no-deps", "--wheel-dir", str(wheels),
         "--config-settings=cmake.define.QUORVAL_WERROR=OFF", "--config-settings=cmake.define.QUORVAL_TESTING=ON", "."],
        ["-m", "pip", "install", "-v", wheel + "[test]"],
        ["-m", "pip", "install", "-v", wheel + "[test]"],
    ]
    assert "test.sh: compiling quorval's C++ extension modules for Python" in outs[0]
    assert f"by an earlier run: {wheel}\n" in outs[1] and "compiling" not in outs[1]
    refused = subprocess.run(["bash", str(SCRIPTS / "test.sh")], env=dict(env, DEPS="none"), capture_output=True,
                             text=True, timeout=60)
    assert (refused.returncode, refused.stderr) == (
        2, "test.sh: WHEELS holds test builds; DEPS=none builds the package as a user's plain install does\n")


BLOCK_PROBE = """\
import subprocess, sys
for name in ("numpy", "numpy.linalg", "pandas", "json"):
    try:
        __import__(name)
        print(name, "imports")
    except ImportError as e:
        print(name, type(e).__name__, e.name)
sys.stdout.flush()
if sys.argv[1:] != ["child"]:
    subprocess.run([sys.executable, __file__, "child"], check=True)
"""


@pytest.mark.parametrize("on_path", [True, False])
def test_a_blocked_package_is_missing_in_every_interpreter_or_the_run_refused(child_env, tmp_path, on_path):
    # tests/without blocks the packages named in QUORVAL_TEST_WITHOUT in every
    # interpreter that starts with it on PYTHONPATH, children included; the
    # suite refuses to run with them named but not blocked.
    blocker = str(ROOT / "tests" / "without")
    env = child_env(QUORVAL_TEST_WITHOUT="numpy,pandas")
    path = [p for p in env["PYTHONPATH"].split(os.pathsep) if p and os.path.abspath(p) != blocker]
    env["PYTHONPATH"] = os.pathsep.join([blocker] * on_path + path)
    refused = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--co",
                              str(ROOT / "tests" / "package" / "test_metadata.py")],
                             env=env, cwd=ROOT, capture_output=True, text=True, timeout=120)
    if not on_path:
        assert refused.returncode == 4
        assert refused.stderr.strip() == ("ERROR: QUORVAL_TEST_WITHOUT names numpy, but it is not blocked: "
                                          "put the folder tests/without on PYTHONPATH")
        return
    assert refused.returncode == 0, refused.stdout + refused.stderr
    (tmp_path / "probe.py").write_text(BLOCK_PROBE)
    done = subprocess.run([sys.executable, str(tmp_path / "probe.py")], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == 2 * [
        "numpy ModuleNotFoundError numpy", "numpy.linalg ModuleNotFoundError numpy.linalg",
        "pandas ModuleNotFoundError pandas", "json imports"]


def test_dev_build_shows_cmakes_error_last(tools, tmp_path):
    folder, env = tools
    for name, body in [
        ("cmake", """\
            echo "-- The CXX compiler identification is GNU 12.2.0"
            echo "-- Configuring incomplete, errors occurred!"
            echo "CMake Error at CMakeLists.txt:2 (project):" >&2
            echo "  the compiler cannot be found" >&2
            exit 1
        """),
        ("ninja", "exit 0\n"),
    ]:
        tool = folder / name
        tool.write_text("#!/bin/sh\n" + textwrap.dedent(body))
        tool.chmod(0o755)
    build = tmp_path / "build"
    done = subprocess.run(["bash", str(SCRIPTS / "dev_build.sh"), "-B", str(build)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr == (
        "-- The CXX compiler identification is GNU 12.2.0\n"
        "-- Configuring incomplete, errors occurred!\n"
        "CMake Error at CMakeLists.txt:2 (project):\n"
        "  the compiler cannot be found\n"
        f"dev_build.sh: configuring {build} failed (CMake's error above); the next run configures again\n"
    )


@pytest.mark.parametrize("gate, status, message", [
    # The gate imports from src/: the sweep's tests run, with src/ first.
    pytest.param("built", 0, "", id="built"),
    # No build in src/: one line says what to run, and no test starts.
    pytest.param("missing", 2, "safety_sweep.sh: quorval._safety does not import from src/ with '{py}'; "
                 "build it first: PYTHON='{py}' scripts/dev_build.sh _safety\n", id="missing"),
    # An interpreter that does not run.
    pytest.param("no interpreter", 2, "safety_sweep.sh: cannot run '{py}'; set PYTHON to the path of a "
                 "Python 3.9+ interpreter\n", id="no interpreter"),
])
def test_safety_sweep_runs_only_once_the_gate_imports(tools, tmp_path, gate, status, message):
    # A checkout of its own, whose src/quorval holds the gate as a plain
    # module where it is built: the script checks the import with the
    # interpreter it was given, from that checkout's src/.
    folder, env = tools
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPTS / "safety_sweep.sh", checkout / "scripts")
    package = checkout / "src" / "quorval"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    if gate == "built":
        (package / "_safety.py").write_text("")
    if gate == "no interpreter":
        env["PYTHON"] = str(tmp_path / "nowhere" / "python")
    env.update(STUB_HANG="", STUB_CALLS=str(tmp_path / "calls"))
    env.pop("PYTHONPATH", None)
    env.pop("QUORVAL_REQUIRE_HOSTCHECK", None)
    done = subprocess.run(["bash", str(checkout / "scripts" / "safety_sweep.sh"), "-k", "figures"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (status, message.format(py=env["PYTHON"]))
    calls = (tmp_path / "calls").read_text().splitlines() if (tmp_path / "calls").exists() else []
    assert [json.loads(line) for line in calls] == ([] if status else [
        [["-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "tests/_safety/test_safety_hostile_sweep.py",
          "-k", "figures"],
         {"QUORVAL_TEST_WITHOUT": None, "PYTHONPATH": str(checkout / "src"), "QUORVAL_REQUIRE_HOSTCHECK": None}],
    ])
