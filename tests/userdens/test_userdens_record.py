"""The UserDens record: a host dataclass with a native __call__."""
import dataclasses
import inspect
from typing import Any, Callable, Dict, Optional

import pytest

from quorval import userdens as ud

CODE = "c5c4fee74dc9299b6753b8605e303f59a1236bfa"


def g(theta):
    return -theta * theta


def h(theta):
    return theta


@dataclasses.dataclass
class Reference:
    """Plain host dataclass with the same fields, used to compare what the host generates."""

    fn: "Callable[[Any], float]"
    code: "str" = CODE
    context: "Optional[Dict[str, Any]]" = None


# --- the class itself -------------------------------------------------------


def test_class_identity_and_annotations():
    cls = ud.UserDens
    assert cls.__name__ == "UserDens"
    assert cls.__qualname__ == "UserDens"
    assert cls.__module__ == "quorval.userdens"
    assert cls.__bases__ == (object,)
    assert list(cls.__annotations__.items()) == [
        ("fn", "Callable[[Any], float]"),
        ("code", "str"),
        ("context", "Optional[Dict[str, Any]]"),
    ]
    assert cls.code == CODE
    assert cls.context is None
    assert cls.__hash__ is None


def test_class_namespace_in_the_order_of_a_class_statement():
    @dataclasses.dataclass
    class UserDens:
        """Doc."""

        fn: "Callable[[Any], float]"
        code: "str" = CODE
        context: "Optional[Dict[str, Any]]" = None

        def __call__(self, theta: "Any") -> "float":
            return self.fn(theta)

    # A class statement also records its first source line (3.13 on); a
    # native class has none.
    expected = [name for name in vars(UserDens) if name != "__firstlineno__"]
    assert list(vars(ud.UserDens)) == expected
    assert getattr(ud.UserDens, "__static_attributes__", None) == getattr(
        UserDens, "__static_attributes__", None
    )


def test_docstring_describes_the_three_fields():
    doc = ud.UserDens.__doc__
    assert isinstance(doc, str)
    for field in ("fn", "code", "context"):
        assert field + ":" in doc


def test_is_a_dataclass_with_default_options():
    assert dataclasses.is_dataclass(ud.UserDens)
    assert dataclasses.is_dataclass(ud.UserDens(g))
    fields = dataclasses.fields(ud.UserDens)
    assert [(f.name, f.type) for f in fields] == [
        ("fn", "Callable[[Any], float]"),
        ("code", "str"),
        ("context", "Optional[Dict[str, Any]]"),
    ]
    assert fields[0].default is dataclasses.MISSING
    assert fields[1].default == CODE
    assert fields[2].default is None
    params = ud.UserDens.__dataclass_params__
    ref = Reference.__dataclass_params__
    for option in ("init", "repr", "eq", "order", "unsafe_hash", "frozen"):
        assert getattr(params, option) == getattr(ref, option), option


def test_constructor_signature_matches_a_host_dataclass():
    assert str(inspect.signature(ud.UserDens)) == str(inspect.signature(Reference))
    assert str(inspect.signature(ud.UserDens)) == (
        "(fn: 'Callable[[Any], float]', code: 'str' = "
        "'c5c4fee74dc9299b6753b8605e303f59a1236bfa', "
        "context: 'Optional[Dict[str, Any]]' = None) -> None"
    )


def test_call_method_attributes():
    call = ud.UserDens.__call__
    assert call.__name__ == "__call__"
    assert call.__qualname__ == "UserDens.__call__"
    assert call.__module__ == "quorval.userdens"
    assert call.__annotations__ == {"theta": "Any", "return": "float"}
    assert str(inspect.signature(call)) == "(self, theta: 'Any') -> 'float'"
    record = ud.UserDens(g)
    assert str(inspect.signature(record.__call__)) == "(theta: 'Any') -> 'float'"


# --- construction, fields, repr ---------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((g,), {}, (g, CODE, None)),
        ((g, "x"), {}, (g, "x", None)),
        ((g, "x", {"a": 1}), {}, (g, "x", {"a": 1})),
        ((), {"fn": g, "context": {}}, (g, CODE, {})),
        ((g,), {"code": None, "context": 3}, (g, None, 3)),
    ],
)
def test_construction_positional_and_keyword(args, kwargs, expected):
    record = ud.UserDens(*args, **kwargs)
    assert (record.fn, record.code, record.context) == expected


def test_construction_errors_match_a_host_dataclass():
    for args, kwargs in [((), {}), ((g, "a", None, 4), {}), ((g,), {"other": 1})]:
        with pytest.raises(TypeError) as ours:
            ud.UserDens(*args, **kwargs)
        with pytest.raises(TypeError) as ref:
            Reference(*args, **kwargs)
        assert str(ours.value) == str(ref.value).replace("Reference", "UserDens")


def test_repr_from_each_field_repr():
    record = ud.UserDens(g, "abc", {"a": [1, 2]})
    assert repr(record) == "UserDens(fn=%r, code='abc', context={'a': [1, 2]})" % (g,)
    assert repr(ud.UserDens(h)) == "UserDens(fn=%r, code='%s', context=None)" % (h, CODE)


def test_fields_are_mutable():
    record = ud.UserDens(g)
    record.fn = h
    record.code = "other"
    record.context = {"b": 2}
    assert (record.fn, record.code, record.context) == (h, "other", {"b": 2})


# --- equality, hashing, ordering ----------------------------------------------


class UserDensChild(ud.UserDens):
    pass


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (ud.UserDens(g), ud.UserDens(g), True),
        (ud.UserDens(fn=g), ud.UserDens(g, CODE, None), True),
        (ud.UserDens(g, context={"a": 1}), ud.UserDens(g, context={"a": 1}), True),
        (ud.UserDens(g), ud.UserDens(h), False),
        (ud.UserDens(g), ud.UserDens(g, "other"), False),
        (ud.UserDens(g), ud.UserDens(g, context={}), False),
        (ud.UserDens(g), Reference(g), False),
        (ud.UserDens(g), (g, CODE, None), False),
        (ud.UserDens(g), UserDensChild(g), False),
    ],
)
def test_equality_only_between_records_of_exactly_this_class(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_records_are_unhashable():
    with pytest.raises(TypeError) as exc:
        hash(ud.UserDens(g))
    assert str(exc.value) == "unhashable type: 'UserDens'"
    with pytest.raises(TypeError):
        {ud.UserDens(g)}


def test_records_have_no_ordering():
    with pytest.raises(TypeError) as exc:
        ud.UserDens(g) < ud.UserDens(g)
    assert str(exc.value) == "'<' not supported between instances of 'UserDens' and 'UserDens'"


def test_replace_builds_a_new_record():
    record = ud.UserDens(g, context={"a": 1})
    other = dataclasses.replace(record, code="x")
    assert type(other) is ud.UserDens
    assert (other.fn, other.code, other.context) == (g, "x", {"a": 1})


# --- calling a record --------------------------------------------------------


@pytest.mark.parametrize("result", [1.5, 3, None, "text", (1, 2)])
def test_call_returns_fn_result_unchanged(result):
    seen = []

    def fn(theta):
        seen.append(theta)
        return result

    theta = object()
    assert ud.UserDens(fn)(theta) is result
    assert seen == [theta]


def test_call_reads_fn_at_each_call():
    record = ud.UserDens(g)
    assert record(2.0) == -4.0
    record.fn = h
    assert record(2.0) == 2.0
    del record.fn
    with pytest.raises(AttributeError):
        record(2.0)


def test_call_by_keyword():
    assert ud.UserDens(h)(theta=7) == 7


# The method binds like a host method: self counts among the positional arguments.
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__call__() takes exactly 2 positional arguments (1 given)"),
        ((1, 2), {}, "__call__() takes exactly 2 positional arguments (3 given)"),
        ((1,), {"beta": 2}, "__call__() got an unexpected keyword argument 'beta'"),
        ((1,), {"theta": 2}, "__call__() got multiple values for keyword argument 'theta'"),
    ],
)
def test_call_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        ud.UserDens(h)(*args, **kwargs)
    assert str(exc.value) == message


@pytest.mark.parametrize("exc_type", [ValueError, ZeroDivisionError, KeyboardInterrupt])
def test_errors_from_fn_propagate_unchanged(exc_type):
    error = exc_type("boom")

    def fn(theta):
        raise error

    with pytest.raises(exc_type) as exc:
        ud.UserDens(fn)(1.0)
    assert exc.value is error
    assert exc.value.__cause__ is None


def test_call_of_a_non_callable_fn_is_the_host_error():
    with pytest.raises(TypeError) as exc:
        ud.UserDens(5)(1.0)
    assert str(exc.value) == "'int' object is not callable"


# --- runaway recursion -----------------------------------------------------------

SELF_CALLING = {
    "record-calls-itself": "r = ud.UserDens(abs)\nr.fn = r\n",
    "two-records-in-a-ring": "r = ud.UserDens(None)\nr.fn = ud.UserDens(r)\n",
    "defined-record-through-its-wrapper": (
        "inner = ud.vesk_userdens_define(abs)\n"
        "r = ud.vesk_userdens_define(inner)\n"
        "inner.fn = r\n"
    ),
    "forwarding-wrapper": (
        "def loop(theta, **kw):\n"
        "    return r(theta)\n"
        "r = ud.vesk_userdens_define(loop, a=1)\n"
    ),
}


@pytest.mark.parametrize("setup", list(SELF_CALLING.values()), ids=list(SELF_CALLING))
def test_self_calling_records_end_in_recursion_error(run_python, setup):
    # In a child process: a fault here would otherwise take the test run down.
    script = (
        "import quorval.userdens as ud\n"
        + setup
        + "try:\n"
        "    r(1.0)\n"
        "except RecursionError:\n"
        "    print('RecursionError')\n"
    )
    out = run_python(script)
    assert (out.returncode, out.stdout) == (0, "RecursionError\n")
