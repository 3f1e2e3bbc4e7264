"""The random-effect check before its rules: name, signature and argument
tests.

Its rules are tested with their own code; here only what the gate relies on
from the start: it exists, binds like the other checks and tests `kwargs`."""

import collections

import pytest

PLAIN_CHECKS = ["enforce_random_structure"]
SUBCLASS_NOTE = (
    ". Subclasses of built-in types are rejected here; pass an instance of the exact type."
)


@pytest.mark.parametrize("name", PLAIN_CHECKS)
def test_plain_check_signature(safety, name):
    f = getattr(safety, name)
    assert f.__name__ == name and f.__qualname__ == name
    assert f.__module__ == "quorval._safety"
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f.__annotations__ == {"kwargs": "Dict[str, Any]", "return": "None"}
    assert f({}) is None


@pytest.mark.parametrize("name", PLAIN_CHECKS)
@pytest.mark.parametrize(
    "value, got, note",
    [(None, "NoneType", ""), ([], "list", ""), (collections.OrderedDict(), "OrderedDict", SUBCLASS_NOTE)],
)
def test_kwargs_is_exactly_a_dict(safety, name, value, got, note):
    with pytest.raises(TypeError) as exc:
        getattr(safety, name)(value)
    assert str(exc.value) == (
        f"Argument 'kwargs' has incorrect type (expected dict, got {got})" + note
    )


@pytest.mark.parametrize("name", PLAIN_CHECKS)
def test_plain_check_binding(safety, name):
    f = getattr(safety, name)
    cases = [
        (lambda: f(), f"{name}() takes exactly 1 positional argument (0 given)"),
        (lambda: f({}, families=()), f"{name}() got an unexpected keyword argument 'families'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as exc:
            call()
        assert str(exc.value) == message
