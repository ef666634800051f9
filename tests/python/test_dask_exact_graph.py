"""The exact graph computed over row blocks on Dask is, id for id and bit for
bit, the single-machine build_knn_graph of the whole matrix, whatever the
chunking, chunk type and scheduler; and it survives losing a worker."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from references import cosine_matrix, exact_metric_neighbours, exact_neighbours, listed_cosines, metric_distances

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
tmd = pytest.importorskip("trelk_matrix.dask")

pytestmark = pytest.mark.timeout(300)


def canonical_rows(n, n_cols, density, seed, *, coarse=False):
    """float32 CSR with some all-zero rows; coarse values make exact ties."""
    x = sp.random(n, n_cols, density=density, format="csr", dtype=np.float32, random_state=seed)
    if coarse:
        x.data = np.float32(1.0) + (x.data > 0.5).astype(np.float32)
    x = sp.csr_matrix(x)
    for r in range(3, n, 9):
        x.data[x.indptr[r]:x.indptr[r + 1]] = 0.0
    x.eliminate_zeros()
    x.sort_indices()
    return x


def single_machine(x, k, metric="cosine"):
    """The whole matrix through the ordinary ingestion and the brute force."""
    ids, sims, _ = tm.build_knn_graph(tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape), k,
                                      metric=metric).to_numpy()
    return ids.copy(), sims.copy()


def assert_bit_identical(graph, expected):
    ids, sims, k = graph.to_numpy()
    assert k == graph.k
    np.testing.assert_array_equal(ids, expected[0])
    np.testing.assert_array_equal(sims.view(np.uint32), expected[1].view(np.uint32))


def dask_rows(x, chunks, dense):
    source = x.toarray() if dense else x
    return da.from_array(source, chunks=(chunks, (x.shape[1],)), asarray=dense)


CHUNKINGS = {
    "single chunk": (41,),
    "uneven": (7, 13, 2, 19),
    "empty chunks": (0, 9, 0, 0, 17, 15, 0),
    "tile-sized": (8, 8, 8, 8, 9),
}
ONE_ROW = (1,) * 14


@pytest.fixture(scope="module")
def matrix():
    return canonical_rows(41, 60, 0.15, seed=11, coarse=True)


@pytest.mark.parametrize("scheduler", ["sync", "threads", "cluster"])
@pytest.mark.parametrize("dense", [False, True], ids=["csr", "dense"])
@pytest.mark.parametrize("chunking", list(CHUNKINGS))
def test_bit_identical_to_the_single_machine_graph(matrix, chunking, dense, scheduler, request):
    kwargs = {"scheduler": scheduler}
    if scheduler == "cluster":
        client = request.getfixturevalue("dask_client")
        kwargs = {"scheduler": client}
    rows = dask_rows(matrix, CHUNKINGS[chunking], dense)
    for k in (6, 50):  # k >= n pads every row after its n - 1 neighbours
        assert_bit_identical(tmd.exact_knn_graph(rows, k, fan_in=3, **kwargs), single_machine(matrix, k))


@pytest.mark.parametrize("dense", [False, True], ids=["csr", "dense"])
def test_chunks_of_one_row(dense):
    x = canonical_rows(len(ONE_ROW), 30, 0.3, seed=5, coarse=True)
    rows = dask_rows(x, ONE_ROW, dense)
    assert_bit_identical(tmd.exact_knn_graph(rows, 4, scheduler="threads"), single_machine(x, 4))


_SCALAR_CHILD = """
import sys, numpy as np, scipy.sparse as sp, dask.array as da
import trelk_matrix as tm, trelk_matrix.dask as tmd
assert tm.simd_isa() == "scalar"
x = sp.load_npz(sys.argv[1]).astype(np.float32)
for metric in ("cosine", "euclidean", "correlation", "inner_product"):
    whole = tm.build_knn_graph(tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape), 6,
                               metric=metric).to_numpy()
    rows = da.from_array(x, chunks=((7, 13, 2, 19), (x.shape[1],)), asarray=False)
    blocked = tmd.exact_knn_graph(rows, 6, metric=metric, scheduler="threads").to_numpy()
    assert np.array_equal(whole[0], blocked[0]), metric
    assert np.array_equal(whole[1].view(np.uint32), blocked[1].view(np.uint32)), metric
"""


def test_bit_identical_at_the_scalar_level(matrix, tmp_path):
    """The other kernel path (double-precision dots, no 8-row tiles)."""
    sp.save_npz(tmp_path / "x.npz", matrix)
    env = dict(os.environ, TRELK_FORCE_ISA="scalar")
    env.pop("TRELK_FORCE_SCALAR_DISPATCH", None)
    subprocess.run([sys.executable, "-c", _SCALAR_CHILD, str(tmp_path / "x.npz")], env=env, check=True, timeout=120)


def test_agrees_with_a_float64_reference(matrix):
    """Besides bit-identity: what is listed is the true cosine, best first,
    never the row itself."""
    rows = dask_rows(matrix, CHUNKINGS["uneven"], False)
    ids, sims, k = tmd.exact_knn_graph(rows, 5, scheduler="sync").to_numpy()
    ids, sims = ids.reshape(-1, k), sims.reshape(-1, k)
    _, expected = exact_neighbours(matrix, k, exclude_self=True)
    np.testing.assert_allclose(sims, listed_cosines(matrix, ids), atol=1e-5)
    np.testing.assert_allclose(sims, expected, atol=1e-5)
    assert not np.any(ids == np.arange(len(ids))[:, None])


@pytest.mark.parametrize("metric", ["euclidean", "correlation"])
def test_other_metrics_list_a_float64_searchs_neighbours(metric):
    """Zero rows included (constant rows under correlation, at distance 1 from every row)."""
    x = canonical_rows(41, 60, 0.3, seed=13)
    x = sp.vstack([x, sp.csr_matrix(np.full((2, 60), 3.0, dtype=np.float32))]).tocsr()
    graph = tmd.exact_knn_graph(dask_rows(x, (7, 13, 2, 21), False), 6, metric=metric, fan_in=2, scheduler="threads")
    assert graph.metric == metric
    assert_bit_identical(graph, single_machine(x, 6, metric))
    ids = graph.to_numpy()[0].reshape(-1, 6)
    truth = metric_distances(x, None, metric)
    np.testing.assert_allclose(graph.distances, np.take_along_axis(truth, ids, axis=1), rtol=2e-6, atol=1e-6)
    _, expected = exact_metric_neighbours(x, 6, metric=metric, exclude_self=True)
    np.testing.assert_allclose(graph.distances, expected, rtol=2e-6, atol=1e-6)
    assert not np.any(ids == np.arange(len(ids))[:, None])


def test_an_unknown_metric_is_refused_before_any_task_runs(matrix):
    with pytest.raises(ValueError, match="unknown metric 'manhattan': the supported metrics are 'cosine'"):
        tmd.exact_knn_graph_blocks(dask_rows(matrix, (20, 21), False), 6, metric="manhattan")


def test_degenerate_inputs():
    empty = da.from_array(sp.csr_matrix((0, 5), dtype=np.float32), chunks=((0,), (5,)), asarray=False)
    graph = tmd.exact_knn_graph(empty, 3, scheduler="sync")
    assert graph.k == 3 and graph.to_numpy()[0].size == 0
    x = canonical_rows(9, 5, 0.5, seed=2)
    assert_bit_identical(tmd.exact_knn_graph(dask_rows(x, (4, 5), False), 0, scheduler="sync"), single_machine(x, 0))
    with pytest.raises(ValueError, match="k must be a non-negative integer"):
        tmd.exact_knn_graph(dask_rows(x, (4, 5), False), -1)
    # In-memory rows (an ordinary AnnData's X) are chunked; anything else is told how to make a Dask array.
    assert_bit_identical(tmd.exact_knn_graph(x, 3, scheduler="sync"), single_machine(x, 3))
    with pytest.raises(TypeError, match="dask.array.from_array"):
        tmd.exact_knn_graph(x.toarray().tolist(), 3)


def test_column_chunks_are_joined(matrix):
    rows = da.from_array(matrix.toarray(), chunks=((20, 21), (25, 35)))
    assert_bit_identical(tmd.exact_knn_graph(rows, 6, scheduler="threads"), single_machine(matrix, 6))


def test_npy_store_matches_and_replaces_atomically(matrix, tmp_path, dask_client):
    rows = dask_rows(matrix, CHUNKINGS["empty chunks"], False)
    expected = single_machine(matrix, 6)
    ids, sims = tmd.exact_knn_graph_to_npy(rows, 6, tmp_path)  # streamed through the active client
    np.testing.assert_array_equal(ids.ravel(), expected[0])
    np.testing.assert_array_equal(sims.ravel().view(np.uint32), expected[1].view(np.uint32))
    assert sorted(os.listdir(tmp_path)) == ["knn_graph.json", "neighbours.npy", "similarities.npy"]
    ids, sims = tmd.exact_knn_graph_to_npy(rows, 6, tmp_path, scheduler="sync")
    np.testing.assert_array_equal(ids.ravel(), expected[0])


@pytest.mark.parametrize("metric", ["cosine", "sqeuclidean"])
def test_npy_manifest_keeps_the_metric(matrix, tmp_path, metric):
    """Cosine writes the manifest it always wrote; another metric needs a reader that knows its field."""
    stored = tmd.exact_knn_graph_to_npy(dask_rows(matrix, (20, 21), False), 6, tmp_path, metric=metric,
                                        scheduler="sync")
    manifest = json.loads((tmp_path / "knn_graph.json").read_text())
    if metric == "cosine":
        assert sorted(manifest) == ["files", "format", "format_version", "k", "n"]
        assert manifest["format_version"] == 1
    else:
        assert (manifest["format_version"], manifest["metric"]) == (2, metric)
    opened = tmd.open_knn_graph_npy(tmp_path)
    assert stored.metric == opened.metric == metric
    ids, values = opened
    expected = single_machine(matrix, 6, metric)
    np.testing.assert_array_equal(ids.ravel(), expected[0])
    np.testing.assert_array_equal(values.ravel().view(np.uint32), expected[1].view(np.uint32))
    for version, name in ((3, metric), (2, "manhattan"), (2, None)):
        (tmp_path / "knn_graph.json").write_text(json.dumps(dict(manifest, format_version=version, metric=name)))
        with pytest.raises(RuntimeError, match="knn_graph.json is not a version 1 or 2 graph manifest"):
            tmd.open_knn_graph_npy(tmp_path)


def assert_graph_of(ids, sims, x):
    """Every stored similarity is the float64 cosine of its row and stored id
    in x, and each row's first is the row's best: the pair is x's graph."""
    cos = cosine_matrix(x)
    np.fill_diagonal(cos, -np.inf)
    rows = np.broadcast_to(np.arange(ids.shape[0])[:, None], ids.shape)
    np.testing.assert_allclose(sims, cos[rows, ids], atol=1e-5)
    np.testing.assert_allclose(sims[:, 0], cos.max(axis=1), atol=1e-5)


@pytest.mark.parametrize("fault", ["a failing task", "a failing rename"])
def test_npy_pair_commits_as_one(tmp_path, monkeypatch, fault):
    old, new = (canonical_rows(41, 60, 0.3, seed=s).toarray() for s in (21, 22))
    tmd.exact_knn_graph_to_npy(da.from_array(old, chunks=(20, 60)), 6, tmp_path, scheduler="sync")
    if fault == "a failing task":
        def failing(x):
            raise ArithmeticError("a worker failed")
        rows = da.concatenate([da.from_array(new[:20], chunks=(20, 60)),
                               da.from_delayed(dask.delayed(failing)(new[20:]), (21, 60), np.float64)])
        expected = old  # the write never committed: the earlier graph stays whole
    else:
        real_replace = os.replace

        def replace(src, dst):
            if str(dst).endswith("similarities.npy"):
                raise ArithmeticError("interrupted between the renames")
            real_replace(src, dst)
        monkeypatch.setattr(os, "replace", replace)
        rows = da.from_array(new, chunks=(20, 60))
        expected = new  # committed before the renames
    with pytest.raises(ArithmeticError):
        tmd.exact_knn_graph_to_npy(rows, 6, tmp_path, scheduler="sync")
    monkeypatch.undo()
    assert_graph_of(*tmd.open_knn_graph_npy(tmp_path), expected)

    # The next write leaves nothing of the earlier ones; a file swapped by hand is refused.
    stale = np.load(tmp_path / "similarities.npy")
    tmd.exact_knn_graph_to_npy(da.from_array(new[::-1], chunks=(20, 60)), 6, tmp_path, scheduler="sync")
    assert sorted(os.listdir(tmp_path)) == ["knn_graph.json", "neighbours.npy", "similarities.npy"]
    assert_graph_of(*tmd.open_knn_graph_npy(tmp_path), new[::-1])
    np.save(tmp_path / "similarities.npy", stale)
    with pytest.raises(RuntimeError, match="open_knn_graph_npy: .*'similarities.npy' is not the file knn_graph.json "
                                           "names"):
        tmd.open_knn_graph_npy(tmp_path)


def files_the_manifest_names(folder):
    manifest = json.loads((folder / "knn_graph.json").read_text())
    return {"knn_graph.json"} | {entry.get(key) for entry in manifest["files"].values() for key in ("file", "pending")}


@pytest.mark.parametrize("fault", [OSError("disk gone"), KeyboardInterrupt()], ids=["OSError", "interrupt"])
@pytest.mark.parametrize("failing", ["neighbours.npy", "similarities.npy"])
@pytest.mark.parametrize("earlier", [True, False], ids=["over a graph", "first graph"])
def test_a_failed_rename_leaves_one_whole_graph_and_no_temporary_file(tmp_path, monkeypatch, fault, failing,
                                                                      earlier):
    old, new = (canonical_rows(41, 60, 0.3, seed=s).toarray() for s in (23, 24))
    if earlier:
        tmd.exact_knn_graph_to_npy(da.from_array(old, chunks=(20, 60)), 6, tmp_path, scheduler="sync")
    real_replace, calls = os.replace, []

    def replace(src, dst):
        calls.append(dst)
        if str(dst).endswith(failing) and calls.count(dst) == 1:  # the first attempt fails, a second would not
            raise fault
        real_replace(src, dst)
    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(type(fault)):
        tmd.exact_knn_graph_to_npy(da.from_array(new, chunks=(20, 60)), 6, tmp_path, scheduler="sync")
    monkeypatch.undo()
    left = set(os.listdir(tmp_path))
    assert not {name for name in left if name.endswith(".tmp")}
    if failing == "neighbours.npy":  # nothing of the new graph had taken its place: the earlier one stands
        if not earlier:
            assert left == set()
            return
        assert_graph_of(*tmd.open_knn_graph_npy(tmp_path), old)
    else:  # the new neighbours had replaced the earlier ones: the new graph is completed
        assert_graph_of(*tmd.open_knn_graph_npy(tmp_path), new)
    assert left <= files_the_manifest_names(tmp_path)


def test_tasks_are_named_for_the_dashboard(matrix):
    blocks, offsets = tmd.exact_knn_graph_blocks(dask_rows(matrix, (20, 21), False), 6)
    assert offsets == [0, 20]
    names = {key[0].rsplit("-", 1)[0] for key in blocks[0].__dask_graph__() if isinstance(key, tuple)}
    assert {"trelk-knn-pair", "trelk-knn-merge"} <= names


def test_a_killed_worker_does_not_change_the_graph(tmp_path):
    """Kill one worker process of a two-worker cluster while pair tasks run:
    Dask re-runs what it lost and the graph is still bit-identical."""
    distributed = pytest.importorskip("distributed")
    x = canonical_rows(3000, 2000, 0.05, seed=3)
    expected = single_machine(x, 10)
    rows = dask_rows(x, (150,) * 20, False)
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", timeout=60
    ) as cluster, distributed.Client(cluster, timeout=60) as client:
        pids = client.run(os.getpid)
        victim = sorted(pids)[0]
        blocks, _ = tmd.exact_knn_graph_blocks(rows, 10)
        futures = client.compute(blocks)

        def finished_pairs(dask_scheduler):
            return sum(
                ts.state == "memory" and ts.key[0].startswith("trelk-knn-pair")
                for ts in dask_scheduler.tasks.values()
            )

        deadline = time.monotonic() + 120
        while client.run_on_scheduler(finished_pairs) < 10:
            assert time.monotonic() < deadline, "no pair task finished"
            time.sleep(0.02)
        assert not all(f.done() for f in futures), "the run ended before the kill"
        os.kill(pids[victim], signal.SIGKILL)
        results = client.gather(futures, errors="raise")
        assert victim not in client.scheduler_info()["workers"]
    ids = np.concatenate([r[0] for r in results]).ravel()
    sims = np.concatenate([r[1] for r in results]).ravel()
    np.testing.assert_array_equal(ids, expected[0])
    np.testing.assert_array_equal(sims.view(np.uint32), expected[1].view(np.uint32))
