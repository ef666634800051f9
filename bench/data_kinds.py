"""Kinds of 50-D embeddings that stress an approximate k-NN graph differently, all drawn from a seed.

None of them is the data the builders' defaults were chosen on; they stand in for the shapes single-cell
embeddings take: many cell types with their own full-rank covariance, a branching trajectory of low intrinsic
dimension, clusters of very uneven size and spread, exact duplicate cells, the PCA of simulated counts, and a
structureless Gaussian cloud (hard for every method)."""

from __future__ import annotations

import numpy as np


def cell_types(n: int, dim: int = 50, seed: int = 0, types: int = 30) -> np.ndarray:
    """Cell types of unequal size, each a Gaussian with its own random full-rank covariance."""
    rng = np.random.default_rng(seed)
    centres = 3.0 * rng.standard_normal((types, dim)) / np.sqrt(np.arange(1, dim + 1)) ** 0.5
    sizes = rng.dirichlet(np.full(types, 2.0))
    label = rng.choice(types, size=n, p=sizes)
    out = np.empty((n, dim), dtype=np.float32)
    for t in range(types):
        rows = np.flatnonzero(label == t)
        mixing = rng.standard_normal((dim, dim)) * (0.6 / np.sqrt(dim)) * rng.uniform(0.3, 1.5, dim)
        out[rows] = centres[t] + rng.standard_normal((rows.size, dim)) @ mixing.T
    return out


def branching_trajectory(n: int, dim: int = 50, seed: int = 0, branches: int = 7) -> np.ndarray:
    """A tree of curved branches (each a random walk of segments) with small noise: intrinsic dimension ~1-2."""
    rng = np.random.default_rng(seed)
    starts = [np.zeros(dim)]
    paths = []
    for b in range(branches):
        origin = starts[rng.integers(0, len(starts))]
        steps = rng.standard_normal((20, dim)) * 0.5
        path = origin + np.cumsum(steps, axis=0)
        paths.append(np.vstack([origin, path]))
        starts.extend(path[::5])
    branch = rng.integers(0, branches, n)
    t = rng.uniform(0, 20, n)
    lo = np.floor(t).astype(int)
    frac = (t - lo)[:, None]
    out = np.empty((n, dim))
    for b in range(branches):
        rows = branch == b
        p = paths[b]
        out[rows] = p[lo[rows]] * (1 - frac[rows]) + p[lo[rows] + 1] * frac[rows]
    out += 0.05 * rng.standard_normal((n, dim))
    return out.astype(np.float32)


def uneven_clusters(n: int, dim: int = 50, seed: int = 0, clusters: int = 40) -> np.ndarray:
    """Power-law cluster sizes and spreads varying 30x between clusters."""
    rng = np.random.default_rng(seed)
    sizes = 1.0 / np.arange(1, clusters + 1) ** 1.2
    label = rng.choice(clusters, size=n, p=sizes / sizes.sum())
    spread = np.exp(rng.uniform(np.log(0.1), np.log(3.0), clusters))
    centres = 4.0 * rng.standard_normal((clusters, dim))
    return (centres[label] + spread[label, None] * rng.standard_normal((n, dim))).astype(np.float32)


def with_duplicates(n: int, dim: int = 50, seed: int = 0, share: float = 0.3) -> np.ndarray:
    """Cell types in which `share` of the rows are exact copies of other rows."""
    rng = np.random.default_rng(seed + 1)
    x = cell_types(n, dim, seed)
    copies = rng.choice(n, int(share * n), replace=False)
    x[copies] = x[rng.choice(n, copies.size)]
    return x


def counts_pca(n: int, dim: int = 50, seed: int = 0, genes: int = 1000, types: int = 20) -> np.ndarray:
    """The usual single-cell pipeline on simulated counts: negative-binomial counts of cell types that differ in a
    few hundred genes, with library sizes varying 10x, scaled to equal totals, log1p, centred, then PCA."""
    rng = np.random.default_rng(seed + 2)
    base = rng.lognormal(-1.0, 1.5, genes)
    fold = np.exp(rng.standard_normal((types, genes)) * (rng.uniform(size=(types, genes)) < 0.15))
    label = rng.choice(types, size=n, p=rng.dirichlet(np.full(types, 1.5)))
    library = rng.lognormal(0.0, 0.6, n)
    mean = base[None, :] * fold[label] * library[:, None]
    counts = rng.negative_binomial(2.0, 2.0 / (2.0 + mean)).astype(np.float32)
    counts *= (np.median(counts.sum(axis=1)) / np.maximum(counts.sum(axis=1), 1.0))[:, None]
    x = np.log1p(counts)
    x -= x.mean(axis=0)
    _, _, vt = np.linalg.svd(x[rng.choice(n, min(n, 20000), replace=False)], full_matrices=False)
    return (x @ vt[:dim].T).astype(np.float32)


def isotropic(n: int, dim: int = 50, seed: int = 0) -> np.ndarray:
    """One isotropic Gaussian: no structure for a graph to exploit."""
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


KINDS = {"cell types": cell_types, "branching trajectory": branching_trajectory,
         "uneven clusters": uneven_clusters, "30 % duplicates": with_duplicates, "counts PCA": counts_pca,
         "isotropic": isotropic}
