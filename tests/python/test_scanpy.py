"""The transformer inside scanpy, on scanpy's bundled pbmc68k_reduced data (700 cells, 50 PCs).

The pipeline (neighbours, UMAP, Leiden) is the README's own example, run once per session by the
`readme_scanpy_run` fixture with every warning an error; nothing is filtered."""

import numpy as np
import pytest

sc = pytest.importorskip("scanpy")

from references import exact_neighbours  # noqa: E402


def test_neighbors_umap_and_leiden_without_warnings_and_with_exact_connectivities(readme_scanpy_run):
    adata = readme_scanpy_run["adata"]
    # scanpy's own exact cosine graph (scikit-learn's brute-force search).
    reference = sc.datasets.pbmc68k_reduced()
    sc.pp.neighbors(reference, n_neighbors=15, metric="cosine", transformer="sklearn")

    ours, theirs = adata.obsp["connectivities"], reference.obsp["connectivities"]
    assert ours.shape == theirs.shape == (700, 700)
    assert abs(ours - theirs).max() < 1e-4
    assert adata.uns["neighbors"]["params"]["metric"] == "cosine"
    assert adata.obsm["X_umap"].shape == (700, 2) and np.all(np.isfinite(adata.obsm["X_umap"]))
    assert adata.obs["leiden"].nunique() > 1

    # The distances scanpy stored: each cell first at 0, then its 15 nearest, as NumPy finds them.
    pcs = adata.obsm["X_pca"]
    ref_ids, ref_sims = exact_neighbours(pcs, 15, exclude_self=True)
    d = adata.obsp["distances"]
    assert np.all(np.diff(d.indptr) == 16)
    np.testing.assert_array_equal(d.indices.reshape(700, 16)[:, 0], np.arange(700))
    np.testing.assert_array_equal(d.data.reshape(700, 16)[:, 0], 0.0)
    np.testing.assert_allclose(d.data.reshape(700, 16)[:, 1:], 1.0 - ref_sims, atol=1e-6)
    assert np.mean(d.indices.reshape(700, 16)[:, 1:] == ref_ids) > 0.999
