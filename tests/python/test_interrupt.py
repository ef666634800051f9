"""Ctrl-C during a long native call.

Each case runs in its own interpreter: a timer thread sends SIGINT to the
process 0.3 s into a call whose work takes far longer, and the call must raise
KeyboardInterrupt within a second or so, leaving the objects it worked on
usable. The workloads are sized so that an uninterruptible call takes tens of
seconds; the subprocess timeout turns such a regression into a failure.
"""

import textwrap

import pytest

from conftest import run_python

# Runs `call()` with SIGINT arriving 0.3 s in; prints how long after the signal
# the KeyboardInterrupt surfaced (None when the call returned instead).
PRELUDE = """
import json, os, signal, threading, time
import numpy as np, scipy.sparse as sp
import trelk_matrix as tm

# A runner started in the background hands its children SIGINT ignored, and
# Python then installs no KeyboardInterrupt handler: restore it.
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(0)

def csr(n, n_cols, per_row):
    # One column from each of per_row bands: distinct and increasing.
    band = n_cols // per_row
    cols = (rng.integers(0, band, size=(n, per_row)) + np.arange(per_row) * band).astype(np.int32).ravel()
    vals = rng.random(n * per_row, dtype=np.float32) + 0.1
    indptr = np.arange(0, n * per_row + 1, per_row, dtype=np.int32)
    return tm.BlockCSR.from_scipy_csr(vals, cols, indptr, n, n_cols)

def interrupted_after(call, ready=None):
    # Ctrl-C 0.3 s into the call, or 0.3 s after `ready` is set (on a loaded
    # machine the call may not have reached what the case watches by then).
    sent = {}
    def fire():
        if ready is not None:
            ready.wait(60)
        time.sleep(0.3)
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=fire, daemon=True).start()
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - sent["at"]
    return None
"""

CASES = {
    "build_knn_graph_brute": """
        m = csr(40000, 2000, 40)
        latency = interrupted_after(lambda: tm.build_knn_graph(m, 15))
        report = {}
    """,
    "build_knn_graph_hnsw": """
        m = csr(60000, 128, 60)
        latency = interrupted_after(lambda: tm.build_knn_graph(m, 15, method="hnsw"))
        report = {}
    """,
    "build_knn_graph_dense": """
        x = rng.standard_normal((300000, 32), dtype=np.float32)
        latency = interrupted_after(lambda: tm.build_knn_graph_dense(x, 15))
        report = {}
    """,
    "query_dense": """
        x = rng.standard_normal((5000, 32), dtype=np.float32)
        idx = tm.HnswIndex(32, 5000)
        idx.add_dense(x)
        idx.set_ef(5000)  # every query walks the whole graph
        q = rng.standard_normal((200000, 32), dtype=np.float32)
        latency = interrupted_after(lambda: idx.query_dense(q, 10))
        idx.set_ef(0)
        g = idx.query_dense(x[:50], 1)
        ids, _, _ = g.to_numpy()
        report = {"self_found": int((ids == np.arange(50)).sum())}
    """,
    "query_csr": """
        m = csr(5000, 64, 20)
        idx = tm.HnswIndex(64, 5000)
        idx.add_csr(m)
        idx.set_ef(5000)
        q = csr(200000, 64, 20)
        latency = interrupted_after(lambda: idx.query_csr(q, 10))
        idx.set_ef(0)
        report = {"still_answers": idx.query_csr(m, 1).k}
    """,
    # A progress callback that makes a long call of its own: that call must
    # not queue behind the one it watches, or Ctrl-C reaches neither.
    "reentrant_progress_callback": """
        x = rng.standard_normal((300000, 32), dtype=np.float32)
        small = rng.standard_normal((500, 8), dtype=np.float32)
        nested, called = [], threading.Event()
        def watch(done, total):
            nested.append(tm.build_knn_graph_dense(small, 3).k)
            called.set()
        latency = interrupted_after(lambda: tm.build_knn_graph_dense(x, 15, progress=watch), ready=called)
        report = {"nested_ran": bool(nested) and set(nested) == {3}}
    """,
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_long_call_stops_on_sigint(name):
    out = run_python(PRELUDE + textwrap.dedent(CASES[name]) + "\nprint(json.dumps(dict(latency=latency, **report)))",
                     timeout=90)
    assert out["latency"] is not None, "the call finished instead of raising KeyboardInterrupt"
    assert out["latency"] < 1.5
    if "self_found" in out:
        assert out["self_found"] >= 48
    if "still_answers" in out:
        assert out["still_answers"] == 1
    if "nested_ran" in out:
        assert out["nested_ran"]


# An insertion interrupted part-way keeps a prefix of its batch: rows 0..m-1
# under labels base..base+m-1, so the index can still be extended and saved,
# and every kept row is found under its own label.
INSERTION = """
    import tempfile
    n = 400000
    x = rng.standard_normal((n, 16), dtype=np.float32)
    idx = tm.HnswIndex(16, n + 100)
    idx.add_dense(x[:100])
    if KIND == "dense":
        rest = x[100:]
        add = lambda: idx.add_dense(rest)
    else:
        rest = tm.BlockCSR.from_scipy_csr(*dense_as_csr(x[100:]))
        add = lambda: idx.add_csr(rest)
    latency = interrupted_after(add)
    held = len(idx)
    probe = np.unique(np.linspace(0, held - 1, 200).astype(int))
    ids, sims, _ = idx.query_dense(x[probe], 1).to_numpy()
    found = int((ids == probe).sum())
    idx.set_labels([str(i) for i in range(held)])
    with tempfile.TemporaryDirectory() as d:
        idx.save_index(d + "/i.hnsw")
        again = tm.HnswIndex.load_index(d + "/i.hnsw")
        loaded = len(again)
    idx.add_dense(x[:10])
    print(json.dumps(dict(latency=latency, held=held, n=n, probes=len(probe), found=found, loaded=loaded,
                          after_add=len(idx), max_id=int(ids.max()))))
"""

DENSE_AS_CSR = """
def dense_as_csr(a):
    s = sp.csr_matrix(a)
    return s.data.astype(np.float32), s.indices.astype(np.int32), s.indptr.astype(np.int32), *s.shape
"""


@pytest.mark.parametrize("kind", ["dense", "csr"])
def test_interrupted_insertion_keeps_a_consistent_prefix(kind):
    out = run_python(PRELUDE + DENSE_AS_CSR + f"KIND = {kind!r}\n" + textwrap.dedent(INSERTION), timeout=120)
    assert out["latency"] is not None and out["latency"] < 1.5
    assert 100 < out["held"] < out["n"] + 100
    assert out["max_id"] < out["held"]
    assert out["found"] >= out["probes"] - 2  # approximate search may miss a rare one
    assert out["loaded"] == out["held"]
    assert out["after_add"] == out["held"] + 10


# A save stopped before its renames keeps the previous pair and leaves no
# temporary behind. The stop comes from the save's own progress callback (its
# first report, 0.1 s in, raising stops the call as Ctrl-C does), so it lands
# while the save runs; what it saw tells whether the save had already passed
# its last safe point (the checksum pass about done) when it landed.
SAVE = """
    import tempfile
    x = rng.standard_normal((12000, 1024), dtype=np.float32)
    idx = tm.HnswIndex(1024, 12000, M=4, ef_construction=8)
    idx.add_dense(x[:10])
    d = tempfile.mkdtemp()
    path = d + "/i.hnsw"
    idx.save_index(path)
    before = {name: open(os.path.join(d, name), "rb").read() for name in os.listdir(d)}
    idx.add_dense(x[10:])

    class Stop(Exception):
        pass

    seen = []
    def stop(done, total):
        seen.append((done, total))
        raise Stop()

    try:
        idx.save_index(path, progress=stop)
        stopped = False
    except Stop:
        stopped = True
    after = {name: open(os.path.join(d, name), "rb").read() for name in os.listdir(d)}
    print(json.dumps(dict(stopped=stopped, seen=seen, same=before == after, names=sorted(after),
                          loaded=len(tm.HnswIndex.load_index(path)))))
"""


def test_interrupted_save_keeps_the_old_pair():
    out = run_python(PRELUDE + textwrap.dedent(SAVE), timeout=120)
    if not out["stopped"]:
        # A fast disk finished the save before its first report; the native
        # tests cover the cancelled save deterministically.
        pytest.skip("the save finished before its first progress report")
    assert out["names"] == ["i.hnsw", "i.hnsw.meta"]  # never a temporary left behind
    done, total = out["seen"][0]
    if total == 0 or done + (2 << 20) < total:
        # Stopped while writing or checksumming the payload: the old pair stays.
        assert out["same"]
        assert out["loaded"] == 10
    else:
        # Stopped about when the renames ran: either whole pair, never a mix.
        assert out["same"] or out["loaded"] == 12000
        if out["same"]:
            assert out["loaded"] == 10
