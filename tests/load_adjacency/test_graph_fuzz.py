"""Damaged graph files, seeded: the readers end every one of them with a result or one of their
named errors, never a crash, and never allocate from a count that the file cannot back."""
import gzip
import os
import struct
import zlib

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")  # quorval.load_adjacency needs it

import quorval.load_adjacency as la

pytestmark = pytest.mark.slow

VeskGraph = la.VeskGraph
HOSTILE_INTS = [2**31 - 1, -2**31, -1, 0, 1, 2**30, 65536]
HOSTILE_TOKENS = ["2147483647", "-1", "0", "-0", "99999999999999999999999", "x", "1.5", "\u0663", "#", "1_0",
                  "-2147483648", "18446744073709551616", "+"]
# What a damaged file may end with: the errors the readers name, and those of the host's gzip reader.
BINARY_ERRORS = (struct.error, ValueError, IndexError, EOFError, gzip.BadGzipFile, zlib.error)
ASCII_ERRORS = (ValueError, IndexError, OverflowError, MemoryError)


def random_graph(rng):
    n = int(rng.integers(0, 12))
    nbs = [sorted(set(rng.integers(1, n + 1, size=int(rng.integers(0, 4))).tolist())) if n else [] for _ in range(n)]
    return VeskGraph(n, [len(x) for x in nbs], nbs)


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(int(rng.integers(1, 4))):
        op = int(rng.integers(0, 5))
        if op == 0 and data:                                   # flip a byte
            data[int(rng.integers(0, len(data)))] = int(rng.integers(0, 256))
        elif op == 1:                                          # cut the file
            del data[int(rng.integers(0, len(data) + 1)):]
        elif op == 2:                                          # insert junk
            at = int(rng.integers(0, len(data) + 1))
            data[at:at] = rng.integers(0, 256, size=int(rng.integers(1, 9))).astype(np.uint8).tobytes()
        elif op == 3 and len(data) >= 4:                       # a hostile count or number in a word
            at = 4 * int(rng.integers(0, len(data) // 4))
            data[at:at + 4] = struct.pack("=i", HOSTILE_INTS[int(rng.integers(0, len(HOSTILE_INTS)))])
        elif op == 4 and data:                                 # repeat a piece
            a = int(rng.integers(0, len(data)))
            data += data[a:a + int(rng.integers(1, 16))]
    return bytes(data)


def mutate_text(rng, text):
    tokens = text.replace("\n", " \n ").split(" ")
    for _ in range(int(rng.integers(1, 4))):
        op = int(rng.integers(0, 4))
        if op == 0 and tokens:
            tokens[int(rng.integers(0, len(tokens)))] = HOSTILE_TOKENS[int(rng.integers(0, len(HOSTILE_TOKENS)))]
        elif op == 1:
            del tokens[int(rng.integers(0, len(tokens) + 1)):]
        elif op == 2 and tokens:
            del tokens[int(rng.integers(0, len(tokens)))]
        else:
            tokens.insert(int(rng.integers(0, len(tokens) + 1)), ["\r", "\r\n", "# c", "\t"][int(rng.integers(0, 4))])
    data = " ".join(tokens).encode("utf-8")
    if rng.random() < 0.15:
        at = int(rng.integers(0, len(data) + 1))
        data = data[:at] + bytes([0xff, 0xe2, 0x82, 0xc3][int(rng.integers(0, 4)):]) + data[at:]
    return data


def check(g):
    if g is None or isinstance(g, int):
        return
    assert type(g) is VeskGraph
    assert len(g.nnbs) == len(g.nbs) == g.n >= 0
    assert sorted(k for nodes in g.cc["nodes"] for k in nodes) == list(range(1, g.n + 1))
    assert all(0 <= c == len(lst) or c == 0 for c, lst in zip(g.nnbs, g.nbs))


def run(reader, path, errors):
    for size_only in (False, True):
        try:
            check(reader(path, size_only=size_only))
        except errors:
            pass


@pytest.mark.parametrize("form", ["binary", "gzip", "ascii"])
def test_seeded_damage(tmp_path, form):
    rng = np.random.default_rng({"binary": 101, "gzip": 202, "ascii": 303}[form])
    path = str(tmp_path / "fuzz")
    for _ in range(1000):
        g = random_graph(rng)
        if form == "ascii":
            la._write_graph_ascii_internal(g, path)
            with open(path, "rb") as f:
                data = mutate_text(rng, f.read().decode())
        else:
            la._write_graph_binary_internal(g, path)
            with open(path, "rb") as f:
                data = mutate_bytes(rng, f.read())
            if form == "gzip":
                data = gzip.compress(data)
                if rng.random() < 0.3:
                    data = mutate_bytes(rng, data)
        with open(path, "wb") as f:
            f.write(data)
        if form == "ascii":
            run(la._read_ascii_internal, path, ASCII_ERRORS)
        else:
            run(la._read_binary_internal, path, BINARY_ERRORS)
        run(la.vesk_load_adjacency, path, BINARY_ERRORS + ASCII_ERRORS)


@pytest.mark.skipif(bool(os.environ.get("QUORVAL_SANITIZER")),
                    reason="an address-space limit cannot hold the sanitizer's shadow memory")
def test_counts_no_file_can_back_fail_without_allocating(run_python, tmp_path):
    # Under an address-space limit, a reader that sized anything from these
    # counts would fail with MemoryError instead of the error of a short file.
    words = lambda *v: struct.pack("=%di" % len(v), *v)
    many = words(-1, 2**31 - 1) + np.tile(np.array([1, 1, 1], dtype=np.int32), 100_000).tobytes()
    files = {
        "nodes": words(-1, 2**31 - 1),
        "neighbours": words(-1, 2, 1, 2**31 - 1, 1, 2),
        "nodes, gzip": gzip.compress(words(-1, 2**31 - 1)),
        "neighbours, gzip": gzip.compress(words(-1, 2, 1, 2**31 - 1) + b"\0" * 64),
        "nodes after many records": many,
        "ascii neighbours": b"3\n1 2147483647 2\n",
        "ascii nodes": b"2147483647\n1 0\n",
    }
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    out = run_python(f"""
        import resource, struct
        import quorval.load_adjacency as la
        with open('/proc/self/status') as f:
            vm = [int(l.split()[1]) * 1024 for l in f if l.startswith('VmSize:')][0]
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
        for name in {list(files)!r}:
            try:
                la.vesk_load_adjacency({str(tmp_path)!r} + '/' + name)
            except Exception as e:
                print(name, '|', type(e).__name__, '|', e)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "nodes | error | unpack requires a buffer of 4 bytes",
        "neighbours | error | unpack requires a buffer of 8589934588 bytes",
        "nodes, gzip | error | unpack requires a buffer of 4 bytes",
        "neighbours, gzip | error | unpack requires a buffer of 8589934588 bytes",
        "nodes after many records | error | unpack requires a buffer of 4 bytes",
        "ascii neighbours | ValueError | ASCII graph file ends inside node 1's neighbour list "
        "(1 of 2147483647 neighbours given).",
        "ascii nodes | MemoryError | ",
    ]


@pytest.mark.skipif(bool(os.environ.get("QUORVAL_SANITIZER")),
                    reason="an address-space limit cannot hold the sanitizer's shadow memory")
def test_memory_running_out_in_native_work_is_memory_error(run_python, tmp_path):
    # The readers' parsing and the matrix scan store what they find while
    # other threads run; an allocation that fails there comes back as the
    # host's MemoryError once the lock is retaken, never as a crash.
    count = 12_000_000
    (tmp_path / "binary").write_bytes(
        struct.pack("=4i", -1, 1, 1, count) + np.ones(count, dtype=np.int32).tobytes())
    (tmp_path / "ascii").write_bytes(b"1\n1 %d" % count + b" 1" * count + b"\n")
    out = run_python(f"""
        import resource
        import numpy as np
        import quorval.load_adjacency as la
        dense = np.ones((4000, 4000), dtype=bool)
        with open('/proc/self/status') as f:
            vm = [int(l.split()[1]) * 1024 for l in f if l.startswith('VmSize:')][0]
        resource.setrlimit(resource.RLIMIT_AS, (vm + (48 << 20), resource.RLIM_INFINITY))
        for name, call in [("binary", lambda: la._read_binary_internal({str(tmp_path / "binary")!r})),
                           ("ascii", lambda: la._read_ascii_internal({str(tmp_path / "ascii")!r})),
                           ("dense", lambda: la._matrix_to_graph_internal(dense))]:
            try:
                call()
            except Exception as e:
                print(name, type(e).__name__)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["binary MemoryError", "ascii MemoryError", "dense MemoryError"]
