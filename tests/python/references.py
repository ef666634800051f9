"""Independent references the tests compare results with: float64 neighbours in NumPy and SciPy under every
metric, recall, and clustered test data. Plain functions, imported with `from references import ...`; nothing here
calls the package, so a fault in it cannot hide in both the result and its expectation."""

import numpy as np
import scipy.sparse as sp
from scipy.spatial.distance import cdist


def unit(x):
    """Rows (dense or SciPy sparse) scaled to unit length in float64; zero rows stay zero."""
    x = np.asarray(sp.csr_matrix(x).todense() if sp.issparse(x) else x, dtype=np.float64)
    n = np.linalg.norm(x, axis=1, keepdims=True)
    n[n == 0] = 1.0
    return x / n


def cosine_matrix(x, y=None):
    """float64 cosine of every row of x with every row of y (default x); 0 wherever either row is all zero."""
    return unit(x) @ unit(x if y is None else y).T


def listed_cosines(queries, ids, base=None):
    """float64 cosine of each query row with each base row (default: the queries) its row of `ids` lists;
    0 for -1 padding."""
    ids = np.asarray(ids)
    sims = np.einsum("ij,ikj->ik", unit(queries), unit(queries if base is None else base)[np.maximum(ids, 0)])
    return np.where(ids >= 0, sims, 0.0)


def top_k(s, k, valid=None):
    """Per row of a similarity matrix: the k best columns among the `valid` ones (default all), by similarity
    descending, equal similarities (0.0 and -0.0 included) by lower column, then -1 / 0 padding.

    Returns (ids as int64, similarities in the dtype of s)."""
    s = np.asarray(s)
    n, m = s.shape
    valid = np.ones(s.shape, dtype=bool) if valid is None else np.asarray(valid, dtype=bool)
    ids = np.full((n, k), -1, dtype=np.int64)
    sims = np.zeros((n, k), dtype=s.dtype)
    if min(n, k, m) == 0:
        return ids, sims
    # Only columns that reach the k-th best value can be listed, and they are the `width` best of their row
    # whatever the order among equals: rank just those, ties included.
    wide = np.where(valid, s.astype(np.float64), -np.inf)
    kth = -np.partition(-wide, min(k, m) - 1, axis=1)[:, min(k, m) - 1]
    reach = valid & (wide >= kth[:, None])
    width = int(reach.sum(axis=1).max())
    if width == 0:
        return ids, sims
    cols = np.sort(np.argpartition(-wide, width - 1, axis=1)[:, :width], axis=1)
    keep = np.take_along_axis(reach, cols, axis=1)
    order = np.lexsort((cols, -np.take_along_axis(s, cols, axis=1), ~keep), axis=1)[:, :k]
    cols, keep = np.take_along_axis(cols, order, axis=1), np.take_along_axis(keep, order, axis=1)
    ids[:, :cols.shape[1]] = np.where(keep, cols, -1)
    sims[:, :cols.shape[1]] = np.where(keep, np.take_along_axis(s, cols, axis=1), 0)
    return ids, sims


def _exclusion_mask(n_queries, n_base, exclude):
    valid = np.ones((n_queries, n_base), dtype=bool)
    valid[np.arange(n_queries), exclude] = False
    return valid


def exact_neighbours(queries, k, base=None, *, exclude_self=False, exclude=None):
    """Exact cosine k-NN in float64: for each query row, the k most similar rows of `base` (default: the
    queries themselves), ties by lower row number, -1 / 0.0 padding when there are fewer than k.

    `exclude_self` leaves each query's own row out (a self-graph); `exclude` gives, per query, one base row to
    leave out (the query's own row when the queries are a subset of the base). Returns (ids, similarities)."""
    s = cosine_matrix(queries, base)
    if exclude_self:
        exclude = np.arange(s.shape[0])
    return top_k(s, k, None if exclude is None else _exclusion_mask(*s.shape, exclude))


def metric_distances(x, y=None, metric="cosine"):
    """float64 distances of every row of x with every row of y (default x), by SciPy's definitions
    (``1 - x @ y.T`` for inner_product). A row without a direction (all zero under cosine, constant under
    correlation) is at distance 1 from every row."""
    x = np.asarray(sp.csr_matrix(x).todense() if sp.issparse(x) else x, dtype=np.float64)
    y = x if y is None else np.asarray(sp.csr_matrix(y).todense() if sp.issparse(y) else y, dtype=np.float64)
    if metric == "inner_product":
        return 1.0 - x @ y.T
    with np.errstate(invalid="ignore", divide="ignore"):
        d = cdist(x, y, metric)
    if metric in ("cosine", "correlation"):
        d = np.clip(np.nan_to_num(d, nan=1.0), 0.0, 2.0)
    return d


def exact_metric_neighbours(queries, k, base=None, *, metric, exclude_self=False):
    """Exact k-NN under `metric` in float64: (ids, distances), nearest first, ties by lower row number,
    -1 / inf padding."""
    d = metric_distances(queries, base, metric)
    valid = None if not exclude_self else _exclusion_mask(d.shape[0], d.shape[1], np.arange(d.shape[0]))
    ids, neg = top_k(-d, k, valid)
    return ids, np.where(ids >= 0, -neg, np.inf)


def recall(found, truth):
    """Per row: the share of the true neighbour ids (-1 padding ignored) that were found."""
    out = np.ones(len(truth))
    for r, (f, t) in enumerate(zip(found, truth)):
        wanted = set(np.asarray(t)[np.asarray(t) >= 0].tolist())
        if wanted:
            out[r] = len(wanted & set(np.asarray(f).tolist())) / len(wanted)
    return out


def tie_aware_recall(ids, sims, k, *, exclude=None, tol=0.0):
    """Per row: the share of the k nearest found, where a listed id counts when its true similarity reaches the
    exact k-th best one (less `tol`), so any of several equally similar rows, such as duplicates, is a hit.

    `ids` are the found neighbour ids of some rows, `sims` the true similarities of the same rows with every
    base row, `exclude` per row one base row that is not a candidate (its own). Each distinct id counts once,
    and a row cannot score more than min(k, candidates) hits."""
    s = np.array(sims, dtype=np.float64)
    n, m = s.shape
    if exclude is not None:
        s[np.arange(n), exclude] = -np.inf
    expected = min(k, m - (exclude is not None))
    if expected <= 0:
        return np.ones(n)
    kth = -np.sort(-s, axis=1)[:, expected - 1]
    out = np.empty(n)
    for r in range(n):
        listed = np.unique(np.asarray(ids[r])[np.asarray(ids[r]) >= 0])
        out[r] = min(np.count_nonzero(s[r, listed] >= kth[r] - tol), expected) / expected
    return out


def clustered_rows(n, dim, seed, *, clusters=20, spread=0.3, centre_scale=1.0, decaying=False, centres=None,
                   with_centres=False):
    """float32 rows around `clusters` Gaussian centres (noise `spread`, centres `centre_scale` standard
    normals); `decaying` scales dimension j by 1/sqrt(j+1), like the top principal components of expression
    data. Pass the `centres` of an earlier call (`with_centres=True` returns them) to draw queries from the
    same clusters."""
    rng = np.random.default_rng(seed)
    scales = 1.0 / np.sqrt(np.arange(1, dim + 1)) if decaying else np.ones(dim)
    if centres is None:
        centres = rng.standard_normal((clusters, dim)) * (centre_scale * scales)
    rows = centres[rng.integers(0, len(centres), n)] + spread * rng.standard_normal((n, dim)) * scales
    rows = rows.astype(np.float32)
    return (rows, centres) if with_centres else rows
