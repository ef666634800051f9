"""The `progress` option of the long calls."""

import io
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
import trelk_matrix._progress as progress

RNG = np.random.default_rng(0)
X = RNG.standard_normal((600, 8)).astype(np.float32)
_S = sp.random(300, 40, density=0.2, format="csr", dtype=np.float32, random_state=1)
M = tm.BlockCSR.from_scipy_csr(_S.data, _S.indices.astype(np.int32), _S.indptr.astype(np.int32), *_S.shape)


def _index():
    idx = tm.HnswIndex(8, 2000)
    idx.add_dense(X)
    return idx


def _saved(tmp_path):
    path = str(tmp_path / "i.hnsw")
    _index().save_index(path)
    return path


def _refining_nndescent(p):
    # Lists too short for the target: the build widens them through its
    # whole budget and warns.
    with pytest.warns(tm.RecallWarning):
        tm.build_knn_graph_dense(RNG.standard_normal((3000, 24)).astype(np.float32), 10, method="nndescent",
                                 internal_degree=10, max_candidates=4, target_recall=1.0, progress=p)


def _grown(queries, searched):
    """Progress of the rows a grown recall sample adds (256 rows to at most 1,024)."""
    return searched // 2 * (min(queries, 1024) - min(queries, 256)) // 256


# (call taking a progress argument, expected total); the totals are the units
# each call counts: compared pairs for the exact search; for the HNSW graphs,
# rows inserted, then queried up to the refinement budget (three queries of
# every row) and the recall estimate's reference (half a query, and the
# reference of the rows a grown sample adds: up to 1,024 rows in all, each
# 1/256 of that); rows inserted and queried for the index's own calls (with
# a target, queried up to the same budget, and the references' half query of
# every indexed row, scaled by the share of 256 query rows sampled);
# payload bytes checksummed
# for the files (None); ... where the total is not pinned.
CALLS = {
    "build_knn_graph": (lambda p, tmp: tm.build_knn_graph(M, 5, progress=p), 300 * 299 // 2),
    "build_knn_graph_hnsw": (lambda p, tmp: tm.build_knn_graph(M, 5, method="hnsw", progress=p),
                             300 + 3 * 300 + 300 // 2 + _grown(300, 300)),
    "build_knn_graph_hnsw_no_target": (
        lambda p, tmp: tm.build_knn_graph(M, 5, method="hnsw", target_recall=None, progress=p), 2 * 300),
    "build_knn_graph_dense": (lambda p, tmp: tm.build_knn_graph_dense(X, 5, progress=p),
                              600 + 3 * 600 + 600 // 2 + _grown(600, 600)),
    "build_knn_graph_dense_nndescent_refining": (lambda p, tmp: _refining_nndescent(p), ...),
    "add_dense": (lambda p, tmp: tm.HnswIndex(8, 600).add_dense(X, progress=p), 600),
    "add_csr": (lambda p, tmp: tm.HnswIndex(40, 300).add_csr(M, progress=p), 300),
    "query_dense": (lambda p, tmp: _index().query_dense(X[:250], 3, progress=p), 250),
    "query_csr": (lambda p, tmp: _csr_index().query_csr(M, 3, progress=p), 300),
    "query_dense_target": (lambda p, tmp: _index().query_dense(X[:250], 3, target_recall=0.9, progress=p),
                           3 * 250 + 600 // 2 * 250 // 256),
    "query_csr_target": (lambda p, tmp: _csr_index().query_csr(M, 3, target_recall=0.9, progress=p),
                         3 * 300 + 300 // 2 + _grown(300, 300)),
    "save_index": (lambda p, tmp: _index().save_index(str(tmp / "s.hnsw"), progress=p), None),
    "load_index": (lambda p, tmp: tm.HnswIndex.load_index(_saved(tmp), progress=p), None),
}


def _csr_index():
    idx = tm.HnswIndex(40, 300)
    idx.add_csr(M)
    return idx


@pytest.mark.parametrize("name", sorted(CALLS))
def test_progress_callback_sees_the_call_finish(name, tmp_path):
    call, total = CALLS[name]
    seen = []
    call(lambda done, of: seen.append((done, of)), tmp_path)
    assert seen, "the callback was never called"
    dones = [d for d, _ in seen]
    assert dones == sorted(dones)
    # Planned once, before any work is counted: a bar never drops back.
    assert len({of for _, of in seen if of}) == 1
    final_done, final_total = seen[-1]
    assert final_done == final_total
    if total is ...:
        pass
    elif total is not None:
        assert final_total == total
    else:
        payload = (tmp_path / ("s.hnsw" if name == "save_index" else "i.hnsw")).stat().st_size
        assert final_total == payload


def test_progress_off_by_default_and_false_is_off():
    # None and False both mean no reporting; the result is the same.
    a = tm.build_knn_graph(M, 4)
    b = tm.build_knn_graph(M, 4, progress=False)
    np.testing.assert_array_equal(a.to_numpy()[0], b.to_numpy()[0])


@pytest.mark.parametrize("bad", [5, "yes", 1.0])
def test_progress_must_be_callable(bad):
    with pytest.raises(TypeError, match="^add_dense: progress must be None, True or a callable"):
        tm.HnswIndex(8, 600).add_dense(X, progress=bad)


class Stop(Exception):
    pass


def test_callback_exception_aborts_the_call_and_propagates():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((60000, 16)).astype(np.float32)
    idx = tm.HnswIndex(16, len(x))

    def stop(done, total):
        raise Stop(f"{done}/{total}")

    with pytest.raises(Stop):
        idx.add_dense(x, progress=stop)
    held = len(idx)
    assert held < len(x), "the insertion ran to its end"
    # What was kept is a prefix of the batch under its own labels.
    probe = np.arange(0, held, max(1, held // 50))
    ids, _, _ = idx.query_dense(x[probe], 1).to_numpy()
    assert (ids == probe).sum() >= len(probe) - 1
    idx.add_dense(x[held:held + 5])
    assert len(idx) == held + 5


def test_progress_true_draws_a_tqdm_bar(capsys):
    pytest.importorskip("tqdm")
    tm.HnswIndex(8, 600).add_dense(X, progress=True)
    err = capsys.readouterr().err
    assert "add_dense" in err
    assert "600/600" in err


@pytest.mark.parametrize("drawer", ["tqdm", "counter"])
@pytest.mark.parametrize("stream", [None, "closed"])
def test_progress_true_without_a_usable_stderr_does_the_work(monkeypatch, drawer, stream):
    if drawer == "tqdm":
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setattr(progress, "_tqdm", None)
    if stream == "closed":
        stream = io.StringIO()
        stream.close()
    monkeypatch.setattr(sys, "stderr", stream)  # a daemon or service has none
    idx = tm.HnswIndex(8, 600)
    idx.add_dense(X, progress=True)
    assert len(idx) == 600
