"""Loading quorval.userdens, its namespace and vesk_userdens_code."""
import inspect

import pytest

from quorval import userdens as ud

CODE = "c5c4fee74dc9299b6753b8605e303f59a1236bfa"


def test_namespace_in_load_order_without_all_or_docstring():
    names = [k for k in vars(ud) if not (k.startswith("__") and k.endswith("__"))]
    assert names == [
        "dataclass", "Any", "Callable", "Dict", "Optional", "inspect",
        "_USERDENS_CODE", "UserDens",
        "vesk_userdens_code", "vesk_userdens_define", "vesk_is_userdens",
    ]
    assert not hasattr(ud, "__all__")
    assert ud.__doc__ is None


def test_builtins_lead_the_module_names_as_in_a_source_module():
    import builtins

    names = list(vars(ud))
    assert ud.__builtins__ is vars(builtins)
    # Nothing is slipped in among the module's own names while they are bound.
    assert names[names.index("__builtins__") + 1:] == [
        "dataclass", "Any", "Callable", "Dict", "Optional", "inspect",
        "_USERDENS_CODE", "UserDens",
        "vesk_userdens_code", "vesk_userdens_define", "vesk_is_userdens",
    ]


@pytest.mark.parametrize("method", ["__init__", "__eq__"])
def test_generated_methods_live_in_the_module_namespace(method):
    # The decorator found the module through sys.modules while it loaded.
    assert getattr(ud.UserDens, method).__globals__ is vars(ud)


def test_reload_keeps_the_loaded_names_so_records_stay_recognised(run_python):
    script = (
        "import importlib\n"
        "import quorval.userdens as ud\n"
        "record = ud.vesk_userdens_define(len)\n"
        "own = {k: v for k, v in vars(ud).items() if not k.startswith('__')}\n"
        "names = list(vars(ud))\n"
        "assert importlib.reload(ud) is ud\n"
        "assert list(vars(ud)) == names\n"
        "assert all(vars(ud)[k] is v for k, v in own.items())\n"
        "print(ud.vesk_is_userdens(record))\n"
    )
    out = run_python(script)
    assert (out.returncode, out.stdout, out.stderr) == (0, "True\n", "")


def test_host_objects_are_bound():
    import dataclasses
    import typing

    assert ud.dataclass is dataclasses.dataclass
    for name in ("Any", "Callable", "Dict", "Optional"):
        assert getattr(ud, name) is getattr(typing, name)
    assert ud.inspect is inspect
    assert ud._USERDENS_CODE == CODE and type(ud._USERDENS_CODE) is str


@pytest.mark.parametrize(
    "name, signature, doc_words",
    [
        ("vesk_userdens_code", "() -> 'str'", ["code"]),
        ("vesk_userdens_define",
         "(userdens: 'Callable[..., float]', /, **context) -> 'UserDens'",
         ["userdens", "context"]),
        ("vesk_is_userdens", "(obj: 'Any') -> 'bool'", ["UserDens", "dict"]),
    ],
)
def test_function_attributes(name, signature, doc_words):
    fn = getattr(ud, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == name
    assert fn.__module__ == "quorval.userdens"
    assert str(inspect.signature(fn)) == signature
    for word in doc_words:
        assert word in fn.__doc__


def test_code():
    assert ud.vesk_userdens_code() == CODE
    assert ud.vesk_userdens_code() is ud._USERDENS_CODE


class Text(str):
    pass


@pytest.mark.parametrize(
    "value, message",
    [
        (Text(CODE), "Expected str, got Text"),
        (5, "Expected str, got int"),
        (CODE.encode(), "Expected str, got bytes"),
        ([CODE], "Expected str, got list"),
    ],
)
def test_rebound_code_of_the_wrong_type(monkeypatch, value, message):
    monkeypatch.setattr(ud, "_USERDENS_CODE", value)
    with pytest.raises(TypeError) as exc:
        ud.vesk_userdens_code()
    assert str(exc.value) == message


@pytest.mark.parametrize("value", [None, "another code", ""])
def test_rebound_code_of_an_accepted_type(monkeypatch, value):
    monkeypatch.setattr(ud, "_USERDENS_CODE", value)
    assert ud.vesk_userdens_code() is value


def test_code_missing_from_the_namespace(monkeypatch):
    monkeypatch.delattr(ud, "_USERDENS_CODE")
    with pytest.raises(NameError) as exc:
        ud.vesk_userdens_code()
    assert str(exc.value) == "name '_USERDENS_CODE' is not defined"


def test_loads_without_numeric_packages_and_without_sibling_modules(run_python):
    # The module needs only the standard library: block numpy, scipy and
    # pandas and check that no other quorval module gets imported.
    script = (
        "import sys\n"
        "for name in ('numpy', 'scipy', 'pandas'):\n"
        "    sys.modules[name] = None\n"
        "import quorval.userdens as ud\n"
        "loaded = sorted(m for m in sys.modules if m.startswith('quorval.'))\n"
        "print(loaded)\n"
        "print(ud.vesk_userdens_define(lambda t, **kw: kw, a=1)(0))\n"
    )
    out = run_python(script)
    out.check_returncode()
    assert out.stdout.splitlines() == ["['quorval.userdens']", "{'a': 1}"]
