"""The toolkit's operators, number reads, calls and iteration helpers, through
the test module: each gives what the host's own operator gives for the same
operands, its errors included (type and whole message)."""
import operator
import sys

import pytest

from quorval import _hostcheck as h
from tests.conftest import result_or_error


def typed(value):
    """A result with its type, for result_or_error: 1 and True are not one result."""
    return "value", type(value), value


class Reflected:
    """Answers every binary operator from the right: the host tries the left
    operand's method, then this one's reflected method."""

    def _reflected(self, other):
        return ("reflected", other)

    __radd__ = __rsub__ = __rmul__ = __rtruediv__ = __rpow__ = __rmatmul__ = _reflected
    __rand__ = __ror__ = __rxor__ = __rlshift__ = __rrshift__ = _reflected


class Raising:
    """Every operator raises the caller's own error."""

    def _raise(self, *args):
        raise KeyError("raised by the operand")

    __add__ = __sub__ = __mul__ = __truediv__ = __pow__ = __matmul__ = _raise
    __and__ = __or__ = __xor__ = __lshift__ = __rshift__ = __isub__ = _raise
    __neg__ = __abs__ = __invert__ = __index__ = __int__ = _raise


BINARY = ["add", "sub", "mul", "truediv", "pow", "matmul", "and_", "or_", "xor", "lshift", "rshift", "isub"]


@pytest.mark.parametrize("name, a, b", [
    ("mul", 3, 4), ("mul", "ab", 3), ("mul", [1], "x"), ("mul", "a", 2**64), ("mul", 2, 0.5),
    ("truediv", 1, 4), ("truediv", 1, 0), ("truediv", 1.0, 0.0), ("truediv", "a", 1),
    ("pow", 2, 10), ("pow", 2, -1), ("pow", 0.0, -1), ("pow", "a", 2), ("pow", -8.0, 1 / 3),
    ("matmul", 1, 2),
    ("and_", {1, 2}, {2, 3}), ("and_", 6, 3), ("and_", 1.0, 1),
    ("or_", 5, 2), ("or_", {"a": 1}, {"b": 2}), ("or_", "a", "b"),
    ("xor", 5, 1), ("xor", True, True), ("xor", 1, None),
    ("lshift", 1, 3), ("lshift", 1, -1), ("rshift", 8, 2), ("rshift", 1.0, 1),
    ("isub", 5, 2), ("isub", [1], [1]), ("isub", 2.5, "x"),
    ("add", "a", 1), ("sub", {1}, [1]),
])
def test_binary_operators_are_the_hosts(name, a, b):
    assert result_or_error(lambda: h.binary_operator(name, a, b), typed) == result_or_error(
        lambda: getattr(operator, name)(a, b), typed)


@pytest.mark.parametrize("name", BINARY)
def test_binary_operators_try_the_reflected_method(name):
    assert h.binary_operator(name, 2, Reflected()) == ("reflected", 2) == getattr(operator, name)(2, Reflected())


@pytest.mark.parametrize("name", BINARY)
def test_binary_operators_propagate_the_operands_errors(name):
    with pytest.raises(KeyError) as info:
        h.binary_operator(name, Raising(), 1)
    assert info.value.args == ("raised by the operand",)


@pytest.mark.needs("numpy")
def test_matrix_multiply_is_numpys():
    import numpy as np

    a, b = np.arange(6.0).reshape(2, 3), np.arange(3.0)
    np.testing.assert_array_equal(h.binary_operator("matmul", a, b), a @ b)
    with pytest.raises(ValueError) as info:
        h.binary_operator("matmul", a, a)
    with pytest.raises(ValueError) as expected:
        a @ a
    assert str(info.value) == str(expected.value)


def test_in_place_subtract_keeps_a_mutable_operand():
    s = {1, 2}
    assert h.binary_operator("isub", s, {1}) is s and s == {2}
    # an immutable operand gives a new object, as `x -= y` rebinds x
    assert h.binary_operator("isub", 5, 2) == 3


@pytest.mark.needs("numpy")
def test_in_place_subtract_keeps_an_array_operand():
    import numpy as np

    a = np.array([3.0, 4.0])
    assert h.binary_operator("isub", a, 1.0) is a
    np.testing.assert_array_equal(a, [2.0, 3.0])


UNARY = {"neg": operator.neg, "abs": operator.abs, "invert": operator.invert, "index": operator.index, "int": int}


@pytest.mark.parametrize("name, a", [
    ("neg", 3), ("neg", -2.5), ("neg", "a"), ("neg", True),
    ("abs", -2.5), ("abs", -(2**70)), ("abs", "a"), ("abs", complex(3, 4)),
    ("invert", 5), ("invert", 1.0),
    ("index", 7), ("index", True), ("index", 2.5), ("index", "3"), ("index", 2**80),
    ("int", "12"), ("int", "x"), ("int", 2.9), ("int", None), ("int", float("inf")), ("int", float("nan")),
])
def test_unary_operators_are_the_hosts(name, a):
    assert result_or_error(lambda: h.unary_operator(name, a), typed) == result_or_error(lambda: UNARY[name](a), typed)


@pytest.mark.parametrize("name", list(UNARY))
def test_unary_operators_propagate_the_operands_errors(name):
    with pytest.raises(KeyError) as info:
        h.unary_operator(name, Raising())
    assert info.value.args == ("raised by the operand",)


# ---------------------------------------------------------------- number reads

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


LIMIT = 2**63


@pytest.mark.parametrize("x", [0, -1, 5, LIMIT - 1, -LIMIT, LIMIT, -LIMIT - 1, 10**40, -(10**40), True, Index(12),
                               Index(LIMIT)])
def test_int64_reads_give_the_range_as_a_value(x):
    v = operator.index(x)
    fits = -LIMIT <= v < LIMIT
    overflow = 0 if fits else (1 if v > 0 else -1)
    saturated = v if fits else (LIMIT - 1 if v > 0 else -LIMIT)
    assert h.int64(x) == ((v if fits else None), overflow, saturated)


def test_int64_reads_propagate_the_errors_of_index():
    with pytest.raises(ZeroDivisionError) as info:
        h.int64(Index(ZeroDivisionError("raised by __index__")))
    assert str(info.value) == "raised by __index__"


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the host reads __int__ too before 3.10")
def test_int64_reads_refuse_what_is_no_integer():
    with pytest.raises(TypeError) as info:
        h.int64("7")
    assert str(info.value) == "'str' object cannot be interpreted as an integer"


@pytest.mark.parametrize("x, overflow, reference", [
    (2**64, "overflow", lambda: operator.mul("", 2**64)),
    (-(2**64), "overflow", lambda: operator.mul("", -(2**64))),
    (2**64, "index", lambda: operator.getitem([], 2**64)),
    ("3", "overflow", lambda: operator.index("3")),
])
def test_index_sized_reads_raise_the_hosts_error(raised, x, overflow, reference):
    assert raised(lambda: h.ssize(x, overflow)) == raised(reference)


def test_index_sized_reads_within_the_range_and_clamped():
    assert h.ssize(Index(-5), "overflow") == -5 and h.ssize(True, "index") == 1
    assert h.ssize(2**100, "clamped") == sys.maxsize
    assert h.ssize(-(2**100), "clamped") == -sys.maxsize - 1
    assert h.ssize(Index(7), "clamped") == 7


# ---------------------------------------------------------------- items

class Sequence:
    """A sequence of three items that knows its length."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise KeyError("raised by __getitem__")
        return ("item", i)


@pytest.mark.parametrize("seq, i", [([1, 2, 3], 0), ([1, 2, 3], -1), ((1, 2), 5), ("abc", -4), ("abc", 2)])
def test_item_at_is_the_hosts_indexing(seq, i):
    assert result_or_error(lambda: h.item_at(seq, i), typed) == result_or_error(lambda: operator.getitem(seq, i), typed)


def test_item_at_is_the_sequence_protocol(raised):
    # a negative index counts from the end of a sequence that knows its length
    assert h.item_at(Sequence(), -1) == ("item", 2)
    with pytest.raises(KeyError) as info:
        h.item_at(Sequence(), 1)
    assert info.value.args == ("raised by __getitem__",)
    # a mapping is no sequence, whatever its keys
    assert raised(lambda: h.item_at({0: "a"}, 0)) == (TypeError, "dict is not a sequence")
    assert raised(lambda: h.item_at(5, 0)) == (TypeError, "'int' object does not support indexing")


@pytest.mark.parametrize("container, text", [(["a", "b"], "a"), ({"k": 1}, "k"), ("xyz", "y"), ({"k"}, "j"), (5, "a")])
def test_membership_of_a_text_is_the_hosts(container, text):
    assert result_or_error(lambda: h.contains_text(container, text), typed) == result_or_error(
        lambda: operator.contains(container, text), typed)


class EqualsEverything:
    def __init__(self):
        self.asked = []

    def __eq__(self, other):
        self.asked.append(other)
        return True

    __hash__ = object.__hash__


def test_equality_with_a_text_runs_the_operands_eq():
    assert h.eq_text("a", "a") is True and h.eq_text("a", "b") is False and h.eq_text(1, "1") is False
    odd = EqualsEverything()
    assert h.eq_text(odd, "anything") is True and odd.asked == ["anything"]


class FloatSub(float):
    pass


@pytest.mark.parametrize("obj, kinds", [(1.0, (True, False)), (FloatSub(2.0), (True, False)), ("s", (False, True)),
                                        (1, (False, False))])
def test_instance_checks_by_the_types_c_object(obj, kinds):
    assert h.builtin_kind(obj) == (*kinds, float)


# ---------------------------------------------------------------- calls

class Methods:
    def __init__(self):
        self.own = lambda *args: ("own", args)

    def method(self, *args):
        return ("method", args)

    def failing(self):
        raise KeyError("raised by the method")


@pytest.mark.parametrize("obj, name, args", [
    ("a,b", "split", (",",)), ("ABC", "lower", ()), ("abc", "replace", ("b", "x")),
    (Methods(), "method", (1, 2)), (Methods(), "own", (1,)),
    ([], "nope", ()), ("abc", "split", (1,)), (Methods(), "failing", ()),
])
def test_method_calls_are_the_hosts(obj, name, args):
    assert result_or_error(lambda: h.call_method(obj, name, *args), typed) == result_or_error(
        lambda: getattr(obj, name)(*args), typed)


def positional_and_keywords(*args, **kwargs):
    return args, kwargs


def two(a, b=0):
    return a, b


@pytest.mark.parametrize("fn, args, kwnames", [
    (positional_and_keywords, (), None),
    (positional_and_keywords, (1,), None),
    (positional_and_keywords, (1, 2, 3), ("c",)),
    (positional_and_keywords, (1, 2, 3), ("b", "c")),
    (positional_and_keywords, tuple(range(10)), ("x", "y")),
    (positional_and_keywords, tuple(range(10)), None),
    (two, (1, 2, 3), ("b",)),
    (two, (1, 2, 3), ("a", "c")),
    (two, (1,), ("b",)),
    (two, (), None),
    (len, (1,), None),
])
def test_vectorcall_passes_positionals_then_keywords(fn, args, kwnames):
    n = len(args) - len(kwnames or ())
    expected = result_or_error(lambda: fn(*args[:n], **dict(zip(kwnames or (), args[n:]))), typed)
    assert result_or_error(lambda: h.vectorcall(fn, args, kwnames), typed) == expected


@pytest.mark.parametrize("kwnames", [["c"], ("a", "b", "c", "d")])
def test_vectorcall_refuses_keyword_names_it_cannot_pass(kwnames):
    with pytest.raises(SystemError) as info:
        h.vectorcall(positional_and_keywords, (1, 2, 3), kwnames)
    assert str(info.value) == "host::vectorcall: the keyword names are not a tuple of at most one name per value"


# ---------------------------------------------------------------- iteration

def recorded(items, pulled, fail_at=None):
    """A generator over items that records each one as it is pulled and
    raises ValueError in place of the item at position fail_at."""
    for k, item in enumerate(items):
        if k == fail_at:
            raise ValueError("raised by the iteration")
        pulled.append(item)
        yield item


def test_for_each_ends_at_the_first_break_without_pulling_further():
    pulled = []
    assert h.take_until(recorded([1, 2, 3, 4], pulled), 3) == ([1, 2], True)
    assert pulled == [1, 2, 3]
    assert h.take_until([1, 2], 9) == ([1, 2], False)
    assert h.take_until([], 9) == ([], False)


def test_for_each_propagates_the_iterations_errors(raised):
    assert raised(lambda: h.take_until(recorded([1, 2, 3], [], fail_at=1), 9)) == (
        ValueError, "raised by the iteration")
    assert raised(lambda: h.take_until(5, 9)) == raised(lambda: iter(5))


@pytest.mark.parametrize("a, b", [([1, 2, 3], "ab"), ([1], "abc"), ([], "a"), ([1, 2], [])])
def test_iterators_read_one_item_at_a_time_as_zip_does(a, b):
    ours_a, ours_b, zip_a, zip_b = [], [], [], []
    assert h.pairs(recorded(a, ours_a), recorded(b, ours_b)) == list(zip(recorded(a, zip_a), recorded(b, zip_b)))
    assert (ours_a, ours_b) == (zip_a, zip_b)


def test_iterators_propagate_the_iterations_errors(raised):
    assert raised(lambda: h.pairs([1, 2], recorded("ab", [], fail_at=1))) == (ValueError, "raised by the iteration")
    assert raised(lambda: h.pairs([1], 2)) == raised(lambda: iter(2))
