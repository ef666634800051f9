"""KnnGraph's Python face and the argument handling of build_knn_graph."""

import copy
import gc
import pickle
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import block_csr
from trelk_matrix import trelk_matrix_py as _native


@pytest.fixture
def matrix():
    return block_csr(sp.random(30, 12, density=0.4, format="csr", dtype=np.float32, random_state=4))


# ---- to_numpy ---------------------------------------------------------------


def test_to_numpy_returns_flat_zero_copy_views(matrix):
    graph = tm.build_knn_graph(matrix, 5)
    ids, sims, k = graph.to_numpy()
    assert k == graph.k == 5 and type(k) is int
    for array, dtype in [(ids, np.int32), (sims, np.float32)]:
        assert array.dtype == dtype
        assert array.shape == (30 * 5,) and array.strides == (4,)
        assert array.flags.writeable and array.flags.c_contiguous
        assert not array.flags.owndata and type(array.base).__name__ == "PyCapsule"
    again_ids, again_sims, _ = graph.to_numpy()
    assert np.shares_memory(ids, again_ids) and np.shares_memory(sims, again_sims)


def test_writes_through_a_view_are_seen_by_a_second_call(matrix):
    graph = tm.build_knn_graph(matrix, 3)
    ids, sims, _ = graph.to_numpy()
    ids[4] = 12345
    sims[7] = -2.5
    again_ids, again_sims, _ = graph.to_numpy()
    assert again_ids[4] == 12345 and again_sims[7] == np.float32(-2.5)


def test_views_keep_the_graph_alive(matrix):
    graph = tm.build_knn_graph(matrix, 4)
    ids, sims, _ = graph.to_numpy()
    expected_ids, expected_sims = ids.copy(), sims.copy()
    del graph
    gc.collect()
    # Fresh allocations of the same size would reuse freed storage.
    _ = [np.full(ids.size, 7, dtype=np.int32) for _ in range(20)]
    np.testing.assert_array_equal(ids, expected_ids)
    np.testing.assert_array_equal(sims, expected_sims)
    del ids
    gc.collect()
    np.testing.assert_array_equal(sims, expected_sims)


def test_k_is_read_only_and_there_is_no_constructor(matrix):
    graph = tm.build_knn_graph(matrix, 2)
    with pytest.raises(AttributeError):
        graph.k = 3
    assert graph.k == 2
    with pytest.raises(TypeError, match=r"KnnGraph: No constructor defined!$"):
        tm.KnnGraph()


# ---- build_knn_graph arguments ------------------------------------------------


def test_signature_defaults():
    first_line = tm.build_knn_graph.__doc__.splitlines()[0]
    for text in ["matrix: trelk_matrix.trelk_matrix_py.BlockCSR", "method: str = 'brute'", "M: ", "= 16",
                 "ef_construction: ", "= 200", "ef_search: ", "num_threads: ", "max_index_bytes: ",
                 "= 8589934592", "use_trelk_space: bool = True", "-> trelk_matrix.trelk_matrix_py.KnnGraph"]:
        assert text in first_line, text
    assert "method='brute': exact, O(n^2), deterministic." in tm.build_knn_graph.__doc__


@pytest.mark.parametrize(
    "kwargs",
    [
        {"k": -1},
        {"k": 2.0},
        {"k": np.float64(3)},
        {"k": "3"},
        {"k": 3, "num_threads": 2**31},
        {"k": 3, "num_threads": -(2**31) - 1},
        {"k": 3, "M": -16},
        {"k": 3, "method": 5},
    ],
    ids=repr,
)
def test_unconvertible_arguments_raise_type_error(matrix, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tm.build_knn_graph(matrix, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"k": np.int64(5)},
        {"k": np.uint8(5)},
        {"k": 5, "num_threads": -1},
        {"k": 5, "num_threads": 2**31 - 1},
        {"k": 5, "M": 1, "ef_construction": 0, "max_index_bytes": 0, "use_trelk_space": None},
        {"k": 5, "method": b"brute"},
    ],
    ids=repr,
)
def test_brute_accepts_and_ignores_index_arguments(matrix, kwargs):
    ids, sims, k = tm.build_knn_graph(matrix, **kwargs).to_numpy()
    reference_ids, reference_sims, _ = tm.build_knn_graph(matrix, 5).to_numpy()
    assert k == 5
    np.testing.assert_array_equal(ids, reference_ids)
    np.testing.assert_array_equal(sims.view(np.uint32), reference_sims.view(np.uint32))


def test_none_matrix_is_a_runtime_error_with_empty_message():
    with pytest.raises(RuntimeError) as info:
        tm.build_knn_graph(None, 5)
    assert str(info.value) == ""


@pytest.mark.parametrize("method", ["Brute", "HNSW", "brute ", " hnsw", "", "exact"])
def test_unknown_method_is_refused_first(method):
    # A matrix and k whose result could not even be sized: the method check
    # still comes first.
    empty = block_csr(sp.csr_matrix((3, 2), dtype=np.float32))
    with pytest.raises(ValueError) as info:
        tm.build_knn_graph(empty, 2**63, method=method)
    assert str(info.value) == f"method must be 'brute' or 'hnsw', got '{method}'"


@pytest.mark.parametrize("method", ["brute", "hnsw"])
def test_result_size_overflow(method):
    empty = block_csr(sp.csr_matrix((3, 2), dtype=np.float32))
    with pytest.raises(ValueError, match=r"^k=9223372036854775807 with 3 rows overflows the result size "
                                         r"\(n_rows \* k exceeds SIZE_MAX\)$"):
        tm.build_knn_graph(empty, 2**63 - 1, method=method)


# ---- the 'hnsw' method's own checks --------------------------------------------


def hnsw_bytes(n, dim, m):
    return n * (4 * dim + 8 * m + 56)


@pytest.mark.parametrize("n, dim, m", [(50, 30, 16), (20000, 2000, 16), (3000, 700, 8)])
def test_hnsw_memory_ceiling(n, dim, m):
    # All-zero rows: only the shape matters for the estimate.
    x = block_csr(sp.csr_matrix((n, dim), dtype=np.float32))
    need = hnsw_bytes(n, dim, m)
    limit = need - 1
    with pytest.raises(ValueError) as info:
        tm.build_knn_graph(x, 5, method="hnsw", M=m, max_index_bytes=limit)
    assert str(info.value) == (
        f"HNSW index would need ~{need >> 20} MB for {n} cells x {dim} genes (hnswlib stores dense vectors, "
        f"so input sparsity does not help). Reduce dimensionality (PCA/HVG) and use build_knn_graph_dense, "
        f"or raise max_index_bytes past {limit >> 20} MB.")


@pytest.mark.parametrize("form", ["sparse", "dense"])
def test_a_build_over_the_ceiling_names_its_index_first(form):
    # The index is what the ceiling is sized for: its estimate speaks, not the smaller result's.
    x = np.random.default_rng(4).standard_normal((40, 6)).astype(np.float32)
    with pytest.raises(ValueError, match=r"^HNSW index would need ~"):
        if form == "sparse":
            tm.build_knn_graph(block_csr(x), 3, method="hnsw", max_index_bytes=0)
        else:
            tm.build_knn_graph_dense(x, 3, max_index_bytes=0)


def test_hnsw_estimate_equal_to_ceiling_passes():
    x = sp.random(60, 16, density=0.5, format="csr", dtype=np.float32, random_state=2)
    graph = tm.build_knn_graph(block_csr(x), 4, method="hnsw", max_index_bytes=hnsw_bytes(60, 16, 16))
    ids, _, _ = graph.to_numpy()
    assert ids.shape == (240,) and not np.any(ids.reshape(60, 4) == np.arange(60)[:, None])


@pytest.mark.parametrize("shape, k", [((4, 0), 3), ((0, 5), 3), ((4, 5), 0)])
def test_hnsw_without_anything_to_index_builds_nothing(shape, k):
    # M=1 would fail the index's own checks: none of them runs.
    graph = tm.build_knn_graph(block_csr(sp.csr_matrix(shape, dtype=np.float32)), k, method="hnsw", M=1,
                               max_index_bytes=0)
    ids, sims, kk = graph.to_numpy()
    assert kk == k and ids.size == shape[0] * k
    assert np.all(ids == -1) and np.all(sims == 0)


# ---- the interpreter lock ---------------------------------------------------------


def test_other_python_threads_run_during_a_build():
    x = sp.random(3000, 400, density=0.2, format="csr", dtype=np.float32, random_state=6)
    m = block_csr(x)
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        while ticks == 0:
            pass
        before = ticks
        tm.build_knn_graph(m, 10)
        during = ticks - before
    finally:
        stop.set()
        counter.join()
    # With the lock held for the whole build the counter could only have run
    # in the instants around the call.
    assert during > 10000, during


# ---- the (n_rows, k) views, len and repr ------------------------------------------


@pytest.mark.parametrize("n, k", [(30, 5), (30, 0), (0, 4), (3, 7)])
def test_matrix_views_share_the_flat_storage(n, k):
    x = sp.random(n, 6, density=0.6, format="csr", dtype=np.float32, random_state=1)
    graph = tm.build_knn_graph(block_csr(x), k)
    flat_ids, flat_sims, _ = graph.to_numpy()
    rows = n if k else 0  # a graph with k = 0 keeps no trace of its rows
    assert (graph.n_rows, len(graph)) == (rows, rows)
    for view, flat, dtype in [(graph.ids, flat_ids, np.int32), (graph.similarities, flat_sims, np.float32)]:
        assert view.dtype == dtype and view.shape == (rows, k)
        assert view.flags.c_contiguous and view.flags.writeable
        if flat.size:
            assert not view.flags.owndata and np.shares_memory(view, flat)
        np.testing.assert_array_equal(view.ravel(), flat)


def test_matrix_views_keep_the_graph_alive_and_write_through(matrix):
    graph = tm.build_knn_graph(matrix, 4)
    ids = graph.ids
    ids[2, 1] = 777
    assert graph.to_numpy()[0][2 * 4 + 1] == 777
    expected = ids.copy()
    del graph
    gc.collect()
    _ = [np.full(ids.size, 5, dtype=np.int32) for _ in range(20)]
    np.testing.assert_array_equal(ids, expected)


@pytest.mark.parametrize("n, k, empty", [(30, 5, 0), (4, 6, 4 * 3), (1, 2, 2), (0, 3, 0), (5, 0, 0)])
def test_repr_says_what_the_graph_holds(n, k, empty):
    # Each row of the exact graph lists every other row: n - 1 filled slots at most.
    x = sp.random(n, 5, density=1.0, format="csr", dtype=np.float32, random_state=2)
    graph = tm.build_knn_graph(block_csr(x), k)
    rows = n if k else 0
    assert repr(graph) == f"<KnnGraph n_rows={rows} k={k} empty_slots={empty} metric='cosine'>"


# ---- pickling -------------------------------------------------------------------------


@pytest.mark.parametrize("n, k", [(30, 5), (4, 6), (0, 3), (5, 0)])
@pytest.mark.parametrize("copy_kind", ["pickle", "deepcopy"])
def test_pickle_and_deepcopy_keep_every_bit(n, k, copy_kind):
    x = sp.random(n, 5, density=0.7, format="csr", dtype=np.float32, random_state=3)
    graph = tm.build_knn_graph(block_csr(x), k)
    twin = pickle.loads(pickle.dumps(graph)) if copy_kind == "pickle" else copy.deepcopy(graph)
    assert type(twin) is tm.KnnGraph and (twin.k, twin.n_rows) == (graph.k, graph.n_rows)
    np.testing.assert_array_equal(twin.ids, graph.ids)
    np.testing.assert_array_equal(twin.similarities.view(np.uint32), graph.similarities.view(np.uint32))
    if graph.ids.size:
        twin.ids[0, 0] = 999  # the copy owns its storage
        assert graph.ids[0, 0] != 999


def test_pickle_keeps_the_sampled_recall():
    x = np.random.default_rng(4).standard_normal((200, 8)).astype(np.float32)
    graph = tm.build_knn_graph_dense(x, 5, method="nndescent", recall_sample=50)
    assert graph.sampled_recall is not None
    assert pickle.loads(pickle.dumps(graph)).sampled_recall == graph.sampled_recall


SHAPE = ("expected a tuple (k, id bytes, similarity bytes, sampled recall or None, recall estimate or None, "
         "recall interval (low, high) or None, recall target or None, metric name)")


@pytest.mark.parametrize("state, message", [
    ((2, b""), SHAPE),
    ((2, b"\0" * 4, b"\0" * 4), SHAPE),
    ((2, "abcd", b"\0" * 4, None), SHAPE),
    ((2, b"\0" * 4, b"\0" * 4, "0.9"), SHAPE),
    ((2, b"\0" * 8, b"\0" * 4, None), "the id and similarity buffers differ in size or are not whole 4-byte values"),
    ((2, b"\0" * 6, b"\0" * 6, None), "the id and similarity buffers differ in size or are not whole 4-byte values"),
    ((2, b"\0" * 12, b"\0" * 12, None), "3 slots do not form rows of k=2"),
    ((0, b"\0" * 4, b"\0" * 4, None), "1 slots do not form rows of k=0"),
    ((2, np.array([0, -2], np.int32).tobytes(), b"\0" * 8, None), "slot 1 holds a negative id"),
    ((2**62, b"", b"", None), "k=4611686018427387904 exceeds 1152921504606846975, the most neighbours a row of "
                              "the result can hold"),
])
def test_pickle_state_is_checked(state, message):
    graph = tm.KnnGraph.__new__(tm.KnnGraph)
    with pytest.raises(ValueError) as info:
        graph.__setstate__(state)
    assert str(info.value) == "KnnGraph state: " + message


def _state(ids, sims, recall=None, metric=None):
    ids = np.asarray(ids, dtype=np.int32)
    state = (ids.shape[1], ids.tobytes(), np.asarray(sims, dtype=np.float32).tobytes(), recall)
    return state if metric is None else state + (None, None, None, metric)


GOOD_IDS, GOOD_SIMS = [[1, 2, -1], [0, -1, -1]], [[0.9, -1.0, 0.0], [1.0, 0.0, 0.0]]


# Graph values that no producer makes, and why they are refused.
VALUE_FAULTS = [
    (GOOD_IDS, [[np.nan, 0.5, 0.0], [1.0, 0.0, 0.0]], "slot 0 holds similarity nan, not a cosine"),
    (GOOD_IDS, [[0.9, 0.5, 0.0], [np.inf, 0.0, 0.0]], "slot 3 holds similarity inf, not a cosine"),
    (GOOD_IDS, [[0.9, -1.5, 0.0], [1.0, 0.0, 0.0]], "slot 1 holds similarity -1.500000, not a cosine"),
    (GOOD_IDS, [[0.9, 0.5, 0.0], [2.0, 0.0, 0.0]], "slot 3 holds similarity 2.000000, not a cosine"),
    ([[1, -1, 2], [0, -1, -1]], [[0.9, 0.0, 0.5], [1.0, 0.0, 0.0]], "slot 2 is filled after an empty slot of its row"),
    ([[1, 2, -1], [-1, 0, -1]], [[0.9, 0.5, 0.0], [0.0, 1.0, 0.0]], "slot 4 is filled after an empty slot of its row"),
    (GOOD_IDS, [[0.9, 0.5, 0.25], [1.0, 0.0, 0.0]], "slot 2 is empty but holds a similarity"),
    ([[1, 2, 1], [0, -1, -1]], [[0.9, 0.5, 0.5], [1.0, 0.0, 0.0]], "row 0 lists an id twice"),
]


@pytest.mark.parametrize("ids, sims, recall, message", [(*fault[:2], None, fault[2]) for fault in VALUE_FAULTS] + [
    (GOOD_IDS, GOOD_SIMS, float("nan"), "sampled recall nan is not in [0, 1]"),
    (GOOD_IDS, GOOD_SIMS, 5.0, "sampled recall 5.0 is not in [0, 1]"),
    (GOOD_IDS, GOOD_SIMS, -1.0, "sampled recall -1.0 is not in [0, 1]"),
])
def test_pickle_state_values_are_checked(ids, sims, recall, message):
    graph = tm.KnnGraph.__new__(tm.KnnGraph)
    with pytest.raises(ValueError) as info:
        graph.__setstate__(_state(ids, sims, recall))
    assert str(info.value) == "KnnGraph state: " + message


@pytest.mark.parametrize("sims, metric, message", [
    ([[-0.5, 0.25, 0.0], [-1.0, 0.0, 0.0]], "euclidean", "slot 1 holds value 0.250000, not a negated distance"),
    ([[-0.5, -4.0, 0.0], [np.inf, 0.0, 0.0]], "sqeuclidean", "slot 3 holds value inf, not a negated distance"),
    ([[0.9, 1.5, 0.0], [1.0, 0.0, 0.0]], "correlation", "slot 1 holds similarity 1.500000, not a correlation"),
    ([[7.0, np.nan, 0.0], [1.0, 0.0, 0.0]], "inner_product", "slot 1 holds similarity nan, not finite"),
    (GOOD_SIMS, "manhattan", "unknown metric 'manhattan': the supported metrics are 'cosine', 'euclidean', "
                             "'sqeuclidean', 'correlation', 'inner_product'"),
])
def test_pickle_state_values_are_checked_in_the_graphs_metric(sims, metric, message):
    graph = tm.KnnGraph.__new__(tm.KnnGraph)
    with pytest.raises(ValueError) as info:
        graph.__setstate__(_state(GOOD_IDS, sims, None, metric))
    assert str(info.value) == "KnnGraph state: " + message


@pytest.mark.parametrize("ids, sims, metric, message", [(*fault[:2], "cosine", fault[2]) for fault in VALUE_FAULTS] + [
    (GOOD_IDS, [[-0.5, 0.25, 0.0], [-1.0, 0.0, 0.0]], "euclidean",
     "slot 1 holds value 0.250000, not a negated distance"),
    ([[1, -3, -1], [0, -1, -1]], [[-0.5, 0.0, 0.0], [-1.0, 0.0, 0.0]], "sqeuclidean", "slot 1 holds a negative id"),
])
def test_graphs_from_arrays_are_checked_as_unpickled_ones(ids, sims, metric, message):
    """The merge step of the Dask layer assembles its graph from arrays: it must refuse what unpickling refuses."""
    with pytest.raises(ValueError) as info:
        _native._knn_graph_from_arrays(np.ravel(np.asarray(ids, dtype=np.int32)),
                                       np.ravel(np.asarray(sims, dtype=np.float32)), 3, metric)
    assert str(info.value) == "knn_graph_from_arrays: " + message


def test_pickle_state_accepts_what_producers_make():
    # Cosines a hair past +-1 from rounding, padding, and the recall bounds.
    for recall in (0.0, 1.0, None):
        graph = tm.KnnGraph.__new__(tm.KnnGraph)
        graph.__setstate__(_state(GOOD_IDS, [[1.0000001, -1.0000001, 0.0], [1.0, 0.0, 0.0]], recall))
        assert graph.ids.tolist() == GOOD_IDS and graph.sampled_recall == recall


@pytest.mark.parametrize("k", [2**60, 2**62, 2**63 - 1])
def test_a_graph_without_rows_keeps_a_k_its_views_can_hold(k):
    # A (0, k) array of 4-byte values must be addressable, or .ids would fail
    # on a graph that exists.
    empty = np.zeros((0, 3), np.float32)
    with pytest.raises(ValueError, match=rf"^k={k} exceeds 1152921504606846975, the most neighbours"):
        tm.build_knn_graph_dense(empty, k)
    graph = tm.build_knn_graph_dense(empty, 2**60 - 1)
    assert graph.ids.shape == graph.similarities.shape == (0, 2**60 - 1)


# ---- a result far larger than the rows ------------------------------------------

CEILING = 1 << 20
FAR_ABOVE = 100_000  # 300 rows x 100000 slots x 8 bytes: 229 MB


def _ceiling_calls():
    x = np.random.default_rng(5).standard_normal((300, 8)).astype(np.float32)
    m = block_csr(x)
    index = tm.HnswIndex(8, 300, max_index_bytes=CEILING)
    index.add_dense(x)
    return {
        "build_knn_graph hnsw": lambda k: tm.build_knn_graph(m, k, method="hnsw", max_index_bytes=CEILING),
        "build_knn_graph_dense hnsw": lambda k: tm.build_knn_graph_dense(x, k, max_index_bytes=CEILING),
        "query_dense": lambda k: index.query_dense(x, k),
        "query_csr": lambda k: index.query_csr(m, k),
        # The exact search keeps the default ceiling whatever lower value it is given.
        "build_knn_graph brute": lambda k: tm.build_knn_graph(m, k, max_index_bytes=0),
    }


@pytest.mark.parametrize("name", sorted(_ceiling_calls()))
def test_a_result_over_the_ceiling_is_refused_before_it_is_allocated(name):
    call = _ceiling_calls()[name]
    k = (9 << 30) // (300 * 8) if name.endswith("brute") else FAR_ABOVE  # brute: just over 8 GiB
    need = 300 * k * 8
    limit = (8 << 30) if name.endswith("brute") else CEILING
    with pytest.raises(ValueError) as info:
        call(k)
    assert str(info.value) == (f"k-NN result would need ~{need >> 20} MB for 300 rows x k={k}, over the "
                               f"{limit >> 20} MB limit. Ask for fewer neighbours or raise max_index_bytes.")
    # Within the ceiling the same call keeps the requested shape, padded with empty slots.
    ids = call(400).ids
    assert ids.shape == (300, 400) and np.all(ids[:, 300:] == -1)
