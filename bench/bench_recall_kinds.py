"""The self-graph's recall and time on several kinds of data (bench/data_kinds.py), ours at its defaults against
pynndescent at scanpy's settings and at the settings that reach recall 0.97, every method in a fresh process of
the same run. The defaults must hold recall >= 0.97 on every kind but the isotropic one (where the build may
warn instead), in at most 0.5x the time of the fastest pynndescent setting that reaches 0.97.

    .venv-bench/bin/python bench/bench_recall_kinds.py [--cells 50000,100000] [--metric cosine] [--threads 2]

The scale runs (`make -C bench scale`) are the same bench on the cell-type kind alone: 1,000,000 rows against
pynndescent, then 5,000,000 rows of ours alone with its progress bar (`--progress`).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_hnsw_graph import drop_self  # noqa: E402
from bench_nndescent import status_bytes  # noqa: E402
from data_kinds import KINDS  # noqa: E402

# pynndescent's settings: scanpy's own (n_neighbors counts the cell itself), then more and more thorough ones;
# the fastest of these that reaches 0.97 on a kind is the yardstick there.
PYNNDESCENT = {
    "pynndescent-scanpy": lambda n, k: dict(n_neighbors=k + 1, n_trees=min(64, 5 + int(round(n ** 0.5 / 20.0))),
                                            n_iters=max(5, int(round(np.log2(n)))), max_candidates=60,
                                            low_memory=True),
    "pynndescent-k16-c40": lambda n, k: dict(n_neighbors=k + 1, max_candidates=40),
    "pynndescent-k30-c40": lambda n, k: dict(n_neighbors=30, max_candidates=40),
    "pynndescent-k45-c60": lambda n, k: dict(n_neighbors=45, max_candidates=60),
}
SCIPY_METRIC = {"cosine": "cosine", "euclidean": "euclidean", "correlation": "correlation"}


def worker(method: str, data: str, k: int, threads: int, metric: str, out: str, progress: bool) -> None:
    x = np.load(data)
    n = x.shape[0]
    extra = {}
    if method.startswith("pynndescent"):
        from pynndescent import NNDescent
        kwargs = PYNNDESCENT[method](n, k)
        NNDescent(x[:3000].copy(), metric=metric, random_state=0, n_jobs=threads, **kwargs)  # numba compiles
        wall, cpu = time.perf_counter(), time.process_time()
        nnd = NNDescent(x, metric=metric, random_state=0, n_jobs=threads, compressed=False, **kwargs)
        ids = drop_self(nnd.neighbor_graph[0][:, :k + 1], k)
    else:
        import trelk_matrix as tm
        wall, cpu = time.perf_counter(), time.process_time()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            graph = tm.build_knn_graph_dense(x, k, method=method.removeprefix("ours-"), num_threads=threads,
                                             metric=metric, progress=progress or None)
        ids = graph.ids
        extra = {"estimate": graph.recall_estimate, "warned": any(issubclass(w.category, tm.RecallWarning)
                                                                   for w in caught)}
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    np.save(out, np.asarray(ids, dtype=np.int64))
    print(json.dumps({"wall": wall, "cpu": cpu, "peak": status_bytes("VmHWM"), **extra}))


def run(method, data, k, threads, metric, workdir, progress=False):
    out = os.path.join(workdir, f"{method}.npy")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads))
    # With a progress bar the worker's stderr goes to the terminal, where the bar is drawn.
    done = subprocess.run([sys.executable, __file__, "--worker", method, "--data", data, "--k", str(k),
                           "--threads", str(threads), "--metric", metric, "--out", out]
                          + (["--progress"] if progress else []),
                          env=env, stdout=subprocess.PIPE, stderr=None if progress else subprocess.PIPE, text=True,
                          timeout=7200)
    if done.returncode != 0:
        raise RuntimeError(f"{method} failed:\n{(done.stderr or '')[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1]), np.load(out)


def tie_aware_recall(x, ids, rows, k, metric):
    """A listed row counts when its exact float64 distance is within the exact k-th nearest (ties count)."""
    from scipy.spatial.distance import cdist
    hits = 0
    xd = x.astype(np.float64)
    chunk = max(1, min(256, 2**27 // x.shape[0]))  # at most 1 GiB of float64 distances at a time
    for start in range(0, rows.size, chunk):
        part = rows[start:start + chunk]
        d = cdist(xd[part], xd, SCIPY_METRIC[metric])
        d = np.nan_to_num(d, nan=1.0)
        d[np.arange(part.size), part] = np.inf
        kth = np.partition(d, k - 1, axis=1)[:, k - 1]
        listed = np.take_along_axis(d, np.maximum(ids[part], 0), axis=1)
        hits += int(np.minimum(((listed <= kth[:, None] * (1 + 1e-12)) & (ids[part] >= 0)).sum(axis=1), k).sum())
    return hits / (rows.size * k)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", default="50000,100000")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--methods", default="ours-nndescent,ours-hnsw," + ",".join(PYNNDESCENT))
    parser.add_argument("--metric", default="cosine")
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--sample", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--progress", action="store_true", help="draw our builds' progress bars")
    parser.add_argument("--worker")
    parser.add_argument("--data")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.data, args.k, args.threads, args.metric, args.out, args.progress)
        return
    methods = args.methods.split(",")
    print(f"metric {args.metric}, k={args.k}, {args.threads} threads; recall@k tie-aware on {args.sample} rows")
    with tempfile.TemporaryDirectory() as workdir:
        for n in (int(c) for c in args.cells.split(",")):
            for kind in args.kinds.split(","):
                x = KINDS[kind](n, seed=args.seed)
                data = os.path.join(workdir, "data.npy")
                np.save(data, x)
                rows = np.random.default_rng(1).choice(n, size=min(args.sample, n), replace=False)
                results = {}
                for method in methods:
                    stats, ids = run(method, data, args.k, args.threads, args.metric, workdir,
                                     args.progress and method.startswith("ours"))
                    stats["recall"] = tie_aware_recall(x, ids, rows, args.k, args.metric)
                    results[method] = stats
                reaching = [m for m in results if m.startswith("pynndescent") and results[m]["recall"] >= 0.97]
                yardstick = min(reaching, key=lambda m: results[m]["wall"]) if reaching else None
                print(f"\n{kind}, {n} x {x.shape[1]}" + (f"; fastest pynndescent at 0.97: {yardstick}"
                                                          if yardstick else "; no pynndescent setting reached 0.97"))
                print(f"  {'method':22s} {'wall s':>7s} {'cpu s':>7s} {'recall':>7s} {'estimate':>8s} {'warned':>6s} "
                      f"{'peak MB':>8s} {'/yardstick':>10s}")
                for method, r in results.items():
                    ratio = f"{r['wall'] / results[yardstick]['wall']:10.2f}" if yardstick else f"{'-':>10s}"
                    est = f"{r['estimate']:8.4f}" if r.get("estimate") is not None else f"{'-':>8s}"
                    print(f"  {method:22s} {r['wall']:7.2f} {r['cpu']:7.2f} {r['recall']:7.4f} {est} "
                          f"{str(r.get('warned', '-')):>6s} {r['peak'] / 2**20:8.0f} {ratio}", flush=True)


if __name__ == "__main__":
    main()
