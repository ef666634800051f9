"""The transformer inside scanpy, on scanpy's bundled pbmc68k_reduced data (700 cells, 50 PCs).

The pipeline (neighbours, UMAP, Leiden) is the README's own example, run once per session by the
`readme_scanpy_run` fixture with every warning an error; nothing is filtered."""

import numpy as np
import pytest

sc = pytest.importorskip("scanpy")

from references import exact_metric_neighbours  # noqa: E402


# scanpy's own exact search (scikit-learn's brute force) computes distances in float32 arithmetic, about 1.5e-6 off
# the float64 distances for these data, and the connectivities in float32 after it: two exact searches agree to a
# few float32 steps of the connectivities, not to their last bit.
CONNECTIVITY_ATOL = 1e-5


def test_neighbors_umap_and_leiden_without_warnings_and_with_exact_connectivities(readme_scanpy_run):
    adata = readme_scanpy_run["adata"]
    # scanpy's default graph: euclidean, by scikit-learn's brute-force search.
    reference = sc.datasets.pbmc68k_reduced()
    sc.pp.neighbors(reference, n_neighbors=15, transformer="sklearn")

    ours, theirs = adata.obsp["connectivities"], reference.obsp["connectivities"]
    assert ours.shape == theirs.shape == (700, 700)
    assert abs(ours - theirs).max() < CONNECTIVITY_ATOL
    assert adata.obsm["X_umap"].shape == (700, 2) and np.all(np.isfinite(adata.obsm["X_umap"]))
    assert adata.obs["leiden"].nunique() > 1

    # The distances scanpy stored: each cell first at 0, then its 15 nearest, as NumPy finds them.
    ref_ids, ref_d = exact_metric_neighbours(adata.obsm["X_pca"], 15, metric="euclidean", exclude_self=True)
    d = adata.obsp["distances"]
    assert np.all(np.diff(d.indptr) == 16)
    np.testing.assert_array_equal(d.indices.reshape(700, 16)[:, 0], np.arange(700))
    np.testing.assert_array_equal(d.data.reshape(700, 16)[:, 0], 0.0)
    np.testing.assert_allclose(d.data.reshape(700, 16)[:, 1:], ref_d, rtol=1e-6)
    assert np.mean(d.indices.reshape(700, 16)[:, 1:] == ref_ids) > 0.999


@pytest.mark.parametrize("algorithm", ["brute", "nndescent", "hnsw"])
def test_the_general_transformer_reproduces_scanpys_default_euclidean_graph(algorithm):
    import scipy.sparse as sp

    from trelk_matrix import KNNTransformer

    reference = sc.datasets.pbmc68k_reduced()
    sc.pp.neighbors(reference, transformer="sklearn")
    ours = sc.datasets.pbmc68k_reduced()
    sc.pp.neighbors(ours, transformer=KNNTransformer(algorithm=algorithm, n_neighbors=15))

    def rows(graph):
        graph = sp.csr_matrix(graph)
        return [set(graph.indices[graph.indptr[i]:graph.indptr[i + 1]]) for i in range(graph.shape[0])]

    theirs_d, ours_d = reference.obsp["distances"], ours.obsp["distances"]
    shared = [len(a & b) / len(b) for a, b in zip(rows(ours_d), rows(theirs_d))]
    if algorithm == "brute":
        assert min(shared) == 1.0
        assert abs(ours.obsp["connectivities"] - reference.obsp["connectivities"]).max() < CONNECTIVITY_ATOL
        # scanpy keeps what a transformer returns (the cell itself and 15 more) and, for its own search, the 14
        # nearest other cells: compare those.
        nearest = np.sort(ours_d.toarray() + np.where(ours_d.toarray() > 0, 0, np.inf), axis=1)[:, :14]
        np.testing.assert_allclose(nearest, np.sort(theirs_d.data.reshape(700, 14), axis=1), rtol=1e-6)
    else:
        assert np.mean(shared) >= 0.97


@pytest.mark.parametrize("metric, n_neighbors", [("cosine", 10), ("euclidean", 30)])
def test_neighbors_searches_with_the_parameters_scanpy_records(metric, n_neighbors):
    import trelk_matrix as tm

    ours = sc.datasets.pbmc68k_reduced()
    assert tm.neighbors(ours, n_neighbors=n_neighbors, metric=metric, algorithm="brute") is None
    params = ours.uns["neighbors"]["params"]
    assert params["metric"] == metric and params["n_neighbors"] == n_neighbors

    # The cell itself at 0, then its n_neighbors nearest others under the metric recorded, as NumPy finds them.
    ref_ids, ref_d = exact_metric_neighbours(ours.obsm["X_pca"], n_neighbors, metric=metric, exclude_self=True)
    d = ours.obsp["distances"]
    assert np.all(np.diff(d.indptr) == n_neighbors + 1)
    rows = d.indices.reshape(700, n_neighbors + 1)
    np.testing.assert_array_equal(rows[:, 0], np.arange(700))
    assert np.mean(rows[:, 1:] == ref_ids) > 0.999
    np.testing.assert_allclose(d.data.reshape(700, n_neighbors + 1)[:, 1:], ref_d, rtol=1e-5, atol=1e-6)

    # The connectivities are those of scanpy's own exact search with the same arguments, whose float32 cosines
    # lose more digits to cancellation than its euclidean distances do.
    reference = sc.datasets.pbmc68k_reduced()
    sc.pp.neighbors(reference, n_neighbors=n_neighbors, metric=metric, transformer="sklearn")
    atol = CONNECTIVITY_ATOL * (10 if metric == "cosine" else 1)
    assert abs(ours.obsp["connectivities"] - reference.obsp["connectivities"]).max() < atol


def test_neighbors_passes_scanpys_own_arguments_on_and_no_others():
    import warnings

    import trelk_matrix as tm

    adata = sc.datasets.pbmc68k_reduced()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # scanpy warns of deprecated arguments passed at all, even at their defaults
        tm.neighbors(adata, 12, 20, method="gauss", target_recall=None)
    params = adata.uns["neighbors"]["params"]
    assert params["n_pcs"] == 20 and params["method"] == "gauss" and params["n_neighbors"] == 12
    ids, _ = exact_metric_neighbours(adata.obsm["X_pca"][:, :20], 12, metric="euclidean", exclude_self=True)
    found = adata.obsp["distances"].indices.reshape(700, 13)  # the gauss kernel leaves the rows sorted by column
    np.testing.assert_array_equal(np.sort(found, axis=1), np.sort(np.hstack([np.arange(700)[:, None], ids]), axis=1))
    with pytest.raises(TypeError, match="neighbors builds the transformer itself"):
        tm.neighbors(adata, transformer="sklearn")
