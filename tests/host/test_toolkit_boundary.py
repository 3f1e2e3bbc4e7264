"""C++ exceptions at the toolkit's boundaries with the host.

Every place the host calls into the toolkit (a function call, a module's load
step, the __signature__ getter, work done without the interpreter lock)
turns a C++ exception into the host's error: MemoryError for a failed
allocation, the host kind of a pybind11 exception, the error a failed host
call left set, and SystemError naming the exception otherwise. Exceptions
that once ended the process (std::terminate) are raised in child processes.
"""
import inspect

import pytest

from tests.conftest import described

from quorval import _hostcheck as h

OUTCOME = inspect.getsource(described)

# kind thrown by the implementation -> what the caller gets
KINDS = {
    "bad_alloc": "MemoryError: ",
    # a container asked for more items than it can hold: no allocation can give them
    "length_error": "MemoryError: ",
    "runtime_error": "SystemError: std::runtime_error: native step failed",
    "value_error": "ValueError: pybind11 value error",
    "key_error": "KeyError: 'pybind11 key error'",
    "error_already_set": "LookupError: set by the host",
    "pending": "MemoryError: the host call failed",
    "int": "SystemError: C++ exception of type int",
}


def test_exceptions_thrown_by_an_implementation(run_python):
    code = OUTCOME + "from quorval import _hostcheck as h\n" + "".join(
        f"print(described(lambda: h.raise_cpp({kind!r})))\n" for kind in KINDS
    ) + "print(described(lambda: h.echo({})))\n"
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [*KINDS.values(), "returned ({}, (), None)"]


def test_exceptions_thrown_without_the_interpreter_lock(run_python):
    kinds = ["bad_alloc", "length_error", "runtime_error", "int", "none"]
    code = OUTCOME + "from quorval import _hostcheck as h\n" + "".join(
        f"print(described(lambda: h.raise_cpp_unlocked({kind!r})))\n" for kind in kinds
    )
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [*(KINDS[kind] for kind in kinds[:-1]), "returned None"]


def test_exceptions_thrown_by_a_module_load_step(run_python):
    # Each entry point of the test library is a module whose load step throws.
    entries = {
        "_hostcheck_exec_bad_alloc": KINDS["bad_alloc"],
        "_hostcheck_exec_length_error": KINDS["length_error"],
        "_hostcheck_exec_runtime_error": KINDS["runtime_error"],
        "_hostcheck_exec_value_error": KINDS["value_error"],
        "_hostcheck_exec_int": KINDS["int"],
    }
    code = OUTCOME + (
        "import importlib.machinery, importlib.util, sys\n"
        "from quorval import _hostcheck as h\n"
        "def load(name):\n"
        "    loader = importlib.machinery.ExtensionFileLoader(name, h.__file__)\n"
        "    spec = importlib.util.spec_from_file_location(name, h.__file__, loader=loader)\n"
        "    module = importlib.util.module_from_spec(spec)\n"
        "    loader.exec_module(module)\n"
        "    return module.__name__\n"
    ) + "".join(f"print(described(lambda: load({name!r})))\n" for name in entries)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == list(entries.values())


def test_signature_building_that_fails_raises(run_python):
    r = run_python(OUTCOME + (
        "import inspect\n"
        "from quorval import _hostcheck as h\n"
        "f = h.undecodable()\n"
        "print(described(lambda: f.__signature__))\n"
        "print(described(lambda: inspect.signature(f)))\n"
        "print(described(lambda: f(1)))\n"
    ))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert [line.split(":")[0] for line in lines[:2]] == ["UnicodeDecodeError"] * 2
    assert lines[2] == "returned (1,)"


# Out of memory at every allocation in turn: each failure point must end in
# the host's MemoryError (or succeed when the failing allocation was not
# needed), never in an abort.
EXHAUSTION = OUTCOME + '''
import inspect, sys
import _testcapi
from quorval import _hostcheck as h

actions = {
    "call": lambda: h.echo({}, ("a",), flag=1),
    "binding error": lambda: h.echo(1),
    "signature": lambda: h.echo.__signature__,
    "closure": lambda: h.returns({}, "dict"),
    "unpack": lambda: h.unpack((1, 2, 3), 3),
}
action = actions[sys.argv[1]]
described(action)  # the first call imports and interns what every later one reuses
seen = set()
for k in range(400):
    try:
        _testcapi.set_nomemory(k, 0)
        try:
            action()
            result = "ok"
        finally:
            _testcapi.remove_mem_hooks()
    except MemoryError:
        result = "MemoryError"
    except TypeError as e:
        result = "TypeError" if sys.argv[1] == "binding error" else repr(e)
    seen.add(result)
print(sorted(seen))
'''


@pytest.mark.parametrize("action", ["call", "binding error", "signature", "closure", "unpack"])
def test_allocation_failures_become_memory_errors(run_python, action):
    pytest.importorskip("_testcapi")
    r = run_python(EXHAUSTION.replace("sys.argv[1]", repr(action)))
    assert r.returncode == 0, r.stderr
    assert set(eval(r.stdout)) <= {"ok", "MemoryError", "TypeError"}


def test_a_writable_view_refuses_a_read_only_buffer():
    np = pytest.importorskip("numpy")

    a = np.zeros(3)
    h.fill(a, 2.5)
    assert a.tolist() == [2.5, 2.5, 2.5]
    a.flags.writeable = False
    with pytest.raises(ValueError) as info:
        h.fill(a, 1.0)
    assert str(info.value) == "buffer source array is read-only"
    with pytest.raises(TypeError) as info:
        h.fill(np.zeros(3, dtype=np.int64), 1.0)
    assert str(info.value) == "fill did not give a native float64 array"


def test_an_isolated_subinterpreter_is_refused(run_python):
    # The modules keep process-wide state (their function type, interned
    # names), so an interpreter with its own state must not load them.
    pytest.importorskip("_interpreters")
    r = run_python(
        "import _interpreters, sys\n"
        "sub = _interpreters.create()\n"
        "failed = _interpreters.run_string(sub, 'import sys; sys.path[:0] = %r\\n"
        "import quorval._hostcheck' % (sys.path,))\n"
        "print(failed.formatted)\n"
        "from quorval import _hostcheck as h\n"
        "print(h.echo({}))\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "ImportError: module quorval._hostcheck does not support loading in subinterpreters",
        "({}, (), None)",
    ]
