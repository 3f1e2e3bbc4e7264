"""vesk_is_userdens: records and the dict form."""
import collections
import types

import pytest

from quorval import userdens as ud

CODE = "c5c4fee74dc9299b6753b8605e303f59a1236bfa"


def g(theta):
    return theta


class Child(ud.UserDens):
    pass


class PlainDict(dict):
    pass


class Text(str):
    pass


TRUE_CASES = [
    pytest.param(ud.UserDens(g), id="record"),
    pytest.param(ud.UserDens(g, code="not the code"), id="record-other-code"),
    pytest.param(ud.UserDens(None, code=None), id="record-anything-inside"),
    pytest.param(Child(g), id="record-subclass"),
    pytest.param(ud.vesk_userdens_define(g, a=1), id="defined"),
    pytest.param({"userdens": g, "code": CODE}, id="dict"),
    pytest.param({"code": CODE, "userdens": g, "extra": 1, 2: 3}, id="dict-extra-keys"),
    pytest.param(PlainDict(userdens=g, code=CODE), id="dict-subclass"),
    pytest.param(collections.OrderedDict(userdens=g, code=CODE), id="ordereddict"),
    pytest.param({"userdens": ud.UserDens(g), "code": CODE}, id="dict-callable-record"),
    pytest.param({"userdens": len, "code": Text(CODE)}, id="dict-str-subclass-code"),
]

FALSE_CASES = [
    pytest.param({"userdens": 1, "code": CODE}, id="not-callable"),
    pytest.param({"userdens": None, "code": CODE}, id="none-fn"),
    pytest.param({"userdens": g, "code": 5}, id="code-not-text"),
    pytest.param({"userdens": g, "code": CODE.encode()}, id="code-bytes"),
    pytest.param({"userdens": g, "code": None}, id="code-none"),
    pytest.param({"userdens": g, "code": CODE.upper()}, id="code-upper-hex"),
    pytest.param({"userdens": g, "code": CODE[:-1] + "0"}, id="code-last-char"),
    pytest.param({"userdens": g, "code": CODE + " "}, id="code-trailing-blank"),
    pytest.param({"userdens": g, "code": ""}, id="code-empty"),
    pytest.param({"userdens": g}, id="no-code"),
    pytest.param({"code": CODE}, id="no-userdens"),
    pytest.param({}, id="empty-dict"),
    pytest.param(None, id="none"),
    pytest.param([g, CODE], id="list"),
    pytest.param([("userdens", g), ("code", CODE)], id="pairs"),
    pytest.param(CODE, id="text"),
    pytest.param(g, id="function"),
    pytest.param(ud.UserDens, id="the-class"),
    pytest.param(types.MappingProxyType({"userdens": g, "code": CODE}), id="mappingproxy"),
    pytest.param(collections.UserDict({"userdens": g, "code": CODE}), id="userdict"),
]


@pytest.mark.parametrize("obj", TRUE_CASES)
def test_recognised(obj):
    assert ud.vesk_is_userdens(obj) is True


@pytest.mark.parametrize("obj", FALSE_CASES)
def test_not_recognised(obj):
    assert ud.vesk_is_userdens(obj) is False


def test_keyword_call():
    assert ud.vesk_is_userdens(obj={"userdens": g, "code": CODE}) is True


# --- dict subclasses answer through their own methods -----------------------


class Logged(dict):
    def __init__(self, *a, log, **kw):
        super().__init__(*a, **kw)
        self.log = log

    def __contains__(self, key):
        self.log.append(("in", key))
        return super().__contains__(key)

    def get(self, key, default=None):
        self.log.append(("get", key))
        return super().get(key, default)

    def __getitem__(self, key):
        self.log.append(("item", key))
        return super().__getitem__(key)


@pytest.mark.parametrize(
    "content, expected_log, result",
    [
        ({"userdens": g, "code": CODE},
         [("in", "userdens"), ("get", "userdens"), ("in", "code"), ("get", "code"), ("item", "code")],
         True),
        ({"userdens": g, "code": "x"},
         [("in", "userdens"), ("get", "userdens"), ("in", "code"), ("get", "code"), ("item", "code")],
         False),
        ({"userdens": g, "code": 1},
         [("in", "userdens"), ("get", "userdens"), ("in", "code"), ("get", "code")],
         False),
        ({"userdens": 1, "code": CODE}, [("in", "userdens"), ("get", "userdens")], False),
        ({"code": CODE}, [("in", "userdens")], False),
        ({"userdens": g}, [("in", "userdens"), ("get", "userdens"), ("in", "code")], False),
    ],
)
def test_dict_shape_tests_in_order_and_stop_at_first_failure(content, expected_log, result):
    log = []
    obj = Logged(content, log=log)
    assert ud.vesk_is_userdens(obj) is result
    assert log == expected_log


class Hidden(dict):
    """Holds the keys but denies them through its membership test."""

    def __contains__(self, key):
        return False


class Redirecting(dict):
    """Its get answers differently from its item access."""

    def get(self, key, default=None):
        return {"userdens": g, "code": "whatever"}.get(key, default)


class ClearingGet(dict):
    """Empties itself while its code is being examined."""

    def get(self, key, default=None):
        value = super().get(key, default)
        if key == "code":
            self.clear()
        return value


def test_membership_test_of_the_subclass_decides():
    assert ud.vesk_is_userdens(Hidden(userdens=g, code=CODE)) is False


def test_final_comparison_uses_item_access():
    assert ud.vesk_is_userdens(Redirecting(userdens=1, code=CODE)) is True
    assert ud.vesk_is_userdens(Redirecting(userdens=1, code="x")) is False


def test_mapping_emptied_during_the_test_gives_its_own_error():
    # The value handed out by get() stays alive; the item access then fails.
    with pytest.raises(KeyError) as exc:
        ud.vesk_is_userdens(ClearingGet(userdens=g, code=Text(CODE)))
    assert exc.value.args == ("code",)


class Boom(Exception):
    pass


class RaisingGet(dict):
    def get(self, key, default=None):
        raise Boom(key)


class WeirdText(str):
    def __init__(self, value):
        self.answer = None

    def __eq__(self, other):
        return self.answer

    __hash__ = str.__hash__


def test_errors_of_the_subclass_propagate():
    with pytest.raises(Boom) as exc:
        ud.vesk_is_userdens(RaisingGet(userdens=g, code=CODE))
    assert exc.value.args == ("userdens",)


@pytest.mark.parametrize("answer, result", [(1, True), (0, False), ([], False), ("yes", True)])
def test_comparison_result_is_made_a_bool(answer, result):
    code = WeirdText("anything")
    code.answer = answer
    assert ud.vesk_is_userdens({"userdens": g, "code": code}) is result


def test_comparison_errors_propagate():
    class Failing(str):
        def __eq__(self, other):
            raise Boom("eq")

        __hash__ = str.__hash__

    with pytest.raises(Boom):
        ud.vesk_is_userdens({"userdens": g, "code": Failing(CODE)})


# --- late binding ------------------------------------------------------------


def test_code_and_class_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(ud, "_USERDENS_CODE", "abc")
    assert ud.vesk_is_userdens({"userdens": g, "code": "abc"}) is True
    assert ud.vesk_is_userdens({"userdens": g, "code": CODE}) is False
    monkeypatch.setattr(ud, "UserDens", list)
    assert ud.vesk_is_userdens([]) is True
    assert ud.vesk_is_userdens(Child(g)) is False
