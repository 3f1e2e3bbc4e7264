"""The binary sparse-matrix file: exact bytes, round trips, damaged files, int32 limits."""
import math
import os
import pathlib
import struct
import threading
import tracemalloc
import types

import pytest

from tests.conftest import SUBCLASS_NOTE

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.tripfile needs it
import scipy.sparse as sp

import quorval.tripfile as tf

NAN = float("nan")
HEADER_ERROR = "Could not read header (nrow, ncol, nnz)."
PAYLOAD_ERROR = "Unexpected end of file reading sparse matrix payload."


def layout(nrow, ncol, entries):
    """The file's bytes, built independently with struct (native order, no padding)."""
    n = len(entries)
    rows = [e[0] for e in entries]
    cols = [e[1] for e in entries]
    vals = [e[2] for e in entries]
    return struct.pack("=3i%di%di%dd" % (n, n, n), nrow, ncol, n, *rows, *cols, *vals)


def coo(entries, shape, dtype=np.float64):
    r, c, v = zip(*entries) if entries else ((), (), ())
    return sp.coo_matrix((np.array(v, dtype=dtype), (np.array(r, dtype=np.int32), np.array(c, dtype=np.int32))),
                         shape=shape)


def triples(M):
    return list(zip(M.row.tolist(), M.col.tolist(), M.data.tolist()))


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64).tolist()


# ---------------------------------------------------------------- exact bytes


def test_small_dense_matrix_bytes(tmp_path):
    path = str(tmp_path / "small.dat")
    assert tf.vesk_tripfile_write(np.array([[2.5, 0, 0], [0, 0, -1]]), path) == path
    data = pathlib.Path(path).read_bytes()
    assert data.hex() == (
        "02000000" "03000000" "02000000"      # nrow, ncol, nnz
        "01000000" "02000000"                 # 1-based rows
        "01000000" "03000000"                 # 1-based columns
        "0000000000000440" "000000000000f0bf"  # 2.5, -1.0
    )
    assert data == layout(2, 3, [(1, 1, 2.5), (2, 3, -1.0)])


@pytest.mark.parametrize("A, header", [
    (np.zeros((3, 4)), (3, 4)),
    (sp.csr_matrix((5, 2)), (5, 2)),
    (np.zeros((0, 0)), (0, 0)),
])
def test_matrices_without_entries_write_the_header_alone(tmp_path, A, header):
    path = str(tmp_path / "empty.dat")
    tf.vesk_tripfile_write(A, path)
    assert pathlib.Path(path).read_bytes() == layout(*header, [])
    M = tf.vesk_tripfile_read(path)
    assert type(M) is sp.coo_matrix and M.shape == header and M.nnz == 0 and M.dtype == np.float64


def test_duplicates_are_summed_and_a_float64_coo_is_changed_in_place(tmp_path):
    path = str(tmp_path / "dup.dat")
    A = coo([(1, 1, 1.0), (0, 1, 5.0), (1, 1, 2.0)], (2, 2))
    tf.vesk_tripfile_write(A, path)
    assert pathlib.Path(path).read_bytes() == layout(2, 2, [(1, 2, 5.0), (2, 2, 3.0)])
    assert triples(A) == [(0, 1, 5.0), (1, 1, 3.0)]


def test_other_inputs_are_left_unchanged(tmp_path):
    path = str(tmp_path / "csr.dat")
    C = sp.csr_matrix((np.array([1.0, 2.0]), np.array([1, 1]), np.array([0, 0, 2])), shape=(2, 2))
    csr_before = (C.data.tolist(), C.indices.tolist(), C.indptr.tolist())
    dense = np.array([[0.0, NAN], [0.0, 1.0]])
    before = dense.copy()
    tf.vesk_tripfile_write(C, path)
    assert pathlib.Path(path).read_bytes() == layout(2, 2, [(2, 2, 3.0)])
    assert (C.data.tolist(), C.indices.tolist(), C.indptr.tolist()) == csr_before
    tf.vesk_tripfile_write(dense, path)
    np.testing.assert_array_equal(dense, before)


def test_stored_zero_and_nan_are_written(tmp_path):
    path = str(tmp_path / "zn.dat")
    tf.vesk_tripfile_write(coo([(0, 0, 0.0), (1, 0, NAN)], (2, 1)), path)
    raw = pathlib.Path(path).read_bytes()
    assert raw[:28] == struct.pack("=7i", 2, 1, 2, 1, 2, 1, 1)
    v0, v1 = struct.unpack("=2d", raw[28:])
    assert v0 == 0.0 and math.isnan(v1) and len(raw) == 44


# ---------------------------------------------------------------- round trips


def random_coo(n, shape, seed):
    rng = np.random.default_rng(seed)
    return sp.coo_matrix((rng.standard_normal(n), (rng.integers(0, shape[0], n), rng.integers(0, shape[1], n))),
                         shape=shape)


ROUND_TRIPS = {
    "dense": lambda: np.array([[0.0, 1.5, 0.0], [-2.0, 0.0, 3.25], [0.0, 0.0, 1e-300]]),
    "nested list": lambda: [[1, 0], [0, -4]],
    "csr": lambda: sp.csr_matrix(np.array([[0.0, 7.0], [8.0, 0.0], [0.0, 9.0]])),
    "duplicates": lambda: coo([(2, 0, 1.0), (0, 1, 2.0), (2, 0, 4.0), (0, 1, -2.0)], (3, 2)),
    "special values": lambda: coo([(0, 0, NAN), (0, 1, -0.0), (1, 0, math.inf), (1, 1, 5e-324)], (2, 2)),
    "int64 values": lambda: coo([(0, 0, 3), (1, 2, -9)], (2, 3), dtype=np.int64),
    "empty sparse": lambda: sp.coo_matrix((4, 7)),
    "all-zero dense": lambda: np.zeros((2, 5)),
    "zero by zero": lambda: np.zeros((0, 0)),
    "wide": lambda: coo([(0, 99999, 1.0)], (1, 100000)),
    "several chunks": lambda: random_coo(600_000, (1000, 700), 3),
}


@pytest.mark.parametrize("name", list(ROUND_TRIPS))
def test_write_then_read_gives_back_the_coordinate_form(tmp_path, name):
    path = str(tmp_path / "rt.dat")
    expected = tf.vesk_as_sparse(ROUND_TRIPS[name]())
    tf.vesk_tripfile_write(ROUND_TRIPS[name](), path)
    assert os.path.getsize(path) == 12 + 16 * expected.nnz
    M = tf.vesk_tripfile_read(path)
    assert type(M) is sp.coo_matrix and M.shape == expected.shape and M.dtype == np.float64
    assert M.row.tolist() == expected.row.tolist()
    assert M.col.tolist() == expected.col.tolist()
    assert bits(M.data) == bits(expected.data)


def test_default_file_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert tf.vesk_tripfile_write([[1.0]]) == "SparseMatrix.dat"
    assert (tmp_path / "SparseMatrix.dat").read_bytes() == layout(1, 1, [(1, 1, 1.0)])
    assert triples(tf.vesk_tripfile_read()) == [(0, 0, 1.0)]


def test_writer_returns_the_very_object_and_overwrites(tmp_path):
    path = str(tmp_path / "over.dat")
    pathlib.Path(path).write_bytes(b"x" * 1000)
    assert tf.vesk_tripfile_write([[0.0, 2.0]], path) is path
    assert pathlib.Path(path).read_bytes() == layout(1, 2, [(1, 2, 2.0)])


def test_values_read_share_nothing_with_anything(tmp_path):
    path = str(tmp_path / "own.dat")
    tf.vesk_tripfile_write([[1.0, 2.0]], path)
    M = tf.vesk_tripfile_read(path)
    for arr in (M.data, M.row, M.col):
        assert arr.flags.owndata and arr.flags.writeable and arr.base is None
    M.data[:] = 0
    assert triples(tf.vesk_tripfile_read(path)) == [(0, 0, 1.0), (0, 1, 2.0)]


# ---------------------------------------------------------------- argument checks

class StrSub(str):
    pass


@pytest.mark.parametrize("bad, message", [
    (b"m.dat", "Argument 'filename' has incorrect type (expected str, got bytes)"),
    (pathlib.Path("m.dat"), "Argument 'filename' has incorrect type (expected str, got PosixPath)"),
    (None, "Argument 'filename' has incorrect type (expected str, got NoneType)"),
    (StrSub("m.dat"), "Argument 'filename' has incorrect type (expected str, got StrSub)" + SUBCLASS_NOTE),
])
def test_filename_must_be_exactly_str(tmp_path, monkeypatch, bad, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as e:
        tf.vesk_tripfile_write("not a matrix; never looked at", bad)
    assert str(e.value) == message
    with pytest.raises(TypeError) as e:
        tf.vesk_tripfile_read(bad)
    assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []


def test_refused_matrix_never_touches_the_file(tmp_path):
    path = tmp_path / "keep.dat"
    path.write_bytes(b"old")
    with pytest.raises(ValueError) as e:
        tf.vesk_tripfile_write([1.0, 2.0], str(path))
    assert str(e.value) == "Expected a 2-D array; got shape (2,)."
    assert path.read_bytes() == b"old"


@pytest.mark.parametrize("where, exc", [
    ("missing-dir/m.dat", FileNotFoundError),
    ("", IsADirectoryError),
])
def test_writer_open_errors_are_the_hosts(tmp_path, where, exc):
    target = str(tmp_path / where) if where else str(tmp_path)
    with pytest.raises(exc) as e:
        tf.vesk_tripfile_write([[1.0]], target)
    with pytest.raises(exc) as host:
        open(target, "wb")
    assert str(e.value) == str(host.value)


def test_the_indices_are_made_before_the_file_is_opened(tmp_path, monkeypatch):
    # An open (late-bound through the module) that changes the matrix: the
    # indices on file are those of the call, the values those of the array
    # itself, which float64 input hands over without a copy.
    M = coo([(0, 1, 2.5), (1, 0, -1.0)], (2, 3))
    real_open = open

    def changing_open(*args, **kwargs):
        M.row[:] = [1, 1]
        M.col[:] = [2, 2]
        M.data[:] = [7.0, 8.0]
        return real_open(*args, **kwargs)

    monkeypatch.setattr(tf, "open", changing_open, raising=False)
    path = str(tmp_path / "m.dat")
    tf.vesk_tripfile_write(M, path)
    assert pathlib.Path(path).read_bytes() == layout(2, 3, [(1, 2, 7.0), (2, 1, 8.0)])


# ---------------------------------------------------------------- int32 limits (writer)


def fake_matrix(shape, nnz=None, row=(0,), col=(0,), data=(1.0,)):
    row = np.asarray(row, dtype=np.int64)
    return types.SimpleNamespace(shape=shape, nnz=len(row) if nnz is None else nnz, row=row,
                                 col=np.asarray(col, dtype=np.int64), data=np.asarray(data, dtype=np.float64))


@pytest.mark.parametrize("fake, message", [
    (fake_matrix((2**31, 1)), "number of rows 2147483648 does not fit in a 32-bit integer"),
    (fake_matrix((3_000_000_000, 1)), "number of rows 3000000000 does not fit in a 32-bit integer"),
    (fake_matrix((1, 2**31)), "number of columns 2147483648 does not fit in a 32-bit integer"),
    (fake_matrix((1, 2**70)), "number of columns 1180591620717411303424 does not fit in a 32-bit integer"),
    (fake_matrix((1, 1), nnz=2**31), "number of stored entries 2147483648 does not fit in a 32-bit integer"),
    (fake_matrix((2, 2), row=(2**31 - 1,)), "1-based row index 2147483648 does not fit in a 32-bit integer"),
    (fake_matrix((2, 2), col=(-2**31 - 2,)), "1-based column index -2147483649 does not fit in a 32-bit integer"),
    (fake_matrix((2, 2), row=(2**63 - 1,)), "1-based row index 9223372036854775808 does not fit in a 32-bit integer"),
    (fake_matrix((2, 2), col=(-2**63,)), "1-based column index -9223372036854775807 does not fit in a 32-bit integer"),
])
def test_writer_refuses_values_beyond_int32_before_opening(tmp_path, monkeypatch, fake, message):
    monkeypatch.setattr(tf, "vesk_as_sparse", lambda *a, **k: fake)
    path = tmp_path / "limit.dat"
    path.write_bytes(b"previous content")
    with pytest.raises(OverflowError) as e:
        tf.vesk_tripfile_write("anything", str(path))
    assert str(e.value) == message
    assert path.read_bytes() == b"previous content"
    fresh = tmp_path / "fresh.dat"
    with pytest.raises(OverflowError):
        tf.vesk_tripfile_write("anything", str(fresh))
    assert not fresh.exists()


def test_writer_accepts_the_int32_maximum(tmp_path, monkeypatch):
    top = 2**31 - 1
    monkeypatch.setattr(tf, "vesk_as_sparse",
                        lambda *a, **k: fake_matrix((top, top), row=(top - 1,), col=(0,), data=(0.5,)))
    path = str(tmp_path / "max.dat")
    tf.vesk_tripfile_write("anything", path)
    assert pathlib.Path(path).read_bytes() == layout(top, top, [(top, 1, 0.5)])
    M = tf.vesk_tripfile_read(path)
    assert M.shape == (top, top) and triples(M) == [(top - 1, 0, 0.5)]


def test_writer_takes_any_index_and_value_layout(tmp_path, monkeypatch):
    # Byte-swapped, strided and narrow arrays are converted, not misread.
    rows = np.array([1, 9, 0, 9], dtype=">i4")[::2]
    cols = np.array([2, 1], dtype=np.int16)
    data = np.array([1.5, 0.0, -3.0, 0.0], dtype=">f8")[::2]
    monkeypatch.setattr(tf, "vesk_as_sparse", lambda *a, **k: types.SimpleNamespace(
        shape=(2, 3), nnz=2, row=rows, col=cols, data=data))
    path = str(tmp_path / "layout.dat")
    tf.vesk_tripfile_write("anything", path)
    assert pathlib.Path(path).read_bytes() == layout(2, 3, [(2, 3, 1.5), (1, 2, -3.0)])


def test_writer_refuses_arrays_that_disagree_with_the_count(tmp_path, monkeypatch):
    monkeypatch.setattr(tf, "vesk_as_sparse", lambda *a, **k: fake_matrix((2, 2), nnz=2))
    path = tmp_path / "count.dat"
    with pytest.raises(ValueError) as e:
        tf.vesk_tripfile_write("anything", str(path))
    assert str(e.value) == "row, column and value arrays must each hold as many elements as the entry count"
    assert not path.exists()


# ---------------------------------------------------------------- damaged and unusual files (reader)


def test_missing_file_message_is_the_name(tmp_path):
    name = str(tmp_path / "absent.dat")
    with pytest.raises(FileNotFoundError) as e:
        tf.vesk_tripfile_read(name)
    assert str(e.value) == name and e.value.args == (name,)
    link = tmp_path / "dangling"
    link.symlink_to(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError) as e:
        tf.vesk_tripfile_read(str(link))
    assert str(e.value) == str(link)


def test_directory_gives_the_hosts_open_error(tmp_path):
    with pytest.raises(IsADirectoryError) as e:
        tf.vesk_tripfile_read(str(tmp_path))
    with pytest.raises(IsADirectoryError) as host:
        open(str(tmp_path), "rb")
    assert str(e.value) == str(host.value)


GOOD = layout(2, 2, [(1, 1, 1.0), (2, 2, 2.0)])


@pytest.mark.parametrize("content, message", [
    (b"", HEADER_ERROR),
    (GOOD[:11], HEADER_ERROR),
    (GOOD[:12], PAYLOAD_ERROR),
    (GOOD[:20], PAYLOAD_ERROR),
    (GOOD[:-1], PAYLOAD_ERROR),
    (GOOD[:-8], PAYLOAD_ERROR),
    (struct.pack("=3i", 2, 2, -1), PAYLOAD_ERROR),
    (struct.pack("=3i", 2, 2, -(2**31)) + b"\0" * 64, PAYLOAD_ERROR),
    (struct.pack("=3i", 2, 2, 2**31 - 1), PAYLOAD_ERROR),
    (struct.pack("=3i", 2, 2, 2**31 - 1) + GOOD[12:], PAYLOAD_ERROR),
    (struct.pack("=3i", 2, 2, 3) + GOOD[12:], PAYLOAD_ERROR),
])
def test_short_files(tmp_path, content, message):
    path = tmp_path / "short.dat"
    path.write_bytes(content)
    with pytest.raises(OSError) as e:
        tf.vesk_tripfile_read(str(path))
    assert type(e.value) is OSError and str(e.value) == message


def test_oversized_header_allocates_nothing(tmp_path):
    path = tmp_path / "huge.dat"
    path.write_bytes(struct.pack("=3i", 2**31 - 1, 2**31 - 1, 2**31 - 1))
    tracemalloc.start()
    try:
        with pytest.raises(OSError) as e:
            tf.vesk_tripfile_read(str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(e.value) == PAYLOAD_ERROR
    assert peak < 1 << 20


def test_header_with_no_entries_reads_as_an_empty_matrix(tmp_path):
    path = tmp_path / "zero.dat"
    path.write_bytes(struct.pack("=3i", 6, 4, 0) + b"trailing bytes are ignored")
    M = tf.vesk_tripfile_read(str(path))
    assert M.shape == (6, 4) and M.nnz == 0 and M.dtype == np.float64


def test_extra_bytes_and_repeated_positions(tmp_path):
    path = tmp_path / "rep.dat"
    path.write_bytes(layout(2, 2, [(2, 1, 1.5), (1, 2, 4.0), (2, 1, 2.0)]) + b"\x00" * 5)
    M = tf.vesk_tripfile_read(str(path))
    assert triples(M) == [(1, 0, 1.5), (0, 1, 4.0), (1, 0, 2.0)]
    np.testing.assert_array_equal(M.toarray(), [[0.0, 4.0], [3.5, 0.0]])


def scipy_error(shape, row, col):
    with pytest.raises(ValueError) as e:
        sp.coo_matrix((np.ones(len(row)), (np.array(row, dtype=np.int64), np.array(col, dtype=np.int64))),
                      shape=shape)
    return str(e.value)


@pytest.mark.parametrize("nrow, ncol, entries, zero_based", [
    (2, 2, [(0, 1, 1.0)], ([-1], [0])),                       # a 0-based file
    (2, 2, [(1, 0, 1.0)], ([0], [-1])),
    (2, 2, [(3, 1, 1.0)], ([2], [0])),                        # beyond the stated rows
    (2, 2, [(1, 3, 1.0)], ([0], [2])),
    (2, 2, [(-(2**31), 1, 1.0)], ([-(2**31) - 1], [0])),      # would wrap in int32
    (-1, 2, [], ([], [])),                                    # negative dimension
])
def test_bad_indices_and_dimensions_get_scipys_error(tmp_path, nrow, ncol, entries, zero_based):
    path = tmp_path / "bad.dat"
    path.write_bytes(layout(nrow, ncol, entries))
    with pytest.raises(ValueError) as e:
        tf.vesk_tripfile_read(str(path))
    assert str(e.value) == scipy_error((nrow, ncol), *zero_based)


@pytest.mark.parametrize("content, message", [
    (GOOD, None),
    (GOOD[:-4], PAYLOAD_ERROR),
    (GOOD[:6], HEADER_ERROR),
])
def test_reading_from_a_pipe(tmp_path, content, message):
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as w:
            w.write(content)

    t = threading.Thread(target=feed)
    t.start()
    try:
        if message is None:
            assert triples(tf.vesk_tripfile_read(fifo)) == [(0, 0, 1.0), (1, 1, 2.0)]
        else:
            with pytest.raises(OSError) as e:
                tf.vesk_tripfile_read(fifo)
            assert str(e.value) == message
    finally:
        t.join(10)


def test_module_attributes_are_used_at_call_time(tmp_path, monkeypatch):
    path = str(tmp_path / "late.dat")
    tf.vesk_tripfile_write([[1.0]], path)
    made = []

    class Sp:
        @staticmethod
        def coo_matrix(arg1, shape):
            made.append((arg1[0].tolist(), shape))
            return "built"

    monkeypatch.setattr(tf, "sp", Sp)
    assert tf.vesk_tripfile_read(path) == "built"
    assert made == [([1.0], (1, 1))]

    class Os:
        class path:
            @staticmethod
            def exists(p):
                return False

    monkeypatch.setattr(tf, "os", Os)
    with pytest.raises(FileNotFoundError):
        tf.vesk_tripfile_read(path)


class NumpyHandingBack:
    """numpy, except that one function hands back an array of the wrong kind."""

    def __init__(self, name, replacement):
        setattr(self, name, replacement)

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.mark.parametrize("name, replacement, message", [
    ("empty", lambda n, dtype: np.empty(n, dtype=np.int8), "np.empty did not give a native int32 array"),
    ("empty", lambda n, dtype: np.empty(max(n - 1, 0), dtype=dtype), "np.empty did not give a native int32 array"),
    ("empty", lambda n, dtype: np.empty(n, dtype=np.dtype(dtype).newbyteorder()),
     "np.empty did not give a native int32 array"),
])
def test_reader_never_trusts_a_replaced_numpys_buffers(tmp_path, monkeypatch, name, replacement, message):
    path = str(tmp_path / "trust.dat")
    tf.vesk_tripfile_write(coo([(0, 0, 1.0), (1, 1, 2.0)], (2, 2)), path)
    monkeypatch.setattr(tf, "np", NumpyHandingBack(name, replacement))
    with pytest.raises(TypeError) as e:
        tf.vesk_tripfile_read(path)
    assert str(e.value) == message


@pytest.mark.parametrize("rows, data, replacement, message", [
    (np.array([0, 1], dtype=np.int16), np.array([1.0, 2.0]),
     lambda a, dtype: np.asarray(a, dtype=np.int8), "np.ascontiguousarray did not give a native int64 array"),
    (np.array([0, 1], dtype=np.int64), np.array([1.0, 2.0], dtype=">f8"),
     lambda a, dtype: a, "np.ascontiguousarray did not give a native float64 array"),
    (np.array([0, 1], dtype=np.int64), np.array([1.0, 2.0], dtype=np.float32),
     lambda a, dtype: a, "np.ascontiguousarray did not give a native float64 array"),
])
def test_writer_never_trusts_a_replaced_numpys_buffers(tmp_path, monkeypatch, rows, data, replacement, message):
    monkeypatch.setattr(tf, "vesk_as_sparse", lambda *a, **k: types.SimpleNamespace(
        shape=(2, 2), nnz=2, row=rows, col=np.array([0, 1]), data=data))
    monkeypatch.setattr(tf, "np", NumpyHandingBack("ascontiguousarray", replacement))
    path = tmp_path / "trust.dat"
    with pytest.raises(TypeError) as e:
        tf.vesk_tripfile_write("anything", str(path))
    assert str(e.value) == message
    assert not path.exists()
