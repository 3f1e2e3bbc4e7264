"""vesk_userdens_define: the two wrapper forms, the context and the errors."""
import inspect

import pytest

from quorval import userdens as ud

CODE = "c5c4fee74dc9299b6753b8605e303f59a1236bfa"
QUALNAME = "vesk_userdens_define.<locals>.wrapped"


def plain(theta):
    return ("plain", theta)


def with_default(theta, a=0):
    return ("with_default", theta, a)


def catch_all(theta, **kw):
    return ("catch_all", theta, kw)


def star_and_catch_all(theta, *args, **kw):
    return ("star", theta, args, kw)


def keyword_only(theta, *, a=1):
    return ("kwonly", theta, a)


class CallableWithCatchAll:
    def __call__(self, theta, **kw):
        return ("object", theta, kw)


class CallableWithoutCatchAll:
    def __call__(self, theta):
        return ("object", theta)


# --- choice of wrapper -------------------------------------------------------


@pytest.mark.parametrize(
    "fn, forwards",
    [
        (plain, False),
        (with_default, False),
        (keyword_only, False),
        (lambda theta: theta, False),
        (CallableWithoutCatchAll(), False),
        (abs, False),
        (catch_all, True),
        (star_and_catch_all, True),
        (lambda theta, **kw: kw, True),
        (CallableWithCatchAll(), True),
    ],
)
def test_wrapper_form_follows_the_signature(fn, forwards):
    record = ud.vesk_userdens_define(fn, a=1)
    wrapped = record.fn
    params = list(inspect.signature(wrapped).parameters.values())
    if forwards:
        assert [p.name for p in params] == ["theta"]
        assert wrapped.__defaults__ is None
    else:
        assert [p.name for p in params] == ["theta", "_ctx", "_fn"]
        assert wrapped.__defaults__[1] is fn
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


@pytest.mark.parametrize("fn", [plain, catch_all])
def test_wrapper_attributes(fn):
    wrapped = ud.vesk_userdens_define(fn).fn
    assert wrapped.__name__ == "wrapped"
    assert wrapped.__qualname__ == QUALNAME
    assert wrapped.__module__ == "quorval.userdens"
    assert wrapped.__doc__ is None
    assert wrapped.__annotations__ == {}
    assert wrapped.__kwdefaults__ is None


# --- the form without a ** parameter -----------------------------------------


def test_plain_form_signature_and_defaults():
    record = ud.vesk_userdens_define(with_default, a=5, b="x")
    wrapped = record.fn
    ctx, fn = wrapped.__defaults__
    assert ctx == {"a": 5, "b": "x"}
    assert fn is with_default
    assert str(inspect.signature(wrapped)) == "(theta, _ctx=%r, _fn=%r)" % (ctx, with_default)


def test_plain_form_never_passes_the_context():
    record = ud.vesk_userdens_define(with_default, a=5)
    assert record(2.0) == ("with_default", 2.0, 0)
    assert record.fn(3.0) == ("with_default", 3.0, 0)
    assert record.context == {"a": 5}


def test_plain_form_explicit_arguments_take_over():
    record = ud.vesk_userdens_define(plain, a=5)
    assert record.fn(1.0, None, catch_all) == ("catch_all", 1.0, {})
    assert record.fn(1.0, _fn=with_default) == ("with_default", 1.0, 0)
    assert record.fn(1.0, {"ignored": 1}) == ("plain", 1.0)
    assert record.fn(theta=4) == ("plain", 4)


def test_plain_form_defaults_are_per_wrapper():
    first = ud.vesk_userdens_define(plain, a=1).fn
    second = ud.vesk_userdens_define(with_default, a=2).fn
    assert first.__defaults__[0] == {"a": 1} and first.__defaults__[1] is plain
    assert second.__defaults__[0] == {"a": 2} and second.__defaults__[1] is with_default
    assert first(0) == ("plain", 0)
    assert second(0) == ("with_default", 0, 0)


# --- the form with a ** parameter ----------------------------------------------


def test_catch_all_form_passes_the_context_as_keywords():
    record = ud.vesk_userdens_define(catch_all, a=1, b=2)
    assert record(0.5) == ("catch_all", 0.5, {"a": 1, "b": 2})
    assert record.fn(theta=0.5) == ("catch_all", 0.5, {"a": 1, "b": 2})
    assert str(inspect.signature(record.fn)) == "(theta)"


def test_catch_all_form_unpacks_afresh_at_each_call():
    seen = []

    def greedy(theta, **kw):
        seen.append(dict(kw))
        kw.clear()
        kw["injected"] = True
        return theta

    record = ud.vesk_userdens_define(greedy, a=1)
    record(1)
    record(2)
    assert seen == [{"a": 1}, {"a": 1}]


def test_catch_all_form_keeps_its_own_context():
    record = ud.vesk_userdens_define(catch_all, a=1)
    record.context["a"] = 99
    record.context["b"] = 2
    assert record(0) == ("catch_all", 0, {"a": 1})
    record.context = {"c": 3}
    assert record(0) == ("catch_all", 0, {"a": 1})


# --- the record and its context ------------------------------------------------


def test_no_keywords_gives_an_empty_dict_context_and_the_kind_code():
    record = ud.vesk_userdens_define(plain)
    assert type(record) is ud.UserDens
    assert type(record.context) is dict and record.context == {}
    assert record.code == CODE
    assert record(2.0) == ("plain", 2.0)


def test_record_context_is_a_copy_of_the_wrapper_dict():
    record = ud.vesk_userdens_define(plain, a=[1], b=2)
    kept = record.fn.__defaults__[0]
    assert record.context == {"a": [1], "b": 2}
    assert list(record.context) == ["a", "b"]
    assert type(kept) is dict and kept == record.context
    assert kept is not record.context
    record.context["z"] = 0
    assert "z" not in kept


def test_shallow_copy_shares_values():
    value = [1]
    record = ud.vesk_userdens_define(plain, a=value)
    assert record.context["a"] is value
    assert record.fn.__defaults__[0]["a"] is value


def test_keyword_named_userdens_goes_into_the_context():
    record = ud.vesk_userdens_define(plain, userdens=3)
    assert record.context == {"userdens": 3}
    assert record.fn.__defaults__ == ({"userdens": 3}, plain)


def test_records_from_the_same_call_compare_unequal():
    first = ud.vesk_userdens_define(plain, a=1)
    second = ud.vesk_userdens_define(plain, a=1)
    assert first != second
    assert first.fn is not second.fn


# --- errors ------------------------------------------------------------------


@pytest.mark.parametrize("value", [1, 2.5, "text", None, [plain], {"userdens": plain}])
def test_non_callable_is_refused_before_the_signature(value, monkeypatch):
    class NoInspect:
        def signature(self, obj):  # pragma: no cover - must not be reached
            raise AssertionError("signature consulted")

    monkeypatch.setattr(ud, "inspect", NoInspect())
    with pytest.raises(TypeError) as exc:
        ud.vesk_userdens_define(value, a=1)
    assert str(exc.value) == "`userdens` must be callable"


def test_signature_failure_propagates_unchanged():
    class Unsignable:
        __signature__ = "not a signature"

        def __call__(self, theta):
            return theta

    obj = Unsignable()
    with pytest.raises(Exception) as expected:
        inspect.signature(obj)
    with pytest.raises(type(expected.value)) as exc:
        ud.vesk_userdens_define(obj)
    assert str(exc.value) == str(expected.value)


@pytest.mark.parametrize("fn_form", ["plain", "catch_all"])
def test_errors_from_the_callable_propagate_through_wrapper_and_record(fn_form):
    error = RuntimeError("user failure")

    def fails(theta):
        raise error

    def fails_kw(theta, **kw):
        raise error

    record = ud.vesk_userdens_define(fails if fn_form == "plain" else fails_kw, a=1)
    for call in (record, record.fn):
        with pytest.raises(RuntimeError) as exc:
            call(1.0)
        assert exc.value is error
        assert exc.value.__cause__ is None


# --- late binding ------------------------------------------------------------


def test_looks_up_inspect_at_call_time(monkeypatch):
    class Param:
        VAR_KEYWORD = "var-kw"
        kind = "var-kw"

    class Sig:
        parameters = {"x": Param()}

    class FakeInspect:
        def signature(self, obj):
            return Sig()

    # Normally the plain form (with_default would see a=0); the replacement
    # reports a ** parameter, so the context is forwarded.
    assert ud.vesk_userdens_define(with_default, a=1)(0) == ("with_default", 0, 0)
    monkeypatch.setattr(ud, "inspect", FakeInspect())
    record = ud.vesk_userdens_define(with_default, a=1)
    assert record.fn.__defaults__ is None
    assert record(0) == ("with_default", 0, 1)


def test_scan_stops_at_the_first_var_keyword(monkeypatch):
    compared = []

    class Kind:
        def __init__(self, name):
            self.name = name

        def __eq__(self, other):
            compared.append(self.name)
            return self.name == "kw"

    class Param:
        VAR_KEYWORD = object()

        def __init__(self, name):
            self.kind = Kind(name)

    class Sig:
        parameters = {"a": Param("a"), "kw": Param("kw"), "after": Param("after")}

    class FakeInspect:
        def signature(self, obj):
            return Sig()

    monkeypatch.setattr(ud, "inspect", FakeInspect())
    record = ud.vesk_userdens_define(plain)
    assert compared == ["a", "kw"]
    assert record.fn.__defaults__ is None


@pytest.mark.parametrize(
    "answer, forwards",
    [(False, False), (0, False), ([], False), (True, True), (1, True), ("yes", True)],
)
def test_kind_comparison_is_asked_every_time_and_its_truth_taken(monkeypatch, answer, forwards):
    calls = []

    class Kind:
        def __eq__(self, other):
            calls.append(other is self)
            return answer

    class Param:
        # The very object under both names: the comparison still decides.
        kind = VAR_KEYWORD = Kind()

    class Sig:
        parameters = {"kw": Param()}

    class FakeInspect:
        def signature(self, obj):
            return Sig()

    monkeypatch.setattr(ud, "inspect", FakeInspect())
    record = ud.vesk_userdens_define(with_default, a=1)
    assert calls == [True]
    assert (record.fn.__defaults__ is None) is forwards


def test_looks_up_userdens_and_code_at_call_time(monkeypatch):
    made = []

    def fake_record(*args, **kwargs):
        made.append((args, kwargs))
        return "made"

    monkeypatch.setattr(ud, "UserDens", fake_record)
    monkeypatch.setattr(ud, "_USERDENS_CODE", "new code")
    assert ud.vesk_userdens_define(plain, a=1) == "made"
    [(args, kwargs)] = made
    assert args == ()
    assert list(kwargs) == ["fn", "code", "context"]
    assert kwargs["code"] == "new code"
    assert kwargs["context"] == {"a": 1}
    assert kwargs["fn"].__qualname__ == QUALNAME


# --- lifetime ------------------------------------------------------------------


@pytest.mark.parametrize("fn", [plain, catch_all])
def test_cycle_through_the_wrapper_is_collected(fn):
    import gc
    import weakref

    class Box:
        pass

    box = Box()
    box.record = ud.vesk_userdens_define(fn, box=box)
    ref = weakref.ref(box)
    del box
    gc.collect()
    assert ref() is None
