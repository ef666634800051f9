"""What the Dask layer leaves for others: files a colleague or a worker running as another user can read, and task
graphs that refer to an in-memory matrix instead of carrying it."""

import os
import stat
import warnings

import numpy as np
import pytest

import trelk_matrix as tm

dask = pytest.importorskip("dask")
tmd = pytest.importorskip("trelk_matrix.dask")

pytestmark = pytest.mark.timeout(300)


def _modes(folder):
    return {name: stat.S_IMODE(os.stat(folder / name).st_mode) for name in os.listdir(folder)}


@pytest.fixture
def umask():
    """Runs the test under each umask given, restoring the process' own."""
    saved = os.umask(0o022)
    yield os.umask
    os.umask(saved)


@pytest.mark.parametrize("mask", [0o022, 0o027])
def test_new_files_get_the_umasks_mode_and_replaced_ones_keep_theirs(tmp_path, umask, mask):
    rows = np.random.default_rng(0).standard_normal((300, 8)).astype(np.float32)
    umask(mask)
    # The synchronous scheduler writes every file in this process, under this umask.
    tmd.exact_knn_graph_to_npy(rows, 5, tmp_path / "graph", scheduler="sync")
    tmd.build_sharded_index(rows, tmp_path / "index", scheduler="sync")
    for folder, names in (("graph", {"knn_graph.json", "neighbours.npy", "similarities.npy"}),
                          ("index", {"manifest.json"})):
        modes = _modes(tmp_path / folder)
        assert names <= set(modes)
        assert set(modes.values()) == {0o666 & ~mask}, modes
    # A file the owner restricted stays restricted when a new build replaces it.
    for name in ("graph/knn_graph.json", "graph/neighbours.npy", "index/manifest.json"):
        os.chmod(tmp_path / name, 0o600)
    tmd.exact_knn_graph_to_npy(rows, 5, tmp_path / "graph", scheduler="sync")
    tmd.build_sharded_index(rows, tmp_path / "index", scheduler="sync")
    assert _modes(tmp_path / "graph") == {"knn_graph.json": 0o600, "neighbours.npy": 0o600,
                                          "similarities.npy": 0o666 & ~mask}
    assert _modes(tmp_path / "index")["manifest.json"] == 0o600


def test_an_in_memory_matrix_travels_to_the_workers_outside_the_task_graph(dask_client, tmp_path):
    rng = np.random.default_rng(1)
    rows = rng.standard_normal((1500, 200)).astype(np.float32)  # 1.2 MB, over the threshold set below
    queries = rng.standard_normal((1500, 200)).astype(np.float32)
    with dask.config.set({"distributed.admin.large-graph-warning-threshold": "1MB"}), \
            warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        graph = tmd.exact_knn_graph(rows, 5)
        stored = tmd.exact_knn_graph_to_npy(rows, 5, tmp_path / "graph")
        index = tmd.build_sharded_index(rows, tmp_path / "index")
        found = index.query(queries, 5, chunk_rows=500)
    assert not [w for w in caught if "large graph" in str(w.message)], [str(w.message) for w in caught]
    reference = tm.build_knn_graph(tm.to_block_csr(rows), 5)
    np.testing.assert_array_equal(graph.ids, reference.ids)
    np.testing.assert_array_equal(stored[0], reference.ids)
    exact = tm.build_knn_graph_dense(queries, 5)  # only its shape is compared: the queries are not indexed
    assert found.ids.shape == exact.ids.shape and np.all(found.ids >= 0)
