"""Threads, fork, lock waiting and objects made without a constructor."""

import threading
import time

import numpy as np
import pytest

import trelk_matrix as tm
from conftest import run_python


def test_forked_child_runs_multithreaded_calls():
    # The OpenMP pool made by the parent's calls does not exist in a child made
    # by fork(); a child that reused it would wait forever.
    out = run_python("""
        import json, multiprocessing as mp, numpy as np
        import trelk_matrix as tm

        def child(queue):
            x = np.random.default_rng(1).standard_normal((3000, 16)).astype(np.float32)
            g = tm.build_knn_graph_dense(x, 5, num_threads=2)
            idx = tm.HnswIndex(16, 3000, num_threads=2)
            idx.add_dense(x)
            ids, _, _ = idx.query_dense(x[:20], 1).to_numpy()
            queue.put([g.k, int((ids == np.arange(20)).sum())])

        if __name__ == "__main__":
            x = np.random.default_rng(0).standard_normal((3000, 16)).astype(np.float32)
            tm.build_knn_graph_dense(x, 5, num_threads=2)
            ctx = mp.get_context("fork")
            queue = ctx.Queue()
            p = ctx.Process(target=child, args=(queue,))
            p.start()
            p.join(30)
            hung = p.is_alive()
            if hung:
                p.kill()
            print(json.dumps({"hung": hung, "exit": p.exitcode, "result": None if hung else queue.get(timeout=5)}))
    """, timeout=90)
    assert out == {"hung": False, "exit": 0, "result": [5, 20]}


def test_huge_thread_count_is_clamped_not_fatal():
    # The OpenMP runtime ends the process when it cannot create the threads it
    # is asked for; the request is lowered to the documented maximum instead.
    out = run_python("""
        import json, numpy as np
        import trelk_matrix as tm
        huge = 2**31 - 1
        x = np.random.default_rng(0).standard_normal((300, 8)).astype(np.float32)
        idx = tm.HnswIndex(8, 300, num_threads=huge)
        idx.add_dense(x[:150])
        idx.add_dense(x[150:], num_threads=huge)
        ids, _, _ = idx.query_dense(x[:10], 1, num_threads=huge).to_numpy()
        g = tm.build_knn_graph_dense(x, 3, num_threads=huge)
        print(json.dumps({"held": len(idx), "self": int((ids == np.arange(10)).sum()), "k": g.k}))
    """, timeout=120)
    assert out == {"held": 300, "self": 10, "k": 3}


@pytest.mark.parametrize("call", [
    lambda idx: idx.set_ef(40),
    lambda idx: idx.set_labels([]),
], ids=["set_ef", "set_labels"])
def test_waiting_for_the_index_lock_does_not_freeze_other_threads(call):
    # One thread inserts (holding the index lock for seconds), a second calls
    # a setter that must wait for that lock, and a third only ticks: the
    # waiting setter must not hold the interpreter lock meanwhile.
    rng = np.random.default_rng(0)
    x = rng.standard_normal((12000, 16)).astype(np.float32)
    idx = tm.HnswIndex(16, len(x))
    gaps = []
    stop = threading.Event()

    def tick():
        last = time.monotonic()
        while not stop.is_set():
            time.sleep(0.005)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    adder = threading.Thread(target=idx.add_dense, args=(x,))
    ticker = threading.Thread(target=tick)
    adder.start()
    time.sleep(0.2)  # let the insertion take the index lock
    ticker.start()
    setter = threading.Thread(target=call, args=(idx,))
    setter.start()
    setter.join(120)
    adder.join(120)
    stop.set()
    ticker.join()
    assert len(idx) == len(x)
    # Unmended, the ticker stood still until the insertion ended (seconds).
    assert max(gaps) < 1.0


@pytest.fixture
def made_without_constructor():
    def make(cls):
        return cls.__new__(cls)
    return make


@pytest.fixture
def live_objects():
    x = np.random.default_rng(0).standard_normal((4, 3)).astype(np.float32)
    m = tm.BlockCSR.from_scipy_csr(np.ones(2, np.float32), np.array([0, 1], np.int32), np.array([0, 1, 2, 2, 2],
                                                                                                   np.int32), 4, 3)
    return {"x": x, "m": m}


# Every method and property of the three classes, on an object whose
# constructor never ran.
UNINITIALISED_USES = [
    ("BlockCSR", lambda o, live: o.shape),
    ("BlockCSR", lambda o, live: o.nnz),
    ("BlockCSR", lambda o, live: o.is_zero_copy),
    ("BlockCSR", lambda o, live: tm.build_knn_graph(o, 2)),
    ("BlockCSR", lambda o, live: tm.HnswIndex(3, 10).add_csr(o)),
    ("BlockCSR", lambda o, live: tm.HnswIndex(3, 10).query_csr(o, 1)),
    ("KnnGraph", lambda o, live: o.k),
    ("HnswIndex", lambda o, live: o.add_dense(live["x"])),
    ("HnswIndex", lambda o, live: o.add_csr(live["m"])),
    ("HnswIndex", lambda o, live: o.query_dense(live["x"], 1)),
    ("HnswIndex", lambda o, live: o.query_csr(live["m"], 1)),
    ("HnswIndex", lambda o, live: o.save_index("/nonexistent/never-written")),
    ("HnswIndex", lambda o, live: o.set_labels([])),
    ("HnswIndex", lambda o, live: o.labels),
    ("HnswIndex", lambda o, live: o.dim),
    ("HnswIndex", lambda o, live: o.capacity),
    ("HnswIndex", lambda o, live: o.set_ef(10)),
    ("HnswIndex", lambda o, live: len(o)),
]


@pytest.mark.parametrize("cls_name, use", UNINITIALISED_USES)
def test_object_made_without_constructor_is_refused(cls_name, use, made_without_constructor, live_objects):
    obj = made_without_constructor(getattr(tm, cls_name))
    with pytest.raises(TypeError, match=f"^{cls_name}: this object was made by {cls_name}.__new__"):
        use(obj, live_objects)


def test_graph_made_without_constructor_refuses_to_numpy(made_without_constructor):
    # to_numpy takes the graph's shared handle, which pybind11 itself refuses
    # to produce for an object without one.
    graph = made_without_constructor(tm.KnnGraph)
    with pytest.raises(RuntimeError, match="Unable to cast from non-held to held instance"):
        graph.to_numpy()


@pytest.mark.parametrize("call", ["graph", "add", "watched"])
@pytest.mark.parametrize("status", [0, 3])
def test_interpreter_exit_during_a_daemon_threads_call_keeps_the_main_threads_status(call, status):
    # The daemon thread waits for its call without the interpreter lock and
    # takes it back now and then; finalisation must not end it by unwinding
    # native frames (SIGABRT, status 134).
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import sys, threading, time
        import numpy as np
        import trelk_matrix as tm
        x = np.random.default_rng(0).standard_normal((200000, 32), dtype=np.float32)
        idx = tm.HnswIndex(32, len(x))
        calls = {"graph": lambda: tm.build_knn_graph_dense(x, 15),
                 "add": lambda: idx.add_dense(x),
                 "watched": lambda: idx.add_dense(x, progress=lambda done, total: None)}
        threading.Thread(target=calls[sys.argv[1]], daemon=True).start()
        time.sleep(0.5)
        sys.exit(int(sys.argv[2]))
    """)
    done = subprocess.run([sys.executable, "-c", code, call, str(status)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == status, done.stderr
    assert "terminate called" not in done.stderr


def test_calls_obey_the_calling_threads_openmp_thread_count():
    # The work runs on a helper thread; the count set on the calling thread
    # (threadpool_limits, omp_set_num_threads, the transformer's n_jobs) must
    # still decide how many threads it starts. The OpenMP runtime keeps the
    # threads of a region for later ones, so the process's thread count shows
    # the largest region run so far.
    out = run_python("""
        import json, os, numpy as np, scipy.sparse as sp
        from threadpoolctl import threadpool_limits
        import trelk_matrix as tm

        def threads():
            return len(os.listdir("/proc/self/task"))

        x = sp.random(300, 40, density=0.3, format="csr", dtype=np.float32, random_state=1)
        m = tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)
        dense = np.random.default_rng(0).standard_normal((300, 8)).astype(np.float32)
        transformer = tm.CosineKNNTransformer(algorithm="brute")  # importing scikit-learn starts a thread
        before = threads()
        with threadpool_limits(limits=1, user_api="openmp"):
            tm.build_knn_graph(m, 5)
            tm.build_knn_graph_dense(dense, 5, method="nndescent")
            tm.build_knn_graph_dense(dense, 5)
        transformer.fit_transform(dense)  # n_jobs=None: one thread
        one = threads()
        tm.build_knn_graph(m, 5)
        print(json.dumps({"limited": one - before, "free": threads() - before}))
    """, env={"OMP_NUM_THREADS": "3"})
    # The runner thread alone while limited; two pool threads join it after.
    assert out == {"limited": 1, "free": 3}
