"""The binary graph writer against code that changes a neighbour list while
it is packed (a replaced struct module): the entries are read from one
snapshot, as *nbrs unpacks them, never from the changing list."""


def test_a_list_cleared_while_packed_is_written_from_its_snapshot(run_python, tmp_path):
    path = str(tmp_path / "g.bin")
    r = run_python(f"""
        import struct as real
        import quorval.load_adjacency as la

        nbrs = [2, 2**40, 3, 1, 2]

        class ClearingStruct:
            @staticmethod
            def pack(fmt, value):
                nbrs.clear()
                return real.pack(fmt, 7)

        la.struct = ClearingStruct
        la._write_graph_binary_internal(la.VeskGraph(3, [5, 0, 0], [nbrs, [], []]), {path!r})
        data = open({path!r}, "rb").read()
        print(real.unpack("=%di" % (len(data) // 4), data))
    """)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "(-1, 3, 1, 5, 2, 7, 3, 1, 2, 2, 0, 3, 0)\n"
