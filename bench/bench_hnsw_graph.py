"""Approximate k-NN graph of a PCA-like embedding: ours versus hnswlib's own
Python binding (same library, same M / ef_construction / breadth / threads)
and pynndescent, with recall@k against the exact graph, all in one run.

    .venv-bench/bin/python bench/bench_hnsw_graph.py [--cells 100000 --dims 50 --k 15 --metric euclidean --repeats 3]

Every builder runs once per repeat, in turn, and the figures are medians; the like-for-like ratio (ours
at hnswlib's breadth, without a recall target, over hnswlib) is also given repeat by repeat.

Under euclidean and sqeuclidean hnswlib runs its `l2` space; under correlation
it gets the rows centred, in its `cosine` space.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import trelk_matrix as tm


def embedding(cells: int, dims: int, seed: int = 0) -> np.ndarray:
    """Clustered Gaussian cloud with a decaying spectrum, like the top PCs of expression data."""
    rng = np.random.default_rng(seed)
    n_clusters = 30
    scales = 1.0 / np.sqrt(np.arange(1, dims + 1))
    centres = rng.standard_normal((n_clusters, dims)) * scales * 4
    labels = rng.integers(0, n_clusters, cells)
    return (centres[labels] + rng.standard_normal((cells, dims)) * scales).astype(np.float32)


def exact_graph(x: np.ndarray, k: int, sample: np.ndarray, metric: str = "cosine") -> np.ndarray:
    """Exact neighbours under `metric` (self excluded) of the sampled rows, float64."""
    u = x.astype(np.float64)
    if metric == "correlation":
        u = u - u.mean(axis=1, keepdims=True)
    if metric in ("cosine", "correlation"):
        u = u / np.linalg.norm(u, axis=1, keepdims=True)
    half_norms = 0.5 * np.einsum("ij,ij->i", u, u) if metric in ("euclidean", "sqeuclidean") else np.zeros(len(u))
    out = np.empty((sample.size, k), dtype=np.int64)
    for start in range(0, sample.size, 1024):
        rows = sample[start:start + 1024]
        # Higher is nearer: the dot product, less half the squared norm under the distances.
        s = u[rows] @ u.T - half_norms[None, :]
        s[np.arange(rows.size), rows] = -np.inf
        part = np.argpartition(-s, k, axis=1)[:, :k]
        out[start:start + rows.size] = part
    return out


def drop_self(labels: np.ndarray, k: int) -> np.ndarray:
    """k+1 neighbours per row -> k: drop the row itself where found, else the last."""
    n = labels.shape[0]
    own = labels == np.arange(n)[:, None]
    keep = ~own
    keep[~own.any(axis=1), k] = False
    return labels[keep].reshape(n, k)


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--recall-sample", type=int, default=5_000)
    parser.add_argument("--repeats", type=int, default=3, help="alternating runs of every builder")
    parser.add_argument("--skip-nndescent", action="store_true", help="leave pynndescent out")
    parser.add_argument("--metric", default="cosine", choices=["cosine", "euclidean", "sqeuclidean", "correlation"])
    args = parser.parse_args()
    metric = args.metric
    k, threads = args.k, os.cpu_count() or 1
    x = embedding(args.cells, args.dims)
    sample = np.random.default_rng(1).choice(args.cells, size=min(args.recall_sample, args.cells), replace=False)
    truth = exact_graph(x, k, sample, metric)
    M, ef_c, ef = 16, 200, max(2 * k, 64)
    builders = {}

    def ours(**params):
        return lambda: tm.build_knn_graph_dense(x, k, metric=metric, **params).to_numpy()[0].reshape(-1, k)

    builders["trelk_matrix build_knn_graph_dense"] = ours()
    # The same call with a cheaper build, for a comparison at similar recall.
    builders["trelk_matrix, ef_construction=48"] = ours(ef_construction=48)
    # One more of ours at the breadth hnswlib is given, without refinement: the like-for-like row.
    like_for_like = f"trelk_matrix, ef_search={ef}, no target"
    builders[like_for_like] = ours(ef_search=ef, target_recall=None)

    import hnswlib

    space = "l2" if metric in ("euclidean", "sqeuclidean") else "cosine"
    peer_rows = x - x.mean(axis=1, keepdims=True) if metric == "correlation" else x

    def hnswlib_graph():
        index = hnswlib.Index(space=space, dim=args.dims)
        index.init_index(max_elements=args.cells, M=M, ef_construction=ef_c, random_seed=100)
        index.set_num_threads(threads)
        index.add_items(peer_rows, np.arange(args.cells))
        index.set_ef(ef)
        labels, _ = index.knn_query(peer_rows, k=k + 1)
        return drop_self(labels, k)

    peer = f"hnswlib Python binding ('{space}')"
    builders[peer] = hnswlib_graph

    try:
        from pynndescent import NNDescent
    except ImportError:
        NNDescent = None
    if args.skip_nndescent:
        NNDescent = None
    if NNDescent is not None:
        def nndescent_graph():
            nnd = NNDescent(x, metric=metric, n_neighbors=k + 1, random_state=0, n_jobs=threads)
            labels, _ = nnd.neighbor_graph
            return drop_self(labels, k)

        nndescent_graph_small = NNDescent(x[:2000], metric=metric, n_neighbors=k + 1)  # JIT warm-up, untimed
        del nndescent_graph_small
        builders["pynndescent NNDescent"] = nndescent_graph

    # Every builder once per repeat, in turn: a slow spell of the shared machine then falls on all of
    # them, and the like-for-like ratio is taken repeat by repeat.
    times = {name: [] for name in builders}
    recalls = {}
    for _ in range(args.repeats):
        for name, build in builders.items():
            ids, seconds = timed(build)
            times[name].append(seconds)
            recalls[name] = recall(ids[sample], truth)
    pair_ratios = [a / b for a, b in zip(times[like_for_like], times[peer])]

    base = float(np.median(times["trelk_matrix build_knn_graph_dense"]))
    print(f"{metric} k-NN graph, {args.cells} x {args.dims} embedding, k={k}, M={M}, ef_construction={ef_c}, "
          f"breadth={ef}, {threads} threads, median of {args.repeats} alternating runs")
    for name in builders:
        seconds = float(np.median(times[name]))
        print(f"  {name:38s} {seconds:8.2f} s  time ratio vs ours {seconds / base:5.2f}  "
              f"recall@{k} {recalls[name]:.4f}")
    print(f"  like for like: '{like_for_like}' / hnswlib, repeat by repeat: "
          + ", ".join(f"{r:.2f}" for r in pair_ratios) + f" (median {float(np.median(pair_ratios)):.2f})")


if __name__ == "__main__":
    main()
