"""The builders the self-graph is measured against, each at a few named settings, and ours at its defaults.

A setting is one point on a builder's recall/time curve. Builders whose breadth is a search-time knob (hnswlib,
pyglass) build once and search at each breadth; a setting's time is the build plus its own search. The others
build afresh per setting. Every builder returns k neighbours per row without the row itself.

    build(family, settings, x, k, threads, metric, progress) -> [(setting, ids, wall s, cpu s, extra)]
"""

from __future__ import annotations

import importlib.util
import time
import warnings

import numpy as np

from bench_hnsw_graph import drop_self

# pynndescent: scanpy's own settings (n_neighbors counts the cell itself), then more and more thorough ones.
PYNNDESCENT = {
    "pynndescent-scanpy": lambda n, k: dict(n_neighbors=k + 1, n_trees=min(64, 5 + int(round(n ** 0.5 / 20.0))),
                                            n_iters=max(5, int(round(np.log2(n)))), max_candidates=60,
                                            low_memory=True),
    "pynndescent-k16-c40": lambda n, k: dict(n_neighbors=k + 1, max_candidates=40),
    "pynndescent-k30-c40": lambda n, k: dict(n_neighbors=30, max_candidates=40),
    "pynndescent-k45-c60": lambda n, k: dict(n_neighbors=45, max_candidates=60),
}
# hnswlib with the M and ef_construction of its own examples, searched at growing breadths.
HNSWLIB = {"hnswlib-ef32": 32, "hnswlib-ef64": 64, "hnswlib-ef128": 128, "hnswlib-ef256": 256}
# PiPNN: runs (passes of ball carving whose candidates are unioned) is its build-side knob, beam_L its search side.
PIPNN = {"pipnn-r1-L64": dict(runs=1, beam_L=64), "pipnn-r2-L64": dict(runs=2, beam_L=64),
         "pipnn-r2-L128": dict(runs=2, beam_L=128), "pipnn-r4-L128": dict(runs=4, beam_L=128)}
# pyglass: an HNSW graph of degree R 32 built with beam L 50, searched at breadths 64-256.
GLASS = {"glass-ef64": 64, "glass-ef128": 128, "glass-ef256": 256}
OURS = {"ours-hnsw": dict(method="hnsw"), "ours-hnsw-first-pass": dict(method="hnsw", target_recall=None),
        "ours-nndescent": dict(method="nndescent"),
        "ours-nndescent-first-pass": dict(method="nndescent", target_recall=None)}

# family -> (its settings, cheapest first; the module it needs; metrics it is run under; one build for all?)
FAMILIES = {
    "ours": (OURS, "trelk_matrix", ("cosine", "euclidean", "sqeuclidean", "correlation"), False),
    "pynndescent": (PYNNDESCENT, "pynndescent", ("cosine", "euclidean", "correlation"), False),
    "hnswlib": (HNSWLIB, "hnswlib", ("cosine", "euclidean", "sqeuclidean"), True),
    "pipnn": (PIPNN, "pipnn", ("cosine", "euclidean", "sqeuclidean"), False),
    "glass": (GLASS, "glass", ("cosine", "euclidean", "sqeuclidean"), True),
}


def family_of(setting: str) -> str:
    for family, (settings, *_) in FAMILIES.items():
        if setting in settings:
            return family
    raise SystemExit(f"unknown builder setting {setting!r}")


def expand(names: list[str]) -> list[list[str]]:
    """Builder names -> groups of settings: a family name stands for all its settings (one group, swept cheapest
    first), a setting name for itself alone."""
    return [list(FAMILIES[name][0]) if name in FAMILIES else [name] for name in names]


def unavailable(family: str, metric: str) -> str | None:
    """Why a family cannot run here, or None."""
    _, module, metrics, _ = FAMILIES[family]
    if importlib.util.find_spec(module) is None:
        return f"module {module!r} is not installed in this environment"
    if metric not in metrics:
        return f"not run under metric {metric}"
    return None


def unit_rows(x: np.ndarray) -> np.ndarray:
    """Rows scaled to unit length (all-zero rows left as they are): cosine as euclidean for builders without it."""
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return np.ascontiguousarray(x / np.where(norms == 0, 1.0, norms), dtype=np.float32)


class Clock:
    def __init__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()

    def read(self) -> tuple[float, float]:
        return time.perf_counter() - self.wall, time.process_time() - self.cpu


def build(family: str, settings: list[str], x: np.ndarray, k: int, threads: int, metric: str,
          progress: bool = False) -> list[tuple[str, np.ndarray, float, float, dict]]:
    if FAMILIES[family][3]:
        return SWEEPS[family](settings, x, k, threads, metric)
    return [BUILDS[family](s, x, k, threads, metric, progress) for s in settings]


def ours(setting, x, k, threads, metric, progress):
    import trelk_matrix as tm
    clock = Clock()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        graph = tm.build_knn_graph_dense(x, k, num_threads=threads, metric=metric, progress=progress or None,
                                         **OURS[setting])
    wall, cpu = clock.read()
    extra = {"estimate": graph.recall_estimate,
             "warned": any(issubclass(w.category, tm.RecallWarning) for w in caught)}
    return setting, np.asarray(graph.ids, dtype=np.int64), wall, cpu, extra


def pynndescent(setting, x, k, threads, metric, progress):
    from pynndescent import NNDescent
    kwargs = PYNNDESCENT[setting](x.shape[0], k)
    NNDescent(x[:3000].copy(), metric=metric, random_state=0, n_jobs=threads, **kwargs)  # numba compiles
    clock = Clock()
    nnd = NNDescent(x, metric=metric, random_state=0, n_jobs=threads, compressed=False, **kwargs)
    ids = drop_self(nnd.neighbor_graph[0][:, :k + 1], k)
    return (setting, ids, *clock.read(), {})


def pipnn(setting, x, k, threads, metric, progress):
    from pipnn import self_knn_graph
    clock = Clock()
    ids, _ = self_knn_graph(x, n_neighbors=k, metric="cosine" if metric == "cosine" else "euclidean",
                            n_jobs=threads, random_state=0, **PIPNN[setting])
    return (setting, drop_self(np.asarray(ids, dtype=np.int64)[:, :k + 1], k), *clock.read(), {})


def hnswlib_sweep(settings, x, k, threads, metric):
    import hnswlib
    clock = Clock()
    index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=x.shape[1])
    index.init_index(max_elements=x.shape[0], M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(threads)
    index.add_items(x, np.arange(x.shape[0]))
    built = clock.read()
    out = []
    for setting in settings:
        index.set_ef(HNSWLIB[setting])
        clock = Clock()
        labels = index.knn_query(x, k=k + 1)[0].astype(np.int64)
        wall, cpu = clock.read()
        out.append((setting, drop_self(labels, k), built[0] + wall, built[1] + cpu, {"build_wall": built[0]}))
    return out


def glass_sweep(settings, x, k, threads, metric):
    import glass
    data = unit_rows(x) if metric == "cosine" else np.ascontiguousarray(x, dtype=np.float32)
    glass.set_num_threads(threads)
    clock = Clock()
    graph = glass.Index(index_type="HNSW", metric="L2", quant="FP32", R=32, L=50).build(data)
    searcher = glass.Searcher(graph=graph, data=data, metric="L2", quantizer="FP32")
    searcher.optimize(threads)
    built = clock.read()
    out = []
    for setting in settings:
        searcher.set_ef(GLASS[setting])
        clock = Clock()
        labels = np.asarray(searcher.batch_search(data, k + 1, threads)[0], dtype=np.int64).reshape(len(data), -1)
        wall, cpu = clock.read()
        out.append((setting, drop_self(labels, k), built[0] + wall, built[1] + cpu, {"build_wall": built[0]}))
    return out


BUILDS = {"ours": ours, "pynndescent": pynndescent, "pipnn": pipnn}
SWEEPS = {"hnswlib": hnswlib_sweep, "glass": glass_sweep}
