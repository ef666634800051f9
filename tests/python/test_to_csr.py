"""KnnGraph -> SciPy CSR in scikit-learn's kneighbors_graph layout."""

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import block_csr, make_graph, random_sparse
from references import cosine_matrix, exact_neighbours


def expected_rows(ids, sims, mode, include_self):
    """Row by row, written plainly: [(columns, values)] in stored order."""
    rows = []
    for r, (row_ids, row_sims) in enumerate(zip(ids.tolist(), sims.tolist())):
        cols, vals = ([r], [0.0]) if include_self else ([], [])
        for i, s in zip(row_ids, row_sims):
            if i < 0 or (include_self and i == r):
                continue
            cols.append(i)
            vals.append(min(2.0, max(0.0, 1.0 - float(np.float32(s)))))
        rows.append((cols, [1.0] * len(cols) if mode == "connectivity" else vals))
    return rows


def stored_rows(m):
    return [(m.indices[a:b].tolist(), m.data[a:b].tolist()) for a, b in zip(m.indptr[:-1], m.indptr[1:])]


# (ids, sims): padding, a twin at similarity above 1, an opposite row below -1,
# and rows whose nearest-first order is not column order.
CRAFTED = (
    [[2, 1, -1], [0, 2, -1], [1, 0, 3], [-1, -1, -1]],
    [[1.0000001, 0.5, 0.0], [0.9, -1.0000002, 0.0], [0.25, 0.2, 0.1], [0.0, 0.0, 0.0]],
)


@pytest.mark.parametrize("mode", ["distance", "connectivity"])
@pytest.mark.parametrize("include_self", [False, True])
def test_crafted_graph_row_by_row(mode, include_self):
    ids, sims = (np.array(a) for a in CRAFTED)
    m = tm.to_csr(make_graph(ids, sims), mode, include_self=include_self, n_cols=4)
    assert isinstance(m, sp.csr_matrix) and m.shape == (4, 4) and m.dtype == np.float64
    assert not m.has_sorted_indices
    assert stored_rows(m) == expected_rows(ids, sims, mode, include_self)


def test_distances_are_clipped_and_self_is_exactly_zero():
    ids, sims = (np.array(a) for a in CRAFTED)
    m = tm.to_csr(make_graph(ids, sims), include_self=True, n_cols=4)
    assert m.data.min() == 0.0 and m.data.max() == 2.0
    assert all(m.data[m.indptr[r]] == 0.0 and m.indices[m.indptr[r]] == r for r in range(4))
    # The twin at distance 0 is stored, not dropped as a zero.
    assert m.indices[m.indptr[0]:m.indptr[1]].tolist() == [0, 2, 1]


@pytest.mark.parametrize("n, n_cols, density, k, seed", [
    (120, 40, 0.3, 8, 1),
    (60, 300, 0.01, 5, 2),  # zero rows: their similarities are all 0
    (7, 10, 0.5, 12, 3),  # k > n: padded rows
])
@pytest.mark.parametrize("include_self", [False, True])
def test_exact_graph_against_numpy(n, n_cols, density, k, seed, include_self):
    x = random_sparse(n, n_cols, density, seed, signed=True)
    m = tm.to_csr(tm.build_knn_graph(block_csr(x), k), include_self=include_self)
    ref_ids, ref_sims = exact_neighbours(x, k, exclude_self=True)
    s = cosine_matrix(x)
    for r, (cols, vals) in enumerate(stored_rows(m)):
        if include_self:
            assert (cols[0], vals[0]) == (r, 0.0)
            cols, vals = cols[1:], vals[1:]
        assert len(cols) == min(k, n - 1)
        np.testing.assert_allclose(vals, np.clip(1.0 - s[r, cols], 0, 2), atol=1e-6)
        np.testing.assert_allclose(vals, 1.0 - ref_sims[r, :len(cols)], atol=1e-6)
        assert np.all(np.diff(vals) >= -1e-6), "nearest first"


def test_query_graph_takes_the_index_size_as_columns():
    rng = np.random.default_rng(4)
    base, queries = rng.standard_normal((50, 6)), rng.standard_normal((9, 6))
    index = tm.HnswIndex(6, 50)
    index.add_dense(base)
    graph = index.query_dense(queries, 4)
    m = tm.to_csr(graph, n_cols=len(index))
    assert m.shape == (9, 50) and np.all(np.diff(m.indptr) == 4)
    ref_ids, ref_sims = exact_neighbours(queries, 4, base)
    np.testing.assert_array_equal(m.indices.reshape(9, 4), ref_ids)
    np.testing.assert_allclose(m.data.reshape(9, 4), 1.0 - ref_sims, atol=1e-5)
    with pytest.raises(ValueError, match=r"^to_csr: neighbour id \d+ is not below n_cols=9; pass the size"):
        tm.to_csr(graph)  # the default of n_rows columns is too few


def test_include_self_lists_a_row_already_in_the_graph_once():
    x = np.eye(4, dtype=np.float32) + 0.1
    index = tm.HnswIndex(4, 4)
    index.add_dense(x)
    m = tm.to_csr(index.query_dense(x, 3), include_self=True, n_cols=4)
    for r, (cols, vals) in enumerate(stored_rows(m)):
        assert cols[0] == r and vals[0] == 0.0 and cols.count(r) == 1 and len(cols) == 3


@pytest.mark.parametrize("kwargs, message", [
    (dict(mode="distances"), 'to_csr: unsupported mode, must be one of "connectivity" or "distance" but got '
                             "'distances' instead"),
    (dict(n_cols=-1), "to_csr: n_cols must be non-negative, got -1"),
    (dict(n_cols=2), "to_csr: neighbour id 2 is not below n_cols=2; pass the size of the index the graph was "
                     "queried from"),
    (dict(n_cols=3, include_self=True), "to_csr: include_self needs a column for every row, but the graph has 4 "
                                        "rows and 3 columns"),
])
def test_refusals(kwargs, message):
    ids = np.array([[1], [0], [-1], [2]])
    with pytest.raises(ValueError) as info:
        tm.to_csr(make_graph(ids, np.zeros((4, 1))), **kwargs)
    assert str(info.value) == message


def test_empty_graphs():
    for graph, shape in [(make_graph(np.zeros((0, 3)), np.zeros((0, 3))), (0, 0)),
                         (make_graph(np.full((2, 2), -1), np.zeros((2, 2))), (2, 2))]:
        m = tm.to_csr(graph)
        assert m.shape == shape and m.nnz == 0
        assert tm.to_csr(graph, include_self=True).nnz == shape[0]
