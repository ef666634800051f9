"""knn_graph and to_block_csr: one call from a SciPy matrix, a dense array or an AnnData."""

from importlib.util import find_spec

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import random_sparse
from references import exact_metric_neighbours, exact_neighbours


@pytest.mark.parametrize("fmt", ["csr", "csc", "coo", "dense"])
def test_knn_graph_of_any_input_format_is_the_exact_graph_below_the_approximate_threshold(fmt):
    pytest.importorskip("sklearn")  # 'auto' chooses as the transformer does
    x = random_sparse(120, 30, 0.3, seed=4)
    given = x.toarray() if fmt == "dense" else x.asformat(fmt)
    graph = tm.knn_graph(given, 6, metric="cosine")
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
    np.testing.assert_array_equal(tm.knn_graph(adata, 5, metric="cosine").ids, ref_ids)  # X_pca, as scanpy
    x_ids, _ = exact_neighbours(adata.X, 5, exclude_self=True)
    assert np.mean(tm.knn_graph(adata, 5, use_rep="X", metric="cosine").ids == x_ids) > 0.98
    with pytest.raises(ValueError, match="adata.obsm has no 'X_umap'"):
        tm.knn_graph(adata, 5, use_rep="X_umap")


def test_an_anndata_with_many_genes_and_no_pca_is_not_searched_unasked():
    anndata = pytest.importorskip("anndata")
    pytest.importorskip("sklearn")
    rng = np.random.default_rng(3)
    wide = anndata.AnnData(X=sp.csr_matrix(rng.random((60, 51), dtype=np.float32)))
    with pytest.raises(ValueError, match=r"no obsm\['X_pca'\] and 51 variables.*sc\.pp\.pca\(adata\).*use_rep='X'"):
        tm.knn_graph(wide, 5)
    x_ids, _ = exact_metric_neighbours(wide.X, 5, metric="euclidean", exclude_self=True)
    np.testing.assert_array_equal(tm.knn_graph(wide, 5, use_rep="X").ids, x_ids)
    # A few variables are searched as they are, as scanpy does below its default of 50 components.
    narrow = anndata.AnnData(X=rng.random((60, 50), dtype=np.float32))
    x_ids, _ = exact_metric_neighbours(narrow.X, 5, metric="euclidean", exclude_self=True)
    np.testing.assert_array_equal(tm.knn_graph(narrow, 5).ids, x_ids)


def test_the_default_metric_is_the_transformers_and_scanpys():
    pytest.importorskip("sklearn")
    x = np.random.default_rng(6).standard_normal((200, 5)).astype(np.float32)
    graph = tm.knn_graph(x, 7)
    ids, distances = exact_metric_neighbours(x, 7, metric="euclidean", exclude_self=True)
    assert graph.metric == "euclidean" == tm.KNNTransformer().metric
    np.testing.assert_array_equal(graph.ids, ids)
    np.testing.assert_allclose(graph.distances, distances, rtol=1e-5)
    np.testing.assert_array_equal(tm.KNNTransformer(n_neighbors=7).fit(x).kneighbors(return_distance=False), ids)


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

# ---- knn_graph's own arguments ---------------------------------------------------------------

X300 = np.random.default_rng(5).standard_normal((300, 6)).astype(np.float32)


@pytest.mark.parametrize("k, error, message", [
    (500, ValueError, "expected k < n_rows (a row is not its own neighbour), but k = 500, n_rows = 300; "
                      "use k <= 299"),
    (300, ValueError, "but k = 300, n_rows = 300; use k <= 299"),
    (0, ValueError, "knn_graph: k must be at least 1, got 0"),
    (-2, ValueError, "knn_graph: k must be at least 1, got -2"),
    (2.0, TypeError, "knn_graph: k must be an integer, got float 2.0"),
    (True, TypeError, "knn_graph: k must be an integer, got bool True"),
])
@pytest.mark.parametrize("algorithm", ["brute", "hnsw", "nndescent"])
def test_k_outside_one_to_n_rows_minus_one_is_refused(k, error, message, algorithm):
    with pytest.raises(error) as info:
        tm.knn_graph(X300, k, algorithm=algorithm)
    assert message in str(info.value)


def test_the_largest_k_has_no_empty_slot():
    graph = tm.knn_graph(X300, 299, algorithm="brute")
    assert graph.ids.shape == (300, 299) and np.all(graph.ids >= 0)


@pytest.mark.parametrize("keyword, right", [
    (dict(method="brute"), "knn_graph() takes algorithm=, not method="),
    (dict(n_jobs=-1), "knn_graph() takes num_threads=, not n_jobs= (num_threads=0, the default, uses every core"),
    (dict(n_neighbors=5), "knn_graph() takes k=, not n_neighbors="),
    (dict(random_state=3), "knn_graph() takes random_seed=, not random_state="),
    (dict(ef=64), "knn_graph() got an unexpected keyword argument 'ef'; it takes algorithm, use_rep, metric, "
                  "num_threads, progress and the options of build_knn_graph_dense and build_knn_graph: "),
])
def test_wrong_keywords_name_the_right_one(keyword, right):
    with pytest.raises(TypeError) as info:
        tm.knn_graph(X300, 5, **keyword)
    message = str(info.value)
    assert message.startswith(right) and "pybind11" not in message and len(message) < 400


def test_an_option_of_the_search_not_chosen_is_left_out():
    pytest.importorskip("sklearn")  # 'auto' chooses as the transformer does
    # Below 4096 rows 'auto' is exact, which has no internal degree: the graph is the exact one.
    graph = tm.knn_graph(X300, 5, metric="euclidean", internal_degree=40, max_candidates=50)
    ids, _ = exact_metric_neighbours(X300, 5, metric="euclidean", exclude_self=True)
    np.testing.assert_array_equal(graph.ids, ids)


def _with_bad_value(row, value, sparse):
    x = np.abs(X300) + 1.0
    x[row, 2] = value
    return sp.csr_matrix(x) if sparse else x


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("algorithm", ["brute", "hnsw", "nndescent"])
def test_a_non_finite_value_is_refused_naming_its_row(sparse, value, algorithm):
    if sparse and algorithm == "nndescent":
        pytest.skip("NN-descent takes dense input only")
    with pytest.raises(ValueError, match=rf"^knn_graph: row 103 of X contains a non-finite value \({value}\)"):
        tm.knn_graph(_with_bad_value(103, value, sparse), 5, algorithm=algorithm)


def test_a_value_beyond_float32_is_refused_naming_its_row():
    x = X300.astype(np.float64)
    x[7, 1] = 1e39  # inf once narrowed to float32
    with pytest.raises(ValueError, match=r"^knn_graph: row 7 of X contains a non-finite value \(inf\)"), \
            np.errstate(over="ignore"):
        tm.knn_graph(x, 5, algorithm="nndescent")


@pytest.mark.parametrize("make", [lambda x: x.astype(np.complex64), lambda x: sp.csr_matrix(x.astype(np.complex128))],
                         ids=["dense", "sparse"])
def test_complex_input_is_refused(make):
    with pytest.raises(TypeError, match=r"^knn_graph: X holds complex values \(complex"):
        tm.knn_graph(make(X300), 5, algorithm="brute")


def test_scikit_learns_l2_is_euclidean_on_every_path():
    ids, _ = exact_metric_neighbours(X300, 5, metric="euclidean", exclude_self=True)
    for graph in (tm.knn_graph(X300, 5, algorithm="brute", metric="l2"),
                  tm.build_knn_graph(tm.to_block_csr(X300), 5, metric="l2"),
                  tm.build_knn_graph_dense(X300, 5, method="nndescent", metric="l2")):
        assert graph.metric == "euclidean"
        assert np.mean(graph.ids == ids) > 0.99
    assert tm.HnswIndex(6, 10, metric="l2").metric == "euclidean"
    if find_spec("sklearn") is not None:
        model = tm.KNNTransformer(n_neighbors=5, metric="l2").fit(X300)
        assert model.effective_metric_ == "euclidean"
        np.testing.assert_array_equal(model.kneighbors(return_distance=False), ids)
