import pickle
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import graph_arrays
from references import clustered_rows, cosine_matrix, exact_neighbours, listed_cosines, recall, tie_aware_recall

K = 10


@pytest.fixture(scope="module")
def clustered():
    return clustered_rows(5000, 32, 11, clusters=25, spread=0.35)


@pytest.fixture(scope="module")
def clustered_truth(clustered):
    return exact_neighbours(clustered, K, exclude_self=True)[0]


@pytest.mark.parametrize("use_trelk_space", [True, False])
def test_query_dense_recall_and_similarities(clustered, use_trelk_space):
    rng = np.random.default_rng(5)
    queries = clustered[:500] + 0.05 * rng.standard_normal((500, 32)).astype(np.float32)
    index = tm.HnswIndex(32, len(clustered), use_trelk_space=use_trelk_space)
    index.add_dense(clustered)
    ids, sims = graph_arrays(index.query_dense(queries, K))
    assert recall(ids, exact_neighbours(queries, K, clustered)[0]).mean() >= 0.95
    np.testing.assert_allclose(sims, listed_cosines(queries, ids, clustered), atol=2e-5)
    assert np.all(np.diff(sims, axis=1) <= 1e-6)


@pytest.mark.parametrize("use_trelk_space", [True, False])
@pytest.mark.parametrize("form", ["dense", "csr"])
def test_self_graph_recall_excludes_self(clustered, clustered_truth, use_trelk_space, form):
    if form == "dense":
        graph = tm.build_knn_graph_dense(clustered, K, use_trelk_space=use_trelk_space)
    else:
        x = sp.csr_matrix(clustered)
        m = tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)
        graph = tm.build_knn_graph(m, K, method="hnsw", use_trelk_space=use_trelk_space)
    ids, _ = graph_arrays(graph)
    assert not np.any(ids == np.arange(len(ids))[:, None])
    assert recall(ids, clustered_truth).mean() >= 0.95


def test_small_self_graph_padding_and_twins():
    x = np.array([[1, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float32)
    ids, sims = graph_arrays(tm.build_knn_graph_dense(x, 5))
    assert ids.shape == (4, 5)
    assert ids[0, 0] == 1 and ids[1, 0] == 0
    assert sims[0, 0] == pytest.approx(1.0, abs=1e-6)
    assert np.all(ids[:, 3:] == -1) and np.all(sims[:, 3:] == 0.0)
    for row in range(4):
        assert row not in ids[row]
    single_ids, single_sims = graph_arrays(tm.build_knn_graph_dense(x[:1], 1))
    assert single_ids.tolist() == [[-1]] and single_sims.tolist() == [[0.0]]


@pytest.mark.parametrize("shape, k, expect", [((0, 4), 3, 0), ((5, 0), 3, 15), ((5, 4), 0, 0)])
def test_dense_graph_degenerate_inputs(shape, k, expect):
    ids, sims, kk = tm.build_knn_graph_dense(np.zeros(shape, dtype=np.float32), k).to_numpy()
    assert kk == k and ids.size == expect and np.all(ids == -1) and np.all(sims == 0.0)


METHOD_MESSAGE = "build_knn_graph_dense currently supports method='hnsw' or method='nndescent'"


@pytest.mark.parametrize("data, method, message", [
    (np.zeros(4, dtype=np.float32), "brute", "expected a 2-D (n_obs, n_dims) array"),
    (np.zeros((2, 2), dtype=np.float32), "brute", METHOD_MESSAGE),
    (np.zeros((2, 2), dtype=np.float32), "HNSW", METHOD_MESSAGE),
])
def test_dense_graph_refusals(data, method, message):
    with pytest.raises(ValueError) as info:
        tm.build_knn_graph_dense(data, 2, method=method)
    assert str(info.value) == message


# (kwargs, message): checks run in this order, so each case also shows which check wins.
CONSTRUCTION_REFUSALS = [
    (dict(dim=0, capacity=0), "HnswIndex: dim must be non-zero"),
    (dict(dim=1048577, capacity=0), "HnswIndex: dim 1048577 exceeds the 1048576 limit"),
    (dict(dim=4, capacity=0, M=1), "HnswIndex: capacity must be non-zero"),
    (dict(dim=4, capacity=2147483648, M=1),
     "HnswIndex: capacity 2147483648 exceeds 2147483647; neighbour ids are int32 in a KnnGraph, so a larger index "
     "could return a wrapped id. Shard the atlas instead."),
    (dict(dim=4, capacity=10, M=1), "HnswIndex: M=1 is outside [2, 10000]"),
    (dict(dim=4, capacity=10, M=0), "HnswIndex: M=0 is outside [2, 10000]"),
    (dict(dim=4, capacity=10, M=10001), "HnswIndex: M=10001 is outside [2, 10000]"),
    (dict(dim=4, capacity=10, ef_construction=2**32, max_index_bytes=0),
     "HnswIndex: ef_construction 4294967296 exceeds the uint32 range the index header stores"),
    (dict(dim=20000, capacity=1000000),
     "HNSW index would need ~76469 MB for 1000000 points x 20000 dims, over the 8192 MB limit. Reduce "
     "dimensionality (PCA/HVG) or raise max_index_bytes."),
    (dict(dim=4, capacity=10, ef_search=2**32),
     "HnswIndex: ef_search 4294967296 exceeds the uint32 range the index header stores"),
]


@pytest.mark.parametrize("kwargs, message", CONSTRUCTION_REFUSALS)
def test_construction_refusals_in_order(kwargs, message):
    with pytest.raises(ValueError) as info:
        tm.HnswIndex(**kwargs)
    assert str(info.value) == message


def test_memory_ceiling_boundary_and_accepted_limits():
    need = tm.hnsw_index_bytes(100, 8, 16)
    assert need == 100 * (4 * 8 + 8 * 16 + 56)
    tm.HnswIndex(8, 100, max_index_bytes=need)
    with pytest.raises(ValueError, match=r"~0 MB for 100 points x 8 dims, over the 0 MB limit"):
        tm.HnswIndex(8, 100, max_index_bytes=need - 1)
    idx = tm.HnswIndex(4, 3, M=2, ef_construction=2**32 - 1, ef_search=2**32 - 1)
    assert (len(idx), idx.dim, idx.capacity, idx.labels) == (0, 4, 3, [])
    tm.HnswIndex(4, 3, M=10000)


@pytest.mark.parametrize("args, expected", [
    ((0, 50, 16), 0),
    ((1000000, 50, 16), 384000000),
    ((1, 2**62, 16), 2**64 - 1),
    ((1, 1, 2**61), 2**64 - 1),
    ((2**63, 1, 16), 2**64 - 1),
])
def test_hnsw_index_bytes(args, expected):
    assert tm.hnsw_index_bytes(*args) == expected


def test_labels_are_insertion_positions_across_calls_and_capacity_is_exact():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((20, 6)).astype(np.float32)
    idx = tm.HnswIndex(6, 20)
    idx.add_dense(x[:10])
    idx.add_dense(x[10:], num_threads=3)
    ids, sims = graph_arrays(idx.query_dense(x, 1))
    assert ids[:, 0].tolist() == list(range(20))
    with pytest.raises(ValueError) as info:
        idx.add_dense(x[:1])
    assert str(info.value) == "HnswIndex: adding 1 points to an index holding 20 would exceed its capacity of 20"
    assert len(idx) == 20


@pytest.mark.parametrize("num_threads", [1, 4])
def test_batch_with_a_non_finite_value_leaves_the_index_unchanged(num_threads):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((600, 4)).astype(np.float32)
    bad = x.copy()
    bad[300, 1] = np.nan
    bad[450, 0] = np.inf
    idx = tm.HnswIndex(4, 1000)
    idx.add_dense(x[:100])
    with pytest.raises(RuntimeError) as info:
        idx.add_dense(bad, num_threads=num_threads)
    assert str(info.value) == "HNSW index construction failed: row 300 contains a non-finite value"
    assert len(idx) == 100
    idx.add_dense(x[100:200])  # labels carry on from 100 without reuse
    ids, _ = graph_arrays(idx.query_dense(x[:200], 1))
    assert ids[:, 0].tolist() == list(range(200))


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
def test_float64_beyond_float32_is_non_finite():
    idx = tm.HnswIndex(2, 2)
    with pytest.raises(RuntimeError, match="row 1 contains a non-finite value"):
        idx.add_dense(np.array([[1.0, 2.0], [1e39, 0.0]]))


def test_dense_argument_shapes():
    idx = tm.HnswIndex(2, 4)
    idx.add_dense([[1.0, 2.0]])  # any array-like converts
    idx.add_dense(np.zeros((0, 2)))
    for call in (lambda a: idx.add_dense(a), lambda a: idx.query_dense(a, 1)):
        with pytest.raises(ValueError, match=r"^array has 3 columns but the index has dim 2$"):
            call(np.zeros((0, 3), dtype=np.float32))
        with pytest.raises(ValueError, match=r"^expected a 2-D \(n_obs, n_dims\) array$"):
            call(np.zeros(2, dtype=np.float32))
    assert len(idx) == 1


def test_csr_insertion_and_query_match_dense(clustered):
    x = sp.csr_matrix(np.where(np.abs(clustered[:300]) > 0.5, clustered[:300], 0))
    m = tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)
    idx = tm.HnswIndex(32, 300, num_threads=1)
    idx.add_csr(m)
    dense_ids, dense_sims = graph_arrays(idx.query_dense(x.toarray(), 5, num_threads=1))
    csr_ids, csr_sims = graph_arrays(idx.query_csr(m, 5, num_threads=1))
    np.testing.assert_array_equal(csr_ids, dense_ids)
    np.testing.assert_array_equal(csr_sims, dense_sims)
    assert csr_ids[:, 0].tolist() == list(range(300))
    with pytest.raises(ValueError, match="^add_csr: matrix has 3 columns but the index has dim 32$"):
        idx.add_csr(tm.BlockCSR.from_scipy_csr(np.ones(1), np.array([0]), np.array([0, 1]), 1, 3))
    idx.add_csr(tm.BlockCSR.from_scipy_csr(np.ones(0), np.array([], np.int32), np.array([0]), 0, 3))
    with pytest.raises(ValueError, match="^query_csr: matrix has 3 columns but the index has dim 32$"):
        idx.query_csr(tm.BlockCSR.from_scipy_csr(np.ones(1), np.array([0]), np.array([0, 1]), 1, 3), 2)


def test_zero_rows_are_inserted_as_zero_vectors():
    idx = tm.HnswIndex(3, 3)
    idx.add_dense(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.float32))
    ids, sims = graph_arrays(idx.query_dense(np.array([[0, 0, 1]], dtype=np.float32), 3))
    assert sorted(ids[0].tolist()) == [0, 1, 2]
    np.testing.assert_allclose(sims, 0.0, atol=1e-7)


def test_empty_index_and_query_refusals():
    idx = tm.HnswIndex(3, 10)
    ids, sims = graph_arrays(idx.query_dense(np.ones((2, 3), dtype=np.float32), 4))
    assert np.all(ids == -1) and np.all(sims == 0.0)
    idx.add_dense(np.eye(3, dtype=np.float32))
    q = np.ones((4, 3), dtype=np.float32)
    q[2, 1] = np.nan
    with pytest.raises(RuntimeError) as info:
        idx.query_dense(q, 2)
    assert str(info.value) == "HNSW query failed: row 2 contains a non-finite value"
    assert idx.query_dense(q, 0).to_numpy()[0].size == 0


def test_labels_and_breadth():
    idx = tm.HnswIndex(2, 10)
    with pytest.raises(ValueError, match=r"^HnswIndex::set_labels: got 1 names for 0 elements$"):
        idx.set_labels(["a"])
    idx.set_labels([])
    idx.add_dense(np.eye(2, dtype=np.float32).repeat(2, axis=0)[:3])
    idx.set_labels(("a", "b", b"c"))
    with pytest.raises(ValueError, match=r"^HnswIndex::set_labels: got 2 names for 3 elements$"):
        idx.set_labels(["x", "y"])
    assert idx.labels == ["a", "b", "c"]
    idx.add_dense(np.ones((2, 2), dtype=np.float32))
    assert idx.labels == ["a", "b", "c"] and len(idx) == 5
    idx.set_labels([])
    assert idx.labels == []
    with pytest.raises(TypeError):
        idx.set_labels("abcde")
    idx.set_labels({"p", "q", "r", "s", "t"})
    assert sorted(idx.labels) == ["p", "q", "r", "s", "t"]
    # Names are read back as str: bytes that are not UTF-8 could never be.
    with pytest.raises(ValueError, match=r"^set_labels: name 3 is not valid UTF-8; names are read back as str$"):
        idx.set_labels([b"p", "q", bytearray(b"r"), b"\xff", "t"])
    assert sorted(idx.labels) == ["p", "q", "r", "s", "t"]
    idx.set_ef(2**32 - 1)
    with pytest.raises(ValueError) as info:
        idx.set_ef(2**32)
    assert str(info.value) == "HnswIndex: ef_search 4294967296 exceeds the uint32 range the index header stores"
    idx.set_ef(0)
    with pytest.raises(AttributeError):
        idx.dim = 3


def test_stored_names_that_are_not_utf8_still_load(tmp_path):
    # Written before set_labels refused such names: the pair loads and copies,
    # and reading the names fails as decoding them must.
    idx = tm.HnswIndex(2, 3)
    idx.add_dense(np.eye(2, dtype=np.float32).repeat(2, axis=0)[:3])
    idx.set_labels(["a", "QQQQ", "c"])
    path = tmp_path / "i.hnsw"
    idx.save_index(path)
    sidecar = (tmp_path / "i.hnsw.meta").read_bytes()
    assert sidecar.count(b"QQQQ") == 1
    (tmp_path / "i.hnsw.meta").write_bytes(sidecar.replace(b"QQQQ", b"\xff\xfe\xff\xfe"))
    for loaded in (tm.HnswIndex.load_index(path), pickle.loads(pickle.dumps(tm.HnswIndex.load_index(path)))):
        assert len(loaded) == 3
        with pytest.raises(UnicodeDecodeError):
            loaded.labels


def test_queries_run_while_another_thread_inserts(clustered):
    idx = tm.HnswIndex(32, len(clustered), num_threads=1)
    errors, answers = [], []
    stop = threading.Event()

    def query_loop():
        try:
            while not stop.is_set():
                ids, sims = graph_arrays(idx.query_dense(clustered[:64], 5, num_threads=1))
                answers.append((ids, sims))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    readers = [threading.Thread(target=query_loop) for _ in range(2)]
    for r in readers:
        r.start()
    for start in range(0, len(clustered), 250):
        idx.add_dense(clustered[start:start + 250], num_threads=2)
    stop.set()
    for r in readers:
        r.join()
    assert not errors and answers
    for ids, sims in answers:
        assert np.all((ids >= -1) & (ids < len(clustered)))
        assert np.all(np.isfinite(sims)) and np.all(sims[ids == -1] == 0.0)


def test_a_query_during_an_insertion_answers_with_finished_insertions_only(clustered):
    """Rows of a batch still being inserted (in parallel, so not in label order) are left out: every id a query
    returns is below len(index) read once it has returned, which counts finished insertions only."""
    idx = tm.HnswIndex(32, len(clustered), num_threads=1)
    idx.add_dense(clustered[:500])
    queries = clustered[::25]  # rows of every batch: each finds its own copy once it is in
    beyond, stop = [], threading.Event()

    def query_loop():
        while not stop.is_set():
            ids = idx.query_dense(queries, 5, num_threads=1).ids
            size = len(idx)
            beyond.append(max(int(ids.max()) - size + 1, 0))

    reader = threading.Thread(target=query_loop)
    reader.start()
    try:
        for start in range(500, len(clustered), 1500):
            idx.add_dense(clustered[start:start + 1500], num_threads=4)
    finally:
        stop.set()
        reader.join(timeout=60)
    assert beyond and max(beyond) == 0


@pytest.mark.parametrize("call", [
    lambda idx: idx.add_csr(None),
    lambda idx: idx.query_csr(None, 3),
])
def test_none_matrix_fails_with_an_empty_runtime_error(call):
    with pytest.raises(RuntimeError) as info:
        call(tm.HnswIndex(3, 3))
    assert str(info.value) == ""


# ---- degenerate rows: subnormal magnitudes, all-zero rows, exact duplicates --

def _csr(x):
    x = sp.csr_matrix(x)
    return tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)


def _self_graph(x, api, k=K, **kwargs):
    if api == "dense":
        return graph_arrays(tm.build_knn_graph_dense(x, k, **kwargs))
    return graph_arrays(tm.build_knn_graph(_csr(x), k, method="hnsw", **kwargs))


def _similarity_recall(ids, true_sims, k, exclude=None):
    """The shared tie-aware recall over all rows, with float rounding allowed: any of several equally similar
    rows, such as exact duplicates, counts as found."""
    return tie_aware_recall(ids, true_sims, k, exclude=exclude, tol=1e-6).mean()


@pytest.mark.parametrize("api", ["dense", "csr"])
@pytest.mark.parametrize("value", [1e-40, 3e-39, 1e-44])
def test_rows_of_subnormal_values_are_normalised(clustered, api, value):
    # 1/norm of such a row does not fit a float: the scale has to be formed
    # and applied in double for the row to become a unit vector.
    x = clustered[:400].copy()
    for row in (17, 230, 399):
        x[row] = (x[row] / np.abs(x[row]).max() * value).astype(np.float32)
    assert 0 < np.abs(x[17]).max() < np.finfo(np.float32).tiny
    ids, sims = _self_graph(x, api)
    assert np.all(np.isfinite(sims))
    true = cosine_matrix(x)
    np.testing.assert_allclose(sims, np.take_along_axis(true, ids, axis=1), atol=2e-5)
    assert _similarity_recall(ids, true, K, exclude=np.arange(len(x))) >= 0.95
    index = tm.HnswIndex(32, len(x), num_threads=1)
    index.add_dense(x)
    q_ids, q_sims = graph_arrays(index.query_dense(x[[17, 230, 399]], 3))
    np.testing.assert_array_equal(q_ids[:, 0], [17, 230, 399])
    np.testing.assert_allclose(q_sims[:, 0], 1.0, atol=1e-5)


def _mixed_in(x, order, seed):
    """x (the real rows, 40 %) with 30 % all-zero rows and 30 % exact copies of
    three of its rows, in the given order. Returns the data and the position
    of each real row in it."""
    rng = np.random.default_rng(seed)
    n_extra = int(len(x) * 0.75)
    zeros = np.zeros((n_extra, x.shape[1]), dtype=np.float32)
    copies = x[rng.choice(len(x), 3, replace=False)][np.arange(n_extra) % 3]
    kind = np.concatenate([np.zeros(n_extra, int), np.ones(n_extra, int), np.full(len(x), 2)])
    if order == "degenerate_first":
        arrangement = np.arange(len(kind))
    elif order == "degenerate_last":
        arrangement = np.concatenate([np.arange(2 * n_extra, len(kind)), np.arange(n_extra, 2 * n_extra),
                                      np.arange(n_extra)])
    else:
        arrangement = rng.permutation(len(kind))
    data = np.concatenate([zeros, copies, x])[arrangement]
    real = np.flatnonzero(kind[arrangement] == 2)
    return data, real


@pytest.fixture(scope="module")
def real_rows(clustered):
    return clustered[:1200]


@pytest.fixture(scope="module")
def baseline_recall(real_rows):
    true = cosine_matrix(real_rows)
    own = np.arange(len(real_rows))
    recalls = {api: _similarity_recall(_self_graph(real_rows, api, num_threads=1)[0], true, K, own)
               for api in ("dense", "csr")}
    index = tm.HnswIndex(32, len(real_rows), num_threads=1)
    index.add_dense(real_rows)
    recalls["query"] = _similarity_recall(graph_arrays(index.query_dense(real_rows, K))[0], true, K)
    return recalls


@pytest.mark.parametrize("order", ["degenerate_first", "degenerate_last", "shuffled"])
@pytest.mark.parametrize("api", ["dense", "csr"])
def test_zero_and_duplicate_rows_leave_the_self_graph_intact(real_rows, baseline_recall, order, api):
    data, real = _mixed_in(real_rows, order, seed=4)
    ids, sims = _self_graph(data, api, num_threads=1)
    true = cosine_matrix(data)
    n = len(data)
    assert _similarity_recall(ids[real], true[real], K, exclude=real) >= baseline_recall[api] - 0.01
    np.testing.assert_allclose(sims, np.take_along_axis(true, ids, axis=1), atol=2e-5)
    # An all-zero row is equally (not) similar to every row: like the exact
    # search, it lists the lowest-numbered other rows, with similarity 0.
    for z in np.flatnonzero(~np.any(data, axis=1)):
        assert ids[z].tolist() == [j for j in range(K + 1) if j != z][:K]
        assert np.all(sims[z] == 0.0)
    assert not np.any(ids == np.arange(n)[:, None])


@pytest.mark.parametrize("order", ["degenerate_first", "degenerate_last", "shuffled"])
def test_zero_and_duplicate_rows_leave_queries_intact(tmp_path, real_rows, baseline_recall, order):
    data, real = _mixed_in(real_rows, order, seed=5)
    index = tm.HnswIndex(32, len(data) + 10, num_threads=1)
    index.add_dense(data)
    ids, sims = graph_arrays(index.query_dense(real_rows, K))
    true = cosine_matrix(real_rows, data)
    assert _similarity_recall(ids, true, K) >= baseline_recall["query"] - 0.01
    # A query equal to an indexed vector finds it (or an identical copy).
    assert np.all(true[np.arange(len(real_rows)), ids[:, 0]] >= 1 - 1e-6)
    # A zero query is equally far from everything: the lowest labels.
    zero_rows = np.flatnonzero(~np.any(data, axis=1))
    z_ids, z_sims = graph_arrays(index.query_dense(np.zeros((2, 32), np.float32), K))
    assert np.all(z_ids == np.arange(K)) and np.all(z_sims == 0.0)
    # A saved and loaded index answers the same, and can be extended.
    path = str(tmp_path / "mixed.idx")
    index.save_index(path)
    loaded = tm.HnswIndex.load_index(path, num_threads=1)
    for queries in (real_rows[:300], data[zero_rows[:3]]):
        np.testing.assert_array_equal(graph_arrays(loaded.query_dense(queries, K))[0],
                                      graph_arrays(index.query_dense(queries, K))[0])
    loaded.add_dense(real_rows[:10])
    assert np.all(graph_arrays(loaded.query_dense(real_rows[:10], 2))[1] >= 1 - 1e-5)


@pytest.mark.parametrize("order", ["degenerate_first", "degenerate_last", "shuffled"])
def test_zero_rows_rank_above_negative_similarities(order):
    # Non-negative rows, as counts are: a query opposed to all of them is
    # nearer to the zero rows (similarity 0) than to any of them.
    rng = np.random.default_rng(8)
    data, _ = _mixed_in(rng.random((300, 16), dtype=np.float32), order, seed=6)
    index = tm.HnswIndex(16, len(data), num_threads=1)
    index.add_dense(data)
    ids, sims = graph_arrays(index.query_dense(-np.ones((3, 16), np.float32), K))
    zero_rows = np.flatnonzero(~np.any(data, axis=1))
    np.testing.assert_array_equal(ids, np.broadcast_to(zero_rows[:K], ids.shape))
    assert np.all(sims == 0.0)
