"""Every metric on every path, against SciPy's float64 distances (references.py)."""

import warnings

import numpy as np
import pytest

import trelk_matrix as tm
from references import clustered_rows, metric_distances, tie_aware_recall

METRICS = ["cosine", "euclidean", "sqeuclidean", "correlation", "inner_product"]
SELF_GRAPH_METRICS = [m for m in METRICS if m != "inner_product"]
SUPPORTED = ("'cosine', 'euclidean', 'sqeuclidean', 'correlation', 'inner_product'")


# ---- the approximate builders ---------------------------------------------------------


@pytest.fixture(scope="module")
def embedding():
    return clustered_rows(2000, 16, seed=5, spread=0.5, decaying=True) + np.float32(0.3)


@pytest.fixture(scope="module")
def larger_embedding():
    """Enough rows that NN-descent does not compare every pair, with rows far from the origin (where the
    norm-and-dot form of euclidean cancels) and rows without direction (constant, zero)."""
    x = clustered_rows(5000, 12, seed=8, spread=0.5, decaying=True) + np.float32(20.0)
    x[3] = 2.0
    x[4] = 0.0
    return x


@pytest.mark.parametrize("metric", SELF_GRAPH_METRICS)
@pytest.mark.parametrize("method", ["nndescent"])
def test_approximate_self_graphs_find_the_metrics_neighbours(embedding, method, metric):
    k = 10
    graph = tm.build_knn_graph_dense(embedding, k, method=method, metric=metric)
    assert graph.metric == metric
    truth = metric_distances(embedding, None, metric)
    np.fill_diagonal(truth, np.inf)
    assert tie_aware_recall(graph.ids, -truth, k).mean() >= 0.97
    listed = np.take_along_axis(truth, graph.ids, axis=1)
    np.testing.assert_allclose(graph.distances, listed, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("metric", SELF_GRAPH_METRICS)
def test_nndescent_finds_the_metrics_neighbours_beyond_the_exhaustive_size(larger_embedding, metric):
    x, k = larger_embedding, 15
    graph = tm.build_knn_graph_dense(x, k, method="nndescent", metric=metric)
    rows = np.r_[3, 4, np.arange(0, len(x), 7)]
    truth = metric_distances(x[rows], x, metric)
    truth[np.arange(rows.size), rows] = np.inf
    ids = graph.ids[rows]
    assert tie_aware_recall(ids, -truth, k, tol=1e-9).mean() >= 0.97
    listed = np.take_along_axis(truth, ids, axis=1)
    np.testing.assert_allclose(graph.distances[rows], listed, rtol=1e-5, atol=1e-6)
    d = graph.distances
    assert np.all((np.diff(d, axis=1) > 0) | ((np.diff(d, axis=1) == 0) & (np.diff(graph.ids, axis=1) > 0)))


@pytest.mark.parametrize("metric", ["euclidean", "sqeuclidean", "correlation"])
def test_nndescent_ranks_rows_far_from_the_origin(metric):
    # Half squared norms of 6e6 leave a float score no digits for distances near 1, unless the rows are
    # brought near the origin first.
    x = clustered_rows(5000, 12, seed=9, spread=0.5, decaying=True) + np.float32(1000.0)
    graph = tm.build_knn_graph_dense(x, 15, method="nndescent", metric=metric, target_recall=None)
    rows = np.arange(0, len(x), 7)
    truth = metric_distances(x[rows], x, metric)
    truth[np.arange(rows.size), rows] = np.inf
    assert tie_aware_recall(graph.ids[rows], -truth, 15, tol=1e-9).mean() >= 0.97


@pytest.mark.parametrize("metric", SELF_GRAPH_METRICS)
def test_nndescent_is_the_same_for_every_thread_count(embedding, metric):
    graphs = [tm.build_knn_graph_dense(embedding, 8, method="nndescent", metric=metric, num_threads=t)
              for t in (1, 2, 3)]
    for g in graphs[1:]:
        np.testing.assert_array_equal(g.ids, graphs[0].ids)
        np.testing.assert_array_equal(g.to_numpy()[1], graphs[0].to_numpy()[1])


@pytest.mark.parametrize("metric", ["euclidean", "correlation"])
def test_nndescent_recall_checks_judge_by_the_metric(larger_embedding, metric):
    # Narrowed until it misses, so the target makes it rebuild; the sampled recall and the estimate's
    # interval are checked against SciPy's neighbours.
    x, k, sample = larger_embedding, 10, 150
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        graph = tm.build_knn_graph_dense(x, k, method="nndescent", metric=metric, recall_sample=sample,
                                         target_recall=0.97, max_candidates=4, internal_degree=10, n_trees=1,
                                         num_threads=1)
    rows = np.arange(sample) * len(x) // sample
    truth = metric_distances(x[rows], x, metric)
    assert graph.sampled_recall == pytest.approx(tie_aware_recall(graph.ids[rows], -truth, k, exclude=rows).mean(),
                                                 abs=1e-12)
    truth = metric_distances(x, None, metric)
    np.fill_diagonal(truth, np.inf)
    recall = tie_aware_recall(graph.ids, -truth, k, tol=1e-9).mean()
    low, high = graph.recall_interval
    assert low <= recall <= high
    assert (low >= 0.97) != any(issubclass(w.category, tm.RecallWarning) for w in caught)


def test_nndescent_refuses_inner_product_naming_method_and_metric():
    x = np.random.default_rng(0).standard_normal((50, 4)).astype(np.float32)
    with pytest.raises(ValueError, match=r"^nndescent cannot serve metric 'inner_product': "):
        tm.build_knn_graph_dense(x, 3, method="nndescent", metric="inner_product")


def test_unknown_metrics_are_refused_listing_the_supported_ones():
    x = np.ones((10, 3), dtype=np.float32)
    with pytest.raises(ValueError, match=r"^unknown metric 'Euclidean': the supported metrics are " + SUPPORTED):
        tm.build_knn_graph_dense(x, 3, method="nndescent", metric="Euclidean")
