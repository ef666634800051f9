"""HnswIndex under every metric: queries against SciPy's float64 distances, files and pickles that keep the
metric, and the refusals that name it."""

import pickle
import struct

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import block_csr, graph_arrays
from references import clustered_rows, exact_metric_neighbours, metric_distances, tie_aware_recall

METRICS = ["cosine", "euclidean", "sqeuclidean", "correlation", "inner_product"]
SUPPORTED = "'cosine', 'euclidean', 'sqeuclidean', 'correlation', 'inner_product'"
# Sidecar (metric, normalized) of each metric: the metric's code, and 1 where rows are stored at unit length.
SIDECAR = {"cosine": (0, 1), "euclidean": (1, 0), "sqeuclidean": (2, 0), "correlation": (3, 1),
           "inner_product": (4, 0)}
K = 10


@pytest.fixture(scope="module")
def atlas():
    """Clustered rows away from the origin (so correlation and cosine differ), and queries from the same clusters."""
    rows, centres = clustered_rows(3000, 20, seed=21, spread=0.4, decaying=True, with_centres=True)
    queries = clustered_rows(300, 20, seed=22, spread=0.4, decaying=True, centres=centres)
    return rows + np.float32(0.5), queries + np.float32(0.5)


def built(rows, metric, form="dense", **kwargs):
    # One thread: a graph built on several depends on their timing, and so would the recall these tests check.
    index = tm.HnswIndex(rows.shape[1], len(rows), metric=metric, **kwargs)
    if form == "dense":
        index.add_dense(rows, num_threads=1)
    else:
        index.add_csr(block_csr(rows), num_threads=1)
    return index


def query(index, queries, k, form="dense"):
    graph = index.query_dense(queries, k) if form == "dense" else index.query_csr(block_csr(queries), k)
    return graph


def assert_metric_neighbours(graph, queries, base, k, metric, rtol=1e-5):
    truth = metric_distances(queries, base, metric)
    ids = graph_arrays(graph)[0]
    assert graph.metric == metric
    assert tie_aware_recall(ids, -truth, k).mean() >= 0.97
    listed = np.take_along_axis(truth, ids, axis=1)
    np.testing.assert_allclose(graph.distances, listed, rtol=rtol, atol=1e-5 * (1 + np.abs(truth).max()))
    assert np.all(np.diff(graph.distances, axis=1) >= 0), "nearest first"


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("form", ["dense", "csr"])
def test_queries_find_the_metrics_neighbours_at_their_distances(atlas, metric, form):
    rows, queries = atlas
    if form == "csr":  # sparse rows with zero entries, as expression data hands them in
        rows, queries = (np.where(m > 0.6, m, 0).astype(np.float32) for m in (rows, queries))
    index = built(rows, metric, form)
    assert index.metric == metric
    assert_metric_neighbours(query(index, queries, K, form), queries, rows, K, metric)


@pytest.mark.parametrize("metric", ["euclidean", "sqeuclidean", "correlation"])
def test_close_pairs_far_from_the_origin_keep_their_digits(metric):
    # Float distances of such rows cancel; the values an index reports do not.
    rng = np.random.default_rng(3)
    rows = (1000.0 + rng.standard_normal(16) + 1e-2 * rng.standard_normal((400, 16))).astype(np.float32)
    index = built(rows, metric)
    assert_metric_neighbours(index.query_dense(rows[:50], 5), rows[:50], rows, 5, metric, rtol=1e-4)


def test_zero_rows_are_ordinary_points_under_euclidean():
    # Under cosine a zero row is at distance 1 from everything; under euclidean the nearest rows of the origin
    # are the shortest ones, and the zero rows are each other's nearest at distance 0.
    rng = np.random.default_rng(4)
    rows = rng.standard_normal((300, 6)).astype(np.float32)
    rows[::50] = 0.0
    index = built(rows, "euclidean")
    graph = index.query_dense(np.zeros((1, 6), dtype=np.float32), 12)
    ids, distances = graph_arrays(graph)[0][0], graph.distances[0]
    want = exact_metric_neighbours(np.zeros((1, 6)), 12, rows, metric="euclidean")
    assert set(ids[:6]) == set(range(0, 300, 50))
    np.testing.assert_allclose(distances, want[1][0], rtol=1e-6)


def test_constant_rows_are_at_distance_one_under_correlation():
    rows = np.array([[1, 2, 3, 4], [2, 2, 2, 2], [4, 3, 2, 1], [1, 2, 3, 5], [0, 0, 0, 0]], dtype=np.float32)
    index = built(rows, "correlation")
    graph = index.query_dense(np.array([[5, 5, 5, 5], [1, 2, 3, 4.5]], dtype=np.float32), 5)
    np.testing.assert_array_equal(graph.distances[0], 1.0)
    np.testing.assert_allclose(graph.distances[1], np.sort(metric_distances([[1, 2, 3, 4.5]], rows, "correlation")[0]),
                               atol=1e-6)


@pytest.mark.parametrize("metric", METRICS)
def test_files_and_pickles_keep_the_metric(tmp_path, atlas, metric):
    rows, queries = atlas
    index = built(rows[:500], metric)
    path = str(tmp_path / "index.hnsw")
    index.save_index(path)
    meta = open(path + ".meta", "rb").read()
    assert struct.unpack_from("<II", meta, 44) == SIDECAR[metric]
    expected = graph_arrays(index.query_dense(queries, K))
    for twin in (tm.HnswIndex.load_index(path), pickle.loads(pickle.dumps(index))):
        assert twin.metric == metric
        got = twin.query_dense(queries, K)
        assert got.metric == metric
        for a, b in zip(graph_arrays(got), expected):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("metric, normalized, message", [
    (1, 1, "index of metric 'euclidean' declares normalized=1, but that metric stores its vectors as given (0)"),
    (3, 0, "index of metric 'correlation' declares normalized=0, but that metric stores its vectors "
           "unit-normalised (1)"),
    (0, 0, "index was not built with unit-normalised vectors"),
    (5, 0, "index uses distance metric 5, which this build does not implement"),
])
def test_loader_refuses_unknown_codes_and_mismatched_flags(tmp_path, metric, normalized, message):
    index = built(np.eye(4, dtype=np.float32), "cosine")
    path = str(tmp_path / "index.hnsw")
    index.save_index(path)
    data = bytearray(open(path + ".meta", "rb").read())
    struct.pack_into("<II", data, 44, metric, normalized)
    open(path + ".meta", "wb").write(bytes(data))
    with pytest.raises(RuntimeError) as info:
        tm.HnswIndex.load_index(path)
    assert message in str(info.value)


def test_unknown_metric_is_refused_listing_the_supported_ones():
    with pytest.raises(ValueError, match=r"^unknown metric 'manhattan': the supported metrics are " + SUPPORTED):
        tm.HnswIndex(4, 10, metric="manhattan")


def test_metric_shows_in_repr_and_defaults():
    assert tm.hnsw_defaults()["metric"] == "cosine"
    assert tm.HnswIndex(4, 10).metric == "cosine"
    assert repr(tm.HnswIndex(4, 10)) == "<HnswIndex dim=4 size=0 capacity=10 M=16 ef=auto metric='cosine'>"
    assert repr(tm.HnswIndex(4, 10, metric="correlation")).endswith(" ef=auto metric='correlation'>")


@pytest.mark.parametrize("metric", ["euclidean", "correlation"])
def test_sparse_self_graph_under_the_metric(metric):
    x = sp.random(800, 60, density=0.3, format="csr", dtype=np.float32, random_state=np.random.default_rng(8))
    graph = tm.build_knn_graph(block_csr(x), 8, method="hnsw", metric=metric)
    assert graph.metric == metric
    truth = metric_distances(x, None, metric)
    np.fill_diagonal(truth, np.inf)
    ids = graph_arrays(graph)[0]
    assert tie_aware_recall(ids, -truth, 8).mean() >= 0.97
    np.testing.assert_allclose(graph.distances, np.take_along_axis(truth, ids, axis=1), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("metric", METRICS)
def test_answers_are_the_same_for_every_thread_count(atlas, metric):
    rows, queries = atlas
    index = tm.HnswIndex(rows.shape[1], 1000, metric=metric)
    index.add_dense(rows[:1000], num_threads=1)  # one thread: the same graph every time
    twin = tm.HnswIndex(rows.shape[1], 1000, metric=metric)
    twin.add_dense(rows[:1000], num_threads=1)
    first = graph_arrays(index.query_dense(queries, K, num_threads=1))
    for threads, source in ((2, index), (3, twin)):
        for a, b in zip(graph_arrays(source.query_dense(queries, K, num_threads=threads)), first):
            np.testing.assert_array_equal(a, b)
