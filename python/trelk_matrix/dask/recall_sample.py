"""The recall estimate of a graph built over row blocks, judged as the compiled builds judge theirs.

The same seeded sample of rows the single-machine build would draw, each compared exactly with every row, block by
block: a block yields each sampled row's k nearest distances within it and the distances of the rows the graph
lists for it that lie in it. A listed row counts when its distance reaches the exact k-th within the rounding of a
double computation, so any of several rows tied there counts. The sample's draw, its growth when an interval
straddles the target, the slack, the summary and the rule for a met target are the compiled module's own."""

import numpy as np

from .. import trelk_matrix_py as _native
from ..matrices import to_block_csr
from .row_blocks import dense_rows

def sample_rows(n, seed):
    """The compiled builds' seeded sample of min(n, 256) distinct rows, ascending."""
    return _native._recall_sample_rows(n, seed)


def more_rows(n, seed, have):
    """The rows a sample grown as the compiled builds grow theirs adds to ``have`` (ascending; none when ``have``
    is every row already)."""
    grown = min(n, _native._recall_sample_growth * _native._recall_sample_rows_count)
    return _native._recall_more_rows(n, seed, [int(r) for r in have], max(0, grown - len(have)))


def nearest_in_block(chunk, offset, sample, rows, k, metric):
    """(sampled rows, k) float64: each sampled row's k smallest exact distances to the block's rows (itself left
    out), ascending, inf where the block has fewer: the compiled reference's own search over the block."""
    chunk = np.ascontiguousarray(dense_rows(chunk), dtype=np.float32)
    own = np.asarray(rows, dtype=np.int64) - offset
    skip = np.where((own >= 0) & (own < chunk.shape[0]), own, -1)
    return _native._nearest_distances(np.ascontiguousarray(sample, dtype=np.float32), chunk, k, skip, metric)


def _exact_distances(queries, chunk, ids, metric):
    """The exact distance of each query row (a BlockCSR) with the rows of ``chunk`` its row of ``ids`` names.

    Only the named rows are made a BlockCSR: a pair's value depends on its two rows alone, and converting the
    whole block would cost more than the few thousand pairs."""
    named, where = np.unique(ids, return_inverse=True)
    return _native._pair_distances(queries, to_block_csr(chunk[named]),
                                   np.ascontiguousarray(where.reshape(ids.shape), dtype=np.int32), metric)


def listed_in_block(chunk, offset, sample, listed, metric):
    """(sampled rows, k) float64: the exact distance of each listed row that lies in the block, NaN elsewhere."""
    chunk = dense_rows(chunk)
    local = listed.astype(np.int64) - offset
    inside = (listed >= 0) & (local >= 0) & (local < chunk.shape[0])
    if not inside.any():
        return np.full(listed.shape, np.nan)
    d = _exact_distances(to_block_csr(sample), chunk, np.where(inside, local, 0), metric)
    return np.where(inside, d, np.nan)


def kth_distances(nearest, k, n):
    """Each sampled row's exact distance to its min(k, n - 1)-th nearest row, from the blocks' ``nearest_in_block``
    results."""
    expected = min(k, max(n - 1, 0))
    return np.sort(np.concatenate(nearest, axis=1), axis=1)[:, expected - 1]


def row_hits(nearest, listed_distances, listed, rows, k, n, dim, metric):
    """Per sampled row, how many of its listed rows reach its exact k-th distance (at most min(k, n - 1)), from
    the blocks' ``nearest_in_block`` and ``listed_in_block`` results."""
    expected = min(k, max(n - 1, 0))
    if expected == 0 or len(rows) == 0:
        return []
    kth = kth_distances(nearest, k, n)
    distances = np.fmin.reduce(np.stack(listed_distances), axis=0)
    hits = []
    for t, row in enumerate(rows):
        reach = kth[t] + _native._exact_value_slack(metric, dim, float(kth[t]))
        counted = {int(j) for j, d in zip(listed[t], distances[t]) if j >= 0 and j != row and d <= reach}
        hits.append(min(len(counted), expected))
    return hits


def summary(hits, k, n, target):
    """The recall fields a graph carries, from the per-row hits of its sample."""
    estimate, low, high = _native._summarise_recall(hits, min(k, max(n - 1, 0)), n)
    return {"estimate": float(estimate), "interval": [float(low), float(high)], "target": float(target)}


def straddles(recall):
    """Whether the estimate cannot tell which side of its target the recall is on."""
    return _native._straddles_target(recall["estimate"], *recall["interval"], recall["target"])
