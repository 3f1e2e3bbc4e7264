"""Finding the response of a model call: model or formula mapping, column
name in a DataFrame or dict, (name, values) pair, or the values themselves;
then flattening it into a sequence of values, with and without numpy."""
import collections
import inspect
import sys

import pytest

np = pytest.importorskip("numpy")
try:
    import pandas as pd
except ImportError:  # the cases that use it are marked needs("pandas")
    pd = None

from quorval import _safety as S


@pytest.fixture
def no_pandas(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)


Y = [3, 4]
PAIR_VALUES = [1, 2, 3]
TRIPLE = ("a", "b", "c")
LISTED = ["y", [1, 2]]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, None),
        ({"model": None}, None),
        ({"formula": {"response": Y}}, Y),
        ({"model": {}, "formula": {"response": Y}}, Y),
        ({"model": None, "formula": {"response": Y}}, Y),
        ({"model": 0, "formula": {"response": Y}}, Y),
        ({"model": "", "formula": {"response": Y}}, Y),
        # a truthy model mapping is the model, even without a response
        ({"model": {"random": []}, "formula": {"response": Y}}, None),
        # a truthy non-dict model (a formula text) means no model
        ({"model": "y ~ x", "formula": {"response": Y}}, None),
        ({"model": [1], "formula": {"response": Y}}, None),
        ({"model": {"response": None}}, None),
        ({"model": {"response": "y"}, "data": {"y": Y}}, Y),
        ({"model": {"response": "z"}, "data": {"y": Y}}, None),
        ({"model": {"response": "y"}, "data": [[3, 4]]}, None),
        ({"model": {"response": "y"}}, None),
        ({"model": {"response": ("y", PAIR_VALUES)}}, PAIR_VALUES),
        ({"model": {"response": ([0], PAIR_VALUES)}}, PAIR_VALUES),
        ({"model": {"response": TRIPLE}}, TRIPLE),
        ({"model": {"response": LISTED}}, LISTED),
    ],
)
def test_get_response_object_returns_the_callers_object(kwargs, expected):
    got = S._get_response_object(kwargs)
    assert got is expected


@pytest.mark.needs("pandas")
def test_dataframe_column_lookup():
    frame = pd.DataFrame({"y": [1.0, 2.0], "x": [3, 4]})
    got = S._get_response_object({"model": {"response": "y"}, "data": frame})
    pd.testing.assert_series_equal(got, frame["y"])
    assert S._get_response_object({"model": {"response": "w"}, "data": frame}) is None


FRAME = pd and pd.DataFrame({"y": [1.0, 2.0]})


@pytest.mark.needs("pandas")
def test_dataframe_without_pandas_is_no_data(no_pandas):
    frame = FRAME
    assert S._get_response_object({"model": {"response": "y"}, "data": frame}) is None
    # a dict still answers
    assert S._get_response_object({"model": {"response": "y"}, "data": {"y": Y}}) is Y


def test_dict_subclass_answers_through_its_own_get():
    class Model(dict):
        def get(self, key, default=None):
            return PAIR_VALUES if key == "response" else default

    class Data(dict):
        def get(self, key, default=None):
            return Y

    assert S._get_response_object({"model": Model(x=1)}) is PAIR_VALUES
    assert S._get_response_object({"model": {"response": "q"}, "data": Data()}) is Y


def test_named_tuple_pair_gives_its_second_item():
    Pair = collections.namedtuple("Pair", "name values")
    assert S._get_response_object({"model": {"response": Pair("y", Y)}}) is Y


def test_tuple_subclass_whose_iteration_disagrees_with_its_length():
    class Liar(tuple):
        def __iter__(self):
            return iter([1, 2, 3])

    with pytest.raises(ValueError) as info:
        S._get_response_object({"model": {"response": Liar((1, 2))}})
    assert str(info.value) == "too many values to unpack (expected 2)"


def test_str_subclass_as_column_name_is_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError) as info:
        S._get_response_object({"model": {"response": Name("y")}, "data": {"y": Y}})
    assert str(info.value) == "Expected str, got Name"


def test_truth_test_error_of_model_propagates():
    with pytest.raises(ValueError):
        S._get_response_object({"model": np.array([1, 2])})


def test_function_attributes():
    for f in (S._get_response_object, S._extract_response_array):
        assert f.__doc__ is None
        assert f.__annotations__ == {"kwargs": "Dict[str, Any]", "return": "Optional[Any]"}
        assert str(inspect.signature(f)) == "(kwargs: 'Dict[str, Any]') -> 'Optional[Any]'"
        assert f.__module__ == "quorval._safety"


# ---- _extract_response_array ---------------------------------------------------------


def extract(response):
    return S._extract_response_array({"model": {"response": response}})


@pytest.mark.parametrize(
    "response, expected",
    [
        (5, np.array([5])),
        ([[1, 2], [3, 4]], np.array([1, 2, 3, 4])),
        (np.array([[1.5, 2.5], [3.5, 4.5]], order="F"), np.array([1.5, 2.5, 3.5, 4.5])),
        pytest.param(pd and pd.Series([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 3.0]), marks=pytest.mark.needs("pandas")),
        (("y", "abc"), np.array(["abc"])),
    ],
)
def test_extract_with_numpy_flattens_row_by_row(response, expected):
    got = extract(response)
    assert isinstance(got, np.ndarray) and got.ndim == 1
    np.testing.assert_array_equal(got, expected)
    assert got.dtype == expected.dtype


@pytest.mark.parametrize("response", [[], np.array([]), np.zeros((0, 3))])
def test_extract_empty_gives_a_new_empty_list(response):
    got = extract(response)
    assert got == [] and type(got) is list and got is not response


def test_extract_none_when_no_response():
    assert S._extract_response_array({}) is None
    assert S._extract_response_array({"model": {"response": "y"}}) is None


@pytest.mark.parametrize(
    "response, expected",
    [
        ([1, 2], [1, 2]),
        ((1, 2, 3), [1, 2, 3]),
        ({"a": 1, "b": 2}, ["a", "b"]),
        (("y", "abc"), "abc"),
        (b"ab", b"ab"),
        (5, 5),
        (2.5, 2.5),
    ],
)
def test_extract_without_numpy(no_numpy, response, expected):
    got = extract(response)
    assert got == expected and type(got) is type(expected)
    if isinstance(response, list):
        assert got is not response  # a new list


@pytest.mark.needs("pandas")
def test_extract_series_without_numpy_lists_its_items(no_numpy):
    series = pd.Series([1.0, 2.0])
    assert extract(series) == [1.0, 2.0]


def test_extract_finds_the_locator_late(monkeypatch):
    monkeypatch.setattr(S, "_get_response_object", lambda kwargs: [7, 8])
    np.testing.assert_array_equal(S._extract_response_array({}), np.array([7, 8]))


def test_extract_hasattr_error_other_than_attribute_error_propagates(no_numpy):
    class Odd:
        def __getattr__(self, name):
            raise KeyError(name)

    with pytest.raises(KeyError):
        extract(Odd())
