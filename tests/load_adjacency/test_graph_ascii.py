"""The ASCII graph file: exact text written, the reader's cases, its errors and their order."""
import inspect
import pathlib
import textwrap

import pytest

from tests.conftest import result_or_error
from tests.load_adjacency.conftest import graph_parts

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it

import quorval.load_adjacency as la

VeskGraph = la.VeskGraph
OUT_OF_BOUNDS = "Index out of bounds in ASCII graph file."


def shape_of(g):
    return g.n, g.nnbs, g.nbs


def int_error(token):
    with pytest.raises(ValueError) as e:
        int(token)
    return str(e.value)


# ---------------------------------------------------------------- writing


@pytest.mark.parametrize("g, text", [
    (VeskGraph(3, [2, 1, 1], [[2, 3], [1], [1]]), "3\n1 2 2 3\n2 1 1\n3 1 1\n"),
    (VeskGraph(2, [0, 0], [[], [1]]), "2\n1 0\n2 1 1\n"),
    (VeskGraph(0, [], []), "0\n"),
    (VeskGraph(2, [7, 7], [[2, 2, 2], []]), "2\n1 3 2 2 2\n2 0\n"),           # counts are the list lengths
    (VeskGraph(2, None, [[2.5, np.int64(3)], (1,)]), "2\n1 2 2.5 3\n2 1 1\n"),  # entries as str() gives them
    (VeskGraph(True, None, [[-7, 10**20]]), "True\n1 2 -7 100000000000000000000\n"),
    (VeskGraph(np.int64(1), None, [["é"]]), "1\n1 1 é\n"),
    (VeskGraph(-2**63 - 2, None, []), "-9223372036854775810\n"),             # range(1, n + 1) is empty
])
def test_written_text(tmp_path, g, text):
    path = str(tmp_path / "g.txt")
    assert la._write_graph_ascii_internal(g, path) is path
    assert pathlib.Path(path).read_bytes() == text.encode("utf-8")


def test_written_file_reads_back_with_the_list_lengths(tmp_path):
    path = str(tmp_path / "g.txt")
    la._write_graph_ascii_internal(VeskGraph(3, [0, 0, 0], [[2, 3], [1], [1]]), path)
    assert shape_of(la._read_ascii_internal(path)) == (3, [2, 1, 1], [[2, 3], [1], [1]])


@pytest.mark.parametrize("g, kind, message", [
    (VeskGraph("3", [], [[2], [1], []]), TypeError, 'can only concatenate str (not "int") to str'),
    (VeskGraph(2.0, [], [[2], [1]]), TypeError, "'float' object cannot be interpreted as an integer"),
    (VeskGraph(3, [], [[2], [1]]), IndexError, "list index out of range"),
    (VeskGraph(2, [], [[2], ["\ud800"]]), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    (VeskGraph(1, [], [5]), TypeError, "object of type 'int' has no len()"),
])
def test_a_graph_that_cannot_be_written_leaves_the_earlier_file(tmp_path, g, kind, message):
    path = tmp_path / "keep.txt"
    path.write_bytes(b"earlier content")
    with pytest.raises(kind) as e:
        la._write_graph_ascii_internal(g, str(path))
    assert str(e.value) == message
    assert path.read_bytes() == b"earlier content"


# ---------------------------------------------------------------- reading

PATH = (3, [1, 2, 1], [[2], [1, 3], [2]])


@pytest.mark.parametrize("text, expected", [
    ("3", (3, [0, 0, 0], [[], [], []])),
    ("0\n", (0, [], [])),
    ("3\n1 1 2\n2 2 1 3\n3 1 2\n", PATH),
    ("3 1 1 2 2 2 1 3 3 1 2", PATH),                                     # all on one line
    ("3\n1\n1\n2\n2 2\n1\n3 3 1 2\n", PATH),                              # records across lines
    ("# graph\n3 # nodes\n\n1 1 2 # first\n  2 2 1 3\n#\n3 1 2#last", PATH),
    ("3\r\n1 1 2\r\n2 2 1 3\r\n3 1 2\r\n", PATH),
    ("3\r1 1 2 # ends at the carriage return\r2 2 1 3\r3 1 2", PATH),
    ("3\n0 1 1\n1 2 0 2\n2 1 1\n", PATH),                                 # 0-based
    ("3\n3 1 2\n1 1 2\n2 2 1 3\n", PATH),                                 # any order
    ("3\n1 1 2\n2 2 1 3\n3 1 2\n2 0\n", (3, [1, 0, 1], [[2], [1, 3], [2]])),  # count 0 keeps the list
    ("3\n1 1 3\n1 1 2\n2 2 1 3\n3 1 2\n", PATH),                           # the last record counts
    ("3\x0c1\x0b1\x1c2\x1d2 2\x1e1\x1f3 3\t1 2", PATH),                   # whitespace as str.split() has it
    ("3\n1 1 2\n2\u00a02\u20031\u30003\n3 1 2\n", PATH),                   # Unicode whitespace
    ("3\n1 1 \u0662\n2 2 １ ３\n3 1 2 # café\n", PATH),                   # Unicode digits, as int() reads them
    ("3\n+1 1 0_2\n2 2 01 3\n3 1 2", PATH),
])
def test_reader_cases(write, text, expected):
    path = write(text)
    g = la._read_ascii_internal(path)
    assert type(g) is VeskGraph and shape_of(g) == expected and g.graph_file is path
    assert g.cc == la.add_graph_cc(VeskGraph(*expected))
    assert la._read_ascii_internal(path, size_only=True) == expected[0]


def test_zero_based_file_is_read_again_through_the_module(write, monkeypatch):
    original = la._read_ascii_internal
    calls = []
    monkeypatch.setattr(la, "_read_ascii_internal", lambda *a, **k: calls.append((a, k)) or original(*a, **k))
    path = write("3\n0 1 1\n1 2 0 2\n2 1 1\n")
    assert shape_of(original(path)) == PATH
    assert calls == [((path,), {"offset": 1, "size_only": False})]


@pytest.mark.parametrize("text", ["", "\n\n", "# only\n  # comments\n\n", "\r\n#\r\n"])
def test_files_without_tokens(write, tmp_path, text):
    assert la._read_ascii_internal(write(text)) is None
    assert la._read_ascii_internal(write(text), size_only=True) is None
    assert la._read_ascii_internal(str(tmp_path / "absent")) is None


def test_numbers_beyond_any_c_integer_are_kept(write, monkeypatch):
    monkeypatch.setattr(la, "add_graph_cc", lambda g: "not computed")
    big = 10**30
    g = la._read_ascii_internal(write("2\n1 2 %d %d\n2 1 -%d\n" % (big, 2**63, big)))
    assert shape_of(g) == (2, [2, 1], [[big, 2**63], [-big]])
    g = la._read_ascii_internal(write("2\n%d 1 %d\n" % (1 - big, 2 * big)), offset=big)
    assert shape_of(g) == (2, [1, 0], [[3 * big], []])


# A token and an offset that each fit a C integer can sum to a number that
# does not: the sum is the host's, as int() + offset gives it.
S = 2**62
OFFSET_SUMS = [
    # text, offset, (n, nnbs, nbs) with the components left out, the error with them
    ("1\n%d 1 %d\n" % (1 + S, -S), -S, (1, [1], [[-2 * S]]), (IndexError, "list index out of range")),
    ("1\n%d 1 %d\n" % (1 - S, S), S, (1, [1], [[2 * S]]), (IndexError, "list index out of range")),
    ("2\n%d 4 %d %d %d %d\n" % (1 + S, -S, S, -1, 10**18 - 1), -S, (2, [4, 0], [[-2 * S, 0, -1 - S, 10**18 - 1 - S], []]),
     (IndexError, "list index out of range")),
    ("2\n%d 1 %d\n" % (2 - S, 1 + S), S, (2, [0, 1], [[], [1 + 2 * S]]),
     (IndexError, "cannot fit 'int' into an index-sized integer")),
    ("1\n%d 0\n" % S, S, (ValueError, OUT_OF_BOUNDS), (ValueError, OUT_OF_BOUNDS)),
    ("1\n%d 0\n" % -S, -S, (ValueError, OUT_OF_BOUNDS), (ValueError, OUT_OF_BOUNDS)),
    ("2\n%d 1 %d\n" % (1 + S, 2 + S), -S, (2, [1, 0], [[2], []]), (2, [1, 0], [[2], []])),
]


def test_offset_sums_beyond_a_c_integer_are_the_hosts(run_python, tmp_path):
    # In a child: such a sum once read a number that had never been kept.
    paths = []
    for k, (text, *_rest) in enumerate(OFFSET_SUMS):
        path = tmp_path / ("g%d.txt" % k)
        path.write_text(text)
        paths.append(str(path))
    offsets = [case[1] for case in OFFSET_SUMS]
    r = run_python(inspect.getsource(result_or_error) + inspect.getsource(graph_parts) + textwrap.dedent(f"""
        import quorval.load_adjacency as la

        real = la.add_graph_cc
        for path, offset in zip({paths!r}, {offsets!r}):
            for cc in (lambda g: None, real):
                la.add_graph_cc = cc
                print(repr(result_or_error(lambda: la._read_ascii_internal(path, offset=offset), graph_parts)))
    """), timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    want = [repr(result) for _text, _offset, bare, full in OFFSET_SUMS for result in (bare, full)]
    assert r.stdout.splitlines() == want


@pytest.mark.parametrize("text, kind, message", [
    ("3\n4 0\n", ValueError, OUT_OF_BOUNDS),
    ("3\n-1 0\n", ValueError, OUT_OF_BOUNDS),
    ("3\n0 0\n-1 0\n", ValueError, OUT_OF_BOUNDS),                  # no second reading
    ("3\n1 0\n%d 0\n" % 2**64, ValueError, OUT_OF_BOUNDS),
    ("3\n1 -2\n2 0\n", ValueError, "Negative neighbour count -2 for node 1 in ASCII graph file."),
    ("3\n0 -1\n", ValueError, "Negative neighbour count -1 for node 1 in ASCII graph file."),
    ("3\n2 -%d\n" % 2**70, ValueError, "Negative neighbour count -%d for node 2 in ASCII graph file." % 2**70),
    ("-3\n", ValueError, "Negative node count -3 in ASCII graph file."),
    ("-%d 1 0" % 2**70, ValueError, "Negative node count -%d in ASCII graph file." % 2**70),
    ("3\n1 3 2 3\n", ValueError, "ASCII graph file ends inside node 1's neighbour list (2 of 3 neighbours given)."),
    ("3\n2 %d 1 3" % 2**70, ValueError,
     "ASCII graph file ends inside node 2's neighbour list (2 of %d neighbours given)." % 2**70),
    ("3\n2 2147483647", ValueError,
     "ASCII graph file ends inside node 2's neighbour list (0 of 2147483647 neighbours given)."),
    ("3\n1 1 2\n2", IndexError, "list index out of range"),
    ("3\n1 1 2.5\n", ValueError, int_error("2.5")),
    ("3\n1 1 0x1f\n", ValueError, int_error("0x1f")),
    ("3\n1 1 1__0\n", ValueError, int_error("1__0")),
    ("\ufeff3\n", ValueError, int_error("\ufeff3")),
    ("3\n1 1 ２x\n", ValueError, int_error("２x")),
    ("%d" % 10**30, OverflowError, "cannot fit 'int' into an index-sized integer"),
    ("%d" % 10**15, MemoryError, ""),
    ("%d\n1 0" % 2**62, MemoryError, ""),
])
def test_reader_errors(write, text, kind, message):
    with pytest.raises(kind) as e:
        la._read_ascii_internal(write(text))
    assert type(e.value) is kind and str(e.value) == message


@pytest.mark.parametrize("text, kind, message", [
    # every token is an integer before any record counts
    ("3\n9 0\n1 1 x\n", ValueError, int_error("x")),
    ("-1\n1 1 x\n", ValueError, int_error("x")),
    ("%d\n1 1 x\n" % 10**15, ValueError, int_error("x")),
    ("3\n0 1 1\n1 1 x\n", ValueError, int_error("x")),
    # ...and the whole file is UTF-8 before any token counts
    (b"3\n1 1 x\n\xff\n", UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    (b"3\n9 0 # \xe2\x82\n", UnicodeDecodeError,
     "'utf-8' codec can't decode bytes in position 6-7: invalid continuation byte"),
    (b"3\n9 0\n1 1 2\xc3", UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xc3 in position 5: unexpected end of data"),
    # the node count before the records; the first faulty record before the end
    ("-1\n9 0\n", ValueError, "Negative node count -1 in ASCII graph file."),
    ("%d\n9 0\n" % 10**15, MemoryError, ""),
    ("3\n9 0\n1 -1\n", ValueError, OUT_OF_BOUNDS),
    ("3\n1 -1\n9 0\n", ValueError, "Negative neighbour count -1 for node 1 in ASCII graph file."),
    ("3\n9 0\n1 5 1", ValueError, OUT_OF_BOUNDS),
    ("3\n0 0\n9 0\n", ValueError, OUT_OF_BOUNDS),                   # found in the second reading
])
def test_which_fault_is_reported_first(write, text, kind, message):
    with pytest.raises(kind) as e:
        la._read_ascii_internal(write(text))
    assert str(e.value) == message


@pytest.mark.parametrize("text, expected", [
    ("3\n9 9 9\n", 3),
    ("3\n1 5\n", 3),
    ("%d" % 10**30, 10**30),
    ("%d\n1 1 2" % 10**15, 10**15),
])
def test_size_only_skips_the_records_but_not_the_tokens(write, text, expected):
    assert la._read_ascii_internal(write(text), size_only=True) == expected
    for bad in ("3\n1 1 x\n", "-2\n"):
        with pytest.raises(ValueError):
            la._read_ascii_internal(write(bad), size_only=True)


@pytest.mark.parametrize("nbrs", ["0", "4", "-1", str(2**40)])
def test_neighbour_numbers_outside_the_nodes_fail_in_the_components(write, nbrs):
    with pytest.raises(IndexError):
        la._read_ascii_internal(write("3\n1 1 %s\n" % nbrs))


def test_offset(write):
    path = write("3\n0 1 1\n1 2 0 2\n2 1 1\n")
    assert shape_of(la._read_ascii_internal(path, offset=1.5)) == PATH
    assert shape_of(la._read_ascii_internal(path, True)) == PATH
    with pytest.raises(ValueError) as e:
        la._read_ascii_internal(path, offset=3)
    assert str(e.value) == OUT_OF_BOUNDS


def test_argument_errors_are_checked_offset_first(write):
    with pytest.raises(TypeError) as e:
        la._read_ascii_internal(None, "x")
    assert str(e.value) == "Argument 'offset' has incorrect type (expected int, got str)"
    with pytest.raises(TypeError) as e:
        la._read_ascii_internal(pathlib.Path(write("1")))
    assert str(e.value) == "Argument 'filename' has incorrect type (expected str, got PosixPath)"
    with pytest.raises(TypeError) as e:
        la._write_graph_ascii_internal(VeskGraph(0, [], []), b"x")
    assert str(e.value) == "Argument 'filename' has incorrect type (expected str, got bytes)"


def test_directories_give_the_hosts_open_error(tmp_path):
    with pytest.raises(IsADirectoryError) as e:
        la._read_ascii_internal(str(tmp_path))
    with pytest.raises(IsADirectoryError) as host:
        open(str(tmp_path), encoding="utf-8")
    assert str(e.value) == str(host.value)


# ---------------------------------------------------------------- large files


def ring(n):
    return [[n if i == 1 else i - 1, 1 if i == n else i + 1] for i in range(1, n + 1)]


@pytest.mark.parametrize("sep, end", [(" ", "\n"), (" ", "\r\n"), ("\t", " ")])
def test_large_files_across_many_blocks(write, sep, end):
    n = 300_000
    nbs = ring(n)
    text = str(n) + end + end.join(sep.join(map(str, [i, 2, *lst])) for i, lst in enumerate(nbs, 1))
    assert len(text) > 4 << 20  # more than one block of the reader
    g = la._read_ascii_internal(write(text))
    assert g.n == n and g.nbs == nbs and g.cc["n"] == 1


def test_characters_across_block_boundaries(write):
    # Multibyte characters and a CR LF pair placed across every 4 MiB step.
    block = 4 << 20
    lines = ["2"]
    size = 2
    while size < 3 * block:
        comment = "# " + "é" * 1000
        lines.append(comment)
        size += len(comment.encode()) + 2
    text = "\r\n".join(lines) + "\r\n1 1 2\r\n2 1 1\r\n"
    assert shape_of(la._read_ascii_internal(write(text))) == (2, [1, 1], [[2], [1]])
    one_line = "2 " + " ".join(["1 1 2"] * (block // 3)) + " 2 1 \u0661"
    g = la._read_ascii_internal(write(one_line))
    assert shape_of(g) == (2, [1, 1], [[2], [1]])
