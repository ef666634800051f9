"""The Dask layer: overhead of the exact graph on a two-worker LocalCluster
against the single-process search, and a scaling model built from measured
task times.

1. Exact graph of a single-cell-like CSR matrix (default 50,000 x 2,000,
   ~5 % non-zeros, k = 15): ``build_knn_graph`` in this process with two
   OpenMP threads, against ``trelk_matrix.dask.exact_knn_graph`` on a
   LocalCluster of two worker processes with one thread each, (a) with the
   rows already held by the workers (as when workers read their chunks from
   a store) and (b) end to end, shipping the matrix from this process. The
   results are checked bit for bit.
2. Scaling on paper: per-pair throughput of one block pair task (cell pairs
   per second per core, measured here on one thread for two block sizes), the
   merge cost per block, and the scheduler cost per task (from the cluster
   run's task stream), give the time of the exact graph of 1M and 10M cells on
   16, 64 and 256 cores.
3. Sharded index: query time of one shard for several shard sizes (measured),
   the measured query throughput of 1, 2 and 4 shards on the cluster, and the
   modelled throughput of a 50M-cell reference against the shard count.

    .venv-bench/bin/python bench/bench_dask.py [--cells 50000 --genes 2000 --density 0.05 --k 15 --blocks 5]
"""

from __future__ import annotations

import argparse
import math
import os
import resource
import tempfile
import time

import numpy as np
import psutil

import trelk_matrix as tm
from trelk_matrix.synthetic import simulate_counts


def best_of(repeats, fn):
    best, result = math.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def own_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _process_cpu(dask_worker=None, dask_scheduler=None):
    times = psutil.Process().cpu_times()
    return times.user + times.system


def cluster_cpu(client):
    """CPU seconds used so far by the workers, the scheduler and this process."""
    workers = client.run(_process_cpu)
    return sum(workers.values()) + client.run_on_scheduler(_process_cpu) + own_cpu()


def block_csr(x):
    return tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)


def pair_rate(x, size):
    """Cell pairs per second of one off-diagonal block pair task on one thread."""
    a, b = block_csr(x[:size]), block_csr(x[size:2 * size])
    _, seconds = best_of(2, lambda: tm.block_pair_knn(a, 0, 15, b, size))
    return size * size / seconds, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--density", type=float, default=0.05)
    parser.add_argument("--k", type=int, default=15)
    # Blocks of 10,000 rows at the default size: a pair task then takes about a second. A block pair's lists start
    # empty and admit more pairs than the whole search's, whose lists have long been full: with 10 blocks of 5,000
    # (tasks of 0.3 s) splitting alone cost 1.38x the single process's CPU, with 5 of 10,000 1.17x.
    parser.add_argument("--blocks", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()

    import dask.array as da
    import distributed

    import trelk_matrix.dask as tmd
    from trelk_matrix.dask.topk_merge import merge_lists

    x, _ = simulate_counts(args.cells, args.genes, density=args.density, seed=0)
    x.sort_indices()
    k = args.k
    print(f"matrix {x.shape[0]:,} x {x.shape[1]:,}, {x.nnz / (x.shape[0] * x.shape[1]):.2%} non-zeros, k = {k}; "
          f"kernel level {tm.simd_isa()}; {os.cpu_count()} cores (shared machine: expect noise)")

    # ---- 1. overhead ----------------------------------------------------------
    whole = block_csr(x)
    cpu0 = own_cpu()
    (single, single_s) = best_of(args.repeats, lambda: tm.build_knn_graph(whole, k))
    single_cpu = (own_cpu() - cpu0) / args.repeats
    ref_ids, ref_sims, _ = single.to_numpy()
    print(f"\nsingle process, OpenMP threads = OMP_NUM_THREADS or all cores "
          f"({os.environ.get('OMP_NUM_THREADS', os.cpu_count())}): {single_s:.2f} s")

    block = math.ceil(args.cells / args.blocks)
    # The same block pairs and merges in this process, one thread, no
    # cluster: what splitting into blocks costs before any scheduling.
    local_rows = da.from_array(x, chunks=(block, x.shape[1]), asarray=False)
    cpu0 = own_cpu()
    _, serial_s = best_of(1, lambda: tmd.exact_knn_graph(local_rows, k, scheduler="sync"))
    serial_cpu = own_cpu() - cpu0
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
        env={"OMP_NUM_THREADS": "1"},
    ) as cluster, distributed.Client(cluster) as client:
        rows = da.from_array(x, chunks=(block, x.shape[1]), asarray=False)
        held = client.persist(rows)
        distributed.wait(held)

        def on_cluster(source):
            return tmd.exact_knn_graph(source, k)

        held_s, held_cpu, records = math.inf, math.inf, None
        for _ in range(args.repeats):  # keep the fastest run with its own CPU time and task stream
            cpu0 = cluster_cpu(client)
            with distributed.get_task_stream(client) as stream:
                graph, seconds = best_of(1, lambda: on_cluster(held))
            cpu = cluster_cpu(client) - cpu0
            if seconds < held_s:
                held_s, held_cpu, records = seconds, cpu, stream.data
        ids, sims, _ = graph.to_numpy()
        identical = np.array_equal(ids, ref_ids) and np.array_equal(sims.view(np.uint32), ref_sims.view(np.uint32))
        _, shipped_s = best_of(1, lambda: on_cluster(rows))

        pair_s, merge_s = [], []
        for record in records:
            key = record["key"]
            name = key[0] if isinstance(key, tuple) else str(key)
            for s in record["startstops"]:
                if s["action"] == "compute":
                    (pair_s if "knn-pair" in name else merge_s if "knn-merge" in name else []).append(
                        s["stop"] - s["start"])
        pair_s, merge_s = np.array(pair_s), np.array(merge_s)
        n_pairs = args.blocks * (args.blocks + 1) // 2

        # ---- 3a. sharded index, measured on the cluster ------------------------
        dim, n_ref, n_query, kq = 50, 40_000, 4_000, 15
        rng = np.random.default_rng(1)
        centers = rng.normal(size=(30, dim))
        ref = (centers[rng.integers(0, 30, n_ref)] + 0.4 * rng.normal(size=(n_ref, dim))).astype(np.float32)
        queries = (centers[rng.integers(0, 30, n_query)] + 0.4 * rng.normal(size=(n_query, dim))).astype(np.float32)
        sharded = []
        for shards in (1, 2, 4):
            with tempfile.TemporaryDirectory() as folder:
                index = tmd.build_sharded_index(da.from_array(ref, chunks=(n_ref // shards, dim)), folder)
                qrows = client.persist(da.from_array(queries, chunks=(n_query // 8, dim)))
                distributed.wait(qrows)
                index.query(qrows, kq)  # loads and caches the shards on the workers
                got, q_s = best_of(args.repeats, lambda: index.query(qrows, kq))
                found = got.to_numpy()[0].reshape(-1, kq)
                sharded.append((shards, n_query / q_s, found))

    print(f"two-worker LocalCluster, one thread each, {args.blocks} row blocks of {block:,} "
          f"({n_pairs} pair tasks): rows held by the workers {held_s:.2f} s ({held_s / single_s:.2f}x the single "
          f"process, target <= 1.3x); shipping the matrix from this process {shipped_s:.2f} s "
          f"({shipped_s / single_s:.2f}x); bit-identical to the single process: {identical}")
    print(f"  pair tasks: {pair_s.size} per run, {pair_s.sum():.2f} s of compute in all, median "
          f"{np.median(pair_s) * 1e3:.0f} ms; merge tasks: {merge_s.sum():.2f} s in all")
    print(f"  CPU time (less sensitive to the other load on the machine): single process {single_cpu:.1f} s, "
          f"the same block pairs and merges run one after another in this process {serial_cpu:.1f} s = "
          f"{serial_cpu / single_cpu:.2f}x (the cost of splitting), cluster (workers + scheduler + client, rows held) "
          f"{held_cpu:.1f} s = {held_cpu / single_cpu:.2f}x")

    # ---- 2. scaling model -----------------------------------------------------
    rates = []
    for size in (2_500, 5_000):
        rate, seconds = pair_rate(x, size)
        rates.append(rate)
        print(f"measured: one {size:,} x {size:,} block pair on one thread {seconds:.3f} s = {rate / 1e6:.0f}M "
              f"cell pairs/s")
    rate = min(rates)
    merge_per_row = merge_s.sum() / args.cells  # seconds per row for all of a row's merges
    per_task = max(0.0, held_cpu - serial_cpu) / (n_pairs + args.blocks)
    print(f"measured: merge cost {merge_per_row * 1e6:.1f} us per row ({args.blocks} pieces, fan-in 8); "
          f"cluster CPU beyond the same tasks run in one process (scheduler, transfer, serialisation): "
          f"{per_task * 1e3:.2f} ms per task")
    nnz_row = x.nnz / x.shape[0]
    print("\nmodel: T(N, C) = N^2 / (2 r C) + N m(N/B) / C + tasks(N/B) s / C + transfer, with r = "
          f"{rate / 1e6:.0f}M pairs/s/core, m = merge per row (grows with the block count, fan-in 8), s = "
          f"{per_task * 1e3:.2f} ms/task overhead, B = block rows chosen so a task takes ~10 s; transfer: every "
          f"pair task fetches two blocks of B x {nnz_row:.0f} entries x 8 bytes at an assumed 1 GB/s per core")
    print(f"{'cells':>12} {'cores':>6} {'block':>8} {'tasks':>9} {'compute':>10} {'merge':>8} {'sched':>8} "
          f"{'transfer':>9} {'total':>10}")
    for n in (1_000_000, 10_000_000):
        b = int(math.sqrt(10 * rate))  # a pair task of ~10 s
        nb = math.ceil(n / b)
        tasks = nb * (nb + 1) // 2 + nb * math.ceil(nb / 7)
        for cores in (16, 64, 256):
            compute = n * n / (2 * rate * cores)
            merge = n * merge_per_row * (nb / args.blocks) / cores
            sched = tasks * per_task / cores
            transfer = nb * (nb + 1) / 2 * 2 * b * nnz_row * 8 / 1e9 / cores
            total = compute + merge + sched + transfer
            print(f"{n:>12,} {cores:>6} {b:>8,} {tasks:>9,} {compute:>9.0f}s {merge:>7.0f}s {sched:>7.0f}s "
                  f"{transfer:>8.0f}s {total / 60:>8.1f}min")

    # ---- 3b. sharded index ----------------------------------------------------
    print(f"\nsharded index, {n_ref:,} x {dim} clustered reference, {n_query:,} queries, k = {kq}, on the cluster:")
    exact = np.argsort(-((queries / np.linalg.norm(queries, axis=1)[:, None])
                         @ (ref / np.linalg.norm(ref, axis=1)[:, None]).T), axis=1)[:, :kq]
    for shards, qps, found in sharded:
        rec = np.mean([len(set(a) & set(b)) / kq for a, b in zip(found, exact)])
        print(f"  measured: {shards} shard(s): {qps:,.0f} queries/s, recall@{kq} {rec:.4f}")
    sizes, per_query = [], []
    for size in (5_000, 10_000, 20_000, 40_000):
        index = tm.HnswIndex(dim, size, num_threads=1)
        index.add_dense(ref[:size])
        _, q_s = best_of(args.repeats, lambda: index.query_dense(queries, kq, num_threads=1))
        sizes.append(size)
        per_query.append(q_s / n_query)
        print(f"  measured: one shard of {size:,}: {q_s / n_query * 1e6:.0f} us per query on one thread")
    exponent, log_a = np.polyfit(np.log(sizes), np.log(per_query), 1)
    pieces = [(np.zeros((n_query, kq), np.int32), np.zeros((n_query, kq), np.float32)) for _ in range(8)]
    _, merge_q = best_of(args.repeats, lambda: merge_lists(kq, pieces))
    merge_q /= n_query * 8  # per query and per shard list
    print(f"  fit: t_q(n) = {math.exp(log_a) * 1e6:.3f} n^{exponent:.2f} us (the extrapolation is the model's weakest "
          f"part); merging costs {merge_q * 1e6:.2f} us per query and shard. A query visits every shard, so with S "
          f"shards on C cores: throughput = C / (S (t_q(N/S) + merge))")
    n_atlas = 50_000_000
    for cores in (64, 256):
        for shards in (16, 64, 256):
            t = shards * (math.exp(log_a) * (n_atlas / shards) ** exponent + merge_q)
            print(f"  model: {n_atlas:,} cells in {shards} shards of {n_atlas // shards:,} on {cores} cores: "
                  f"{cores / t:,.0f} queries/s")


if __name__ == "__main__":
    main()
