"""The whole `sc.pp.neighbors` step on a kind of data (bench/data_kinds.py) held in an AnnData's X_pca: scanpy's
default search (pynndescent) against the same step searched by this package (`tm.neighbors`, its KNNTransformer at
the defaults), each run first on 5,000 rows so that numba has compiled the search and the connectivities. Both list
k other cells per cell (scanpy's `n_neighbors` counts the cell itself, so it is given k + 1). Each step runs in a
fresh process; the time covers the whole step (search, connectivities, what scanpy stores), with the peak resident
memory of the process and the tie-aware recall@k of `obsp["distances"]` against an exact float64 search on sampled
cells.

    .venv-bench/bin/python bench/bench_scanpy_step.py [--cells 50000] [--kinds "counts PCA,uneven clusters"]
        [--threads 2] [--sample 2000]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_nndescent import status_bytes  # noqa: E402
from bench_recall_kinds import tie_aware_recall  # noqa: E402
from data_kinds import KINDS  # noqa: E402

STEPS = ("scanpy default", "ours (tm.neighbors)")


def step(name: str, x: np.ndarray, k: int, threads: int):
    import warnings

    import anndata
    import scanpy as sc

    import trelk_matrix as tm

    def adata_of(rows):
        a = anndata.AnnData(np.zeros((rows.shape[0], 1), np.float32))
        a.obsm["X_pca"] = rows
        return a

    warnings.simplefilter("ignore", FutureWarning)  # use_rep's new name; the step is the same

    if name == "scanpy default":
        run = lambda a: sc.pp.neighbors(a, n_neighbors=k + 1, use_rep="X_pca")  # noqa: E731
    else:
        run = lambda a: tm.neighbors(a, n_neighbors=k, use_rep="X_pca", n_jobs=threads)  # noqa: E731
    # Above 4,096 cells, where scanpy leaves its exact search for pynndescent: numba compiles what the step runs.
    run(adata_of(x[:5000].copy()))
    adata = adata_of(x)
    start = time.perf_counter()
    run(adata)
    seconds = time.perf_counter() - start
    return seconds, adata.obsp["distances"].tocsr()


def worker(name, data, k, threads, out):
    x = np.load(data)
    seconds, distances = step(name, x, k, threads)
    # Each row's listed cells, the cell itself left out (ours keeps it first at distance 0).
    ids = np.full((x.shape[0], k), -1, np.int64)
    for i in range(x.shape[0]):
        row = distances.indices[distances.indptr[i]:distances.indptr[i + 1]]
        row = row[row != i][:k]
        ids[i, :row.size] = row
    np.save(out + ".npy", ids)
    with open(out + ".json", "w") as f:
        json.dump({"seconds": seconds, "peak": status_bytes("VmHWM")}, f)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--kinds", default="counts PCA,uneven clusters,cell types,atlas")
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--sample", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--worker")
    parser.add_argument("--data")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.data, args.k, args.threads, args.out)
        return
    print(f"the whole sc.pp.neighbors step, {args.cells} cells, euclidean, k={args.k}, {args.threads} threads; "
          f"recall@k tie-aware on {args.sample} cells")
    print("| data | step | time | recall | peak RSS |")
    print("|---|---|---:|---:|---:|")
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), NUMBA_NUM_THREADS=str(args.threads))
    with tempfile.TemporaryDirectory() as workdir:
        for kind in args.kinds.split(","):
            x = KINDS[kind](args.cells, seed=args.seed)
            data, out = os.path.join(workdir, "data.npy"), os.path.join(workdir, "step")
            np.save(data, x)
            rows = np.random.default_rng(1).choice(x.shape[0], size=min(args.sample, x.shape[0]), replace=False)
            for name in STEPS:
                subprocess.run([sys.executable, __file__, "--worker", name, "--data", data, "--k", str(args.k),
                                "--threads", str(args.threads), "--out", out], env=env, check=True,
                               stdout=subprocess.DEVNULL)
                with open(out + ".json") as f:
                    stats = json.load(f)
                recall = tie_aware_recall(x, np.load(out + ".npy"), rows, args.k, "euclidean")
                print(f"| {kind}, {x.shape[0]:,} x {x.shape[1]} | {name} | {stats['seconds']:.2f} s | {recall:.3f} | "
                      f"{stats['peak'] / 2**30:.2f} GB |", flush=True)


if __name__ == "__main__":
    main()
