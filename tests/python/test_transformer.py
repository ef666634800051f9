"""CosineKNNTransformer: scikit-learn's conventions, against an independent NumPy reference."""

import subprocess
import sys

import joblib
import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("sklearn")
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402
from threadpoolctl import threadpool_info  # noqa: E402

import trelk_matrix as tm  # noqa: E402
import trelk_matrix.transformer as transformer  # noqa: E402
from trelk_matrix._auto_algorithm import choose_algorithm  # noqa: E402
from trelk_matrix._estimator_support import resolve_threads  # noqa: E402
from conftest import random_sparse  # noqa: E402
from references import clustered_rows, cosine_matrix, exact_neighbours, recall  # noqa: E402

T = tm.CosineKNNTransformer


# The array-API check is skipped by scikit-learn itself unless SCIPY_ARRAY_API
# is set; the transformer converts its input to NumPy and has no array-API path.
@parametrize_with_checks([T(), T(algorithm="hnsw"), T(algorithm="nndescent"), T(mode="connectivity", n_neighbors=3)])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def rows_of(m):
    return [(m.indices[a:b], m.data[a:b]) for a, b in zip(m.indptr[:-1], m.indptr[1:])]


def dense_clusters(n, dim, seed):
    return clustered_rows(n, dim, seed, clusters=8)


def inputs(kind, n, seed):
    if kind == "dense":
        return dense_clusters(n, 12, seed)
    return random_sparse(n, 200, 0.03, seed)  # zero rows among them


@pytest.mark.parametrize("kind", ["dense", "sparse"])
@pytest.mark.parametrize("mode, n_neighbors", [("distance", 6), ("connectivity", 6), ("distance", 1)])
def test_exact_fit_transform_against_numpy(kind, mode, n_neighbors):
    x = inputs(kind, 150, 1)
    m = T(n_neighbors=n_neighbors, mode=mode).fit_transform(x)
    others = n_neighbors if mode == "distance" else n_neighbors - 1
    s = cosine_matrix(x)
    ref_ids, ref_sims = exact_neighbours(x, others, exclude_self=True)
    assert m.shape == (150, 150) and not m.has_sorted_indices
    for r, (cols, vals) in enumerate(rows_of(m)):
        assert cols[0] == r and vals[0] == (0.0 if mode == "distance" else 1.0)
        assert len(cols) == others + 1
        expected = 1.0 - ref_sims[r] if mode == "distance" else np.ones(others)
        np.testing.assert_allclose(vals[1:], expected, atol=1e-6)
        # Ids agree wherever the reference has no near-tie around the slot.
        gaps = np.abs(np.diff(np.sort(s[r, np.arange(150) != r])[::-1][:others + 1]))
        clear = np.r_[True, gaps[:-1] > 1e-5] & np.r_[gaps > 1e-5] if others else []
        np.testing.assert_array_equal(cols[1:][clear], ref_ids[r][clear])


@pytest.mark.parametrize("kind", ["dense", "sparse"])
@pytest.mark.parametrize("mode", ["distance", "connectivity"])
def test_exact_transform_of_new_cells_against_numpy(kind, mode):
    x = inputs(kind, 180, 2)
    fitted, queries = x[:150], x[150:]
    m = T(n_neighbors=5, mode=mode, algorithm="brute").fit(fitted).transform(queries)
    k = 6 if mode == "distance" else 5
    ref_ids, ref_sims = exact_neighbours(queries, k, fitted)
    assert m.shape == (30, 150) and np.all(np.diff(m.indptr) == k)
    np.testing.assert_array_equal(m.indices.reshape(30, k), ref_ids)
    expected = 1.0 - ref_sims if mode == "distance" else np.ones_like(ref_sims)
    np.testing.assert_allclose(m.data.reshape(30, k), expected, atol=1e-12)


@pytest.mark.parametrize("kind", ["dense", "sparse"])
def test_hnsw_graph_recall_and_true_distances(kind):
    x = dense_clusters(2000, 16, 3) if kind == "dense" else random_sparse(600, 60, 0.2, 3)
    n = x.shape[0]
    est = T(n_neighbors=10, algorithm="hnsw")
    m = est.fit_transform(x)
    assert est.effective_algorithm_ == "hnsw" and len(est.hnsw_index_) == n
    s = cosine_matrix(x)
    ref_ids, _ = exact_neighbours(x, 10, exclude_self=True)
    rows = rows_of(m)
    for r, (cols, vals) in enumerate(rows):
        assert cols[0] == r and vals[0] == 0.0 and len(cols) == 11 and r not in cols[1:]
        np.testing.assert_allclose(vals[1:], 1.0 - s[r, cols[1:]], atol=2e-5)
    assert recall([cols[1:] for cols, _ in rows], ref_ids).mean() >= 0.95
    queries = x[:40]
    q = est.transform(queries)
    assert q.shape == (40, n) and np.all(q.indices.reshape(40, 11)[:, 0] == np.arange(40))


@pytest.mark.parametrize("algorithm", ["brute", "hnsw"])
@pytest.mark.parametrize("mode, n_neighbors, n_fit, message", [
    # The message speaks in the n_neighbors the caller gave, not the count with the cell itself.
    ("distance", 5, 5, "Expected n_neighbors < n_samples_fit in 'distance' mode, but n_neighbors = 5, "
                       "n_samples_fit = 5, n_samples = 3; use n_neighbors <= 4"),
    ("connectivity", 6, 5, "Expected n_neighbors <= n_samples_fit, but n_neighbors = 6, n_samples_fit = 5, "
                           "n_samples = 3; use n_neighbors <= 5"),
])
def test_more_neighbours_than_fitted_cells_is_refused(algorithm, mode, n_neighbors, n_fit, message):
    x = dense_clusters(n_fit, 4, 5)
    needed = n_neighbors + (mode == "distance")
    est = T(n_neighbors=n_neighbors, mode=mode, algorithm=algorithm).fit(x)
    with pytest.raises(ValueError) as info:
        est.transform(x[:3])
    assert str(info.value) == message
    with pytest.raises(ValueError, match=f"^{message.split(', n_samples =')[0]}"):
        T(n_neighbors=n_neighbors, mode=mode, algorithm=algorithm).fit_transform(x)
    # One neighbour fewer fills every slot with a real cell, never -1.
    smaller = T(n_neighbors=n_neighbors - 1, mode=mode, algorithm=algorithm)
    assert np.all(np.diff(smaller.fit_transform(x).indptr) == needed - 1)
    assert np.all(np.diff(smaller.transform(x[:3]).indptr) == needed - 1)


@pytest.mark.parametrize("algorithm, sparse_input, n, k, self_graph, expected", [
    ("auto", True, 10**6, 15, True, "brute"),
    ("auto", False, 4095, 15, True, "brute"),
    ("auto", False, 10**5, 15, True, "nndescent"),
    # Many neighbours per cell make NN-descent dearer than comparing every pair.
    ("auto", False, 5000, 100, True, "brute"),
    ("auto", False, 10**5, 300, True, "brute"),
    ("auto", False, 10**6, 100, True, "nndescent"),
    ("auto", False, 10**6, 15, False, "hnsw"),
    ("brute", False, 10**6, 15, True, "brute"),
    ("hnsw", True, 10, 15, False, "hnsw"),
    ("nndescent", False, 10, 15, False, "nndescent"),
    ("nndescent", False, 5000, 1000, True, "nndescent"),
])
def test_algorithm_choice(algorithm, sparse_input, n, k, self_graph, expected):
    assert choose_algorithm(algorithm, sparse=sparse_input, n_samples=n, n_neighbors=k, n_features=50,
                            self_graph=self_graph) == expected


@pytest.mark.parametrize("algorithm, sparse_input, message", [
    ("nndescent", True, "algorithm='nndescent' needs dense input"),
    ("kd_tree", False, "algorithm must be one of"),
])
def test_algorithm_refusals(algorithm, sparse_input, message):
    with pytest.raises(ValueError, match=message):
        choose_algorithm(algorithm, sparse=sparse_input, n_samples=10, n_neighbors=5, n_features=4, self_graph=True)


def test_nndescent_graph():
    x = dense_clusters(1500, 16, 6)
    est = T(n_neighbors=10, algorithm="nndescent")
    m = est.fit_transform(x)
    assert est.effective_algorithm_ == "nndescent" and est.hnsw_index_ is None
    ref_ids, _ = exact_neighbours(x, 10, exclude_self=True)
    rows = rows_of(m)
    assert all(cols[0] == r and vals[0] == 0.0 for r, (cols, vals) in enumerate(rows))
    assert recall([cols[1:] for cols, _ in rows], ref_ids).mean() >= 0.9
    # New cells are searched exactly against the fitted ones.
    ref_q, _ = exact_neighbours(x[:5], 11, x)
    np.testing.assert_array_equal(est.transform(x[:5]).indices.reshape(5, 11), ref_q)


@pytest.mark.parametrize("n_jobs, context, expected", [
    (None, None, 1),
    (3, None, 3),
    (None, 2, 2),
    (-1, None, joblib.cpu_count()),
])
def test_n_jobs_has_scikit_learn_meaning(n_jobs, context, expected):
    if context is None:
        assert resolve_threads(n_jobs) == expected
    else:
        with joblib.parallel_config(n_jobs=context):
            assert resolve_threads(n_jobs) == expected


def openmp_threads():
    return {info["filepath"]: info["num_threads"] for info in threadpool_info() if info["user_api"] == "openmp"}


@pytest.mark.parametrize("n_jobs, context, expected", [(None, None, 1), (None, 2, 2), (1, 2, 1), (2, None, 2)])
def test_exact_search_runs_under_the_openmp_limit(monkeypatch, n_jobs, context, expected):
    seen = []
    native = transformer.build_knn_graph

    def spy(*args, **kwargs):
        seen.append(set(openmp_threads().values()))
        return native(*args, **kwargs)

    monkeypatch.setattr(transformer, "build_knn_graph", spy)
    before = openmp_threads()
    x = dense_clusters(40, 5, 7)
    if context is None:
        T(n_neighbors=3, n_jobs=n_jobs).fit_transform(x)
    else:
        with joblib.parallel_config(n_jobs=context):
            T(n_neighbors=3, n_jobs=n_jobs).fit_transform(x)
    assert seen == [{expected}]
    assert openmp_threads() == before  # the limit ends with the call


@pytest.mark.parametrize("params, message", [
    (dict(mode="distances"), "mode must be 'distance' or 'connectivity', got 'distances'"),
    (dict(n_neighbors=0), "n_neighbors must be a positive integer, got 0"),
    (dict(n_neighbors=2.5), "n_neighbors must be a positive integer, got 2.5"),
    (dict(algorithm="ball_tree"), "algorithm must be one of"),
    (dict(n_jobs=0), "n_jobs must be None or a non-zero integer, got 0"),
    (dict(algorithm="hnsw", M=1), "HnswIndex: M=1 is outside"),
    # Index parameters are checked whatever the search, under their own names.
    (dict(M=-1), "M must be None or a non-negative integer, got -1"),
    (dict(M=2.5), "M must be None or a non-negative integer, got 2.5"),
    (dict(M=True), "M must be None or a non-negative integer, got True"),
    (dict(M=1, algorithm="brute"), "M must be None or a value the index accepts (HnswIndex: M=1 is outside"),
    (dict(ef_search=-1, algorithm="nndescent"), "ef_search must be None or a non-negative integer, got -1"),
    (dict(ef_construction=2**32), "ef_construction must be None or a value the index accepts"),
    (dict(max_index_bytes=2**64), "max_index_bytes must be None or an integer the index can store"),
    (dict(max_index_bytes="1G", algorithm="hnsw"), "max_index_bytes must be None or a non-negative integer"),
])
def test_parameters_are_checked_by_fit_not_by_the_constructor(params, message):
    est = T(**params)  # storing them never fails
    assert est.get_params()[next(iter(params))] == next(iter(params.values()))
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        est.fit(dense_clusters(10, 3, 8))


def test_index_parameters_reach_the_index():
    est = T(n_neighbors=3, algorithm="hnsw", M=8, ef_construction=50, max_index_bytes=10**6)
    est.fit(dense_clusters(100, 4, 9))
    assert est.hnsw_index_.capacity == 100 and est.hnsw_index_.dim == 4
    with pytest.raises(ValueError, match="over the 0 MB limit"):
        T(algorithm="hnsw", max_index_bytes=1000).fit(dense_clusters(100, 4, 9))


def test_unsorted_duplicate_csr_input_is_summed_and_left_unchanged():
    # Row 0 lists column 2 twice; rows 0 to 2 are not sorted by column.
    x = sp.csr_matrix((np.array([1.0, 2.0, 1.0, 1.0, 1.0, 3.0, 1.0, 1.0]), np.array([2, 0, 2, 1, 0, 2, 1, 0]),
                       np.array([0, 3, 5, 7, 8])), shape=(4, 3))
    assert not x.has_canonical_format
    before = (x.data.copy(), x.indices.copy())
    m = T(n_neighbors=2).fit_transform(x)
    dense = np.array([[2, 0, 2], [1, 1, 0], [0, 1, 3], [1, 0, 0]], dtype=np.float64)
    ref_ids, ref_sims = exact_neighbours(dense, 2, exclude_self=True)
    np.testing.assert_array_equal(m.indices.reshape(4, 3)[:, 1:], ref_ids)
    np.testing.assert_allclose(m.data.reshape(4, 3)[:, 1:], 1 - ref_sims, atol=1e-6)
    assert np.array_equal(x.data, before[0]) and np.array_equal(x.indices, before[1])


@pytest.mark.parametrize("algorithm", ["brute", "hnsw"])
def test_one_connectivity_neighbour_is_the_cell_itself(algorithm):
    x = dense_clusters(20, 4, 10)
    m = T(n_neighbors=1, mode="connectivity", algorithm=algorithm).fit_transform(x)
    assert m.shape == (20, 20) and m.indices.tolist() == list(range(20)) and np.all(m.data == 1.0)


def test_the_package_names_the_transformer_and_what_it_needs():
    assert "CosineKNNTransformer" in tm.__all__ and tm.CosineKNNTransformer is transformer.CosineKNNTransformer
    assert "CosineKNNTransformer" in dir(tm) and "to_csr" in dir(tm)
    code = (
        "import sys\n"
        "sys.modules['sklearn'] = None  # as if scikit-learn were not installed\n"
        "import trelk_matrix as tm\n"
        "assert 'CosineKNNTransformer' not in tm.__all__\n"
        "try:\n"
        "    tm.CosineKNNTransformer\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout == "CosineKNNTransformer needs sklearn: pip install 'trelk_matrix[sklearn]'\n", out.stderr
