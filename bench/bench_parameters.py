"""What M, ef_construction and ef_search trade on single-cell-sized data:
index memory, build time, query time and recall@k of the self k-NN graph of a
PCA-like embedding, against the exact graph, all measured in one run. Times are
also given relative to the default parameters (M=16, ef_construction=200,
automatic breadth), measured in the same run, since the machine is shared.

    .venv-bench/bin/python bench/bench_parameters.py [--cells 50000 --dims 50 --k 15 --metric euclidean --default-only]

Prints a Markdown table (the one docs/parameters.md quotes).
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import trelk_matrix as tm
from bench_hnsw_graph import embedding, exact_graph, recall

# (M, ef_construction) pairs built; every one is queried at every breadth.
BUILDS = [(8, 200), (16, 100), (16, 200), (16, 400), (32, 200)]
DEFAULT_BUILD = (16, 200)
# 0 is the automatic breadth, max(2k, 64) for the k + 1 neighbours a self
# query asks for.
BREADTHS = [16, 32, 0, 128, 256]


def self_graph(index: tm.HnswIndex, x: np.ndarray, k: int, threads: int) -> np.ndarray:
    """k neighbours per row with the row itself left out: query k + 1, drop self (or the last when self is missed)."""
    ids = index.query_dense(x, k + 1, num_threads=threads).to_numpy()[0].reshape(len(x), k + 1)
    is_self = ids == np.arange(len(x))[:, None]
    drop = np.where(is_self.any(axis=1), is_self.argmax(axis=1), k)
    keep = np.ones_like(ids, dtype=bool)
    keep[np.arange(len(x)), drop] = False
    return ids[keep].reshape(len(x), k)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--recall-sample", type=int, default=5_000)
    parser.add_argument("--metric", default="cosine", choices=["cosine", "euclidean", "sqeuclidean", "correlation"])
    parser.add_argument("--default-only", action="store_true", help="build with the default M and ef_construction only")
    args = parser.parse_args()
    k, threads = args.k, os.cpu_count() or 1
    x = embedding(args.cells, args.dims)
    sample = np.random.default_rng(1).choice(args.cells, size=min(args.recall_sample, args.cells), replace=False)

    start = time.perf_counter()
    truth = exact_graph(x, k, sample, args.metric)
    exact_seconds = (time.perf_counter() - start) * args.cells / sample.size

    rows = []
    for M, ef_construction in [DEFAULT_BUILD] if args.default_only else BUILDS:
        index = tm.HnswIndex(dim=args.dims, capacity=args.cells, M=M, ef_construction=ef_construction,
                             num_threads=threads, metric=args.metric)
        start = time.perf_counter()
        index.add_dense(x)
        build_seconds = time.perf_counter() - start
        for ef in BREADTHS:
            index.set_ef(ef)
            start = time.perf_counter()
            ids = self_graph(index, x, k, threads)
            query_seconds = time.perf_counter() - start
            rows.append((M, ef_construction, ef, tm.hnsw_index_bytes(args.cells, args.dims, M), build_seconds,
                         query_seconds, recall(ids[sample], truth)))

    base_build = next(r[4] for r in rows if r[:2] == DEFAULT_BUILD)
    base_query = next(r[5] for r in rows if r[:3] == (*DEFAULT_BUILD, 0))
    print(f"{args.cells} x {args.dims} PCA-like embedding, {args.metric}, k = {k}, {threads} threads, kernels "
          f"{tm.simd_isa()}; recall@{k} of the self graph on {sample.size} sampled cells against the exact graph")
    print(f"exact float64 reference (NumPy, all cells, extrapolated from the sample): {exact_seconds:.1f} s\n")
    print("| M | ef_construction | ef_search | index memory | build | build vs default | query all cells "
          "| query vs default | recall@15 |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for M, ef_c, ef, nbytes, build, query, rec in rows:
        shown_ef = f"0 (auto, {max(2 * (k + 1), 64)})" if ef == 0 else str(ef)
        memory = f"{nbytes / 2**20:.1f} MiB ({nbytes // args.cells} B/cell)"
        print(f"| {M} | {ef_c} | {shown_ef} | {memory} | {build:.1f} s | {build / base_build:.2f}x "
              f"| {query:.1f} s | {query / base_query:.2f}x | {rec:.4f} |")


if __name__ == "__main__":
    main()
