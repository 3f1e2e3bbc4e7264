"""The shared native toolkit, through a module of declared functions.

Every extension module binds its arguments, checks their types, carries its
introspection attributes and looks its globals up through this one layer, so
it is tested here once, with exact messages.
"""
import collections
import inspect
import pickle
import sys

import pytest

from tests.conftest import SUBCLASS_NOTE

# Built only for test runs; without it this folder skips (see conftest.py).
from quorval import _hostcheck as h


class Flagged(dict):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: h.echo(), "echo() takes at least 1 positional argument (0 given)"),
        (lambda: h.echo({}, (), 3), "echo() takes at most 2 positional arguments (3 given)"),
        (lambda: h.echo({}, a={}), "echo() got multiple values for keyword argument 'a'"),
        (lambda: h.echo({}, zz=1), "echo() got an unexpected keyword argument 'zz'"),
        (lambda: h.echo(b=()), "echo() takes at least 1 positional argument (0 given)"),
        (lambda: h.echo({}, **{"flag": 1, "other": 2}), "echo() got an unexpected keyword argument 'other'"),
        (lambda: h.nothing(1), "nothing() takes no arguments (1 given)"),
        (lambda: h.nothing(a=1), "nothing() takes no keyword arguments"),
        (lambda: h.varargs(), "varargs() takes at least 1 positional argument (0 given)"),
        (lambda: h.varargs(first=1), "varargs() takes at least 1 positional argument (0 given)"),
        (lambda: h.late(), "late() takes exactly 1 positional argument (0 given)"),
        (lambda: h.late("a", "b"), "late() takes exactly 1 positional argument (2 given)"),
        (lambda: h.raise_from(1, 2), "raise_from() takes exactly 3 positional arguments (2 given)"),
        (lambda: h.raise_from(1, 2, message=3), "raise_from() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_binding_errors_use_the_host_formats(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: h.echo(None), "Argument 'a' has incorrect type (expected dict, got NoneType)"),
        (lambda: h.echo([]), "Argument 'a' has incorrect type (expected dict, got list)"),
        (
            lambda: h.echo(collections.OrderedDict()),
            "Argument 'a' has incorrect type (expected dict, got OrderedDict)" + SUBCLASS_NOTE,
        ),
        (lambda: h.echo(Flagged()), "Argument 'a' has incorrect type (expected dict, got Flagged)" + SUBCLASS_NOTE),
        (lambda: h.echo({}, []), "Argument 'b' has incorrect type (expected tuple, got list)"),
        (lambda: h.echo(None, []), "Argument 'a' has incorrect type (expected dict, got NoneType)"),
        (lambda: h.convert("3", 1.0), "Argument 'n' has incorrect type (expected int, got str)"),
        (lambda: h.convert(1, "x"), "Argument 'x' has incorrect type (expected float, got str)"),
        # The declared check order tests `name` first.
        (lambda: h.convert("3", "x", name=b"n"), "Argument 'name' has incorrect type (expected str, got bytes)"),
    ],
)
def test_entry_checks_name_parameter_and_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_entry_conversions_follow_the_number_protocols():
    class Indexed:
        def __index__(self):
            return 7

    assert h.convert(2.9, 3) == (2, 3.0, None, False, None)
    assert h.convert(True, Indexed(), 4.5, [1], "x") == (1, 7.0, 4, True, "x")
    assert h.convert(1, 1, on=None)[3] is False
    n, x, *_ = h.convert(10**30, 1)
    assert type(n) is int and type(x) is float


def test_bound_values_and_variadics():
    assert h.echo({}) == ({}, (), None)
    assert h.echo(a={}, b=(1,), flag="f") == ({}, (1,), "f")
    first, rest, options = h.varargs(1, 2, 3, first=2, x=1)
    # A positional-only name given by keyword lands in **options.
    assert (first, rest, options) == (1, (2, 3), {"first": 2, "x": 1})


@pytest.mark.parametrize(
    "value, kind, expected",
    [
        ("s", "str", "s"),
        (None, "str", None),
        (1, "str", TypeError("Expected str, got int")),
        ({}, "dict", {}),
        (Flagged(), "dict", TypeError("Expected dict, got Flagged")),
        (2.9, "int", 2),
        ("1", "int", TypeError("Expected int, got str")),
    ],
)
def test_return_checks(value, kind, expected):
    if isinstance(expected, Exception):
        with pytest.raises(TypeError) as info:
            h.returns(value, kind)
        assert str(info.value) == str(expected)
    else:
        assert h.returns(value, kind) == expected


def test_introspection_attributes():
    f = h.echo
    assert (f.__name__, f.__qualname__, f.__module__) == ("echo", "echo", "quorval._hostcheck")
    assert f.__doc__ == "Bind and return the arguments."
    assert h.convert.__doc__ is None
    assert f.__defaults__ == ((),)
    assert f.__kwdefaults__ == {"flag": None}
    assert h.late.__defaults__ is None and h.late.__kwdefaults__ is None
    assert f.__annotations__ == {
        "a": "Dict[str, Any]",
        "b": "Tuple[str, ...]",
        "flag": "Iterable[str] | None",
        "return": "None",
    }
    assert str(inspect.signature(f)) == (
        "(a: 'Dict[str, Any]', b: 'Tuple[str, ...]' = (), *, flag: 'Iterable[str] | None' = None) -> 'None'"
    )
    assert str(inspect.signature(h.varargs)) == "(first, /, *rest, **options)"
    assert repr(f).startswith("<function echo at 0x")
    assert pickle.loads(pickle.dumps(f)) is f


def test_defaults_are_read_from_the_object_at_call_time():
    saved = h.echo.__defaults__, h.echo.__kwdefaults__
    try:
        h.echo.__defaults__ = ((9,),)
        h.echo.__kwdefaults__ = {"flag": "late"}
        assert h.echo({}) == ({}, (9,), "late")
    finally:
        h.echo.__defaults__, h.echo.__kwdefaults__ = saved


def test_functions_bind_as_methods_on_classes():
    class Holder:
        method = h.echo

    assert Holder.method is h.echo
    with pytest.raises(TypeError) as info:
        Holder().method()
    assert str(info.value) == "Argument 'a' has incorrect type (expected dict, got Holder)"
    bound = Holder().method
    assert inspect.ismethod(bound) and bound.__func__ is h.echo


def test_globals_are_looked_up_at_call_time(monkeypatch):
    assert h.late("len") is len  # falls back to the builtins
    with pytest.raises(NameError) as info:
        h.late("no_such_name")
    assert str(info.value) == "name 'no_such_name' is not defined"
    monkeypatch.setattr(h, "len", "shadowed", raising=False)
    assert h.late("len") == "shadowed"


@pytest.mark.parametrize("names", [("alpha", "beta", "alpha"), ("ab", "a", "", "ab"), ("model", "models")])
def test_interned_names_follow_the_text_not_its_address(names):
    # One buffer holds each name in turn: a name is never answered with what
    # the same address held before.
    for name in names:
        assert h.interned(name) is sys.intern(name)


def test_raise_from_sets_an_explicit_cause():
    cause = KeyError("inner")
    with pytest.raises(ValueError) as info:
        h.raise_from(ValueError, "outer", cause)
    assert str(info.value) == "outer"
    assert info.value.__cause__ is cause
    assert info.value.__suppress_context__ is True


def test_catch_takes_only_the_exception_family():
    caught = h.catch(lambda: 1 / 0)
    assert isinstance(caught, ZeroDivisionError)
    assert h.catch(lambda: None) is None

    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        h.catch(interrupt)


@pytest.mark.parametrize(
    "values, text",
    [
        ([-1, 0], "[-1.0, 0.0]"),
        ([float("nan"), float("-inf"), 1e300, 0.1, -0.0], "[nan, -inf, 1e+300, 0.1, -0.0]"),
        ([], "[]"),
    ],
)
def test_float_listings_render_as_the_host_does(values, text):
    assert h.float_list(values) == text == repr([float(v) for v in values])


def test_normalized_text_goes_through_the_host():
    class Named:
        def __str__(self):
            return "  GauSSian\t"

    assert h.normalized(" Poisson ") == "poisson"
    assert h.normalized(Named()) == "gaussian"
    assert h.normalized(5) == "5"


def test_deep_recursion_through_user_code_is_an_error_not_a_crash():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        def again():
            return h.catch(again)

        # The recursion guard answers with RecursionError, caught at some depth.
        result = again()
        assert result is None or isinstance(result, RecursionError)
    finally:
        sys.setrecursionlimit(limit)


@pytest.mark.parametrize(
    "dtype, expected",
    [
        ("=f8", ("d", True, False, True)),
        ("<f8", ("d", sys.byteorder == "little", False, sys.byteorder == "little")),
        (">f8", ("d", sys.byteorder == "big", False, sys.byteorder == "big")),
        ("=i4", ("i", False, True, True)),
        (">i4", ("i", False, sys.byteorder == "big", sys.byteorder == "big")),
        ("=f4", ("f", False, False, True)),
    ],
)
def test_buffer_views_tell_native_float64_and_int32_apart(dtype, expected):
    np = pytest.importorskip("numpy")
    arr = np.arange(6).astype(dtype)
    fmt, is_f8, is_i4, native, size = h.buffer_info(arr)
    assert (fmt, is_f8, is_i4, native) == expected
    assert size == 6


class Countdown:
    """Iterable that yields `n` items, then fails when `fail` says so."""

    def __init__(self, n, fail=False):
        self.n, self.fail = n, fail

    def __iter__(self):
        yield from range(self.n)
        if self.fail:
            raise KeyError("stop")


@pytest.mark.parametrize(
    "obj, n, error",
    [
        ((1, 2, 3), 2, (ValueError, "too many values to unpack (expected 2)")),
        ([1], 3, (ValueError, "not enough values to unpack (expected 3, got 1)")),
        (5, 2, (TypeError, "cannot unpack non-iterable int object")),
        (Countdown(2, fail=True), 2, (KeyError, "'stop'")),
        (Countdown(1, fail=True), 2, (KeyError, "'stop'")),
    ],
)
def test_unpack_raises_as_the_host_unpacks(obj, n, error):
    def host_way():
        if n == 2:
            a, b = obj
        else:
            a, b, c = obj

    with pytest.raises(error[0]) as ours:
        h.unpack(obj, n)
    with pytest.raises(error[0]) as theirs:
        host_way()
    assert str(ours.value) == str(theirs.value) == error[1]


def test_unpack_returns_the_items_in_order():
    assert h.unpack(iter("ab"), 2) == ("a", "b")
    assert h.unpack(Countdown(3), 3) == (0, 1, 2)


def test_strided_views_read_any_layout():
    np = pytest.importorskip("numpy")
    base = np.arange(24, dtype=float).reshape(4, 6)
    for arr in (base, base.T, base[::-2, 1::3], np.asfortranarray(base)):
        assert h.strided_items(arr) == arr.tolist()


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 3


class Sub(float):
    pass


@pytest.mark.parametrize("given, expected", [
    (1.5, 1.5), (2, 2.0), (True, 1.0), (Floaty(), 2.5), (Indexy(), 3.0), (Sub(0.25), 0.25),
])
def test_double_entry_check_converts_through_the_float_protocol(given, expected):
    x, maybe = h.doubles(given, given)
    assert type(x) is float and type(maybe) is float and x == maybe == expected
    assert h.doubles(1.0) == (1.0, None)


@pytest.mark.parametrize("given, message", [
    ("1.5", "must be real number, not str"),
    (None, "must be real number, not NoneType"),
    ([1.0], "must be real number, not list"),
])
def test_double_entry_check_refuses_what_the_host_cannot_convert(given, message):
    with pytest.raises(TypeError) as info:
        h.doubles(given)
    assert str(info.value) == message


def test_double_entry_check_overflow_is_the_hosts():
    with pytest.raises(OverflowError) as info:
        h.doubles(10 ** 400)
    assert str(info.value) == "int too large to convert to float"


def test_import_from_gives_the_attribute_or_the_hosts_import_error():
    import os.path
    import types

    assert h.import_from("os", "path") is os.path
    with pytest.raises(ImportError) as info:
        h.import_from("os", "no_such_name")
    assert str(info.value) == f"cannot import name 'no_such_name' from 'os' ({os.__file__})"
    assert (info.value.name, info.value.path) == ("os", os.__file__)
    sys.modules["_hostcheck_fake"] = types.ModuleType("_hostcheck_fake")
    try:
        with pytest.raises(ImportError) as info:
            h.import_from("_hostcheck_fake", "x")
        assert str(info.value) == "cannot import name 'x' from '_hostcheck_fake' (unknown location)"
    finally:
        del sys.modules["_hostcheck_fake"]
    with pytest.raises(ModuleNotFoundError) as info:
        h.import_from("no_such_module_anywhere", "x")
    assert str(info.value) == "No module named 'no_such_module_anywhere'"


@pytest.mark.parametrize("module, name, full", [
    ("quorval.options", "utils", "quorval.utils"),
    ("pkg.sub.mod", "other", "pkg.sub.other"),
    ("toplevel", "utils", "utils"),
])
def test_sibling_names_a_module_beside_another_in_its_package(module, name, full):
    import types

    assert h.sibling(types.ModuleType(module), name) == full


class Manager:
    def __init__(self, suppress=False, fail_on_exit=False):
        self.log = []
        self.suppress = suppress
        self.fail_on_exit = fail_on_exit

    def __enter__(self):
        self.log.append("enter")
        return "value"

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type, exc))
        if self.fail_on_exit:
            raise RuntimeError("exit failed")
        return self.suppress


def test_with_context_runs_the_body_between_enter_and_exit():
    cm = Manager()
    assert h.with_context(cm, lambda v: v + "!") == (True, "value!")
    assert cm.log == ["enter", ("exit", None, None)]


def test_with_context_hands_the_error_to_exit():
    error = KeyError("k")

    def body(value):
        raise error

    cm = Manager()
    with pytest.raises(KeyError) as info:
        h.with_context(cm, body)
    assert info.value is error and cm.log[1] == ("exit", KeyError, error)
    assert h.with_context(Manager(suppress=True), body) == (False, None)
    with pytest.raises(RuntimeError) as info:
        h.with_context(Manager(fail_on_exit=True), body)
    assert str(info.value) == "exit failed" and info.value.__context__ is error


def test_with_context_looks_the_protocol_up_on_the_type():
    cm = Manager()
    cm.__exit__ = lambda *a: True  # an instance attribute is not the protocol
    with pytest.raises(ZeroDivisionError):
        h.with_context(cm, lambda v: 1 / 0)
    with pytest.raises(AttributeError):
        h.with_context(object(), lambda v: None)
