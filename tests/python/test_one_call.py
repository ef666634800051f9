"""knn_graph and to_block_csr: one call from a SciPy matrix, a dense array or an AnnData."""

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import random_sparse
from references import exact_neighbours


@pytest.mark.parametrize("fmt", ["csr", "csc", "coo", "dense"])
def test_knn_graph_of_any_input_format_is_the_exact_graph_below_the_approximate_threshold(fmt):
    pytest.importorskip("sklearn")  # 'auto' chooses as the transformer does
    x = random_sparse(120, 30, 0.3, seed=4)
    given = x.toarray() if fmt == "dense" else x.asformat(fmt)
    graph = tm.knn_graph(given, 6)
    ref_ids, ref_sims = exact_neighbours(x, 6, exclude_self=True)
    np.testing.assert_allclose(graph.similarities, ref_sims, atol=1e-5)
    assert np.mean(graph.ids == ref_ids) > 0.98  # ties in float32 may swap places


def test_knn_graph_reads_an_anndata_through_use_rep():
    anndata = pytest.importorskip("anndata")
    pytest.importorskip("sklearn")
    rng = np.random.default_rng(2)
    adata = anndata.AnnData(X=sp.csr_matrix(rng.random((50, 8), dtype=np.float32)))
    adata.obsm["X_pca"] = rng.standard_normal((50, 4)).astype(np.float32)
    ref_ids, _ = exact_neighbours(adata.obsm["X_pca"], 5, exclude_self=True)
    np.testing.assert_array_equal(tm.knn_graph(adata, 5).ids, ref_ids)  # X_pca by default, as scanpy
    x_ids, _ = exact_neighbours(adata.X, 5, exclude_self=True)
    assert np.mean(tm.knn_graph(adata, 5, use_rep="X").ids == x_ids) > 0.98
    with pytest.raises(ValueError, match="adata.obsm has no 'X_umap'"):
        tm.knn_graph(adata, 5, use_rep="X_umap")


def test_to_block_csr_sums_duplicates_of_any_format():
    coo = sp.coo_matrix((np.array([1.0, 2.0, 4.0]), (np.array([0, 0, 1]), np.array([2, 2, 0]))), shape=(2, 3))
    matrix = tm.to_block_csr(coo)
    assert matrix.shape == (2, 3) and matrix.nnz == 2
    ids, sims = tm.build_knn_graph(matrix, 1).ids, tm.build_knn_graph(matrix, 1).similarities
    assert ids.tolist() == [[1], [0]] and sims.tolist() == [[0.0], [0.0]]  # orthogonal rows


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.int16, np.uint16, np.uint32, np.uint64, np.bool_])
def test_sparse_values_of_any_real_type_are_read_as_float32(dtype):
    """As the transformer's input validation reads them; the Dask layer converts its chunks the same way."""
    tmd = pytest.importorskip("trelk_matrix.dask")
    counts = random_sparse(80, 30, 0.3, seed=5)
    counts.data = np.ceil(counts.data * 40)  # whole numbers up to 120: every type holds them
    x = counts.astype(dtype)
    expected = tm.build_knn_graph(tm.to_block_csr(x.astype(np.float32)), 5, metric="euclidean").to_numpy()
    for graph in (tm.build_knn_graph(tm.to_block_csr(x), 5, metric="euclidean"),
                  tm.knn_graph(x.tocoo(), 5, algorithm="brute", metric="euclidean"),
                  tmd.exact_knn_graph(x, 5, metric="euclidean", scheduler="sync")):
        ids, values, _ = graph.to_numpy()
        np.testing.assert_array_equal(ids, expected[0])
        np.testing.assert_array_equal(values, expected[1])


def test_small_integer_duplicates_are_summed_as_floats():
    coo = sp.coo_matrix((np.array([200, 100], dtype=np.uint8), (np.array([0, 0]), np.array([1, 1]))), shape=(2, 3))
    graph = tm.build_knn_graph(tm.to_block_csr(coo), 1, metric="euclidean")
    assert graph.distances.tolist() == [[300.0], [300.0]]  # not 44, as 200 + 100 wraps in uint8


@pytest.mark.parametrize("sparse_x", [True, False], ids=["sparse X", "dense X"])
def test_knn_graph_reads_a_backed_anndata(tmp_path, sparse_x):
    anndata = pytest.importorskip("anndata")
    x = random_sparse(60, 20, 0.3, seed=7)
    anndata.AnnData(X=x if sparse_x else x.toarray()).write_h5ad(tmp_path / "cells.h5ad")
    backed = anndata.read_h5ad(tmp_path / "cells.h5ad", backed="r")
    try:
        graph = tm.knn_graph(backed, 5, algorithm="brute", use_rep="X")
    finally:
        backed.file.close()
    expected = tm.knn_graph(x, 5, algorithm="brute")
    np.testing.assert_array_equal(graph.ids, expected.ids)
    np.testing.assert_array_equal(graph.to_numpy()[1], expected.to_numpy()[1])
