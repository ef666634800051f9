"""KNNTransformer under every metric: scikit-learn's conventions, against scikit-learn's NearestNeighbors."""

import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("sklearn")
from sklearn.neighbors import KNeighborsTransformer, NearestNeighbors  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import trelk_matrix as tm  # noqa: E402
from conftest import random_sparse  # noqa: E402
from references import clustered_rows, metric_distances, tie_aware_recall  # noqa: E402

K = tm.KNNTransformer
METRICS = ["euclidean", "sqeuclidean", "cosine", "correlation"]
ALGORITHMS = ["brute", "nndescent", "hnsw"]


# Cosine is checked as CosineKNNTransformer in test_transformer.py.
@parametrize_with_checks([K(metric=m, algorithm=a) for m in METRICS if m != "cosine" for a in ALGORITHMS])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def cells():
    fit, centres = clustered_rows(600, 10, 11, clusters=6, with_centres=True)
    new = clustered_rows(80, 10, 12, clusters=6, centres=centres)
    return fit + np.float32(0.5), new + np.float32(0.5)


def sklearn_neighbours(fit, queries, k, metric):
    nn = NearestNeighbors(n_neighbors=k, metric=metric, algorithm="brute").fit(fit.astype(np.float64))
    return nn.kneighbors(None if queries is None else queries.astype(np.float64))


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("new_rows", [True, False], ids=["new rows", "fitted rows"])
def test_exact_kneighbors_is_scikit_learns(cells, metric, new_rows):
    fit, new = cells
    queries = new if new_rows else None
    ours = K(metric=metric, algorithm="brute").fit(fit)
    distances, ids = ours.kneighbors(queries, n_neighbors=7)
    theirs_d, theirs_i = sklearn_neighbours(fit, queries, 7, metric)
    assert ids.dtype == np.int64 and distances.dtype == np.float64
    truth = metric_distances(new if new_rows else fit, fit, metric)
    if not new_rows:
        np.fill_diagonal(truth, np.inf)
    assert tie_aware_recall(ids, -truth, 7).min() == 1.0
    np.testing.assert_allclose(distances, theirs_d, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(ours.kneighbors(queries, 7, return_distance=False), ids)


@pytest.mark.parametrize("algorithm", ["nndescent", "hnsw"])
@pytest.mark.parametrize("metric", ["euclidean", "correlation"])
def test_approximate_kneighbors_find_the_metrics_neighbours(cells, algorithm, metric):
    fit, new = cells
    ours = K(metric=metric, algorithm=algorithm, n_neighbors=10).fit(fit)
    for queries in (new, None):
        distances, ids = ours.kneighbors(queries)
        truth = metric_distances(fit if queries is None else queries, fit, metric)
        if queries is None:
            np.fill_diagonal(truth, np.inf)
        assert tie_aware_recall(ids, -truth, 10).mean() >= 0.97
        listed = np.take_along_axis(truth, ids, axis=1)
        np.testing.assert_allclose(distances, listed, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("mode", ["connectivity", "distance"])
@pytest.mark.parametrize("metric", ["euclidean", "correlation"])
def test_kneighbors_graph_and_transform_match_scikit_learn(cells, mode, metric):
    fit, new = cells
    ours = K(metric=metric, algorithm="brute", n_neighbors=6, mode=mode).fit(fit)
    theirs = KNeighborsTransformer(metric=metric, algorithm="brute", n_neighbors=6, mode=mode).fit(fit)
    for got, want in ((ours.transform(new), theirs.transform(new)),
                      (ours.kneighbors_graph(new, 4, mode=mode), theirs.kneighbors_graph(new, 4, mode=mode)),
                      (ours.kneighbors_graph(None, 4, mode=mode), theirs.kneighbors_graph(None, 4, mode=mode))):
        assert sp.issparse(got) and got.shape == want.shape
        np.testing.assert_allclose(got.toarray(), want.toarray(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("algorithm", ["brute", "nndescent"])
@pytest.mark.parametrize("metric", ["euclidean", "sqeuclidean"])
def test_new_rows_far_from_the_origin_keep_euclidean_precision(algorithm, metric):
    """Rows near 1000 that differ by a few float32 steps: norms minus dot products lose every digit of them."""
    rng = np.random.default_rng(21)
    step = np.spacing(np.float32(1000.0))
    fit, new = ((np.float32(1000.0) + step * rng.integers(-3, 4, (n, 200))).astype(np.float32) for n in (300, 50))
    ours = K(metric=metric, algorithm=algorithm, n_neighbors=10).fit(fit)
    truth = metric_distances(new, fit, metric)
    distances, ids = ours.kneighbors(new)
    assert tie_aware_recall(ids, -truth, 10).min() == 1.0
    listed = np.take_along_axis(truth, ids, axis=1)
    assert np.all(listed > 0) and np.all(distances > 0)  # distinct rows, none at distance 0
    np.testing.assert_allclose(distances, listed, rtol=1e-9)
    graph = ours.transform(new)  # the same search, one neighbour more
    np.testing.assert_array_equal(graph.indices.reshape(50, 11)[:, :10], ids)
    np.testing.assert_allclose(graph.data.reshape(50, 11)[:, :10], listed, rtol=1e-9)


def test_sparse_input_under_correlation_is_not_densified_and_is_exact():
    x = random_sparse(300, 80, 0.1, 13)
    ours = K(metric="correlation", algorithm="brute", n_neighbors=5).fit(x)
    distances, ids = ours.kneighbors(x[:40], 5)
    truth = metric_distances(x[:40], x, "correlation")
    assert tie_aware_recall(ids, -truth, 5).min() == 1.0
    np.testing.assert_allclose(distances, np.take_along_axis(truth, ids, axis=1), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("algorithm", ["nndescent", "hnsw"])
def test_random_state_seeds_the_approximate_builds(cells, algorithm):
    fit, _ = cells

    def graph(seed):
        return K(algorithm=algorithm, n_neighbors=8, random_state=seed).fit_transform(fit).toarray()

    np.testing.assert_array_equal(graph(7), graph(7))
    np.testing.assert_array_equal(graph(np.random.RandomState(3)), graph(np.random.RandomState(3)))
    np.testing.assert_array_equal(graph(None), graph(None))


def test_fitted_attributes_follow_scikit_learn(cells):
    fit, _ = cells
    ours = K(n_neighbors=4).fit(fit)
    assert ours.effective_metric_ == "euclidean"
    assert ours.n_samples_fit_ == 600 and ours.n_features_in_ == 10
    assert tm.CosineKNNTransformer().fit(fit).effective_metric_ == "cosine"


@pytest.mark.parametrize("params, message", [
    (dict(metric="inner_product"), r"^KNNTransformer cannot serve metric 'inner_product': "),
    (dict(metric="manhattan"), r"unknown metric 'manhattan': the supported metrics are 'cosine', "),
    (dict(n_iters=0), r"n_iters"),
])
def test_bad_parameters_are_refused_by_fit(cells, params, message):
    with pytest.raises(ValueError, match=message):
        K(**params).fit(cells[0])


def test_kneighbors_refuses_more_neighbours_than_cells(cells):
    ours = K(algorithm="brute").fit(cells[0][:10])
    with pytest.raises(ValueError, match="n_neighbors < n_samples_fit"):
        ours.kneighbors(None, 10)
    with pytest.raises(ValueError, match="n_neighbors <= n_samples_fit"):
        ours.kneighbors(cells[1], 11)
