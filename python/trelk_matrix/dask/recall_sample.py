"""The recall estimate of a graph built over row blocks, judged as the compiled builds judge theirs.

The same seeded sample of rows the single-machine build would draw (its rule: Floyd's draw from the seed's own
stream of the library's 64-bit mix), each compared exactly with every row, block by block: a block yields each
sampled row's k nearest distances within it and the distances of the rows the graph lists for it that lie in it.
A listed row counts when its distance reaches the exact k-th within the rounding of a double computation, so any
of several rows tied there counts. The per-row recalls summarise into the estimate and its 95 % interval as the
compiled summary does; the target is judged by the compiled rule itself.

The compiled module exposes neither its draw nor its summary, so both are written here after it; the constants
marked below are its own."""

import math

import numpy as np

from .. import trelk_matrix_py as _native
from ..matrices import to_block_csr
from .routing import UNIT_METRICS, metric_space
from .row_blocks import dense_rows

# The compiled builds' kRecallSampleRows: rows of the estimate (every row of a smaller matrix).
SAMPLE_ROWS = 256
# The compiled draw's stream, apart from the streams the builders draw from.
_STREAM = 0x5265_6361_6C6C_2121
_MASK = (1 << 64) - 1
# Two-sided 95 % normal quantile of the compiled summary.
_INTERVAL = 1.959963984540054
# Rows past k that the screen passes on to the exact values, against its rounding.
SCREEN_SPARE = 32


def _mix64(x):
    x = (x + 0x9E3779B97F4A7C15) & _MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _MASK
    return x ^ (x >> 31)


def sample_rows(n, seed):
    """min(n, SAMPLE_ROWS) distinct rows drawn from ``seed`` alone, ascending: the compiled builds' sample."""
    count = min(n, SAMPLE_ROWS)
    if count == n:
        return np.arange(n, dtype=np.int64)
    chosen = set()
    state = _mix64((int(seed) & _MASK) ^ _STREAM)
    for j in range(n - count, n):
        state = _mix64(state)
        t = state % (j + 1)
        chosen.add(j if t in chosen else t)
    return np.array(sorted(chosen), dtype=np.int64)


def _slack(metric, dim, distance):
    # The compiled exact_value_slack: eight times the (dim + 8) roundings of half an ulp, relative to the value
    # except under the unit-length metrics.
    roundings = (dim + 8) * 2.0 ** -50
    return roundings if metric in UNIT_METRICS else roundings * np.abs(distance)


def nearest_in_block(chunk, offset, sample, rows, k, metric):
    """(sampled rows, k) float64: each sampled row's k smallest exact distances to the block's rows (itself left
    out), inf where the block has fewer.

    A float64 product screens the block (distances in the metric's own space, whose order is the metric's) for
    each sampled row's k + SCREEN_SPARE nearest rows, and only those are valued exactly: the exact values of every
    pair would cost more than the build. The screen errs by about 1e-15, far below the gaps it could misorder,
    and rows it cannot tell apart tie exactly and value alike."""
    chunk = dense_rows(chunk)
    out = np.full((len(rows), k), np.inf)
    if k == 0 or chunk.shape[0] == 0 or len(rows) == 0:
        return out
    queries = to_block_csr(sample)
    a, b = metric_space(sample, metric), metric_space(chunk, metric)
    screen = (a * a).sum(axis=1)[:, None] + (b * b).sum(axis=1)[None, :] - 2.0 * (a @ b.T)
    own = rows - offset
    mine = np.flatnonzero((own >= 0) & (own < chunk.shape[0]))
    screen[mine, own[mine]] = np.inf
    width = min(k + SCREEN_SPARE, chunk.shape[0])
    ids = np.argpartition(screen, width - 1, axis=1)[:, :width]
    exact = _exact_distances(queries, chunk, ids, metric)
    exact[~np.isfinite(np.take_along_axis(screen, ids, axis=1))] = np.inf
    exact = np.sort(exact, axis=1)[:, :k]
    out[:, :exact.shape[1]] = exact
    return out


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


def summarise(hits, expected, n):
    """(estimate, low, high) of per-row hit counts of a sample of n rows: the compiled summary."""
    s = len(hits)
    if s == 0 or expected == 0:
        return 1.0, 1.0, 1.0
    hits = np.asarray(hits, dtype=np.float64)
    total, slots = float(hits.sum()), float(s * expected)
    mean = total / slots
    row_variance = float(((hits / expected - mean) ** 2).sum()) / (s - 1) if s > 1 else 0.25
    # A sample in which every row agrees says the spread is small, not zero.
    smoothed = (total + 2.0) / (slots + 4.0)
    slot_variance = smoothed * (1.0 - smoothed) / expected
    finite = 0.0 if s >= n else math.sqrt((n - s) / (n - 1))
    half = _INTERVAL * math.sqrt(max(row_variance, slot_variance) / s) * finite
    return mean, max(0.0, mean - half), min(1.0, mean + half)


def estimate(nearest, listed_distances, listed, rows, k, n, dim, metric):
    """(estimate, low, high) from the blocks' ``nearest_in_block`` and ``listed_in_block`` results."""
    expected = min(k, max(n - 1, 0))
    if expected == 0 or len(rows) == 0:
        return 1.0, 1.0, 1.0
    kth = np.sort(np.concatenate(nearest, axis=1), axis=1)[:, expected - 1]
    distances = np.fmin.reduce(np.stack(listed_distances), axis=0)
    hits = []
    for t, row in enumerate(rows):
        ids = listed[t]
        counted = set()
        for j, d in zip(ids, distances[t]):
            if j >= 0 and j != row and j not in counted and d <= kth[t] + _slack(metric, dim, kth[t]):
                counted.add(j)
        hits.append(min(len(counted), expected))
    return summarise(hits, expected, n)
