"""Kinds of 50-D embeddings that stress an approximate k-NN graph differently, all drawn from a seed.

None of them is the data the builders' defaults were chosen on; they stand in for the shapes single-cell
embeddings take: many cell types with their own full-rank covariance, a branching trajectory of low intrinsic
dimension, clusters of very uneven size and spread, exact duplicate cells, the PCA of simulated counts, an atlas of
hundreds of types of very different sizes and spreads, and a structureless Gaussian cloud (hard for every method).
Each draws at most a few times its own output in memory, so all of them can be made at a million rows."""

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


def counts_pca(n: int, dim: int = 50, seed: int = 0, genes: int = 1000, types: int = 20,
               chunk: int = 20000) -> np.ndarray:
    """The usual single-cell pipeline on simulated counts: negative-binomial counts of cell types that differ in a
    few hundred genes, with library sizes varying 10x, scaled to equal totals, log1p, centred, then PCA.

    The counts of a million cells would take gigabytes, so past 1 GiB they are drawn `chunk` rows at a time, three
    times over from the same generator state (row totals; column means and the rows the PCA is fitted on; the
    projection): the same draws, and so the same cells, as one draw of the whole matrix."""
    rng = np.random.default_rng(seed + 2)
    base = rng.lognormal(-1.0, 1.5, genes)
    fold = np.exp(rng.standard_normal((types, genes)) * (rng.uniform(size=(types, genes)) < 0.15))
    label = rng.choice(types, size=n, p=rng.dirichlet(np.full(types, 1.5)))
    library = rng.lognormal(0.0, 0.6, n)
    before_counts = rng.bit_generator.state
    kept = [] if n * genes <= 2**28 else None  # up to 1 GiB of counts are drawn once and kept

    def counts():
        if kept:
            yield from kept
            return
        rng.bit_generator.state = before_counts
        for start in range(0, n, chunk):
            rows = slice(start, min(n, start + chunk))
            mean = base[None, :] * fold[label[rows]] * library[rows, None]
            drawn = rng.negative_binomial(2.0, 2.0 / (2.0 + mean)).astype(np.float32)
            if kept is not None:
                kept.append((rows, drawn))
            yield rows, drawn

    totals = np.concatenate([c.sum(axis=1) for _, c in counts()])
    fitted = rng.choice(n, min(n, 20000), replace=False)  # drawn after all the counts, as in one draw
    scale = (np.median(totals) / np.maximum(totals, 1.0)).astype(np.float32)

    def logged():
        for rows, c in counts():
            yield rows, np.log1p(c * scale[rows, None])

    column_sum = np.zeros(genes)
    where = np.full(n, -1)
    where[fitted] = np.arange(fitted.size)
    sample = np.empty((fitted.size, genes), dtype=np.float32)
    for rows, x in logged():
        column_sum += x.sum(axis=0, dtype=np.float64)
        at = where[rows]
        sample[at[at >= 0]] = x[at >= 0]
    centre = (column_sum / n).astype(np.float32)
    # The leading right singular vectors of the centred sample, from its gene-by-gene scatter (an SVD of the whole
    # sample costs minutes on a busy machine; the scatter is one product and a small eigenproblem).
    sample = (sample - centre).astype(np.float64)
    _, vectors = np.linalg.eigh(sample.T @ sample)
    loadings = vectors[:, ::-1][:, :dim].astype(np.float32)
    out = np.empty((n, dim), dtype=np.float32)
    for rows, x in logged():
        out[rows] = (x - centre) @ loadings
    return out


def atlas(n: int, dim: int = 50, seed: int = 0, lineages: int = 12, types: int = 300) -> np.ndarray:
    """A many-type atlas: hundreds of cell types grouped in lineages, with sizes spread over three to four orders
    of magnitude (the rarest a handful of cells even at a million), spreads varying 10x, and each type its own
    full-rank covariance (a random rotation of a decaying spectrum); the variance falls off over the dimensions as
    it does over principal components. Every type's shape is drawn before the cells, so it does not depend on n."""
    rng = np.random.default_rng(seed + 3)
    falloff = 1.0 / np.sqrt(np.arange(1, dim + 1))
    lineage = rng.integers(0, lineages, types)
    centres = (4.0 * rng.standard_normal((lineages, dim)))[lineage] * falloff
    centres += 1.5 * rng.standard_normal((types, dim)) * falloff
    spread = np.exp(rng.uniform(np.log(0.15), np.log(1.5), types))
    mixing = np.empty((types, dim, dim))
    for t in range(types):
        rotation, _ = np.linalg.qr(rng.standard_normal((dim, dim)))
        mixing[t] = rotation * (spread[t] * falloff * rng.uniform(0.5, 1.5, dim))
    weight = rng.lognormal(0.0, 2.0, types)
    label = rng.choice(types, size=n, p=weight / weight.sum())
    order = np.argsort(label, kind="stable")
    bounds = np.searchsorted(label[order], np.arange(types + 1))
    out = np.empty((n, dim), dtype=np.float32)
    for t in range(types):
        rows = order[bounds[t]:bounds[t + 1]]
        out[rows] = centres[t] + rng.standard_normal((rows.size, dim)) @ mixing[t].T
    return out


def isotropic(n: int, dim: int = 50, seed: int = 0) -> np.ndarray:
    """One isotropic Gaussian: no structure for a graph to exploit."""
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


KINDS = {"cell types": cell_types, "branching trajectory": branching_trajectory,
         "uneven clusters": uneven_clusters, "30 % duplicates": with_duplicates, "counts PCA": counts_pca,
         "atlas": atlas, "isotropic": isotropic}
