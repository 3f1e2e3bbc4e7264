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

# Built only for test runs (see conftest.py); a user's own install has no such module.
h = pytest.importorskip("quorval._hostcheck", reason="quorval._hostcheck is built only for test runs")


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


SUBCLASS_NOTE = ". Subclasses of built-in types are rejected here; pass an instance of the exact type."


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
