"""BYM scaling: the structure matrix scaled to geometric-mean marginal
variance 1 per component under a sum-to-zero constraint."""
import math

import pytest

np = pytest.importorskip("numpy")
try:
    import scipy.linalg
except ImportError:  # the cases that use it are marked needs("scipy")
    scipy = None


@pytest.mark.needs("scipy")
@pytest.mark.parametrize("adjust", [True, False])
def test_connected_graph_against_plain_numpy(mp, graphs, adjust):
    L = graphs.laplacian(graphs.lattice(3, 5))
    res = mp.varnorm_bym_internal(L, adjust_for_con_comp=adjust)
    Q, var = graphs.scaled(L)
    assert list(res) == ["Q", "var"]
    np.testing.assert_allclose(res["Q"], Q, rtol=1e-10, atol=1e-13)
    np.testing.assert_allclose(res["var"], var, rtol=1e-10)
    assert math.exp(np.mean(np.log(res["var"]))) == pytest.approx(1.0, rel=1e-12)


@pytest.mark.needs("scipy")
def test_per_component_scaling_is_varnorm_internal_with_a_row_of_ones(mp, graphs):
    L = scipy.linalg.block_diag(graphs.laplacian(graphs.cycle(4)), np.zeros((1, 1)), graphs.laplacian(graphs.path(3)))
    res = mp.varnorm_bym_internal(L)
    direct = mp.varnorm_internal(L, constr={"A": np.ones((1, 8))})
    np.testing.assert_array_equal(res["Q"], direct["Q"])
    np.testing.assert_array_equal(res["var"], direct["var"])
    # Each multi-node component has geometric-mean variance 1; the isolated
    # node becomes a unit precision with variance 1.
    for block in (slice(0, 4), slice(5, 8)):
        assert math.exp(np.mean(np.log(res["var"][block]))) == pytest.approx(1.0, rel=1e-12)
    assert (res["Q"][4, 4], res["var"][4]) == (1.0, 1.0)


@pytest.mark.needs("scipy")
def test_nodes_without_positive_diagonal_are_left_out_of_the_block(mp, graphs):
    L = scipy.linalg.block_diag(graphs.laplacian(graphs.cycle(5)), np.zeros((1, 1)))
    L[5, 5] = 0.0
    res = mp.varnorm_bym_internal(L, adjust_for_con_comp=False)
    Q, var = graphs.scaled(graphs.laplacian(graphs.cycle(5)))
    np.testing.assert_allclose(res["Q"][:5, :5], Q, rtol=1e-10, atol=1e-13)
    np.testing.assert_allclose(res["var"][:5], var, rtol=1e-10)
    assert np.isnan(res["var"][5])
    np.testing.assert_array_equal(res["Q"][5], 0.0)
    np.testing.assert_array_equal(res["Q"][:, 5], 0.0)


def test_left_out_rows_and_columns_keep_their_values(mp):
    # Node 1 has a negative diagonal: its entries in the block's rows stay.
    Q = np.array([[2.0, 0.5, -1.0], [0.5, -1.0, 0.25], [-1.0, 0.25, 2.0]])
    res = mp.varnorm_bym_internal(Q, adjust_for_con_comp=False)
    block = mp.varnorm_internal(Q[np.ix_([0, 2], [0, 2])], constr={"A": np.ones((1, 2))})
    np.testing.assert_array_equal(res["Q"][np.ix_([0, 2], [0, 2])], block["Q"])
    np.testing.assert_array_equal(res["Q"][1], Q[1])
    np.testing.assert_array_equal(res["Q"][:, 1], Q[:, 1])
    np.testing.assert_array_equal(res["var"][[0, 2]], block["var"])
    assert np.isnan(res["var"][1])


@pytest.mark.parametrize("n", [0, 3])
def test_without_any_positive_diagonal(mp, n):
    res = mp.varnorm_bym_internal(np.zeros((n, n)), adjust_for_con_comp=False)
    assert res["Q"].shape == (n, n) and res["var"].shape == (n,)
    np.testing.assert_array_equal(res["Q"], 0.0)
    assert np.isnan(res["var"]).all()


def test_non_float64_and_f_ordered_input(mp, graphs):
    L = graphs.laplacian(graphs.lattice(2, 3))
    expected = mp.varnorm_bym_internal(L, adjust_for_con_comp=False)
    for given in (L.astype(int).tolist(), np.asfortranarray(L), L.astype(np.float32)):
        got = mp.varnorm_bym_internal(given, adjust_for_con_comp=False)
        np.testing.assert_allclose(got["Q"], expected["Q"], rtol=1e-12)
        np.testing.assert_allclose(got["var"], expected["var"], rtol=1e-12)


def test_the_result_of_a_replaced_scaling_is_written_through_numpy(mp, monkeypatch):
    # A varnorm_internal that answers with lists still lands in the block.
    monkeypatch.setattr(mp, "varnorm_internal",
                        lambda Q, constr, eps: {"Q": [[7, 8], [9, 10]], "var": [0.5, 2]})
    res = mp.varnorm_bym_internal(np.array([[1.0, -1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]),
                                  adjust_for_con_comp=False)
    np.testing.assert_array_equal(res["Q"], [[7, -1, 8], [-1, 0, 0], [9, 0, 10]])
    np.testing.assert_array_equal(res["var"], [0.5, np.nan, 2])


def test_varnorm_bym_is_the_scaled_matrix(mp, graphs):
    L = graphs.laplacian(graphs.path(6))
    for adjust in (True, False):
        np.testing.assert_array_equal(mp.varnorm_bym(L, 1e-6, adjust),
                                      mp.varnorm_bym_internal(L, eps=1e-6, adjust_for_con_comp=adjust)["Q"])
    np.testing.assert_array_equal(mp.varnorm_bym(L, eps=1), mp.varnorm_bym(L, eps=1.0))


def test_the_callers_matrix_is_unchanged(mp, graphs):
    L = graphs.laplacian(graphs.cycle(6))
    before = L.copy()
    for adjust in (True, False):
        out = mp.varnorm_bym_internal(L, adjust_for_con_comp=adjust)
        assert not np.shares_memory(out["Q"], L)
    mp.varnorm_bym(L)
    np.testing.assert_array_equal(L, before)


@pytest.mark.parametrize("name", ["varnorm_bym_internal", "varnorm_bym"])
def test_eps_must_be_a_number(mp, name):
    with pytest.raises(TypeError) as info:
        getattr(mp, name)(np.eye(2), eps="small")
    assert str(info.value) == "must be real number, not str"
