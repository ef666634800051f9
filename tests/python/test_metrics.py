"""Every metric on every path, against SciPy's float64 distances (references.py)."""

import numpy as np
import pytest

import trelk_matrix as tm
from conftest import block_csr
from references import clustered_rows, metric_distances, tie_aware_recall

METRICS = ["cosine", "euclidean", "sqeuclidean", "correlation", "inner_product"]
SELF_GRAPH_METRICS = [m for m in METRICS if m != "inner_product"]
SUPPORTED = ("'cosine', 'euclidean', 'sqeuclidean', 'correlation', 'inner_product'")


# ---- the approximate builders ---------------------------------------------------------


@pytest.fixture(scope="module")
def embedding():
    return clustered_rows(2000, 16, seed=5, spread=0.5, decaying=True) + np.float32(0.3)


@pytest.mark.parametrize("metric", SELF_GRAPH_METRICS)
@pytest.mark.parametrize("method", ["hnsw"])
def test_approximate_self_graphs_find_the_metrics_neighbours(embedding, method, metric):
    k = 10
    graph = tm.build_knn_graph_dense(embedding, k, method=method, metric=metric)
    assert graph.metric == metric
    truth = metric_distances(embedding, None, metric)
    np.fill_diagonal(truth, np.inf)
    assert tie_aware_recall(graph.ids, -truth, k).mean() >= 0.97
    listed = np.take_along_axis(truth, graph.ids, axis=1)
    np.testing.assert_allclose(graph.distances, listed, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("call, method", [
    (lambda x: tm.build_knn_graph_dense(x, 3, method="nndescent", metric="inner_product"), "nndescent"),
    (lambda x: tm.build_knn_graph_dense(x, 3, method="hnsw", metric="inner_product"), "hnsw"),
    (lambda x: tm.build_knn_graph(block_csr(x), 3, method="hnsw", metric="inner_product"), "hnsw"),
])
def test_inner_product_self_graphs_are_refused_naming_method_and_metric(call, method):
    x = np.random.default_rng(0).standard_normal((50, 4)).astype(np.float32)
    with pytest.raises(ValueError, match=rf"^{method} cannot serve metric 'inner_product': "):
        call(x)


@pytest.mark.parametrize("call", [
    lambda x: tm.build_knn_graph(block_csr(x), 3, metric="manhattan"),
    lambda x: tm.build_knn_graph_dense(x, 3, metric="manhattan"),
    lambda x: tm.build_knn_graph_dense(x, 3, method="nndescent", metric="Euclidean"),
])
def test_unknown_metrics_are_refused_listing_the_supported_ones(call):
    x = np.ones((10, 3), dtype=np.float32)
    with pytest.raises(ValueError, match=r"^unknown metric '\w+': the supported metrics are " + SUPPORTED):
        call(x)
