"""The approximate graph built in parts on Dask: its recall against an exact float64 reference meets the target or
warns, it is bit for bit the same for any chunking, scheduler and worker count (a killed worker included), it is
stored as the exact graph is, and bad arguments are refused by name."""

import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import assert_interval_holds, graph_arrays
from references import clustered_rows, metric_distances, tie_aware_recall

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
tmd = pytest.importorskip("trelk_matrix.dask")
from trelk_matrix.dask._folder_files import LOCK, folder_lock  # noqa: E402

pytestmark = pytest.mark.timeout(300)

K = 10
# Small parts, so that even these few rows are built in several overlapping parts.
PART_ROWS = 300


@pytest.fixture(scope="module")
def embedding():
    """A 1,500 x 20 embedding of uneven clusters with some exact duplicate rows (ties at the k-th)."""
    x = clustered_rows(1500, 20, seed=5, clusters=12, spread=0.6, decaying=True)
    x[1000:1040] = x[200:240]
    return x


def as_dask(x, chunks):
    return da.from_array(x, chunks=(chunks, (x.shape[1],)))


def bits(graph):
    """(ids, stored value bits) of a graph or a stored pair, to compare bit for bit."""
    ids, values = graph_arrays(graph) if isinstance(graph, tm.KnnGraph) else graph
    return np.asarray(ids), np.asarray(values).view(np.uint32)


def true_recall(x, graph, metric):
    """Per row, tie-aware recall of the lists of a graph or a stored pair against a float64 exact search in NumPy
    and SciPy."""
    ids = bits(graph)[0]
    d = metric_distances(x, metric=metric)
    return tie_aware_recall(ids, -d, ids.shape[1], exclude=np.arange(len(x)), tol=1e-9)


@pytest.fixture(scope="module")
def reference_graph(embedding):
    """The graph of the embedding in one chunk on the synchronous scheduler, which every other run must equal."""
    return tmd.approximate_knn_graph(embedding, K, part_rows=PART_ROWS, scheduler="sync")


@pytest.mark.parametrize("metric", ["cosine", "euclidean", "sqeuclidean", "correlation"])
def test_recall_meets_the_target_and_the_estimate_holds(embedding, metric):
    with warnings.catch_warnings():
        warnings.simplefilter("error", tm.RecallWarning)
        graph = tmd.approximate_knn_graph(embedding, K, metric=metric, part_rows=PART_ROWS, scheduler="sync")
    recall = true_recall(embedding, graph, metric).mean()
    assert recall >= graph.recall_target == tm.recall._native._default_target_recall, recall
    assert_interval_holds(recall, graph.recall_interval)
    assert graph.metric == metric


@pytest.mark.parametrize("call", ["approximate_knn_graph", "approximate_knn_graph_to_npy"])
def test_a_missed_target_warns_naming_fanout(embedding, call, tmp_path):
    where = (tmp_path / "graph",) if call.endswith("npy") else ()
    with pytest.warns(tm.RecallWarning, match="fanout") as caught:
        graph = getattr(tmd, call)(embedding, K, *where, part_rows=100, fanout=1, target_recall=1.0,
                                   scheduler="sync")
    assert caught[0].message.advice == {"fanout": 2}
    assert caught[0].filename == __file__
    recall = true_recall(embedding, graph, "cosine").mean()
    assert recall < 1.0
    assert_interval_holds(recall, graph.recall_interval)
    assert graph.recall_estimate == caught[0].message.estimate


def test_parts_refine_towards_the_target_as_one_machine_does():
    """Isotropic rows in parts large enough for NN-descent, whose first pass falls just short there: each part
    refines as a single-machine build would, and the merged graph meets the target (from first passes alone it
    was estimated at 0.969, and warned)."""
    x = np.random.default_rng(22).standard_normal((12000, 30)).astype(np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("error", tm.RecallWarning)
        graph = tmd.approximate_knn_graph(as_dask(x, 3000), 15, part_rows=8000, scheduler="sync")
    rows = np.random.default_rng(1).choice(len(x), 2000, replace=False)
    found = bits(graph)[0][rows]
    recall = tie_aware_recall(found, -metric_distances(x[rows], x), 15, exclude=rows, tol=1e-9)
    assert recall.mean() >= 0.97


def _straddling():
    """Rows whose one-part graph's recall, on the first 256 sampled rows, could lie either side of 0.97 (about
    0.973 +- 0.005 at k = 15, seed 7): the sample grows before the estimate is given."""
    return np.random.default_rng(22).standard_normal((6000, 22)).astype(np.float32), 15


@pytest.mark.parametrize("data", ["embedding", "straddling"])
def test_one_part_is_the_single_machine_build_with_its_estimate(request, data):
    """With every row in one part the graph is the library's own NN-descent, and the estimate is the one that
    build makes of it: the same seeded sample, grown alike, judged and summarised alike."""
    x, k = (request.getfixturevalue("embedding"), K) if data == "embedding" else _straddling()
    seed = 7
    graph = tmd.approximate_knn_graph(as_dask(x, 400), k, part_rows=2 * len(x), seed=seed, scheduler="sync")
    single = tm.build_knn_graph_dense(x, k, method="nndescent", random_seed=seed)
    np.testing.assert_array_equal(bits(graph)[0], bits(single)[0])
    np.testing.assert_array_equal(bits(graph)[1], bits(single)[1])
    assert graph.recall_estimate == pytest.approx(single.recall_estimate, abs=1e-12)
    assert graph.recall_interval == pytest.approx(single.recall_interval, abs=1e-12)


@pytest.mark.parametrize("n, k, dim", [(0, 3, 5), (1, 3, 5), (2, 1, 5), (6, 0, 5), (4, 6, 5), (6, 3, 0)])
def test_degenerate_shapes_as_on_one_machine(n, k, dim):
    x = clustered_rows(n, 5, seed=2)[:, :dim]
    graph = tmd.approximate_knn_graph(as_dask(x, 2), k, scheduler="sync")
    single = tm.build_knn_graph_dense(x, k, method="nndescent", random_seed=tmd.approximate_graph.DEFAULT_SEED)
    assert (len(graph), graph.k) == (len(single), single.k) == (n if k else 0, k)
    np.testing.assert_array_equal(graph.to_numpy()[0], single.to_numpy()[0])
    assert (graph.recall_estimate, graph.recall_interval, graph.recall_target) == (
        single.recall_estimate, single.recall_interval, single.recall_target)


@pytest.mark.parametrize("n_parts, fanout", [(3, 2), (40, 2), (40, 3)])
def test_routing_takes_the_nearest_parts_whatever_the_chunk(n_parts, fanout):
    """The screened routing sends each row where distances to every centroid send it, ties (a duplicated centroid,
    rows on a centroid) by lower part, in chunks of any size."""
    from trelk_matrix.dask import routing

    rng = np.random.default_rng(n_parts)
    centroids = rng.standard_normal((n_parts, 16))
    centroids[1] = centroids[0]
    offsets = rng.uniform(0.0, 0.5, n_parts)
    offsets[1] = offsets[0]
    x = rng.standard_normal((700, 16))
    x[:20] = centroids[0]
    d = np.array([[np.sum((row - c) ** 2) + o for c, o in zip(centroids, offsets)] for row in x])
    expected = np.array([sorted(range(n_parts), key=lambda p: (d[r, p], p))[:fanout] for r in range(len(x))])
    for size in (700, 64, 1):
        got = np.concatenate([routing.route(x[s:s + size], centroids, offsets, fanout) for s in range(0, 700, size)])
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("fanout", [2, 3])
def test_rows_are_copied_only_to_parts_whose_boundary_lies_within_the_margin(fanout):
    """A row goes to its nearest part, and to each of its next nearest whose boundary with that one (the set of
    points equally near both, offsets included) lies within the margin, whatever the chunk."""
    from trelk_matrix.dask import routing

    rng = np.random.default_rng(fanout)
    centroids = rng.standard_normal((6, 8))
    centroids[1] = centroids[0]  # a duplicated centroid: every row is on its boundary
    offsets = rng.uniform(0.0, 0.5, 6)
    offsets[1] = offsets[0]
    x = rng.standard_normal((500, 8))
    nearest = routing.route(x, centroids, offsets, fanout)
    # The distance of a row to the hyperplane |z - a|^2 + o_a = |z - b|^2 + o_b, as a point-plane distance.
    first = centroids[nearest[:, :1]]
    other = centroids[nearest]
    normal = 2.0 * (other - first)
    constant = ((first ** 2).sum(axis=2) - (other ** 2).sum(axis=2) + offsets[nearest[:, :1]] - offsets[nearest])
    length = np.linalg.norm(normal, axis=2)
    to_boundary = np.where(length > 0, np.abs((x[:, None, :] * normal).sum(axis=2) + constant) / np.where(
        length > 0, length, 1.0), 0.0)
    margin = float(np.median(to_boundary[:, 1:]))
    expected = np.where(to_boundary <= margin, nearest, -1)
    close = np.abs(to_boundary - margin) < 1e-9 * (1.0 + margin)  # too near the margin to call
    assert (expected[:, 1:] == -1).any() and (expected[:, 1:] >= 0).any()
    for size in (500, 37, 1):
        got = np.concatenate([routing.route(x[s:s + size], centroids, offsets, fanout, margin)
                              for s in range(0, 500, size)])
        np.testing.assert_array_equal(np.where(close, 0, got), np.where(close, 0, expected))


CHUNKINGS = {
    "in memory": None,
    "in memory, SciPy CSR": "csr",
    "uneven": (700, 13, 2, 785),
    "empty chunks": (0, 500, 0, 1000, 0),
    "many small": (100,) * 15,
}


@pytest.mark.parametrize("scheduler", ["sync", "threads", "cluster"])
@pytest.mark.parametrize("chunking", list(CHUNKINGS))
def test_bit_identical_for_any_chunking_and_scheduler(embedding, reference_graph, chunking, scheduler, request):
    kwargs = {"scheduler": scheduler}
    if scheduler == "cluster":
        kwargs = {"scheduler": request.getfixturevalue("dask_client")}
    chunks = CHUNKINGS[chunking]
    rows = {None: embedding, "csr": sp.csr_matrix(embedding)}[chunks] if chunks in (None, "csr") \
        else as_dask(embedding, chunks)
    graph = tmd.approximate_knn_graph(rows, K, part_rows=PART_ROWS, **kwargs)
    for got, expected in zip(bits(graph), bits(reference_graph)):
        np.testing.assert_array_equal(got, expected)
    assert (graph.recall_estimate, graph.recall_interval) == (reference_graph.recall_estimate,
                                                               reference_graph.recall_interval)


def test_tasks_are_named_for_the_dashboard(embedding):
    callbacks = pytest.importorskip("dask.callbacks")
    names = set()
    with callbacks.Callback(pretask=lambda key, dsk, state: names.add(key[0].rsplit("-", 1)[0])
                            if isinstance(key, tuple) else None):
        tmd.approximate_knn_graph(as_dask(embedding, 500), K, part_rows=PART_ROWS, scheduler="sync")
    assert {"trelk-ann-route", "trelk-ann-part", "trelk-ann-merge", "trelk-ann-estimate"} <= names


def test_npy_store_reads_back_with_its_estimate(embedding, reference_graph, tmp_path, dask_client):
    stored = tmd.approximate_knn_graph_to_npy(as_dask(embedding, 400), K, tmp_path / "graph", part_rows=PART_ROWS)
    reread = tmd.open_knn_graph_npy(tmp_path / "graph")
    for pair in (stored, reread):
        for got, expected in zip(bits(pair), bits(reference_graph)):
            np.testing.assert_array_equal(got, expected)
        assert pair.metric == "cosine"
        assert (pair.recall_estimate, pair.recall_interval, pair.recall_target) == (
            reference_graph.recall_estimate, reference_graph.recall_interval, reference_graph.recall_target)
    assert sorted(os.listdir(tmp_path / "graph")) == ["knn_graph.json", "neighbours.npy", "similarities.npy"]


def test_a_second_writer_is_refused_naming_the_lock_before_any_work(embedding, tmp_path):
    callbacks = pytest.importorskip("dask.callbacks")
    folder = tmp_path / "graph"
    folder.mkdir()
    ran = []
    with folder_lock(str(folder), "the first writer"), callbacks.Callback(pretask=lambda key, *_: ran.append(key)):
        with pytest.raises(RuntimeError, match=f"approximate_knn_graph_to_npy: .*{LOCK}"):
            tmd.approximate_knn_graph_to_npy(embedding, K, folder, part_rows=PART_ROWS, scheduler="sync")
    assert os.listdir(folder) == []
    assert ran == []


@pytest.mark.parametrize("kwargs, message", [
    ({"k": -1}, "k must be a non-negative integer"),
    ({"k": 2.5}, "k must be a non-negative integer"),
    ({"metric": "manhattan"}, "manhattan"),
    ({"metric": "inner_product"}, "inner_product"),
    ({"target_recall": 0.0}, r"target_recall must be a number in \(0, 1\]"),
    ({"target_recall": 1.5}, r"target_recall must be a number in \(0, 1\]"),
    ({"target_recall": "high"}, r"target_recall must be a number in \(0, 1\]"),
    ({"fanout": 0}, "fanout must be a positive integer"),
    ({"fanout": True}, "fanout must be a positive integer"),
    ({"part_rows": 0}, "part_rows must be a positive integer"),
])
@pytest.mark.parametrize("call", ["approximate_knn_graph", "approximate_knn_graph_to_npy"])
def test_bad_arguments_are_refused_by_name(embedding, tmp_path, call, kwargs, message):
    arguments = {"k": K, **kwargs}
    where = (tmp_path / "graph",) if call.endswith("npy") else ()
    k = arguments.pop("k")
    with pytest.raises(ValueError, match=message):
        getattr(tmd, call)(embedding, k, *where, scheduler="sync", **arguments)
    assert not (tmp_path / "graph").exists()


def test_a_killed_worker_does_not_change_the_graph(embedding):
    """Kill one worker process of a two-worker cluster once part tasks run: Dask re-runs what it lost and the
    graph is still bit-identical."""
    distributed = pytest.importorskip("distributed")
    # A Dask array that carries its rows in its graph: rows scattered from memory die with the worker holding them.
    x = as_dask(np.tile(embedding, (8, 1)) + np.repeat(np.arange(8, dtype=np.float32), len(embedding))[:, None],
                1000)
    expected = tmd.approximate_knn_graph(x, K, part_rows=1000, target_recall=None, scheduler="sync")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  timeout=60) as cluster, distributed.Client(cluster, timeout=60) as client:
        pids = client.run(os.getpid)
        victim = sorted(pids)[0]
        future = client.submit(lambda: None)  # the workers are up before the graph starts
        future.result()

        def finished_parts(dask_scheduler):
            return sum(ts.state == "memory" and ts.key[0].startswith("trelk-ann-part")
                       for ts in dask_scheduler.tasks.values())

        result = {}
        run = threading.Thread(target=lambda: result.setdefault("graph", tmd.approximate_knn_graph(
            x, K, part_rows=1000, target_recall=None)))
        run.start()
        deadline = time.monotonic() + 120
        while client.run_on_scheduler(finished_parts) < 2:
            assert time.monotonic() < deadline and run.is_alive(), "no part task finished before the end"
            time.sleep(0.02)
        assert run.is_alive(), "the run ended before the kill"
        os.kill(pids[victim], signal.SIGKILL)
        run.join(240)
        assert victim not in client.scheduler_info()["workers"]
    for got, want in zip(bits(result["graph"]), bits(expected)):
        np.testing.assert_array_equal(got, want)
