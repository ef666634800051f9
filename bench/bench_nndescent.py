"""All-points k-NN graph of a PCA-like embedding by NN-descent: ours against pynndescent (tuned to recall@15
0.97 and at scanpy's own settings), hnswlib, faiss HNSW and usearch, all in one run, each method in a fresh
process. Reports wall and CPU time, recall@k against an exact float64 reference on sampled rows, peak memory
growth per point, what determinism costs, and recall on data with many duplicate and all-zero rows.

    .venv-bench/bin/python bench/bench_nndescent.py [--cells 100000] [--large 1000000] [--threads 2]
        [--metric cosine|euclidean|sqeuclidean|correlation]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_hnsw_graph import drop_self, embedding  # noqa: E402  (the same PCA-like data as the HNSW benchmark)


def prepared(x: np.ndarray, metric: str) -> tuple[np.ndarray, np.ndarray]:
    """Rows in float64 and per-row offsets such that p[i] @ p[j] - off[i] - off[j] ranks pairs as `metric` does,
    higher first: unit rows for cosine, centred unit rows for correlation, raw rows less half their squared norms
    for (sq)euclidean."""
    p = x.astype(np.float64)
    if metric == "correlation":
        p -= p.mean(axis=1, keepdims=True)
    if metric in ("cosine", "correlation"):
        norms = np.linalg.norm(p, axis=1)
        return p / np.where(norms == 0, 1.0, norms)[:, None], np.zeros(len(p))
    if metric in ("euclidean", "sqeuclidean"):
        return p, 0.5 * np.einsum("ij,ij->i", p, p)
    raise ValueError(f"no self-graph under metric {metric}")


def exact_rows(x: np.ndarray, rows: np.ndarray, k: int, metric: str = "cosine") -> tuple[np.ndarray, np.ndarray]:
    """Exact neighbours of `rows` (self excluded) under `metric` in float64, and each row's k-th best score."""
    u, off = prepared(x, metric)
    ids = np.empty((rows.size, k), dtype=np.int64)
    kth = np.empty(rows.size)
    step = max(1, (1 << 24) // x.shape[0])  # ~128 MB of scores at a time
    for start in range(0, rows.size, step):
        part = rows[start:start + step]
        s = u[part] @ u.T - off[part, None] - off[None, :]
        s[np.arange(part.size), part] = -np.inf
        top = np.argpartition(-s, k, axis=1)[:, :k]
        ids[start:start + part.size] = top
        kth[start:start + part.size] = np.take_along_axis(s, top, axis=1).min(axis=1)
    return ids, kth


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def tie_aware_recall(x: np.ndarray, found: np.ndarray, rows: np.ndarray, kth: np.ndarray,
                     metric: str = "cosine") -> float:
    """A listed row counts when its exact score reaches the exact k-th best (ties among duplicates)."""
    u, off = prepared(x, metric)
    hits = 0
    for r, row in enumerate(rows):
        ids = found[row][(found[row] >= 0) & (found[row] != row)]
        scores = u[ids] @ u[row] - off[ids] - off[row]
        hits += min(int(np.sum(scores >= kth[r] - 1e-12 * (1 + abs(kth[r])))), found.shape[1])
    return hits / (rows.size * found.shape[1])


# ---- worker side: one method, in a fresh process ------------------------------------------------------------


def status_bytes(field: str) -> int:
    """VmRSS / VmHWM of this process (ru_maxrss would carry the parent's peak across exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def build(method: str, x: np.ndarray, k: int, threads: int, metric: str = "cosine") -> np.ndarray:
    n = x.shape[0]
    if method.startswith("ours"):
        import trelk_matrix as tm
        kwargs = {"ours-unordered": {"deterministic": False},
                  "ours-fast": {"internal_degree": 16, "max_candidates": 20}}.get(method, {})
        graph = tm.build_knn_graph_dense(x, k, method="nndescent", num_threads=threads, metric=metric, **kwargs)
        return graph.to_numpy()[0].reshape(n, k)
    if method.startswith("pynndescent"):
        from pynndescent import NNDescent
        if method == "pynndescent-scanpy":
            # What scanpy passes for its umap neighbours (n_neighbors counts the cell itself).
            kwargs = dict(n_neighbors=k + 1, n_trees=min(64, 5 + int(round(n ** 0.5 / 20.0))),
                          n_iters=max(5, int(round(np.log2(n)))), max_candidates=60, low_memory=True)
        elif method == "pynndescent-tuned":
            kwargs = dict(n_neighbors=k + 1, max_candidates=40)
        elif method == "pynndescent-fast":  # fewer candidates: cheaper, for a comparison near recall 0.97
            kwargs = dict(n_neighbors=k + 1, max_candidates=16)
        else:  # pynndescent-tuned-large: what reached 0.97 at a million rows
            kwargs = dict(n_neighbors=30, max_candidates=40)
        nnd = NNDescent(x, metric=metric, random_state=0, n_jobs=threads, compressed=False, **kwargs)
        labels = nnd.neighbor_graph[0]
        return drop_self(labels[:, :kwargs["n_neighbors"]][:, : k + 1], k)
    unit = x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30)
    ef = max(2 * k, 64)
    if method == "hnswlib":
        import hnswlib
        space = {"cosine": "cosine", "euclidean": "l2", "sqeuclidean": "l2"}[metric]
        index = hnswlib.Index(space=space, dim=x.shape[1])
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
        index.set_num_threads(threads)
        index.add_items(x, np.arange(n))
        index.set_ef(ef)
        return drop_self(index.knn_query(x, k=k + 1)[0].astype(np.int64), k)
    if method == "faiss-hnsw":
        import faiss
        faiss.omp_set_num_threads(threads)
        index = faiss.IndexHNSWFlat(x.shape[1], 16, faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = 200
        index.add(unit)
        index.hnsw.efSearch = ef
        return drop_self(index.search(unit, k + 1)[1], k)
    if method == "usearch":
        from usearch.index import Index
        index = Index(ndim=x.shape[1], metric="cos", connectivity=16, expansion_add=200, expansion_search=ef)
        index.add(np.arange(n), x, threads=threads)
        return drop_self(index.search(x, k + 1, threads=threads).keys.astype(np.int64), k)
    raise ValueError(f"unknown method {method}")


def check_metric(method: str, metric: str) -> None:
    """The peers compared here only under cosine (hnswlib also under euclidean)."""
    if metric == "cosine" or method.startswith(("ours", "pynndescent")):
        return
    if method == "hnswlib" and metric in ("euclidean", "sqeuclidean"):
        return
    raise SystemExit(f"{method} is not benchmarked under metric {metric}")


def worker(method: str, data: str, k: int, threads: int, out: str, metric: str) -> None:
    x = np.load(data)
    if method.startswith("pynndescent"):  # numba's compilation is not part of the build
        build(method, x[:3000].copy(), k, threads, metric)
    base = status_bytes("VmRSS")
    wall, cpu = time.perf_counter(), time.process_time()
    ids = build(method, x, k, threads, metric)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    peak = status_bytes("VmHWM")
    np.save(out, ids.astype(np.int64))
    print(json.dumps({"wall": wall, "cpu": cpu, "grown": max(0, peak - base)}))


# ---- driver ------------------------------------------------------------------------------------------------


def run(method: str, data: str, k: int, threads: int, workdir: str, metric: str) -> tuple[dict, np.ndarray]:
    out = os.path.join(workdir, f"{method}.npy")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads))
    done = subprocess.run([sys.executable, __file__, "--worker", method, "--data", data, "--k", str(k),
                           "--threads", str(threads), "--out", out, "--metric", metric], env=env,
                          capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(f"{method} failed:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1]), np.load(out)


def table(title: str, x: np.ndarray, methods: list[str], k: int, threads: int, sample: int, workdir: str,
          metric: str) -> dict:
    for method in methods:
        check_metric(method, metric)
    n = x.shape[0]
    data = os.path.join(workdir, f"data-{n}.npy")
    np.save(data, x)
    rows = np.random.default_rng(1).choice(n, size=min(sample, n), replace=False)
    truth, _ = exact_rows(x, rows, k, metric)
    results = {}
    for method in methods:
        stats, ids = run(method, data, k, threads, workdir, metric)
        stats["recall"] = recall(ids[rows], truth)
        stats["digest"] = hashlib.sha256(ids.tobytes()).hexdigest()[:12]
        results[method] = stats
    print(f"\n{title}: {n} x {x.shape[1]}, {metric}, k={k}, {threads} threads, recall@{k} on {rows.size} sampled "
          "rows")
    print(f"  {'method':28s} {'wall s':>8s} {'cpu s':>8s} {'wall/ours':>9s} {'recall':>7s} {'peak B/pt':>10s}")
    ours = results[methods[0]]["wall"]
    for method, r in results.items():
        print(f"  {method:28s} {r['wall']:8.2f} {r['cpu']:8.2f} {r['wall'] / ours:9.2f} {r['recall']:7.4f} "
              f"{r['grown'] / n:10.0f}")
    return results


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--large", type=int, default=1_000_000, help="0 skips the large table")
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--sample", type=int, default=5_000)
    parser.add_argument("--only-large", action="store_true")
    parser.add_argument("--metric", default="cosine", choices=["cosine", "euclidean", "sqeuclidean", "correlation"])
    parser.add_argument("--methods", default="ours,ours-unordered,ours-fast,pynndescent-tuned,pynndescent-fast,"
                        "pynndescent-scanpy,hnswlib,faiss-hnsw,usearch",
                        help="first table; the first two must be ours and ours-unordered")
    parser.add_argument("--worker")
    parser.add_argument("--data")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.data, args.k, args.threads, args.out, args.metric)
        return

    k, threads = args.k, args.threads
    with tempfile.TemporaryDirectory() as workdir:
        if not args.only_large:
            small_tables(args, workdir)
        if args.large:
            big = embedding(args.large, args.dims)
            large = table("Large PCA-like embedding", big, ["ours", "pynndescent-tuned-large"], k, threads,
                          min(args.sample, 2_000), workdir, args.metric)
            ratio = large["ours"]["wall"] / large["pynndescent-tuned-large"]["wall"]
            print(f"  ours / pynndescent: wall {ratio:.2f}")


def small_tables(args, workdir: str) -> None:
    k, threads = args.k, args.threads
    x = embedding(args.cells, args.dims)
    main_rows = table("PCA-like embedding", x, args.methods.split(","), k, threads, args.sample, workdir, args.metric)
    ours, unordered = main_rows["ours"], main_rows["ours-unordered"]
    tuned = main_rows["pynndescent-tuned"]
    print(f"  ours / pynndescent tuned: wall {ours['wall'] / tuned['wall']:.2f}, cpu {ours['cpu'] / tuned['cpu']:.2f}"
          f"  (target <= 0.5 at recall >= 0.97)")
    print(f"  determinism cost: wall {ours['wall'] / unordered['wall'] - 1:+.1%}, "
          f"cpu {ours['cpu'] / unordered['cpu'] - 1:+.1%}  (target <= 15 %)")

    data = os.path.join(workdir, "data-one-thread.npy")
    np.save(data, x)
    _, one = run("ours", data, k, 1, workdir, args.metric)
    same = hashlib.sha256(one.tobytes()).hexdigest()[:12] == ours["digest"]
    print(f"  ours with 1 thread gives the same ids as with {threads}: {same}")

    # Many duplicate rows and all-zero rows: recall counts ties at the k-th similarity.
    rng = np.random.default_rng(3)
    dup = x.copy()
    copies = rng.choice(args.cells, args.cells // 5, replace=False)
    dup[copies] = dup[rng.choice(args.cells, copies.size)]
    dup[rng.choice(args.cells, args.cells // 50, replace=False)] = 0.0
    data = os.path.join(workdir, "data-dup.npy")
    np.save(data, dup)
    rows = np.random.default_rng(1).choice(args.cells, size=min(args.sample, args.cells), replace=False)
    _, kth = exact_rows(dup, rows, k, args.metric)
    stats, ids = run("ours", data, k, threads, workdir, args.metric)
    print(f"\nWith 20 % duplicated rows and 2 % all-zero rows: ours {stats['wall']:.2f} s wall, tie-aware "
          f"recall@{k} {tie_aware_recall(dup, ids, rows, kth, args.metric):.4f}")


if __name__ == "__main__":
    main()
