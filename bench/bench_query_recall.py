"""Recall of HnswIndex queries of new cells (rows held out of the index) at the defaults and with a recall target,
on several kinds of data and under cosine and euclidean indexes; the table docs/parameters.md quotes.

    python bench/bench_query_recall.py [--cells 20000 --new 2000 --metrics cosine euclidean --batch-shift 0.5]

Each kind's rows are drawn once; a random share is held out as the new cells, the rest is indexed at the index's
defaults (M 16, ef_construction 200, automatic breadth). The recall@k of every new cell is measured against an
exact float64 NumPy search over the indexed rows, tie-aware (a listed row counts when it is as close as the exact
k-th). Times are wall-clock on a shared machine: read their ratios to the plain query.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
from scipy.spatial.distance import cdist

import trelk_matrix as tm
from data_kinds import branching_trajectory, cell_types, isotropic
from trelk_matrix.synthetic import pca_embedding, simulate_counts


def blobs(n: int, dim: int, seed: int = 0, clusters: int = 30) -> np.ndarray:
    """Gaussian blobs of equal spread around standard-normal centres."""
    rng = np.random.default_rng(seed)
    centres = 2.0 * rng.standard_normal((clusters, dim))
    return (centres[rng.integers(0, clusters, n)] + rng.standard_normal((n, dim))).astype(np.float32)


def uniform_low_dim(n: int, dim: int = 50, seed: int = 0, intrinsic: int = 5) -> np.ndarray:
    """Uniform in a cube of `intrinsic` dimensions, turned at random into `dim` and barely noised."""
    rng = np.random.default_rng(seed)
    basis, _ = np.linalg.qr(rng.standard_normal((dim, intrinsic)))
    x = rng.uniform(-1.0, 1.0, (n, intrinsic)) @ basis.T + 0.01 * rng.standard_normal((n, dim))
    return x.astype(np.float32)


def counts(n: int, seed: int = 0) -> np.ndarray:
    matrix, _ = simulate_counts(n, 2000, seed=seed)
    return pca_embedding(matrix, 50, seed=seed)


KINDS = {
    "synthetic counts, PCA 50": counts,
    "gaussian blobs, 20-D": lambda n: blobs(n, 20),
    "gaussian blobs, 50-D": lambda n: blobs(n, 50),
    "gaussian blobs, 100-D": lambda n: blobs(n, 100),
    "cell types, 50-D": lambda n: cell_types(n),
    "branching trajectory, 50-D": lambda n: branching_trajectory(n),
    "uniform in 5-D, 50-D": lambda n: uniform_low_dim(n),
    "isotropic gaussian, 50-D": lambda n: isotropic(n),
}


def true_recall(ids: np.ndarray, queries: np.ndarray, rows: np.ndarray, k: int, metric: str) -> float:
    """Mean tie-aware recall@k against exact float64 distances, in chunks of queries."""
    found = []
    for start in range(0, len(queries), 500):
        d = cdist(queries[start:start + 500].astype(np.float64), rows.astype(np.float64), metric)
        kth = np.partition(d, k - 1, axis=1)[:, k - 1]
        listed = ids[start:start + 500]
        for r in range(len(d)):
            hit = listed[r][listed[r] >= 0]
            found.append(min(np.count_nonzero(d[r, hit] <= kth[r] * (1 + 1e-6) + 1e-9), k) / k)
    return float(np.mean(found))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=20_000, help="indexed rows")
    parser.add_argument("--new", type=int, default=2_000, help="held-out rows queried as new cells")
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--metrics", nargs="+", default=["cosine", "euclidean"])
    parser.add_argument("--kinds", nargs="+", default=list(KINDS))
    parser.add_argument("--batch-shift", type=float, default=0.0,
                        help="move every new cell by this many column standard deviations along one random "
                             "direction, as a batch effect does")
    args = parser.parse_args()
    targets = [None, 0.95, 0.99]
    shifted = f", shifted by {args.batch_shift:g} standard deviations" if args.batch_shift else ""
    print(f"{args.cells} indexed rows, {args.new} new cells{shifted}, k = {args.k}, index defaults, 2 threads; "
          "recall@k of the new cells against an exact float64 search")
    print("| data | metric | defaults | 0.95: estimate | 0.95: recall | 0.95: time | 0.99: estimate | 0.99: recall "
          "| 0.99: time |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name in args.kinds:
        x = KINDS[name](args.cells + args.new)
        held = np.random.default_rng(7).permutation(len(x))
        rows, queries = x[held[:args.cells]], x[held[args.cells:]]
        if args.batch_shift:
            direction = np.random.default_rng(8).standard_normal(x.shape[1])
            queries = (queries + args.batch_shift * rows.std(axis=0) * direction).astype(np.float32)
        for metric in args.metrics:
            index = tm.HnswIndex(x.shape[1], len(rows), metric=metric)
            index.add_dense(rows)
            cells = [name, metric]
            base = None
            for target in targets:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    start = time.perf_counter()
                    graph = index.query_dense(queries, args.k, target_recall=target)
                    seconds = time.perf_counter() - start
                recall = true_recall(graph.ids, queries, rows, args.k, metric)
                if target is None:
                    base = seconds
                    cells.append(f"{recall:.4f}")
                else:
                    missed = " (warned)" if caught else ""
                    cells += [f"{graph.recall_estimate:.4f}{missed}", f"{recall:.4f}", f"{seconds / base:.1f}x"]
            print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
