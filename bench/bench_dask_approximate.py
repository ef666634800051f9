"""The approximate graph on Dask against the single-process NN-descent, on the same N x 50 embedding.

Each build runs in a fresh process: ``trelk_matrix.dask.approximate_knn_graph`` on a LocalCluster of two worker
processes with one thread each (the workers read their row chunks from a .npy file, as they would from a store),
and ``build_knn_graph_dense(method='nndescent', num_threads=2)``. Reported: wall time, peak RSS of each process
(psutil on the worker processes, polled), tie-aware recall on 500 sampled rows against an exact float64 search
in NumPy, and the per-part costs a plan for larger data is computed from: rows per part, seconds per part task,
seconds per phase and the bytes the shuffles move.

    python bench/bench_dask_approximate.py [--n 2000000 --kind cell_types --k 15]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import psutil

import data_kinds

_POLL_SECONDS = 0.2


class PeakRss:
    """Polls the resident set size of some processes in the background and keeps each one's peak."""

    def __init__(self, pids):
        self.peaks = {pid: 0 for pid in pids}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)

    def _poll(self):
        while not self._stop.is_set():
            for pid in self.peaks:
                try:
                    self.peaks[pid] = max(self.peaks[pid], psutil.Process(pid).memory_info().rss)
                except psutil.NoSuchProcess:
                    pass
            self._stop.wait(_POLL_SECONDS)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def _load_rows(path, start, stop):
    return np.load(path, mmap_mode="r")[start:stop].copy()


def run_dask(args):
    import dask
    import dask.array as da
    import distributed

    import trelk_matrix.dask as tmd

    n, dim = np.load(args.data, mmap_mode="r").shape
    starts = list(range(0, n, args.chunk_rows))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  env={"OMP_NUM_THREADS": "1"}) as cluster, distributed.Client(cluster) as client:
        pids = list(client.run(os.getpid).values())
        rows = da.concatenate([
            da.from_delayed(dask.delayed(_load_rows, pure=True)(args.data, s, min(s + args.chunk_rows, n)),
                            shape=(min(s + args.chunk_rows, n) - s, dim), dtype=np.float32) for s in starts])
        start = time.perf_counter()
        with PeakRss(pids + [os.getpid()]) as rss, distributed.get_task_stream(client) as stream:
            graph = tmd.approximate_knn_graph(rows, args.k, part_rows=args.part_rows, fanout=args.fanout)
        seconds = time.perf_counter() - start
    phases, parts = {}, []
    for record in stream.data:
        key = record["key"]
        name = (key[0] if isinstance(key, tuple) else str(key)).rsplit("-", 1)[0]
        compute = sum(s["stop"] - s["start"] for s in record["startstops"] if s["action"] == "compute")
        phases[name] = phases.get(name, 0.0) + compute
        if name == "trelk-ann-part" and isinstance(key, tuple) and len(key) == 2:
            parts.append(compute)
    np.save(args.out, graph.ids)
    return {"seconds": seconds, "peak_rss": {"workers": [rss.peaks[p] for p in pids], "client": rss.peaks[os.getpid()]},
            "phases": phases, "part_seconds": sorted(parts), "recall_estimate": graph.recall_estimate,
            "recall_interval": graph.recall_interval}


def run_single(args):
    import trelk_matrix as tm

    x = np.load(args.data)
    start = time.perf_counter()
    with PeakRss([os.getpid()]) as rss:
        graph = tm.build_knn_graph_dense(x, args.k, method="nndescent", num_threads=2)
    seconds = time.perf_counter() - start
    np.save(args.out, graph.ids)
    return {"seconds": seconds, "peak_rss": {"process": rss.peaks[os.getpid()]},
            "recall_estimate": graph.recall_estimate, "recall_interval": graph.recall_interval}


def tie_aware_recall(x, ids, rows, k, group=16):
    """Mean over `rows` of the share of listed ids whose float64 cosine reaches the exact k-th best (self left out).
    A few sampled rows at a time: their similarities with every row take group x n doubles."""
    unit = x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30)
    hits = []
    for g in range(0, len(rows), group):
        part = rows[g:g + group]
        q = unit[part].astype(np.float64)
        sims = np.concatenate([q @ unit[s:s + 200_000].astype(np.float64).T for s in range(0, len(x), 200_000)],
                              axis=1)
        sims[np.arange(len(part)), part] = -np.inf
        kth = -np.partition(-sims, k - 1, axis=1)[:, k - 1]
        hits += [np.count_nonzero(sims[t, np.unique(ids[r][ids[r] >= 0])] >= kth[t] - 1e-12)
                 for t, r in enumerate(part)]
    return float(np.mean(np.minimum(hits, k)) / k)


def part_sizes(x, args):
    """Rows per part, routed in this process as the workers route them (the boundary margin from the same sampled
    rows' exact neighbourhoods)."""
    from trelk_matrix.dask import recall_sample, routing
    from trelk_matrix.dask.approximate_graph import DEFAULT_SEED, part_count

    n_parts, fanout = part_count(len(x), args.fanout, args.part_rows)
    centroids, offsets = routing.learn_centroids(x[routing.sample_positions(len(x), n_parts, DEFAULT_SEED)],
                                                 n_parts, "cosine", DEFAULT_SEED, fanout)
    sampled = recall_sample.sample_rows(len(x), DEFAULT_SEED)
    nearest = [recall_sample.nearest_in_block(x[s:s + 100_000], s, x[sampled], sampled, args.k, "cosine")
               for s in range(0, len(x), 100_000)]
    margin = routing.boundary_margin(recall_sample.kth_distances(nearest, args.k, len(x)), "cosine")
    counts = np.zeros(len(offsets), dtype=np.int64)
    for s in range(0, len(x), 100_000):
        chunk = routing.metric_space(x[s:s + 100_000], "cosine")
        parts = routing.route(chunk, centroids, offsets, fanout, margin).ravel()
        counts += np.bincount(parts[parts >= 0], minlength=len(offsets))
    return counts, fanout


def main():
    from trelk_matrix.dask.approximate_graph import DEFAULT_FANOUT, DEFAULT_PART_ROWS

    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=2_000_000)
    parser.add_argument("--kind", default="cell_types")
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--part-rows", type=int, default=DEFAULT_PART_ROWS)
    parser.add_argument("--fanout", type=int, default=DEFAULT_FANOUT)
    parser.add_argument("--chunk-rows", type=int, default=50_000)
    parser.add_argument("--sample", type=int, default=500)
    parser.add_argument("--run", choices=["dask", "single"], help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        print(json.dumps((run_dask if args.run == "dask" else run_single)(args)))
        return

    x = getattr(data_kinds, args.kind)(args.n, 50, seed=0)
    print(f"{args.kind} {args.n:,} x 50, k = {args.k}, part_rows = {args.part_rows:,}, fanout = {args.fanout}, "
          f"chunks of {args.chunk_rows:,} rows; {os.cpu_count()} cores (shared machine: expect noise)")
    rows = np.sort(np.random.default_rng(1).choice(args.n, min(args.sample, args.n), replace=False))
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "rows.npy")
        np.save(data, x)
        results = {}
        for how in ("single", "dask"):
            out = os.path.join(folder, f"{how}.npy")
            done = subprocess.run([sys.executable, __file__, *sys.argv[1:], "--run", how, "--data", data, "--out", out],
                                  capture_output=True, text=True, check=True)
            results[how] = json.loads(done.stdout.strip().splitlines()[-1])
            results[how]["recall"] = tie_aware_recall(x, np.load(out), rows, args.k)
            shown = {key: value for key, value in results[how].items() if key not in ("phases", "part_seconds")}
            print(f"  {how}: {json.dumps(shown)}", flush=True)
    mib = 2 ** 20
    single, dist = results["single"], results["dask"]
    print(f"single process, nndescent, 2 threads: {single['seconds']:.1f} s, peak RSS "
          f"{single['peak_rss']['process'] / mib:.0f} MiB, recall {single['recall']:.4f} "
          f"(its estimate {single['recall_estimate']:.4f})")
    print(f"Dask, 2 workers x 1 thread: {dist['seconds']:.1f} s ({dist['seconds'] / single['seconds']:.2f}x), "
          f"peak RSS per worker {', '.join(f'{r / mib:.0f}' for r in dist['peak_rss']['workers'])} MiB "
          f"(client {dist['peak_rss']['client'] / mib:.0f} MiB), recall {dist['recall']:.4f} "
          f"(its estimate {dist['recall_estimate']:.4f}, interval {dist['recall_interval'][0]:.4f} to "
          f"{dist['recall_interval'][1]:.4f})")
    print("compute seconds per phase, summed over tasks: " + ", ".join(
        f"{name} {s:.1f}" for name, s in sorted(dist["phases"].items()) if name.startswith("trelk-ann")))
    counts, fanout = part_sizes(x, args)
    parts = np.array(dist["part_seconds"])
    print(f"parts: {len(counts)}, rows per part min {counts.min():,} median {int(np.median(counts)):,} max "
          f"{counts.max():,}; seconds per part task min {parts.min():.1f} median {np.median(parts):.1f} max "
          f"{parts.max():.1f} ({np.median(parts) / np.median(counts) * 1e6:.1f} us per row)")
    copies = int(counts.sum())
    route_bytes = copies * (8 + 4 * x.shape[1])
    merge_bytes = copies * (8 + 8 * args.k)
    print(f"copies per row {copies / args.n:.3f} (fanout {fanout} at most)")
    print(f"bytes moved: rows to parts {route_bytes / mib:.0f} MiB (copies x (8-byte id + 50 float32)); lists "
          f"to the merge {merge_bytes / mib:.0f} MiB (copies x (8-byte id + k x (int32 id + float32 value)))")


if __name__ == "__main__":
    main()
