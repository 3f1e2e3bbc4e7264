"""The toolkit's function objects against user code that rewrites them mid-read.

Binding and inspect.signature read __defaults__, __kwdefaults__ and
__annotations__; a key's __hash__ or __eq__ met in one of those reads may
replace or drop any of them. Each case that used to read freed memory or past
a tuple's end runs in a child process, beside a Python function of the same
shape put through the same steps: the native object must answer as the host's
own function does (or, where the host reads a value it has just dropped, with
the values it held when the read began).
"""
import gc
import inspect
import weakref

import pytest

from tests.conftest import described

from quorval import _hostcheck as h

# The hostile keys: hashing like a parameter name, they run code on comparison.
KEYS = '''
import inspect
from quorval import _hostcheck as h

def echo(a: "Dict[str, Any]", b: "Tuple[str, ...]" = (), *,
         flag: "Iterable[str] | None" = None) -> "None":
    return (a, b, flag)

def mixed(a, b=1, *, c=2, **rest):
    return (a, b, c, rest)

twins = {"echo": (h.echo, echo), "mixed": (h.mixed, mixed)}

class Key:
    def __init__(self, name, act):
        self.name, self.act = name, act
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        self.act()
        return False

class Word(str):
    """A keyword whose hashing runs code, as the binder stores it in **rest."""
    act = None
    def __hash__(self):
        if type(self).act:
            type(self).act()
        return str.__hash__(self)
''' + inspect.getsource(described)

# name, setup run on `f` (the function under test), action giving the outcome.
CASES = {
    "signature, defaults shrunk by an annotation key": (
        "echo",
        "f.__defaults__ = (0,) * 8\n"
        "f.__annotations__ = {Key('a', lambda: setattr(f, '__defaults__', (0,))): 1}",
        "lambda: str(inspect.signature(f))",
    ),
    "signature, keyword defaults dropped by their own key": (
        "echo",
        "f.__kwdefaults__ = {Key('flag', lambda: setattr(f, '__kwdefaults__', None)): 1}",
        "lambda: str(inspect.signature(f))",
    ),
    "signature, annotations dropped by their own key": (
        "echo",
        "f.__annotations__ = {Key('b', lambda: setattr(f, '__annotations__', {})): 1}",
        "lambda: str(inspect.signature(f))",
    ),
    "signature, a key whose comparison fails": (
        "echo",
        "f.__kwdefaults__ = {Key('flag', lambda: 1 / 0): 1}",
        "lambda: str(inspect.signature(f))",
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_rewrites_during_a_read_answer_as_the_hosts_function(run_python, case):
    fname, setup, action = CASES[case]
    code = KEYS + (
        "results = []\n"
        f"for f in twins[{fname!r}]:\n"
        + "".join(f"    {line}\n" for line in setup.splitlines())
        + f"    results.append(described({action}))\n"
        "print(results[0])\n"
        "print(results[1])\n"
    )
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    native, python = r.stdout.splitlines()
    assert native == python


# The binder: the host reads a Python function's keyword defaults again at
# each lookup (a freed dict in this case), so the native outcome is stated.
BINDING = {
    "keyword defaults dropped by their own key": (
        "f.__kwdefaults__ = {Key('flag', lambda: setattr(f, '__kwdefaults__', None)): 1}",
        "TypeError: echo() needs keyword-only argument flag",
    ),
    "a key whose comparison fails": (
        "f.__kwdefaults__ = {Key('flag', lambda: 1 / 0): 1}",
        "ZeroDivisionError: division by zero",
    ),
    "keyword defaults replaced by their own key": (
        "f.__kwdefaults__ = {Key('flag', lambda: setattr(f, '__kwdefaults__', {'flag': 2})): 1}",
        "TypeError: echo() needs keyword-only argument flag",
    ),
}


@pytest.mark.parametrize("case", list(BINDING))
def test_rewrites_during_binding_never_read_a_dropped_dict(run_python, case):
    setup, expected = BINDING[case]
    r = run_python(KEYS + "f = h.echo\n" + setup + "\nprint(described(lambda: f({})))\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, expected + "\n", "")


def test_defaults_replaced_while_keywords_are_stored_keep_the_values_held(run_python):
    # The host reads a Python function's defaults again after storing the
    # extra keywords; the native binder keeps the tuple it started with.
    r = run_python(KEYS + (
        "f = h.mixed\n"
        "keywords = {Word('x'): 5}\n"
        "Word.act = staticmethod(lambda: setattr(f, '__defaults__', ()))\n"
        "print(f(0, **keywords))\n"
        "print(f.__defaults__)\n"
    ))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "(0, 1, 2, {'x': 5})\n()\n"


def python_twin():
    def mixed(a, b=1, *, c=2, **rest):
        return (a, b, c, rest)

    return mixed


@pytest.mark.parametrize("defaults", [None, (), ("q",), ("p", "q"), ("o", "p", "q"), tuple("klmnopq")])
@pytest.mark.parametrize("args", [(), ("A",), ("A", "B")])
def test_defaults_of_any_length_bind_as_the_hosts_do(defaults, args):
    twin = python_twin()
    saved = h.mixed.__defaults__
    try:
        for f in (h.mixed, twin):
            f.__defaults__ = defaults
        try:
            expected = twin(*args)
        except TypeError:
            expected = TypeError
        if expected is TypeError:
            with pytest.raises(TypeError):
                h.mixed(*args)
        else:
            assert h.mixed(*args) == expected
        assert str(inspect.signature(h.mixed)) == str(inspect.signature(twin))
    finally:
        h.mixed.__defaults__ = saved


def test_a_longer_defaults_tuple_gives_its_last_entries():
    saved = h.mixed.__defaults__
    try:
        h.mixed.__defaults__ = ("/", False, "x")
        assert h.mixed() == (False, "x", 2, {})
    finally:
        h.mixed.__defaults__ = saved


class Token:
    """A weakly referable result that converts to int."""

    def __index__(self):
        return 3


@pytest.mark.parametrize("kind, outcome", [("int", 3), ("str", TypeError("Expected str, got Token"))])
def test_result_checks_keep_no_reference_to_the_value(kind, outcome):
    value = Token()
    ref = weakref.ref(value)
    if isinstance(outcome, Exception):
        with pytest.raises(TypeError) as info:
            h.returns(value, kind)
        assert str(info.value) == str(outcome)
        del info
    else:
        assert h.returns(value, kind) == outcome
    del value
    gc.collect()
    assert ref() is None


def test_repr_holds_a_qualname_that_replaces_itself(run_python):
    r = run_python(KEYS + (
        "f = h.mixed\n"
        "class Name(str):\n"
        "    def __str__(self):\n"
        "        f.__qualname__ = 'plain'\n"
        "        return 'renamed'\n"
        "f.__qualname__ = Name('x' * 50)\n"
        "print(repr(f).split(' at ')[0], f.__qualname__)\n"
    ))
    assert (r.returncode, r.stdout) == (0, "<function renamed plain\n"), r.stderr
