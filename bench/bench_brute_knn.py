"""Exact k-NN graph of a single-cell-like CSR matrix under one metric (cosine
by default): ours (build_knn_graph, method 'brute') against what a user would
otherwise run on the same matrix, in one run:

- scikit-learn NearestNeighbors(metric=..., algorithm='brute', n_jobs=-1) on
  the sparse matrix (k + 1 neighbours of the data itself, the row's own entry
  removed);
- under cosine, NumPy: normalised rows as dense float32, blocked GEMM against
  all rows, argpartition for the k best of each row.

    make -C bench deps   # sets up .venv-bench
    .venv-bench/bin/python bench/bench_brute_knn.py [--cells 20000 --genes 2000 --k 15 --densities 0.05 0.25]
        [--metric euclidean]

OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE pin OpenBLAS to a kernel or cache size
of somebody's choosing; the script drops both from its own environment (by
re-executing itself) so that the NumPy baseline gets the kernel OpenBLAS
picks for this processor, and prints which kernel that is.
"""

from __future__ import annotations

import os
import sys

_BLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
_DROPPED_MARK = "BENCH_BRUTE_KNN_DROPPED"

if any(name in os.environ for name in _BLAS_OVERRIDES):
    # Must happen before NumPy loads OpenBLAS, which reads them at load time.
    env = {name: value for name, value in os.environ.items() if name not in _BLAS_OVERRIDES}
    env[_DROPPED_MARK] = " ".join(f"{name}={os.environ[name]}" for name in _BLAS_OVERRIDES if name in os.environ)
    os.execve(sys.executable, [sys.executable, *sys.argv], env)

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_info  # noqa: E402

import trelk_matrix as tm  # noqa: E402
from trelk_matrix.synthetic import simulate_counts  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def ours(x, k, metric):
    """(ids, distances in the metric's units)."""
    matrix = tm.BlockCSR.from_scipy_csr(tm.to_aligned(x.data), tm.to_aligned(x.indices), tm.to_aligned(x.indptr),
                                        *x.shape)
    graph = tm.build_knn_graph(matrix, k, metric=metric)
    return graph.to_numpy()[0].reshape(-1, k), np.asarray(graph.distances)


def drop_self(ids, dist, k):
    """k of the k + 1 returned neighbours: the row itself removed (the last one
    when the row is not among them, which ties can cause)."""
    n = ids.shape[0]
    is_self = ids == np.arange(n)[:, None]
    drop = np.where(is_self.any(axis=1), is_self.argmax(axis=1), k)
    keep = np.ones_like(is_self)
    keep[np.arange(n), drop] = False
    return ids[keep].reshape(n, k), dist[keep].reshape(n, k)


def sklearn_brute(x, k, metric):
    from sklearn.neighbors import NearestNeighbors

    nn = NearestNeighbors(n_neighbors=k + 1, metric=metric, algorithm="brute", n_jobs=-1).fit(x)
    dist, ids = nn.kneighbors(x)
    return drop_self(ids, dist, k)


def numpy_gemm(x, k, block=2048):
    dense = x.toarray()
    norms = np.linalg.norm(dense, axis=1)
    dense /= np.where(norms == 0, 1.0, norms)[:, None]
    n = dense.shape[0]
    ids = np.empty((n, k), dtype=np.int64)
    sims = np.empty((n, k), dtype=np.float32)
    for start in range(0, n, block):
        stop = min(start + block, n)
        s = dense[start:stop] @ dense.T
        s[np.arange(stop - start), np.arange(start, stop)] = -np.inf
        part = np.argpartition(-s, k, axis=1)[:, :k]
        part_sims = np.take_along_axis(s, part, axis=1)
        order = np.argsort(-part_sims, axis=1, kind="stable")
        ids[start:stop] = np.take_along_axis(part, order, axis=1)
        sims[start:stop] = np.take_along_axis(part_sims, order, axis=1)
    return ids, 1.0 - sims


def recall(found, truth):
    """Fraction of `truth`'s neighbour ids that `found` also lists, per row, averaged."""
    hits = [np.intersect1d(f, t, assume_unique=True).size for f, t in zip(found, truth)]
    return float(np.sum(hits)) / truth.size


def blas_description():
    pools = [p for p in threadpool_info() if p.get("user_api") == "blas"]
    return "; ".join(f"{p.get('internal_api')} {p.get('version')} kernel={p.get('architecture')} "
                     f"threads={p.get('num_threads')}" for p in pools) or "none found"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=20_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--densities", type=float, nargs="+", default=[0.05, 0.25])
    parser.add_argument("--metric", default="cosine", help="one scikit-learn's sparse brute force serves too")
    args = parser.parse_args()
    k, metric = args.k, args.metric

    dropped = os.environ.get(_DROPPED_MARK)
    print(f"cores: {os.cpu_count()}  OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}  "
          f"kernel level: {tm.simd_isa() if hasattr(tm, 'simd_isa') else '?'}")
    print(f"BLAS: {blas_description()}" + (f"  (dropped from this process: {dropped})" if dropped else ""))

    rows = []
    for density in args.densities:
        x, _ = simulate_counts(args.cells, args.genes, density=density, seed=0)
        print(f"\n{args.cells} cells x {args.genes} genes, {x.nnz / (x.shape[0] * x.shape[1]):.1%} non-zero, k={k}, "
              f"metric={metric}")
        (our_ids, our_dist), t_ours = timed(lambda: ours(x, k, metric))
        print(f"  trelk brute           {t_ours:8.2f} s")
        t_np, r_np, d_np = float("nan"), float("nan"), float("nan")
        if metric == "cosine":
            (np_ids, np_dist), t_np = timed(lambda: numpy_gemm(x, k))
            print(f"  numpy GEMM+argpart    {t_np:8.2f} s   ({t_np / t_ours:.1f}x ours)")
            r_np, d_np = recall(our_ids, np_ids), float(np.max(np.abs(our_dist - np_dist)))
        (sk_ids, sk_dist), t_sk = timed(lambda: sklearn_brute(x, k, metric))
        print(f"  sklearn brute         {t_sk:8.2f} s   ({t_sk / t_ours:.1f}x ours)")
        r_sk = recall(our_ids, sk_ids)
        d_sk = float(np.max(np.abs(our_dist - sk_dist) / np.maximum(1.0, np.abs(sk_dist))))
        print(f"  agreement: recall vs numpy {r_np:.4f}, vs sklearn {r_sk:.4f}; max distance difference by rank: "
              f"{d_np:.2e} (numpy), {d_sk:.2e} relative (sklearn)")
        if min(r_sk, 1.0 if np.isnan(r_np) else r_np) < 0.99:
            print("  WARNING: the graphs disagree beyond ties")
        rows.append((density, t_ours, t_np, t_sk))

    print(f"\nsummary, metric={metric} (wall time; ratio = ours / theirs)")
    print(f"{'density':>8} {'ours s':>8} {'numpy s':>8} {'ratio':>6} {'sklearn s':>10} {'ratio':>6}")
    for density, t_ours, t_np, t_sk in rows:
        print(f"{density:>8.2f} {t_ours:>8.2f} {t_np:>8.2f} {t_ours / t_np:>6.2f} {t_sk:>10.2f} {t_ours / t_sk:>6.3f}")


if __name__ == "__main__":
    main()
