"""The binary graph file: exact bytes, the reader's cases, damaged and short files, gzip by content."""
import gzip
import pathlib
import struct

import pytest

from tests.conftest import SUBCLASS_NOTE

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it

import quorval.load_adjacency as la

VeskGraph = la.VeskGraph
OUT_OF_BOUNDS = "Index out of bounds in binary graph file."


def words(*values):
    """int32 words in native order, built independently with struct."""
    return struct.pack("=%di" % len(values), *values)


def short(size):
    return "unpack requires a buffer of %d bytes" % size


def shape_of(g):
    return g.n, g.nnbs, g.nbs


# ---------------------------------------------------------------- writing


@pytest.mark.parametrize("g, hexbytes", [
    (VeskGraph(2, [1, 1], [[2], [1]]),
     "ffffffff" "02000000" "01000000" "01000000" "02000000" "02000000" "01000000" "01000000"),
    (VeskGraph(0, [], []), "ffffffff" "00000000"),
    (VeskGraph(2, [0, 0], [[], [1]]), "ffffffff" "02000000" "01000000" "00000000" "02000000" "01000000" "01000000"),
    # the counts written are the list lengths; neighbours are written as stored
    (VeskGraph(2, [5, -1], [[2, 2, -1], []]),
     "ffffffff" "02000000" "01000000" "03000000" "02000000" "02000000" "ffffffff" "02000000" "00000000"),
    # numbers through __index__ (numpy ints, a bool), lists as tuples or arrays
    (VeskGraph(np.int64(2), None, [(np.int32(2),), [True]]),
     "ffffffff" "02000000" "01000000" "01000000" "02000000" "02000000" "01000000" "01000000"),
])
def test_written_bytes(tmp_path, g, hexbytes):
    path = str(tmp_path / "g.dat")
    assert la._write_graph_binary_internal(g, path) is path
    assert pathlib.Path(path).read_bytes().hex() == hexbytes


def test_write_then_read_back(tmp_path):
    nbs = [[2, 3], [1], [1], []]
    path = str(tmp_path / "rt.dat")
    la._write_graph_binary_internal(VeskGraph(4, [9, 9, 9, 9], nbs), path)
    g = la._read_binary_internal(path)
    assert shape_of(g) == (4, [2, 1, 1, 0], nbs)
    assert g.graph_file is path
    assert g.cc == {"id": [1, 1, 1, 2], "n": 2, "nodes": [[1, 2, 3], [4]], "mean": [1, 1, 1, None]}


@pytest.mark.parametrize("g, kind, message", [
    (VeskGraph(2, [], [[2], [1, 2**31]]), struct.error, "'i' format requires -2147483648 <= number <= 2147483647"),
    (VeskGraph(2, [], [[2], [1.0]]), struct.error, "required argument is not an integer"),
    (VeskGraph(2**31, [], [[2], [1]]), struct.error, "'i' format requires -2147483648 <= number <= 2147483647"),
    (VeskGraph(2.0, [], [[2], [1]]), struct.error, "required argument is not an integer"),
    (VeskGraph(1, [], [np.array([1.5])]), struct.error, "required argument is not an integer"),
    (VeskGraph(3, [], [[2], [1]]), IndexError, "list index out of range"),
    (VeskGraph(1, [], 5), TypeError, "'int' object is not subscriptable"),
    (VeskGraph(1, [], [7]), TypeError, "object of type 'int' has no len()"),
])
def test_a_graph_that_cannot_be_encoded_leaves_the_earlier_file(tmp_path, g, kind, message):
    path = tmp_path / "keep.dat"
    path.write_bytes(b"earlier content")
    with pytest.raises(kind) as e:
        la._write_graph_binary_internal(g, str(path))
    assert str(e.value) == message
    assert path.read_bytes() == b"earlier content"
    fresh = tmp_path / "fresh.dat"
    with pytest.raises(kind):
        la._write_graph_binary_internal(g, str(fresh))
    assert not fresh.exists()


def test_list_whose_length_and_items_disagree(tmp_path):
    class Liar(list):
        def __len__(self):
            return 3

    with pytest.raises(struct.error) as e:
        la._write_graph_binary_internal(VeskGraph(1, [], [Liar([1])]), str(tmp_path / "x"))
    assert str(e.value) == "pack expected 3 items for packing (got 1)"


def test_writer_open_errors_are_the_hosts(tmp_path):
    with pytest.raises(IsADirectoryError) as e:
        la._write_graph_binary_internal(VeskGraph(0, [], []), str(tmp_path))
    with pytest.raises(IsADirectoryError) as host:
        open(str(tmp_path), "wb")
    assert str(e.value) == str(host.value)


def test_magic_is_taken_from_its_function(tmp_path, monkeypatch):
    monkeypatch.setattr(la, "vesk_graph_binary_file_magic", lambda: 7)
    path = str(tmp_path / "m.dat")
    la._write_graph_binary_internal(VeskGraph(0, [], []), path)
    assert pathlib.Path(path).read_bytes() == words(7, 0)
    monkeypatch.setattr(la, "vesk_graph_binary_file_magic", lambda: "x")
    with pytest.raises(struct.error):
        la._write_graph_binary_internal(VeskGraph(0, [], []), path)


# ---------------------------------------------------------------- reading

TWO = [[2], [1]]


@pytest.mark.parametrize("content, expected", [
    (words(-1, 2, 1, 1, 2, 2, 1, 1), (2, [1, 1], TWO)),
    (words(-1, 2, 0, 1, 1, 1, 1, 0), (2, [1, 1], TWO)),                          # 0-based
    (words(-1, 2, 2, 1, 1, 1, 1, 2), (2, [1, 1], TWO)),                          # records in reverse order
    (words(-1, 3, 2, 1, 3, 2, 1, 1, 3, 0), (3, [0, 1, 0], [[], [1], []])),       # later records replace
    (words(-1, 3, 3, 2, 1, 2, 3, 0, 1, 0), (3, [0, 0, 0], [[], [], [1, 2]])),    # count 0 keeps the list
    (words(-1, 3, 2, 1, 3, 2, 1, 3, 1, 0), (3, [0, 1, 0], [[], [3], []])),       # node 3 without a record
    (words(-1, 2, 1, 1, 2, 2, 1, 1) + b"trailing junk", (2, [1, 1], TWO)),
    (words(-1, 2, 1, 1, 2, 2, 1, 1, 99), (2, [1, 1], TWO)),
    (words(-1, 0), (0, [], [])),
    (words(-1, 0, 5, 5), (0, [], [])),
])
def test_reader_cases(write, content, expected):
    path = write(content)
    g = la._read_binary_internal(path)
    assert type(g) is VeskGraph and shape_of(g) == expected and g.graph_file is path
    assert g.cc == la.add_graph_cc(VeskGraph(*expected))
    assert all(type(v) is int for lst in g.nbs for v in lst) and all(type(v) is int for v in g.nnbs)


def test_gzip_is_recognised_by_content_alone(write):
    plain = words(-1, 2, 1, 1, 2, 2, 1, 1)
    for name in ("graph.dat", "graph.gz"):
        assert shape_of(la._read_binary_internal(write(gzip.compress(plain), name))) == (2, [1, 1], TWO)
    assert shape_of(la._read_binary_internal(write(plain, "plain.gz"))) == (2, [1, 1], TWO)
    # 0-based, compressed: the second reading decompresses again
    assert shape_of(la._read_binary_internal(write(gzip.compress(words(-1, 2, 0, 1, 1, 1, 1, 0))))) == (2, [1, 1], TWO)


def test_many_compressed_records_read_in_blocks(write):
    n = 200_000
    nbrs = np.random.default_rng(5).integers(1, n + 1, size=(n, 3))
    records = np.column_stack([np.arange(1, n + 1), np.full(n, 3), nbrs]).astype(np.int32)
    path = write(gzip.compress(words(-1, n) + records.tobytes(), compresslevel=1))
    g = la._read_binary_internal(path)
    assert g.n == n and g.nnbs == [3] * n and g.nbs == nbrs.tolist()


# The gzip case is named: its bytes carry the time of compression, and a case
# must keep its name from one run to the next to be run again by it.
@pytest.mark.parametrize("content", [
    b"", b"\xff\xff\xff", words(5, 2, 1, 0), words(0), pytest.param(gzip.compress(b""), id="empty-gzip"),
])
def test_not_a_binary_graph_file(write, content):
    assert la._read_binary_internal(write(content)) is None
    assert la._read_binary_internal(write(content), size_only=True) is None


def test_missing_path(tmp_path):
    assert la._read_binary_internal(str(tmp_path / "absent")) is None


@pytest.mark.parametrize("content, message", [
    (words(-1), short(4)),                                   # no node count
    (words(-1) + b"\x02\x00", short(4)),
    (words(-1, 2), short(4)),                                # no records
    (words(-1, 2, 1), short(4)),                             # no count
    (words(-1, 2, 1, 2, 2), short(8)),                       # neighbour block cut short
    (words(-1, 2, 1, 1, 2), short(4)),                       # second record missing
    (words(-1, 2**31 - 1), short(4)),                        # a huge node count in a tiny file
    (words(-1, 2**31 - 1, 1, 0), short(4)),
    (words(-1, 2, 1, 2**31 - 1, 2), short(4 * (2**31 - 1))),  # a huge neighbour count
])
def test_short_files_give_the_struct_error_of_the_cut_piece(write, content, message):
    for data in (content, gzip.compress(content)):
        with pytest.raises(struct.error) as e:
            la._read_binary_internal(write(data))
        assert str(e.value) == message


@pytest.mark.parametrize("content, message", [
    (words(-1, -3), "Negative node count -3 in binary graph file."),
    (words(-1, -2**31), "Negative node count -2147483648 in binary graph file."),
    (words(-1, 2, 1, 1, 2, 2, -2, 1), "Negative neighbour count -2 for node 2 in binary graph file."),
    (words(-1, 2, 0, -1, 1, 0), "Negative neighbour count -1 for node 1 in binary graph file."),  # 0-based
])
def test_negative_counts_are_refused(write, content, message):
    with pytest.raises(ValueError) as e:
        la._read_binary_internal(write(content))
    assert str(e.value) == message


def test_negative_node_count_is_refused_for_a_size_too(write):
    with pytest.raises(ValueError) as e:
        la._read_binary_internal(write(words(-1, -1)), size_only=True)
    assert str(e.value) == "Negative node count -1 in binary graph file."


@pytest.mark.parametrize("content", [
    words(-1, 2, 3, 0, 1, 0),                          # node n + 1
    words(-1, 2, -5, 0),
    words(-1, 2, 2, 0, 0, 0),                          # 0 starts over; at offset 1, node 2 becomes 3
    words(-1, 2, 0, 0, -1, 0),                         # at offset 1, -1 becomes 0: no second start
])
def test_node_numbers_out_of_range(write, content):
    with pytest.raises(ValueError) as e:
        la._read_binary_internal(write(content))
    assert str(e.value) == OUT_OF_BOUNDS


@pytest.mark.parametrize("nbrs", [[0], [-1], [3], [9]])
def test_neighbour_numbers_outside_the_nodes_fail_in_the_components(write, nbrs):
    path = write(words(-1, 2, 1, len(nbrs), *nbrs, 2, 0))
    with pytest.raises(IndexError) as e:
        la._read_binary_internal(path)
    assert str(e.value) == "list index out of range"
    assert la._read_binary_internal(path, size_only=True) == 2


def test_size_only_reads_the_header_alone(write):
    assert la._read_binary_internal(write(words(-1, 3, 99, 99)), size_only=True) == 3
    assert la._read_binary_internal(write(gzip.compress(words(-1, 3))), size_only=1) == 3


@pytest.mark.parametrize("offset, expected", [
    (1, (2, [1, 1], TWO)),
    (1.9, (2, [1, 1], TWO)),
    (True, (2, [1, 1], TWO)),
    (np.int8(1), (2, [1, 1], TWO)),
])
def test_offset_is_an_int(write, offset, expected):
    assert shape_of(la._read_binary_internal(write(words(-1, 2, 0, 1, 1, 1, 1, 0)), offset)) == expected


@pytest.mark.parametrize("offset", [2, -3, 10**30, -10**30])
def test_other_offsets_put_the_nodes_out_of_range(write, offset):
    with pytest.raises(ValueError) as e:
        la._read_binary_internal(write(words(-1, 2, 1, 1, 2, 2, 1, 1)), offset=offset)
    assert str(e.value) == OUT_OF_BOUNDS


class Text(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda p: la._read_binary_internal(p.encode()),
     "Argument 'filename' has incorrect type (expected str, got bytes)"),
    (lambda p: la._read_binary_internal(pathlib.Path(p)),
     "Argument 'filename' has incorrect type (expected str, got PosixPath)"),
    (lambda p: la._read_binary_internal(Text(p)),
     "Argument 'filename' has incorrect type (expected str, got Text)" + SUBCLASS_NOTE),
    (lambda p: la._read_binary_internal(None, "one"), "Argument 'offset' has incorrect type (expected int, got str)"),
    (lambda p: la._is_gzip_file(p.encode()), "Argument 'path' has incorrect type (expected str, got bytes)"),
    (lambda p: la._write_graph_binary_internal(VeskGraph(0, [], []), None),
     "Argument 'filename' has incorrect type (expected str, got NoneType)"),
])
def test_argument_errors(write, call, message):
    path = write(words(-1, 0))
    with pytest.raises(TypeError) as e:
        call(path)
    assert str(e.value) == message


@pytest.mark.parametrize("content, expected", [
    (b"", False), (b"\x1f", False), (b"\x1f\x8b", True), (b"\x1f\x8bjunk", True), (b"\x8b\x1f", False),
])
def test_gzip_test(write, content, expected):
    assert la._is_gzip_file(write(content)) is expected


def test_directories_and_damaged_streams_give_the_hosts_errors(tmp_path, write):
    with pytest.raises(IsADirectoryError):
        la._read_binary_internal(str(tmp_path))
    for content in (b"\x1f\x8b" + b"\0" * 20, gzip.compress(words(-1, 2, 1, 1, 2, 2, 1, 1))[:-12]):
        path = write(content)
        with pytest.raises(Exception) as host:
            with gzip.open(path, "rb") as f:
                f.read()
        with pytest.raises(type(host.value)) as e:
            la._read_binary_internal(path)
        assert str(e.value) == str(host.value)
