"""Every metric on every path, against SciPy's float64 distances (references.py)."""

import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import assert_interval_holds, block_csr, random_sparse
from references import clustered_rows, metric_distances, tie_aware_recall

METRICS = ["cosine", "euclidean", "sqeuclidean", "correlation", "inner_product"]
SELF_GRAPH_METRICS = [m for m in METRICS if m != "inner_product"]
SUPPORTED = ("'cosine', 'euclidean', 'sqeuclidean', 'correlation', 'inner_product'")


def assert_exact(graph, x, k, metric, rtol=2e-6):
    """The graph lists a float64 search's neighbours (ties aside) with their distances."""
    truth = metric_distances(x, None, metric)
    np.fill_diagonal(truth, np.inf)
    ids = graph.ids
    assert tie_aware_recall(ids, -truth, k, tol=1e-9 * (1 + np.abs(truth).max())).min() == 1.0
    listed = np.take_along_axis(truth, np.maximum(ids, 0), axis=1)
    filled = ids >= 0
    np.testing.assert_allclose(graph.distances[filled], listed[filled], rtol=rtol, atol=1e-6)
    assert np.all(np.diff(graph.distances, axis=1)[filled[:, 1:]] >= 0), "nearest first"


# ---- the exact sparse search -----------------------------------------------------


def close_pairs(n=60, dim=40, seed=0):
    """Rows far from the origin that differ by tiny amounts: euclidean from norms and dot products cancels."""
    rng = np.random.default_rng(seed)
    base = 1000.0 + rng.standard_normal(dim)
    rows = base + 1e-2 * rng.standard_normal((n, dim))
    return sp.csr_matrix(rows.astype(np.float32))


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("data", ["sparse 5%", "sparse 25%", "signed", "close pairs"])
def test_exact_search_matches_a_float64_reference(metric, data):
    x = {"sparse 5%": lambda: random_sparse(300, 200, 0.05, 1),
         "sparse 25%": lambda: random_sparse(300, 200, 0.25, 2),
         "signed": lambda: random_sparse(200, 50, 0.3, 3, signed=True),
         "close pairs": close_pairs}[data]()
    k = 7
    graph = tm.build_knn_graph(block_csr(x), k, metric=metric)
    assert graph.metric == metric
    assert_exact(graph, x, k, metric, rtol=1e-4 if data == "close pairs" else 2e-6)


@pytest.mark.parametrize("metric", ["cosine", "correlation"])
def test_exact_search_ranks_rows_far_from_the_origin_as_float64_does(metric):
    """Rows 100 + N(0, 0.1): every cosine lies within 1e-5 of 1, and neighbours differ by less than the error of a
    float32 dot product. They must come in a float64 search's order, up to one float32 rounding of their values."""
    rng = np.random.default_rng(3)
    x = (100 + rng.normal(0, 0.1, (400, 64))).astype(np.float32)
    k = 10
    graph = tm.knn_graph(x, k, algorithm="brute", metric=metric)
    truth = metric_distances(x, None, metric)
    np.fill_diagonal(truth, np.inf)
    assert tie_aware_recall(graph.ids, -truth, k, tol=2.0**-23).min() == 1.0
    np.testing.assert_allclose(graph.distances, np.take_along_axis(truth, graph.ids, axis=1), rtol=0, atol=2.0**-23)


def test_rows_without_direction_are_at_distance_one():
    # Zero rows under cosine, constant rows (the zero row too) under correlation.
    x = np.array([[0, 0, 0, 0], [1, 2, 3, 4], [2, 2, 2, 2], [4, 3, 2, 1], [1, 2, 3, 5]], dtype=np.float32)
    for metric, blank in (("cosine", [0]), ("correlation", [0, 2])):
        graph = tm.build_knn_graph(block_csr(x), 4, metric=metric)
        d = graph.distances
        for row in blank:
            np.testing.assert_array_equal(d[row], 1.0)
            assert sorted(graph.ids[row]) == [i for i in range(5) if i != row]


@pytest.mark.parametrize("metric", METRICS)
def test_exact_search_is_the_same_for_every_thread_count(metric):
    x = random_sparse(400, 120, 0.1, 4)
    graphs = [tm.build_knn_graph(block_csr(x), 9, metric=metric) for _ in range(1)]
    from threadpoolctl import threadpool_limits
    for threads in (1, 2, 3):
        with threadpool_limits(limits=threads, user_api="openmp"):
            graphs.append(tm.build_knn_graph(block_csr(x), 9, metric=metric))
    for g in graphs[1:]:
        np.testing.assert_array_equal(g.ids, graphs[0].ids)
        np.testing.assert_array_equal(g.to_numpy()[1], graphs[0].to_numpy()[1])


_SCALAR_LEVEL_CHILD = """
import sys, numpy as np, scipy.sparse as sp, trelk_matrix as tm
assert tm.simd_isa() == "scalar"
x = sp.load_npz(sys.argv[1]).astype(np.float32)
out = {}
for metric in sys.argv[3:]:
    ids, values, _ = tm.build_knn_graph(tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape), 8,
                                        metric=metric).to_numpy()
    out[metric + " ids"], out[metric + " values"] = ids, values
np.savez(sys.argv[2], **out)
"""


def test_values_other_than_cosines_do_not_depend_on_the_kernel_level(tmp_path):
    """Outside cosine the float dot products only screen pairs and every listed value is computed in double
    from the two rows, so the scalar level (one scattered row, double dots) lists what the process's own level
    lists, bit for bit."""
    metrics = [m for m in METRICS if m != "cosine"]
    x = sp.vstack([random_sparse(150, 80, 0.2, 7, signed=True), close_pairs(30, 80, 8)]).tocsr()
    sp.save_npz(tmp_path / "x.npz", x)
    env = dict(os.environ, TRELK_FORCE_ISA="scalar")
    env.pop("TRELK_FORCE_SCALAR_DISPATCH", None)
    subprocess.run([sys.executable, "-c", _SCALAR_LEVEL_CHILD, str(tmp_path / "x.npz"), str(tmp_path / "g.npz"),
                    *metrics], env=env, check=True, timeout=120)
    scalar = np.load(tmp_path / "g.npz")
    for metric in metrics:
        ids, values, _ = tm.build_knn_graph(block_csr(x), 8, metric=metric).to_numpy()
        np.testing.assert_array_equal(ids, scalar[metric + " ids"], err_msg=metric)
        np.testing.assert_array_equal(values.view(np.uint32), scalar[metric + " values"].view(np.uint32),
                                      err_msg=metric)


# ---- the approximate builders ---------------------------------------------------------


@pytest.fixture(scope="module")
def larger_embedding():
    """Enough rows that NN-descent does not compare every pair, with rows far from the origin (where the
    norm-and-dot form of euclidean cancels) and rows without direction (constant, zero)."""
    x = clustered_rows(5000, 12, seed=8, spread=0.5, decaying=True) + np.float32(20.0)
    x[3] = 2.0
    x[4] = 0.0
    return x


@pytest.fixture(scope="module")
def embedding():
    return clustered_rows(2000, 16, seed=5, spread=0.5, decaying=True) + np.float32(0.3)


@pytest.mark.parametrize("metric", SELF_GRAPH_METRICS)
@pytest.mark.parametrize("method", ["nndescent", "hnsw"])
def test_approximate_self_graphs_find_the_metrics_neighbours(embedding, method, metric):
    k = 10
    graph = tm.build_knn_graph_dense(embedding, k, method=method, metric=metric)
    assert graph.metric == metric
    assert (graph.ids != np.arange(len(embedding))[:, None]).all(), "no row lists itself"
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
    assert_interval_holds(recall, (low, high))
    assert (low >= 0.97) != any(issubclass(w.category, tm.RecallWarning) for w in caught)


@pytest.mark.parametrize("metric", SELF_GRAPH_METRICS)
def test_nndescent_is_the_same_for_every_thread_count(embedding, metric):
    graphs = [tm.build_knn_graph_dense(embedding, 8, method="nndescent", metric=metric, num_threads=t)
              for t in (1, 2, 3)]
    for g in graphs[1:]:
        np.testing.assert_array_equal(g.ids, graphs[0].ids)
        np.testing.assert_array_equal(g.to_numpy()[1], graphs[0].to_numpy()[1])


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


DENSE_ENTRIES = {
    "add_dense": lambda x, metric: tm.HnswIndex(dim=x.shape[1], capacity=len(x), metric=metric).add_dense(x),
    "query_dense": lambda x, metric: tm.HnswIndex(dim=x.shape[1], capacity=len(x), metric=metric).query_dense(x, 3),
    "hnsw graph": lambda x, metric: tm.build_knn_graph_dense(x, 3, method="hnsw", metric=metric),
    "nndescent graph": lambda x, metric: tm.build_knn_graph_dense(x, 3, method="nndescent", metric=metric),
}


@pytest.mark.parametrize("entry, metric", [(entry, metric) for entry in DENSE_ENTRIES for metric in METRICS
                                           if not (entry.endswith("graph") and metric == "inner_product")])
@pytest.mark.parametrize("scale", [3.5e16, 4.5e16], ids=["squared norms under 1e34", "over 1e34"])
def test_dense_rows_meet_the_sparse_paths_norm_bound(entry, metric, scale):
    """Rows the sparse path refuses would overflow a dense search's float distances: refused alike, in the same
    words; rows under the bound are taken by both."""
    x = (scale * (1.0 + 0.01 * np.random.default_rng(3).standard_normal((40, 6)))).astype(np.float32)
    try:
        tm.to_block_csr(x)
    except ValueError as refusal:
        assert scale > 4e16 and str(refusal).startswith("row 0 has squared norm ")
        with pytest.raises(ValueError) as info:
            DENSE_ENTRIES[entry](x, metric)
        assert str(info.value) == str(refusal)
    else:
        assert scale < 4e16
        DENSE_ENTRIES[entry](x, metric)


# ---- what a graph carries ---------------------------------------------------------------
# ---- what a graph carries ---------------------------------------------------------------


@pytest.mark.parametrize("metric", METRICS)
def test_graphs_keep_their_metric_through_pickles_and_csr(metric):
    x = random_sparse(40, 12, 0.5, 6, signed=True)
    graph = tm.build_knn_graph(block_csr(x), 4, metric=metric)
    twin = pickle.loads(pickle.dumps(graph))
    assert twin.metric == metric
    np.testing.assert_array_equal(twin.distances, graph.distances)
    csr = tm.to_csr(graph)
    truth = metric_distances(x, None, metric)
    rows = np.repeat(np.arange(40), np.diff(csr.indptr))
    np.testing.assert_allclose(csr.data, truth[rows, csr.indices], rtol=2e-6, atol=1e-6)
    if metric in ("euclidean", "sqeuclidean"):
        with pytest.raises(ValueError, match=f"a graph under metric '{metric}' holds distances"):
            graph.similarities
    else:
        np.testing.assert_allclose(graph.similarities, 1.0 - graph.distances, atol=1e-6)
    assert repr(graph) == f"<KnnGraph n_rows=40 k=4 empty_slots=0 metric='{metric}'>"


def index_query(x, k, metric):
    index = tm.HnswIndex(dim=x.shape[1], capacity=max(1, len(x)), metric=metric)
    index.add_dense(x)
    return index.query_dense(x, k)


GRAPH_CALLS = {
    "nndescent": lambda x, k, metric: tm.build_knn_graph_dense(x, k, method="nndescent", metric=metric),
    "dense hnsw": lambda x, k, metric: tm.build_knn_graph_dense(x, k, method="hnsw", metric=metric),
    "sparse hnsw": lambda x, k, metric: tm.build_knn_graph(tm.to_block_csr(x), k, method="hnsw", metric=metric),
    "brute": lambda x, k, metric: tm.build_knn_graph(tm.to_block_csr(x), k, metric=metric),
    "index query": index_query,
}


@pytest.mark.parametrize("shape, k", [((0, 4), 3), ((5, 4), 0), ((5, 0), 3)], ids=["no rows", "k=0", "no columns"])
@pytest.mark.parametrize("call, metric", [(call, metric) for call in GRAPH_CALLS for metric in METRICS
                                          if call in ("brute", "index query") or metric != "inner_product"])
def test_graphs_without_slots_or_rows_keep_their_metric(call, metric, shape, k):
    if call == "index query" and shape[1] == 0:
        pytest.skip("an index needs columns")
    x = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    graph = GRAPH_CALLS[call](x, k, metric)
    assert graph.metric == metric and graph.k == k and graph.n_rows == (shape[0] if k else 0)


def test_empty_slots_have_infinite_distance():
    graph = tm.build_knn_graph(block_csr(np.eye(3, dtype=np.float32)), 4, metric="euclidean")
    assert np.isinf(graph.distances[:, 2:]).all() and np.isfinite(graph.distances[:, :2]).all()
