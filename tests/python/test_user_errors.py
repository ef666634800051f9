"""Mistakes a new user makes meet a short message naming the fix, with the exception type the calls always had."""

import os

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import block_csr

X = sp.random(20, 6, density=0.5, format="csr", dtype=np.float32, random_state=1)
DENSE = X.toarray()


def _index():
    index = tm.HnswIndex(dim=6, capacity=40)
    index.add_dense(DENSE)
    return index


@pytest.mark.parametrize("call, fix", [
    (lambda: tm.build_knn_graph(X, 3), "to_block_csr(X) makes a BlockCSR from a SciPy matrix, or use knn_graph"),
    (lambda: tm.build_knn_graph(DENSE, 3), "pass a dense float32 array to build_knn_graph_dense, or use knn_graph"),
    (lambda: tm.build_knn_graph_dense(X, 3), "pass a SciPy matrix to knn_graph"),
    (lambda: tm.build_knn_graph_dense(block_csr(X), 3), "pass a BlockCSR to build_knn_graph"),
    (lambda: tm.BlockCSR.from_scipy_csr(X), "trelk_matrix.to_block_csr(x) takes the matrix itself"),
    (lambda: tm.build_knn_graph(block_csr(X), -1), "k must be a non-negative integer, got -1"),
    (lambda: tm.build_knn_graph_dense(DENSE, 2.0), "k must be an integer, got 2.0"),
    (lambda: _index().add_dense(X), "pass it to add_csr as a BlockCSR"),
    (lambda: _index().add_csr(DENSE), "pass a dense array to add_dense"),
    (lambda: _index().query_dense(block_csr(X), 3), "pass a BlockCSR to query_csr"),
    (lambda: _index().query_csr(X, 3), "to_block_csr(X) makes a BlockCSR"),
    (lambda: _index().query_dense(DENSE, -1), "k must be a non-negative integer, got -1"),
], ids=["sparse-to-brute", "dense-to-brute", "sparse-to-dense", "blockcsr-to-dense", "matrix-to-from_scipy_csr",
        "negative-k", "float-k", "sparse-add_dense", "dense-add_csr", "blockcsr-query_dense", "sparse-query_csr",
        "negative-query-k"])
def test_wrong_argument_kinds_name_the_call_that_takes_them(call, fix):
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    assert fix in message and "incompatible function arguments" in message
    assert "supported" not in message and len(message) < 300  # no signature listing


@pytest.mark.parametrize("owner, name, call", [
    ("trelk_matrix.trelk_matrix_py", "build_knn_graph", lambda native: native(X, 3)),
    ("HnswIndex", "add_dense", lambda native: native(_index(), X)),
    ("HnswIndex", "load_index", lambda native: native(X)),
    ("BlockCSR", "from_scipy_csr", lambda native: native(X)),
])
def test_the_compiled_originals_stay_reachable_behind_the_wrappers(owner, name, call):
    """Behind each wrapper the binding's own refusal, with its whole signature listing, is still there."""
    from trelk_matrix._wrapped import compiled

    with pytest.raises(TypeError, match="The following argument types are supported"):
        call(compiled(owner, name))


def test_type_errors_of_a_progress_callback_pass_through_unchanged():
    def progress(done, total):
        raise TypeError("the callback's own error")

    with pytest.raises(TypeError, match="^the callback's own error$"):
        tm.build_knn_graph(block_csr(X), 3, progress=progress)


def test_in_memory_rows_reach_the_dask_layer_and_anything_else_is_told_how():
    tmd = pytest.importorskip("trelk_matrix.dask")
    with pytest.raises(TypeError, match=r"got list; make a Dask array .* dask\.array\.from_array\(x, chunks="):
        tmd.exact_knn_graph([[1.0, 2.0]], 1)


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "atlas.hnsw"
    _index().save_index(path)
    return path


@pytest.mark.parametrize("call, error, what", [
    (lambda p: tm.HnswIndex.load_index(p.parent / "missing" / "atlas.hnsw"), FileNotFoundError, "no such folder"),
    (lambda p: tm.HnswIndex.load_index(p.parent / "other.hnsw"), FileNotFoundError, "no such file"),
    (lambda p: tm.HnswIndex.load_index(f"{p}.meta"), FileNotFoundError, "is the sidecar, not the index: pass"),
    (lambda p: tm.HnswIndex.load_index(p.parent), IsADirectoryError, "is a folder"),
    (lambda p: _index().save_index(p.parent / "missing" / "atlas.hnsw"), FileNotFoundError, "no such folder"),
    (lambda p: _index().save_index(p / "atlas.hnsw"), NotADirectoryError, "is a file, not a folder"),
    (lambda p: _index().save_index(p.parent), IsADirectoryError, "is a folder"),
], ids=["load-missing-folder", "load-missing-file", "load-sidecar-path", "load-folder", "save-missing-folder",
        "save-under-a-file", "save-folder"])
def test_file_errors_are_also_the_matching_os_errors(saved, call, error, what):
    with pytest.raises(error) as info:
        call(saved)
    assert isinstance(info.value, RuntimeError) and isinstance(info.value, tm.IndexFileError)
    assert what in str(info.value) and info.value.filename in str(info.value)
    assert os.path.basename(info.value.filename) in {"atlas.hnsw", "other.hnsw", "atlas.hnsw.meta", saved.parent.name}


def test_a_missing_sidecar_keeps_the_loaders_message_and_is_a_file_not_found(saved):
    os.remove(f"{saved}.meta")
    with pytest.raises(FileNotFoundError, match=r"cannot open '.*atlas\.hnsw\.meta'\. An index saved by this"):
        tm.HnswIndex.load_index(saved)


def test_permission_errors_are_permission_errors(saved, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads and writes regardless of permission bits")
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    with pytest.raises(PermissionError, match="no permission to write into"):
        _index().save_index(locked / "atlas.hnsw")
