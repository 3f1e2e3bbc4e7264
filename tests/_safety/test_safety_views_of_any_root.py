"""Arrays whose memory rests on a root of any kind give numpy's values.

A view's cells lie in memory that its root owns (the array at the end of
its base chain). Roots of every dtype numpy has (datetime and timedelta,
whose buffer numpy will not export, alone or as a field of a record;
objects, text, bytes, void, complex, half floats, booleans, integers),
records that mix them, byteswapped and unaligned fields, F-order, negative
strides, empty views, views of views, and pandas' frames and their records:
each value reads as numpy's own conversion reads it, through the coercion
and through every check that takes numbers, by every road a response takes.
The expected ending of a check is the one it gives for numpy's float64
conversion of the value handed over as a plain array of its own; where numpy
refuses the value, the gate refuses it with the check's own message."""
import math

import pytest

from tests._safety.conftest import GATE_PREFIX, ending

np = pytest.importorskip("numpy")
try:
    import pandas as pd
except ImportError:  # the cases that use it are marked needs("pandas")
    pd = None

from quorval import _safety as S

NAN, INF = math.nan, math.inf
VALUES = [1.0, 2.0, 0.5, 3.0]
ODD = [4.0, -1.0, NAN, INF]


def on_root(dtype, values):
    """float64 `values` as a view of an array of `dtype` that owns the memory."""
    root = np.zeros(len(values) * 8 // np.dtype(dtype).itemsize, dtype)
    view = root.view("f8")
    view[...] = values
    assert view.base is root
    return view


def record(fields, name, values):
    """Field `name` of a record array of `fields`, set to `values`."""
    rec = np.zeros(len(values), fields)
    rec[name] = values
    return rec[name]


def dated(values):
    return pd.date_range("2020-01-01", periods=len(values))


def alone(value):
    """The value, and a mapping in which "y" names it (for the response by name)."""
    return value, {"y": value}


def framed(frame, name="y"):
    """A frame's column, and the frame itself (the response by name)."""
    return frame[name], frame


def fifty_views(a):
    for _ in range(50):
        a = a[:]
    return a


def with_pandas(make, id):
    return pytest.param(make, id=id, marks=pytest.mark.needs("pandas"))


ROOTS = [
    # float64 cells viewed on a root of each of numpy's kinds
    pytest.param(lambda: alone(on_root("M8[s]", VALUES)), id="datetime root"),
    pytest.param(lambda: alone(on_root("m8[ns]", ODD)), id="timedelta root"),
    pytest.param(lambda: alone(on_root("U2", VALUES)), id="unicode root"),
    pytest.param(lambda: alone(on_root("S8", ODD)), id="bytes root"),
    pytest.param(lambda: alone(on_root("V8", VALUES)), id="void root"),
    pytest.param(lambda: alone(on_root("c8", VALUES)), id="complex64 root"),
    pytest.param(lambda: alone(on_root("c16", ODD)), id="complex128 root"),
    pytest.param(lambda: alone(on_root("f2", VALUES)), id="float16 root"),
    pytest.param(lambda: alone(on_root("f4", ODD)), id="float32 root"),
    pytest.param(lambda: alone(on_root("f8", VALUES)), id="float64 root"),
    pytest.param(lambda: alone(on_root("?", VALUES)), id="bool root"),
    pytest.param(lambda: alone(on_root("i1", ODD)), id="int8 root"),
    pytest.param(lambda: alone(on_root("u2", VALUES)), id="uint16 root"),
    pytest.param(lambda: alone(on_root("i4", VALUES)), id="int32 root"),
    pytest.param(lambda: alone(on_root("u8", ODD)), id="uint64 root"),
    # views of each kind's own values, which numpy converts
    pytest.param(lambda: alone(np.arange(6).astype("M8[D]")[1::2]), id="datetime values, every other"),
    pytest.param(lambda: alone(np.arange(5).astype("m8[s]")[::-1]), id="timedelta values, reversed"),
    pytest.param(lambda: alone(np.array([1, 2.5, True, np.float32(0.5), "3"], dtype=object)[1:]),
                 id="object values, a slice"),
    pytest.param(lambda: alone(np.array([3, -1, 2.0], dtype=object)[::-1]), id="object values, reversed"),
    pytest.param(lambda: alone(np.array(["1.5", "2", "-3", "inf"])[1:]), id="unicode numbers, a slice"),
    pytest.param(lambda: alone(np.array([b"1.5", b"2", b"7"])[::-2]), id="bytes numbers, every other reversed"),
    pytest.param(lambda: alone(np.array([1 + 2j, 3 - 4j, 5 + 0.5j]).real), id="complex128 real part"),
    pytest.param(lambda: alone(np.array([1 + 2j, 3 - 4j, 5 + 0.5j]).imag), id="complex128 imaginary part"),
    pytest.param(lambda: alone(np.array([1 + 2j, 3 - 4j], "c8").imag[::-1]), id="complex64 imaginary part, reversed"),
    pytest.param(lambda: alone(np.array([0.5, 1, 2, 65504], "f2")[::2]), id="float16 values, every other"),
    pytest.param(lambda: alone(np.array([True, False, True])[1:]), id="bool values, a slice"),
    pytest.param(lambda: alone(np.array([2**63, 1, 7], "u8")[::-1]), id="uint64 values, reversed"),
    pytest.param(lambda: alone(np.array(["1.5", "x"])), id="unicode, not a number"),
    # records
    pytest.param(lambda: alone(record([("a", "f8"), ("t", "M8[s]")], "a", VALUES)), id="float field beside datetime"),
    pytest.param(lambda: alone(record([("t", "m8[s]"), ("a", "f8")], "a", ODD)[::-1]),
                 id="float field beside timedelta, reversed"),
    pytest.param(lambda: alone(record([("a", "f8"), ("t", "M8[s]")], "t", np.arange(4).astype("M8[s]"))),
                 id="datetime field beside float"),
    pytest.param(lambda: alone(record([("a", "f8"), ("o", "O")], "a", VALUES)), id="float field beside object"),
    pytest.param(lambda: alone(record([("a", "f8"), ("s", "U3")], "a", ODD)), id="float field beside text"),
    pytest.param(lambda: alone(record([("a", "f4"), ("v", "V3")], "a", VALUES)), id="float32 field beside void"),
    pytest.param(lambda: alone(record([("a", ">f8"), ("t", "M8[s]")], "a", ODD)),
                 id="byteswapped float field beside datetime"),
    pytest.param(lambda: alone(record([("c", "i1"), ("a", "f8")], "a", VALUES)), id="packed record, unaligned field"),
    pytest.param(lambda: alone(record([("c", "i1"), ("a", "f8"), ("t", "m8[s]")], "a", ODD)[1:]),
                 id="packed record beside timedelta, unaligned field sliced"),
    pytest.param(lambda: alone(record([("inner", [("a", "f8"), ("t", "M8[s]")]), ("c", "i1")], "inner",
                                      np.zeros(4, [("a", "f8"), ("t", "M8[s]")]))["a"][::-1]),
                 id="nested record, float field reversed"),
    pytest.param(lambda: alone(np.zeros(4, [("a", "f8"), ("t", "M8[s]")]).view("f8")),
                 id="record with datetime viewed as floats"),
    pytest.param(lambda: alone(np.zeros(4, [("a", "f8"), ("t", "M8[s]")])), id="record itself"),
    # byte order, memory order, strides, sizes
    pytest.param(lambda: alone(np.array(ODD, ">f8")), id="byteswapped"),
    pytest.param(lambda: alone(np.array(VALUES, ">f8")[::-1]), id="byteswapped, reversed"),
    pytest.param(lambda: alone(on_root("M8[s]", VALUES).view(">f8")), id="byteswapped view of a datetime root"),
    pytest.param(lambda: alone(np.array([1, -2, 3, 4], ">i4")[1:]), id="byteswapped int32, a slice"),
    pytest.param(lambda: alone(np.asfortranarray(np.arange(6.0).reshape(2, 3))), id="F-order"),
    pytest.param(lambda: alone(on_root("m8[s]", [1.0, 2.0, 3.0, 4.0, 5.0, 0.5]).reshape(3, 2).T),
                 id="F-order view of a timedelta root"),
    pytest.param(lambda: alone(np.asfortranarray(np.arange(12.0).reshape(3, 4))[:, 1:3]), id="F-order columns"),
    pytest.param(lambda: alone(on_root("M8[s]", ODD)[::-1]), id="datetime root, reversed"),
    pytest.param(lambda: alone(np.arange(12.0).reshape(3, 4)[::-1, ::-2]), id="both axes reversed"),
    pytest.param(lambda: alone(on_root("M8[s]", VALUES)[2:2]), id="datetime root, empty view"),
    pytest.param(lambda: alone(np.zeros(0, "m8[s]").view("f8")), id="empty timedelta root"),
    pytest.param(lambda: alone(np.zeros((0, 3))), id="no rows"),
    pytest.param(lambda: alone(on_root("m8[s]", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0])[::2][1:]),
                 id="views of views of a timedelta root"),
    pytest.param(lambda: alone(np.arange(8).view("f8")[::2][1:]), id="views of views of an int64 root"),
    pytest.param(lambda: alone(record([("a", "f8"), ("t", "M8[s]")], "a", ODD)[1:][::-1]),
                 id="views of views of a record with datetime"),
    pytest.param(lambda: alone(fifty_views(on_root("M8[s]", VALUES))), id="fifty views of a datetime root"),
    # pandas
    with_pandas(lambda: framed(pd.DataFrame({"y": VALUES}, index=dated(VALUES))), "frame column, date index"),
    with_pandas(lambda: alone(pd.DataFrame({"y": ODD}, index=dated(ODD)).to_records()["y"]),
                "to_records field, date index"),
    with_pandas(lambda: alone(pd.DataFrame({"y": VALUES}, index=dated(VALUES)).to_records()["index"]),
                "to_records date index field"),
    with_pandas(lambda: alone(pd.DataFrame({"y": VALUES, "t": dated(VALUES)}).to_records(index=False)["y"]),
                "to_records field beside a date column"),
    with_pandas(lambda: framed(pd.DataFrame({"a": ODD, "y": VALUES, "n": [1, 2, 3, 4], "t": dated(VALUES),
                                             "s": list("abcd")})), "frame column, mixed frame"),
    with_pandas(lambda: framed(pd.DataFrame({"y": np.array(ODD, "f4"), "t": dated(ODD)})),
                "frame float32 column beside dates"),
    with_pandas(lambda: alone(pd.DataFrame({"a": VALUES, "n": [1, 2, 3, 4], "b": [True, False, True, True]}).iloc[1]),
                "frame row, mixed numbers"),
    with_pandas(lambda: alone(pd.DataFrame({"a": VALUES, "b": ODD})), "frame of two float columns"),
    with_pandas(lambda: alone(pd.DataFrame({"a": VALUES, "t": dated(VALUES), "b": ODD})[["a", "b"]]),
                "float columns of a frame with dates"),
    with_pandas(lambda: alone(pd.Series(ODD, index=dated(ODD))[::-1]), "series with a date index, reversed"),
]


def checks(value, data, size):
    """Every check that reads numbers, on `value`: by name, "y" in `data`."""
    families = {"poisson": S.enforce_poisson_support, "gaussian": S.enforce_gaussian_support}
    out = {
        "_as_float_list": lambda: S._as_float_list("x", value),
        "offset": lambda: S.enforce_offset_values({"offset": value}),
        "weights": lambda: S.enforce_weights_values({"weights": value}),
        "Ntrials": lambda: S.enforce_binomial_trials({"model": {"response": [1] * size}, "Ntrials": value},
                                                     families=("binomial",)),
        "scale": lambda: S.enforce_scale_usage({"scale": value}, families=("gaussian",)),
    }
    for family, check in families.items():
        forms = {"values": {"response": value}, "by name": {"response": "y"}, "as a pair": {"response": ("y", value)}}
        for form, model in forms.items():
            kwargs = {"model": model, "data": data} if form == "by name" else {"model": model}
            out[f"{family} response {form}"] = lambda check=check, kwargs=kwargs, family=family: check(
                kwargs, families=(family,))
    return out


def unreadable(check):
    """What a check says of a value it cannot read."""
    for family in ("poisson", "gaussian"):
        if check.startswith(family + " response"):
            return f"could not interpret response values for {family} likelihood."
    return "could not interpret '{}' as numeric values.".format("x" if check == "_as_float_list" else check)


@pytest.mark.parametrize("make", ROOTS)
def test_a_value_on_any_root_reads_as_numpy_reads_it(make):
    value, data = make()
    try:
        numpys = np.asarray(value, dtype=float)
    except (TypeError, ValueError):
        numpys = None
    if numpys is None:
        # numpy refuses the value: so does every check, with its own message
        # (the cause is the error of whatever read the value last).
        got = {name: ending(call)[:3] for name, call in checks(value, data, 1).items()}
        assert got == {name: ("raised", "SafetyError", GATE_PREFIX + unreadable(name)) for name in got}
        return
    # numpy's values, handed over as a plain float64 array of their own.
    plain = np.array(numpys, dtype=float, order="C")
    expected = {name: ending(call) for name, call in checks(plain, {"y": plain}, plain.size).items()}
    expected["_as_float_list"] = ("returned", repr(numpys.reshape(-1).tolist()), [])
    got = {name: ending(call) for name, call in checks(value, data, plain.size).items()}
    assert got == expected
