"""Which parts of an approximate graph each row is built in.

Centroids are learned by seeded k-means on a sample of rows whose positions
depend on the seed and the row count alone; every row then goes to its
nearest centroid, and to each of its next ``fanout - 1`` nearest whose
boundary with the nearest lies within a margin of it: half a typical
distance to a row's k-th neighbour. Two rows that are neighbours across a
boundary lie within that distance of each other, so one of them is within
half of it of the boundary, and is copied to the other's part: the pair
meets there. Rows far inside their part, most of them, are built once. A
row's parts depend on its own values, the centroids and the margin only:
the same for any chunking and worker count.

A matrix product screens the centroids, but its blocking, and so its
rounding, varies with the number of rows in a chunk: the distances that
decide are taken again in float64 one row at a time (a reduction over the
columns), for the centroids the screen cannot rule out, so a row equally
near two centroids is routed the same way in any chunk."""

import numpy as np

# The metrics that compare rows scaled to unit length (the compiled metric rules' "unit").
UNIT_METRICS = ("cosine", "correlation")
# Rows of the sample per centroid: enough for k-means to place a centroid in
# every populous region, few enough to be gathered and broadcast.
SAMPLE_ROWS_PER_PART = 64
# Lloyd rounds: the parts only need to be compact, not optimal.
KMEANS_ROUNDS = 12
# Rounds that even out the parts' sizes on the sample, and the share of a part's excess or shortfall a round
# moves across its boundary.
BALANCE_ROUNDS = 20
_BALANCE_DAMPING = 0.5
# Rows routed at a time, to bound the (rows, parts, columns) difference array.
_ROUTE_ROWS = 256
# Centroids past the fanout the screen passes on to the exact distances; a row whose next centroid the screen
# cannot tell from its last one within _SCREEN_MARGIN (of the squared norms) is valued against every centroid.
_SCREEN_SPARE = 4
_SCREEN_MARGIN = 1e-9
# A row is copied to a further part when it lies within this share of the typical k-th neighbour distance of the
# boundary: a half covers any pair of neighbours the typical distance apart. Typical is this quantile of the
# recall sample's exact k-th neighbour distances: rows in sparse regions, whose neighbours lie further, are covered
# too.
BOUNDARY_SHARE = 0.5
RADIUS_QUANTILE = 0.9


def sample_positions(n, n_parts, seed):
    """Ascending distinct row positions of the centroid sample, drawn from ``seed`` and ``n`` only."""
    count = min(n, SAMPLE_ROWS_PER_PART * n_parts)
    return np.sort(np.random.default_rng(seed).choice(n, size=count, replace=False))


def metric_space(x, metric):
    """Rows in float64 as ``metric`` compares them: centred (correlation) and scaled to unit length (cosine and
    correlation), as they are (euclidean, sqeuclidean). Rows without a direction stay zero."""
    x = np.asarray(x, dtype=np.float64)
    if metric == "correlation":
        x = x - x.mean(axis=1, keepdims=True)
    if metric in UNIT_METRICS:
        norms = np.sqrt((x * x).sum(axis=1, keepdims=True))
        x = np.divide(x, norms, out=np.zeros_like(x), where=norms > 0)
    return x


def _space_distance(d, metric):
    """Distances as a metric reports them, taken to the Euclidean distance of the rows in ``metric_space``."""
    d = np.maximum(np.asarray(d, dtype=np.float64), 0.0)
    if metric in UNIT_METRICS:  # 1 - cos of unit rows: half their squared distance
        return np.sqrt(2.0 * d)
    return np.sqrt(d) if metric == "sqeuclidean" else d


def boundary_margin(kth, metric):
    """The margin of ``route``: BOUNDARY_SHARE of the RADIUS_QUANTILE quantile of sampled rows' exact k-th
    neighbour distances ``kth`` (as ``metric`` reports them). Without a finite one, every row goes to all its
    ``fanout`` parts."""
    radius = _space_distance(np.asarray(kth, dtype=np.float64)[np.isfinite(kth)], metric)
    return BOUNDARY_SHARE * float(np.quantile(radius, RADIUS_QUANTILE)) if radius.size else np.inf


def _screen(x, centroids):
    """(rows, parts) squared distances by a matrix product: fast, exact to about 1e-15 of the squared norms."""
    return (x * x).sum(axis=1)[:, None] + (centroids * centroids).sum(axis=1)[None, :] - 2.0 * (x @ centroids.T)


def _squared_distances(x, centroids):
    """(rows, parts) squared distances, each summed over its own row's columns."""
    out = np.empty((x.shape[0], centroids.shape[0]))
    for start in range(0, x.shape[0], _ROUTE_ROWS):
        diff = x[start:start + _ROUTE_ROWS, None, :] - centroids[None, :, :]
        out[start:start + _ROUTE_ROWS] = (diff * diff).sum(axis=2)
    return out


def learn_centroids(sample, n_parts, metric, seed, fanout):
    """(centroids, offsets): (n_parts, columns) float64 centroids of the sample rows by seeded k-means++ and Lloyd
    rounds, and the per-part offsets ``balance`` adds to a row's squared distances so that each part is among the
    ``fanout`` nearest of about as many rows. (Balancing the nearest part alone, at 2,000,000 cell-type rows,
    moved boundaries into dense clusters: 1.53 copies of a row instead of 1.19, and 1.4x the parts' work.)"""
    x = metric_space(sample, metric)
    if x.shape[0] == 0:  # no rows: one part, which nothing is routed to
        return np.zeros((1, x.shape[1])), np.zeros(1)
    rng = np.random.default_rng([seed, n_parts])
    n_parts = min(n_parts, x.shape[0])
    centroids = x[[rng.integers(x.shape[0])]]
    # The screen's rounding can take a row's distance to itself just below zero.
    nearest = np.maximum(_screen(x, centroids)[:, 0], 0.0)
    while centroids.shape[0] < n_parts:
        total = nearest.sum()
        pick = rng.choice(x.shape[0], p=nearest / total) if total > 0 else rng.integers(x.shape[0])
        centroids = np.vstack([centroids, x[pick]])
        nearest = np.maximum(np.minimum(nearest, _screen(x, x[[pick]])[:, 0]), 0.0)
    for _ in range(KMEANS_ROUNDS):
        label = np.argmin(_screen(x, centroids), axis=1)
        counts = np.bincount(label, minlength=centroids.shape[0])
        sums = np.zeros_like(centroids)
        np.add.at(sums, label, x)
        kept = counts > 0  # an emptied centroid stays where it was
        centroids[kept] = sums[kept] / counts[kept, None]
    return centroids, balance(_screen(x, centroids), min(fanout, centroids.shape[0]))


def balance(d, fanout):
    """Per-part offsets to the (rows, parts) squared distances ``d`` under which each part is among the ``fanout``
    nearest of about as many sample rows as any other.

    Cell types differ in size by orders of magnitude, so nearest-centroid parts would too, and the largest would
    set the build's time and a worker's memory. An offset per part, added to every row's distance to it, moves
    the boundaries between parts, and routes any other row by the same rule. Each round moves an overfull part's
    offset up by the margin that lets go half its excess rows (those nearest to leaving), and an underfull one's
    down by the margin that takes in half its shortfall: steps in the units of the local gaps between parts, which
    a step in the units of all distances overshoots where parts crowd."""
    n, n_parts = d.shape
    offsets = np.zeros(n_parts)
    if n_parts < 2 or fanout >= n_parts:
        return offsets
    wanted = fanout * n / n_parts
    for _ in range(BALANCE_ROUNDS):
        biased = d + offsets
        nearest = np.partition(biased, [fanout - 1, fanout], axis=1)
        last, next_ = nearest[:, fanout - 1], nearest[:, fanout]
        chosen = biased <= last[:, None]
        counts = chosen.sum(axis=0)
        for p in range(n_parts):
            mine = chosen[:, p]
            excess = int(_BALANCE_DAMPING * (counts[p] - wanted))
            if excess >= 1:
                offsets[p] += np.partition(next_[mine] - biased[mine, p], excess - 1)[excess - 1]
            elif excess <= -1:
                offsets[p] -= np.partition(biased[~mine, p] - last[~mine], -excess - 1)[-excess - 1]
    return offsets


def route(chunk, centroids, offsets, fanout, margin=np.inf):
    """(rows, fanout) int32: each row's ``fanout`` nearest centroids by squared distance plus the part's offset,
    nearest first, equal ones by lower part; a part past the first is -1 when the row lies further than ``margin``
    from its boundary with the first. ``chunk`` is already in the metric's space (``metric_space``)."""
    n_parts = centroids.shape[0]
    width = min(n_parts, fanout + _SCREEN_SPARE)
    screen = _screen(chunk, centroids) + offsets
    candidates = np.sort(np.argpartition(screen, width - 1, axis=1)[:, :width], axis=1)
    if width < n_parts:
        # Rows whose last candidate may tie with the fanout-th nearest within the screen's rounding.
        ranked = np.sort(np.take_along_axis(screen, candidates, axis=1), axis=1)
        rounding = _SCREEN_MARGIN * ((chunk * chunk).sum(axis=1) + (centroids * centroids).sum(axis=1).max() + 1.0)
        unsure = ranked[:, -1] - ranked[:, fanout - 1] <= rounding
        candidates = np.where(unsure[:, None], -1, candidates)
    out = np.empty((chunk.shape[0], fanout), dtype=np.int32)
    for start in range(0, chunk.shape[0], _ROUTE_ROWS):
        rows, ids = chunk[start:start + _ROUTE_ROWS], candidates[start:start + _ROUTE_ROWS]
        every = (ids < 0).any(axis=1)
        # Sure rows: the exact distances of their candidates; unsure ones: of every centroid.
        exact = np.full((len(rows), n_parts), np.inf)
        sure = np.flatnonzero(~every)
        if len(sure):
            picked = ids[sure]
            diff = rows[sure, None, :] - centroids[picked]
            exact[sure[:, None], picked] = (diff * diff).sum(axis=2) + offsets[picked]
        if every.any():
            exact[every] = _squared_distances(rows[every], centroids) + offsets
        # A stable sort keeps equal distances in part order.
        nearest = np.argsort(exact, axis=1, kind="stable")[:, :fanout]
        out[start:start + _ROUTE_ROWS] = np.where(_beyond(exact, nearest, centroids, margin), -1, nearest)
    return out


def _beyond(exact, nearest, centroids, margin):
    """Which of the parts ``nearest`` lists lie beyond ``margin``: the distance of the row to the boundary between
    its first part and another is the difference of their offset squared distances over twice the centroids'
    separation (offsets shift the boundary along the line between the centroids)."""
    if not np.isfinite(margin):
        return np.zeros(nearest.shape, dtype=bool)
    values = np.take_along_axis(exact, nearest, axis=1)
    gap = values - values[:, :1]
    apart = np.sqrt(((centroids[nearest] - centroids[nearest[:, :1]]) ** 2).sum(axis=2))
    # Coinciding centroids share every boundary: a row equally near both is in both.
    far = np.where(apart > 0, gap > 2.0 * margin * apart, gap > 0)
    far[:, 0] = False
    return far
