"""The self-graph's recall and time on several kinds of data (bench/data_kinds.py) at 50,000, 200,000 and
1,000,000 rows: ours at its defaults (and its first pass alone, `target_recall=None`, so the refinement's share
shows) against pynndescent, hnswlib, PiPNN and pyglass, each swept over a few settings from cheap to thorough and
reported at the fastest setting that reaches tie-aware recall 0.97, or at its best. Every build runs in a fresh
process; time, CPU time, peak resident memory and tie-aware recall (exact float64 distances on sampled rows) go
to bench/results/recall_kinds.json, merged with earlier runs, from which plot_recall_time.py draws the picture.

    .venv-bench/bin/python bench/bench_recall_kinds.py [--sizes 50000,200000] [--kinds atlas,...] [--metric euclidean]
        [--methods ours-hnsw,pynndescent,glass,...] [--threads 2] [--sample 2000] [--full-sweep]

A family name in --methods (pynndescent, hnswlib, pipnn, glass) sweeps its settings, a setting name (e.g.
pynndescent-scanpy, glass-ef128) runs that one alone. A sweep stops at the first setting that reaches 0.97 (its
settings go from cheap to thorough) unless --full-sweep. An anchor that is not installed, or lacks the metric, is
skipped with the reason printed.

The scale runs (`make -C bench scale`) are the same bench on the cell-type kind alone: 1,000,000 rows against
pynndescent, then 5,000,000 rows of ours alone with its progress bar (`--progress`); `make -C bench scale-kinds`
runs every kind at 1,000,000 rows.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import anchors  # noqa: E402
import recall_results  # noqa: E402
from bench_nndescent import status_bytes  # noqa: E402
from data_kinds import KINDS  # noqa: E402

SCIPY_METRIC = {"cosine": "cosine", "euclidean": "euclidean", "sqeuclidean": "sqeuclidean",
                "correlation": "correlation"}
DEFAULT_METHODS = "ours-hnsw,ours-hnsw-first-pass,ours-nndescent,ours-nndescent-first-pass,pynndescent,hnswlib," \
                  "pipnn,glass"


def worker(family: str, settings: list[str], data: str, k: int, threads: int, metric: str, out: str,
           progress: bool) -> None:
    x = np.load(data)
    stats = []
    for setting, ids, wall, cpu, extra in anchors.build(family, settings, x, k, threads, metric, progress):
        np.save(f"{out}-{setting}.npy", np.asarray(ids, dtype=np.int64))
        stats.append({"setting": setting, "wall": wall, "cpu": cpu, **extra})
    peak = status_bytes("VmHWM")
    # A file, not stdout: some builders print progress from native code, whose buffer is flushed at exit.
    with open(out + ".json", "w") as f:
        json.dump([dict(s, peak=peak) for s in stats], f)


def run(family, settings, data, k, threads, metric, workdir, progress=False):
    """One fresh process for the settings; their stats and neighbour ids."""
    out = os.path.join(workdir, "built")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads))
    # With a progress bar the worker's stderr goes to the terminal, where the bar is drawn.
    done = subprocess.run([sys.executable, __file__, "--worker", family, "--settings", ",".join(settings),
                           "--data", data, "--k", str(k), "--threads", str(threads), "--metric", metric,
                           "--out", out] + (["--progress"] if progress else []),
                          env=env, stdout=subprocess.DEVNULL, stderr=None if progress else subprocess.PIPE,
                          text=True, timeout=4 * 3600)
    if done.returncode != 0:
        raise RuntimeError(f"{family} {settings} failed:\n{(done.stderr or '')[-3000:]}")
    with open(out + ".json") as f:
        stats = json.load(f)
    return [(s, np.load(f"{out}-{s['setting']}.npy")) for s in stats]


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


def measure(x, kind, groups, args, workdir) -> list[dict]:
    n = x.shape[0]
    data = os.path.join(workdir, "data.npy")
    np.save(data, x)
    rows = np.random.default_rng(1).choice(n, size=min(args.sample, n), replace=False)
    entries = []
    for group in groups:
        family = anchors.family_of(group[0])
        reason = anchors.unavailable(family, args.metric)
        if reason:
            print(f"  skipped {family}: {reason}", flush=True)
            continue
        one_build = anchors.FAMILIES[family][3]
        for batch in [group] if one_build else [[s] for s in group]:
            for stats, ids in run(family, batch, data, args.k, args.threads, args.metric, workdir,
                                  args.progress and family == "ours"):
                stats.update(n=n, kind=kind, metric=args.metric, k=args.k, threads=args.threads, family=family,
                             recall=tie_aware_recall(x, ids, rows, args.k, args.metric), sample=int(rows.size))
                entries.append(stats)
            if not args.full_sweep and family != "ours" and entries[-1]["recall"] >= recall_results.TARGET:
                break
    return entries


def print_table(entries: list[dict], kind: str, n: int, dim: int) -> None:
    chosen = {id(e) for e in recall_results.reported(entries).values()}
    reaching = [e for e in entries if e["family"] == "pynndescent" and e["recall"] >= recall_results.TARGET]
    yardstick = min(reaching, key=lambda e: e["wall"]) if reaching else None
    print(f"\n{kind}, {n} x {dim}" + (f"; fastest pynndescent at 0.97: {yardstick['setting']}" if yardstick
                                      else "; no pynndescent setting reached 0.97"))
    print(f"  {'setting':28s} {'wall s':>8s} {'cpu s':>8s} {'recall':>7s} {'estimate':>8s} {'warned':>6s} "
          f"{'peak MB':>8s} {'/yardstick':>10s}")
    for e in entries:
        ratio = f"{e['wall'] / yardstick['wall']:10.2f}" if yardstick else f"{'-':>10s}"
        est = f"{e['estimate']:8.4f}" if e.get("estimate") is not None else f"{'-':>8s}"
        mark = "*" if id(e) in chosen else " "
        print(f" {mark}{e['setting']:28s} {e['wall']:8.2f} {e['cpu']:8.2f} {e['recall']:7.4f} {est} "
              f"{str(e.get('warned', '-')):>6s} {e['peak'] / 2**20:8.0f} {ratio}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", "--cells", dest="sizes", default="50000,200000")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--methods", default=DEFAULT_METHODS)
    parser.add_argument("--metric", default="euclidean")
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--sample", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--full-sweep", action="store_true", help="every setting, past the first reaching 0.97")
    parser.add_argument("--results", default=recall_results.DEFAULT_PATH, help="JSON file the entries merge into")
    parser.add_argument("--progress", action="store_true", help="draw our builds' progress bars")
    parser.add_argument("--worker")
    parser.add_argument("--settings")
    parser.add_argument("--data")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.settings.split(","), args.data, args.k, args.threads, args.metric, args.out,
               args.progress)
        return
    groups = anchors.expand(args.methods.split(","))
    print(f"metric {args.metric}, k={args.k}, {args.threads} threads; recall@k tie-aware on {args.sample} rows; "
          f"* marks the setting each builder is reported at (fastest reaching {recall_results.TARGET}, or best)")
    with tempfile.TemporaryDirectory() as workdir:
        for n in (int(c) for c in args.sizes.split(",")):
            for kind in args.kinds.split(","):
                x = KINDS[kind](n, seed=args.seed)
                entries = measure(x, kind, groups, args, workdir)
                recall_results.merge(entries, args.results)
                print_table(entries, kind, n, x.shape[1])
    print(f"\nresults merged into {args.results}; `make -C bench plot` draws them")


if __name__ == "__main__":
    main()
