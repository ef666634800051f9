"""Demo: ingest a single-cell-like matrix zero-copy and build neighbour graphs."""

from __future__ import annotations

import os
import tempfile
import time

import numpy as np

import trelk_matrix as tm
from trelk_matrix._sidecar import sidecar_path
from trelk_matrix.synthetic import pca_embedding, simulate_counts


def _timed(label: str, fn):
    start = time.perf_counter()
    result = fn()
    print(f"  {label}: {time.perf_counter() - start:.3f} s")
    return result


def main() -> None:
    n_cells, n_genes = 20_000, 2_000
    print(f"Simulating {n_cells} cells x {n_genes} genes (12 clusters, ~5% non-zeros, log1p-normalised)")
    x, labels = simulate_counts(n_cells, n_genes, density=0.05, seed=1)

    print("Ingesting through to_aligned (zero-copy adoption):")
    matrix = _timed("to_aligned + from_scipy_csr", lambda: tm.BlockCSR.from_scipy_csr(
        tm.to_aligned(x.data), tm.to_aligned(x.indices), tm.to_aligned(x.indptr), *x.shape))
    print(f"  shape={matrix.shape} nnz={matrix.nnz} ({matrix.nnz / (n_cells * n_genes):.1%} dense) "
          f"is_zero_copy={matrix.is_zero_copy}")
    copied = tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)
    print(f"  the same arrays passed directly (writeable) are copied: is_zero_copy={copied.is_zero_copy}")

    n_exact, k = 3_000, 15
    print(f"Exact cosine k-NN graph of the first {n_exact} cells (method='brute', k={k}):")
    head = x[:n_exact]
    subset = tm.BlockCSR.from_scipy_csr(head.data, head.indices, head.indptr, *head.shape)
    graph = _timed("build_knn_graph", lambda: tm.build_knn_graph(subset, k))
    ids, sims, _ = graph.to_numpy()
    ids = ids.reshape(n_exact, k)
    filled = ids >= 0
    same = labels[:n_exact][:, None] == labels[np.where(filled, ids, 0)]
    print(f"  {same[filled].mean():.1%} of neighbours share the cell's simulated cluster; "
          f"median similarity {np.median(sims):.3f}")

    n_pcs = 50
    print(f"PCA embedding ({n_pcs} components) of all {n_cells} cells:")
    emb = _timed("randomised PCA", lambda: pca_embedding(x, n_pcs))
    print(f"Approximate k-NN graph over the embedding (build_knn_graph_dense, HNSW, k={k}, simd_isa={tm.simd_isa()}):")
    graph = _timed("build_knn_graph_dense", lambda: tm.build_knn_graph_dense(emb, k))
    approx = graph.to_numpy()[0].reshape(n_cells, k)
    sample = np.random.default_rng(0).choice(n_cells, size=2_000, replace=False)
    exact = _exact_neighbours(emb, sample, k)
    hits = np.mean([len(set(a) & set(e)) / k for a, e in zip(approx[sample], exact)])
    print(f"  recall@{k} against the exact graph (2,000 sampled cells): {hits:.4f}")

    n_atlas = n_cells - 2_000
    print(f"Atlas index of {n_atlas} cells, saved, reloaded and queried with {n_cells - n_atlas} new cells:")
    index = tm.HnswIndex(dim=n_pcs, capacity=n_atlas)
    _timed("add_dense", lambda: index.add_dense(emb[:n_atlas]))
    index.set_labels([f"cell-{i:06d}" for i in range(n_atlas)])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "atlas.hnsw")
        _timed("save_index", lambda: index.save_index(path))
        print(f"  files: {os.path.getsize(path) / 2**20:.1f} MB payload + "
              f"{os.path.getsize(sidecar_path(path)) / 2**10:.0f} KB sidecar")
        loaded = _timed("load_index (with CRC-32 check)", lambda: tm.HnswIndex.load_index(path))
    answer = _timed("query_dense", lambda: loaded.query_dense(emb[n_atlas:], k))
    ids = answer.to_numpy()[0].reshape(-1, k)
    votes = labels[:n_atlas][ids]
    predicted = np.array([np.bincount(v).argmax() for v in votes])
    print(f"  {len(loaded)} cells loaded with labels like {loaded.labels[0]!r}; nearest atlas cell of the first "
          f"new cell: {loaded.labels[ids[0, 0]]!r}")
    print(f"  cluster transferred by neighbour vote matches the simulated cluster for "
          f"{np.mean(predicted == labels[n_atlas:]):.1%} of new cells")


def _exact_neighbours(emb: np.ndarray, rows: np.ndarray, k: int) -> np.ndarray:
    unit = emb / np.linalg.norm(emb, axis=1, keepdims=True)
    sims = unit[rows] @ unit.T
    sims[np.arange(rows.size), rows] = -np.inf
    return np.argpartition(-sims, k, axis=1)[:, :k]


if __name__ == "__main__":
    main()
