"""Which parts of an approximate graph each row is built in.

Centroids are learned by seeded k-means on a sample of rows whose positions
depend on the seed and the row count alone; every row then goes to its
``fanout`` nearest centroids, so a row near a boundary between parts is
built with the rows on both sides. A row's parts depend on its own values
and the centroids only: the same for any chunking and worker count.

Distances are taken in float64 one row at a time (a reduction over the
columns, never a matrix product whose blocking, and so rounding, varies
with the number of rows), so a row equally near two centroids is routed the
same way in any chunk."""

import numpy as np

# Rows of the sample per centroid: enough for k-means to place a centroid in
# every populous region, few enough to be gathered and broadcast.
SAMPLE_ROWS_PER_PART = 64
# Lloyd rounds: the parts only need to be compact, not optimal.
KMEANS_ROUNDS = 12
# Rounds that even out the parts' sizes on the sample, and the share of the distances' spread an over- or
# underfull part's offset moves by in a round.
BALANCE_ROUNDS = 40
_BALANCE_STEP = 0.5
# Rows routed at a time, to bound the (rows, parts, columns) difference array.
_ROUTE_ROWS = 256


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
    if metric in ("cosine", "correlation"):
        norms = np.sqrt((x * x).sum(axis=1, keepdims=True))
        x = np.divide(x, norms, out=np.zeros_like(x), where=norms > 0)
    return x


def _squared_distances(x, centroids):
    """(rows, parts) squared distances, each summed over its own row's columns."""
    out = np.empty((x.shape[0], centroids.shape[0]))
    for start in range(0, x.shape[0], _ROUTE_ROWS):
        diff = x[start:start + _ROUTE_ROWS, None, :] - centroids[None, :, :]
        out[start:start + _ROUTE_ROWS] = (diff * diff).sum(axis=2)
    return out


def learn_centroids(sample, n_parts, metric, seed, fanout):
    """(centroids, offsets): (n_parts, columns) float64 centroids of the sample rows by seeded k-means++ and Lloyd
    rounds, and the per-part offsets ``balance`` adds to a row's squared distances."""
    x = metric_space(sample, metric)
    if x.shape[0] == 0:  # no rows: one part, which nothing is routed to
        return np.zeros((1, x.shape[1])), np.zeros(1)
    rng = np.random.default_rng([seed, n_parts])
    n_parts = min(n_parts, x.shape[0])
    centroids = x[[rng.integers(x.shape[0])]]
    nearest = _squared_distances(x, centroids)[:, 0]
    while centroids.shape[0] < n_parts:
        total = nearest.sum()
        pick = rng.choice(x.shape[0], p=nearest / total) if total > 0 else rng.integers(x.shape[0])
        centroids = np.vstack([centroids, x[pick]])
        nearest = np.minimum(nearest, _squared_distances(x, x[[pick]])[:, 0])
    for _ in range(KMEANS_ROUNDS):
        label = np.argmin(_squared_distances(x, centroids), axis=1)
        for c in range(centroids.shape[0]):
            members = x[label == c]
            if len(members):  # an emptied centroid stays where it was
                centroids[c] = members.mean(axis=0)
    return centroids, balance(_squared_distances(x, centroids), min(fanout, centroids.shape[0]))


def balance(d, fanout):
    """Per-part offsets to the (rows, parts) squared distances ``d`` under which each part is among the ``fanout``
    nearest of about as many sample rows as any other.

    Cell types differ in size by orders of magnitude, so nearest-centroid parts would too, and the largest would
    set the build's time and a worker's memory. An offset per part, added to every row's distance to it, moves
    the boundaries between parts until they are even on the sample, and routes any other row by the same rule."""
    offsets = np.zeros(d.shape[1])
    if d.shape[1] < 2 or fanout >= d.shape[1]:
        return offsets
    wanted = fanout * d.shape[0] / d.shape[1]
    spread = float(np.median(d)) or 1.0
    for _ in range(BALANCE_ROUNDS):
        chosen = np.argsort(d + offsets, axis=1, kind="stable")[:, :fanout]
        counts = np.bincount(chosen.ravel(), minlength=d.shape[1])
        offsets += _BALANCE_STEP * spread * (counts / wanted - 1.0) / np.sqrt(1.0 + _)
    return offsets


def route(chunk, centroids, offsets, fanout):
    """(rows, fanout) int32: each row's ``fanout`` nearest centroids by squared distance plus the part's offset,
    nearest first, equal ones by lower part. ``chunk`` is already in the metric's space (``metric_space``)."""
    # A stable sort keeps equal distances in part order.
    order = np.argsort(_squared_distances(chunk, centroids) + offsets, axis=1, kind="stable")
    return order[:, :fanout].astype(np.int32)
