"""What the recall target costs on a scanpy-sized embedding: KNNTransformer.fit_transform (the search
sc.pp.neighbors runs) at the default target_recall and with target_recall=None, alternating, each with its recall
against an exact float64 search on sampled cells.

    .venv-bench/bin/python bench/bench_refinement_cost.py [--cells 50000 --genes 2000 --repeats 2 --metric euclidean]

The embedding is trelk_matrix.synthetic's: simulated counts, log1p-normalised, and their 50-component PCA.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np

import trelk_matrix as tm
from bench_hnsw_graph import exact_graph, recall
from trelk_matrix.synthetic import pca_embedding, simulate_counts


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--repeats", type=int, default=2, help="alternating runs of each setting")
    parser.add_argument("--recall-sample", type=int, default=2_000)
    parser.add_argument("--metric", default="euclidean", choices=["cosine", "euclidean", "sqeuclidean", "correlation"])
    args = parser.parse_args()
    counts, _ = simulate_counts(args.cells, args.genes, seed=1)
    x = pca_embedding(counts, 50)
    sample = np.random.default_rng(1).choice(args.cells, size=min(args.recall_sample, args.cells), replace=False)
    truth = exact_graph(x, args.k, sample, args.metric)

    settings = {"target_recall=0.97 (default)": tm.KNNTransformer().target_recall, "target_recall=None": None}
    runs = {name: [] for name in settings}
    for _ in range(args.repeats):
        for name, target in settings.items():
            model = tm.KNNTransformer(n_neighbors=args.k, metric=args.metric, n_jobs=-1, target_recall=target)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                start = time.perf_counter()
                graph = model.fit_transform(x)
                seconds = time.perf_counter() - start
            ids = graph.indices.reshape(args.cells, args.k + 1)[:, 1:]
            warned = any(issubclass(w.category, tm.RecallWarning) for w in caught)
            runs[name].append((seconds, recall(ids[sample], truth), model.recall_estimate_, warned,
                               model.effective_algorithm_))

    print(f"{args.cells} x 50 PCA of simulated counts ({args.genes} genes), {args.metric}, k = {args.k}, "
          f"KNNTransformer.fit_transform on every core, median of {args.repeats} alternating runs; recall@{args.k} "
          f"on {sample.size} sampled cells against the exact graph\n")
    print("| setting | search | time | recall | estimate | RecallWarning |")
    print("|---|---|---:|---:|---:|---|")
    for name, results in runs.items():
        seconds = float(np.median([r[0] for r in results]))
        _, rec, estimate, warned, algorithm = results[-1]
        shown = "-" if estimate is None else f"{estimate:.3f}"
        print(f"| {name} | {algorithm} | {seconds:.2f} s | {rec:.3f} | {shown} | {'yes' if warned else 'no'} |")


if __name__ == "__main__":
    main()
