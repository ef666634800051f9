"""Single-cell-like test data: clustered cells x genes counts, log1p-normalised.

Cells fall into clusters with their own marker genes, library sizes vary from
cell to cell, and the expected counts are scaled so that a chosen fraction of
entries is non-zero, as in droplet-based RNA-seq.
"""

from __future__ import annotations

import numpy as np


def _count_scale(means: np.ndarray, library: np.ndarray, density: float) -> float:
    """Scale s such that the expected non-zero fraction of Poisson(s * lib * mean) is `density`."""
    lo, hi = 1e-9, 1e9
    for _ in range(200):
        mid = np.sqrt(lo * hi)
        frac = 1.0 - np.exp(-mid * np.outer(library, means)).mean()
        lo, hi = (mid, hi) if frac < density else (lo, mid)
    return float(np.sqrt(lo * hi))


def simulate_counts(n_cells: int, n_genes: int, *, n_clusters: int = 12, density: float = 0.05,
                    seed: int = 0, chunk: int = 4096):
    """Return (log1p-normalised scipy.sparse.csr_matrix float32, cluster label per cell)."""
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    base = rng.lognormal(mean=0.0, sigma=1.5, size=n_genes)
    profiles = np.tile(base, (n_clusters, 1))
    for c in range(n_clusters):
        markers = rng.choice(n_genes, size=max(1, n_genes // 10), replace=False)
        profiles[c, markers] *= rng.lognormal(mean=2.0, sigma=0.5, size=markers.size)
    profiles /= profiles.sum(axis=1, keepdims=True)
    labels = rng.integers(0, n_clusters, size=n_cells)
    library = rng.lognormal(mean=0.0, sigma=0.4, size=n_cells)

    sample = rng.choice(n_cells, size=min(n_cells, 512), replace=False)
    scale = _count_scale(profiles.mean(axis=0), library[sample], density)

    blocks = []
    for start in range(0, n_cells, chunk):
        stop = min(start + chunk, n_cells)
        mu = scale * library[start:stop, None] * profiles[labels[start:stop]]
        counts = sp.csr_matrix(rng.poisson(mu).astype(np.float32))
        totals = np.asarray(counts.sum(axis=1)).ravel()
        totals[totals == 0] = 1.0
        counts = sp.diags((1e4 / totals).astype(np.float32)) @ counts
        counts.data = np.log1p(counts.data)
        blocks.append(counts.astype(np.float32))
    matrix = sp.vstack(blocks, format="csr")
    matrix.sort_indices()
    return matrix, labels


def pca_embedding(matrix, n_components: int = 50, seed: int = 0) -> np.ndarray:
    """Dense float32 embedding of the rows by a randomised truncated SVD of the centred matrix."""
    rng = np.random.default_rng(seed)
    dense_mean = np.asarray(matrix.mean(axis=0)).ravel()
    n_oversample = n_components + 10
    omega = rng.standard_normal((matrix.shape[1], n_oversample)).astype(np.float32)
    y = matrix @ omega - np.outer(np.ones(matrix.shape[0], dtype=np.float32), dense_mean @ omega)
    q, _ = np.linalg.qr(y)
    b = (matrix.T @ q).T - np.outer(q.sum(axis=0), dense_mean)
    _, _, vt = np.linalg.svd(b, full_matrices=False)
    components = vt[:n_components].T.astype(np.float32)
    return (matrix @ components - dense_mean @ components).astype(np.float32)
