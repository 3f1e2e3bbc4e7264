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


class IntWithIndex(int):
    def __index__(self):
        raise AssertionError("asked")


@pytest.mark.parametrize("x, value", [(5, 5), (-LIMIT, -LIMIT), (LIMIT - 1, LIMIT - 1), (True, 1), (IntWithIndex(9), 9)])
def test_reads_of_an_int_take_its_own_value(x, value):
    assert h.ssize(x, "int") == value


@pytest.mark.parametrize("x, error", [
    (LIMIT, (OverflowError, "Python int too large to convert to C ssize_t")),
    (-LIMIT - 1, (OverflowError, "Python int too large to convert to C ssize_t")),
    (Index(3), (TypeError, "an integer is required")),
    (3.0, (TypeError, "an integer is required")),
    ("3", (TypeError, "an integer is required")),
])
def test_reads_of_an_int_refuse_any_other_object_and_the_range(raised, x, error):
    assert raised(lambda: h.ssize(x, "int")) == error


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


# ---------------------------------------------------------------- containers

class Keyed:
    """Equal and ordered by its key alone, so that a sort shows whether it
    keeps the order of equal items."""

    def __init__(self, key, tag):
        self.key, self.tag = key, tag

    def __lt__(self, other):
        return self.key < other.key

    def __eq__(self, other):
        return (self.key, self.tag) == (other.key, other.tag)

    __hash__ = None


def generator(*items):
    yield from items


@pytest.mark.parametrize("kind, make", [("list", list), ("tuple", tuple), ("set", set), ("sorted", sorted)])
@pytest.mark.parametrize("iterable", [
    lambda: [3, 1, 2], lambda: (2, 1), lambda: "cab", lambda: {"b": 1, "a": 2}, lambda: {2, 1},
    lambda: generator(2, 3, 1), lambda: range(3, 0, -1),
])
def test_containers_are_the_hosts_constructors(kind, make, iterable):
    ours = h.container(kind, iterable())
    theirs = make(iterable())
    assert type(ours) is type(theirs) and ours == theirs


def test_sorted_lists_keep_the_order_of_equal_items():
    items = [Keyed(1, "a"), Keyed(0, "b"), Keyed(1, "c"), Keyed(0, "d")]
    assert [k.tag for k in h.container("sorted", items)] == [k.tag for k in sorted(items)] == ["b", "d", "a", "c"]


@pytest.mark.parametrize("kind, make", [("list", list), ("tuple", tuple), ("set", set), ("sorted", sorted)])
@pytest.mark.parametrize("iterable", [lambda: 5, lambda: None, lambda: recorded("ab", [], fail_at=1)])
def test_containers_raise_the_iterations_errors(raised, kind, make, iterable):
    assert raised(lambda: h.container(kind, iterable())) == raised(lambda: make(iterable()))


@pytest.mark.parametrize("items", [[1, "a"], [1, None, 2], [{1}, 1]])
def test_sorted_lists_raise_the_comparisons_errors(raised, items):
    assert raised(lambda: h.container("sorted", items)) == raised(lambda: sorted(items))


@pytest.mark.parametrize("items", [[1, [2]], [Keyed(0, "a")]])
def test_sets_raise_the_hash_errors(raised, items):
    assert raised(lambda: h.container("set", items)) == raised(lambda: set(items))


def test_a_tuple_of_an_exact_tuple_is_itself_and_sorted_leaves_its_input_alone():
    t = (1, 2)
    assert h.container("tuple", t) is t
    items = [2, 1]
    assert h.container("sorted", items) == [1, 2] and items == [2, 1]
    assert type(h.container("tuple", type("T", (tuple,), {})((1,)))) is tuple


class Mapping:
    """keys() and items by [], each use recorded."""

    def __init__(self, data, seen):
        self.data, self.seen = data, seen

    def keys(self):
        self.seen.append("keys()")
        return list(self.data)

    def __getitem__(self, key):
        self.seen.append(("item", key))
        return self.data[key]


class OwnKeys(dict):
    """A dict whose keys() another dict's merge does not ask: it iterates as a dict."""

    def keys(self):
        raise AssertionError("asked")


class Watched(dict):
    """A dict subclass that records every attribute looked up on it."""

    def __getattribute__(self, name):
        type(self).looked.append(name)
        return super().__getattribute__(name)


class KeysMissing:
    """An iterable of pairs whose `keys` raises AttributeError: read as pairs."""

    @property
    def keys(self):
        raise AttributeError("keys")

    def __iter__(self):
        return iter([("k", 1)])


class KeysFailing:
    @property
    def keys(self):
        raise KeyError("raised looking up keys")


@pytest.mark.parametrize("other", [
    lambda seen: {"b": 2, "a": 1}, lambda seen: OwnKeys(c=3), lambda seen: Mapping({"x": 1, "y": 2}, seen),
    lambda seen: [("p", 1), ["q", 2]], lambda seen: generator(("g", 1)), lambda seen: KeysMissing(), lambda seen: [],
])
def test_dict_update_is_the_hosts(other):
    seen_ours, seen_theirs = [], []
    ours, theirs = {"a": 0, "z": 9}, {"a": 0, "z": 9}
    h.dict_update(ours, other(seen_ours), "update")
    theirs.update(other(seen_theirs))
    assert list(ours.items()) == list(theirs.items()) and seen_ours == seen_theirs


@pytest.mark.parametrize("other", [
    lambda: 5, lambda: [1], lambda: [(1, 2, 3)], lambda: ["ab", "c"], lambda: KeysFailing(),
    lambda: recorded([("k", 1), ("j", 2)], [], fail_at=1), lambda: [([], 1)],
])
def test_dict_update_raises_the_hosts_errors(raised, other):
    assert raised(lambda: h.dict_update({}, other(), "update")) == raised(lambda: {}.update(other()))


def test_dict_merge_takes_a_mapping_without_asking_for_keys_first():
    seen = []
    d = {"a": 0}
    h.dict_update(d, Mapping({"b": 1}, seen), "merge")
    assert d == {"a": 0, "b": 1} and seen == ["keys()", ("item", "b")]
    Watched.looked = []
    h.dict_update(d, Watched(c=2), "merge")
    assert d == {"a": 0, "b": 1, "c": 2} and Watched.looked == []
    h.dict_update(d, Watched(e=3), "update")
    assert Watched.looked == ["keys"]  # dict.update asks a dict subclass for keys first


# ---------------------------------------------------------------- attributes

class Attributes:
    plain = "value"

    @property
    def missing(self):
        raise AttributeError("missing")

    @property
    def missing_subclass(self):
        raise type("Sub", (AttributeError,), {})("missing")

    @property
    def failing(self):
        raise KeyError("raised by the property")

    def __getattr__(self, name):
        if name == "dynamic":
            return "made"
        raise AttributeError(name)


@pytest.mark.parametrize("name, found", [
    ("plain", (True, "value")), ("dynamic", (True, "made")), ("missing", (False, None)),
    ("missing_subclass", (False, None)), ("absent", (False, None)), ("__class__", (True, Attributes)),
])
def test_optional_attributes_are_missing_only_on_an_attribute_error(name, found):
    assert h.optional_attr(Attributes(), name) == found


def test_optional_attributes_propagate_other_errors(raised):
    assert raised(lambda: h.optional_attr(Attributes(), "failing")) == (KeyError, "'raised by the property'")


# ---------------------------------------------------------------- hash, descriptors

class HashedBy(type):
    """A metaclass whose classes hash by their own rule, or refuse to."""

    def __hash__(cls):
        if cls.__name__ == "Unhashed":
            raise TypeError("not hashed")
        return 41


def test_hash_is_the_hosts_hash_errors_included(raised):
    assert h.hash_of("text") == hash("text")
    assert h.hash_of(-1) == hash(-1) == -2
    assert h.hash_of(HashedBy("Hashed", (), {})) == 41
    assert raised(lambda: h.hash_of(HashedBy("Unhashed", (), {}))) == (TypeError, "not hashed")
    assert raised(lambda: h.hash_of([])) == (TypeError, "unhashable type: 'list'")


class Described:
    @property
    def seen(self):
        return ("seen", type(self).__name__)

    @property
    def failing(self):
        raise KeyError("raised by the getter")

    plain = 7


def test_a_descriptor_is_bound_as_attribute_lookup_binds_it(raised):
    obj = Described()
    assert h.bind_descriptor(Described.__dict__["seen"], obj, Described) == ("seen", "Described")
    assert h.bind_descriptor(Described.__dict__["plain"], obj, Described) == 7  # no __get__: itself
    assert h.bind_descriptor(object.__dict__["__repr__"], obj, Described)() == repr(obj)
    assert raised(lambda: h.bind_descriptor(Described.__dict__["failing"], obj, Described)) == (
        KeyError, "'raised by the getter'")
