"""Demo: ingest a single-cell-like matrix zero-copy and build neighbour graphs."""

from __future__ import annotations

import time

import numpy as np

import trelk_matrix as tm
from trelk_matrix.synthetic import simulate_counts


def _timed(label: str, fn):
    start = time.perf_counter()
    result = fn()
    print(f"  {label}: {time.perf_counter() - start:.3f} s")
    return result


def main() -> None:
    n_cells, n_genes = 20_000, 2_000
    print(f"Simulating {n_cells} cells x {n_genes} genes (12 clusters, ~5% non-zeros, log1p-normalised)")
    x, _ = simulate_counts(n_cells, n_genes, density=0.05, seed=1)

    print("Ingesting through to_aligned (zero-copy adoption):")
    matrix = _timed("to_aligned + from_scipy_csr", lambda: tm.BlockCSR.from_scipy_csr(
        tm.to_aligned(x.data), tm.to_aligned(x.indices), tm.to_aligned(x.indptr), *x.shape))
    print(f"  shape={matrix.shape} nnz={matrix.nnz} ({matrix.nnz / (n_cells * n_genes):.1%} dense) "
          f"is_zero_copy={matrix.is_zero_copy}")
    copied = tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)
    print(f"  the same arrays passed directly (writeable) are copied: is_zero_copy={copied.is_zero_copy}")


if __name__ == "__main__":
    main()
