"""The approximate k-NN self-graph of a row-chunked dense Dask array, built in overlapping parts.

Centroids learned on a seeded sample of rows (routing.py) send every row to its nearest part, and to its next
nearest ones (``fanout`` in all at most) when it lies near their boundary: within half the typical distance to a
row's k-th neighbour, which the exact search of the recall sample's rows measures before routing; each
part's rows, in global row order, are built into a graph by the library's NN-descent on one worker, refined towards
the target as on one machine (the first pass alone of parts of 100,000 rows out of 2,000,000 cell-type rows reached
0.91-0.97, so the merged lists fell short of 0.97); each row's lists from its parts are merged under the strict
total order of topk_merge.py. Parts depend on the seed and the data alone, a part's rows keep their global order
and NN-descent gives one graph for any thread count, so the graph is bit for bit the same for any chunking,
scheduler and worker count. The recall is estimated as the compiled builds estimate theirs (recall_sample.py), on
the same seeded sample, compared exactly with every row block by block. Tasks are pure: re-running a lost one is
safe."""

import operator

import numpy as np

from .. import trelk_matrix_py as _native
from ..recall import warn_below_target
from . import recall_sample, routing
from ._manifests import COSINE
from ._requires import require
from .exact_graph import store_graph_blocks
from .row_blocks import as_dask_rows, dense_rows, distributed_client
from .task_graph import TaskGraph, chunk_rows
from .topk_merge import drop_repeated_ids, empty_lists, graph_from_blocks, merge_lists

ROUTE_TASK = "trelk-ann-route"
PART_TASK = "trelk-ann-part"
MERGE_TASK = "trelk-ann-merge"
ESTIMATE_TASK = "trelk-ann-estimate"
# Parts a row near a boundary is built in: two sees most neighbours across a boundary.
DEFAULT_FANOUT = 2
# Rows a part is built around (rows whose nearest part it is; the copies of rows near its boundaries come on
# top, about a fifth more on clustered data): a part's NN-descent then takes seconds on one thread and fits a
# worker many times over. Measured at 2,000,000 cell-type rows: parts of 50,000 cost more in copies, parts of
# 200,000 more per row (their refinement), than these.
DEFAULT_PART_ROWS = 100_000
DEFAULT_SEED = 0
# Threads of one part's build: a Dask worker thread runs one task.
DEFAULT_PART_THREADS = 1
_METHOD = "nndescent"
# How a RecallWarning names this build ("... graph: estimated recall ...").
_WARNS_AS = "distributed nndescent"


def _route_task(chunk, offset, learned, margin, fanout, metric):
    """Per part, the (global ids, rows) of the chunk routed to it; ids ascending."""
    chunk = dense_rows(chunk)
    centroids, offsets = learned
    parts = routing.route(routing.metric_space(chunk, metric), centroids, offsets, fanout, margin)
    pieces = []
    for p in range(len(offsets)):
        rows = np.flatnonzero((parts == p).any(axis=1))
        pieces.append((offset + rows.astype(np.int64), chunk[rows]))
    return pieces


def _part_task(pieces, k, metric, seed, num_threads, target_recall):
    """(global ids, neighbour ids, stored values) of one part's graph, built from its routed pieces (chunks in
    row order, so the part's rows are in global row order) by the library's NN-descent, refined towards
    ``target_recall`` as a single-machine build refines (None: its first pass)."""
    ids = np.concatenate([p[0] for p in pieces])
    x = np.concatenate([p[1] for p in pieces]) if len(ids) else np.empty((0, pieces[0][1].shape[1]), np.float32)
    if len(ids) < 2 or k == 0:
        listed, values = empty_lists(len(ids), k)
        return ids, listed, values
    graph = _native.build_knn_graph_dense(x, k, method=_METHOD, target_recall=target_recall, metric=metric,
                                          num_threads=num_threads, random_seed=seed)
    local, values, _ = graph.to_numpy()
    local = local.reshape(-1, k)
    listed = np.where(local >= 0, ids[np.maximum(local, 0)], -1).astype(np.int32)
    return ids, listed, values.reshape(-1, k).copy()


def _split_part(part, bounds):
    """The part's lists cut at the row blocks' ``bounds``: one (global ids, ids, values) piece per block."""
    rows, ids, values = part
    cuts = np.searchsorted(rows, bounds)
    return [(rows[a:b], ids[a:b], values[a:b]) for a, b in zip(cuts[:-1], cuts[1:])]


def _merge_task(k, offset, size, fanout, pieces):
    """The (ids, stored values) lists of the block's rows: each row's lists from its parts (one to ``fanout``)
    merged."""
    if size == 0 or k == 0:
        return empty_lists(size, k)
    rows = np.concatenate([p[0] for p in pieces]) - offset
    order = np.argsort(rows, kind="stable")
    rows = rows[order]
    # The how-manieth of its row's lists each list is: its slot in the row's padded (fanout, k) candidates.
    copy = np.arange(len(rows)) - np.searchsorted(rows, rows, side="left")
    ids, values = (np.concatenate([p[i] for p in pieces])[order] for i in (1, 2))
    all_ids, all_values = (x.reshape(size, fanout, k) for x in empty_lists(size * fanout, k))
    all_ids[rows, copy], all_values[rows, copy] = ids, values
    # A row built in one part keeps that part's list: the builder lists in the merge's order, ids distinct.
    out_ids, out_values = all_ids[:, 0].copy(), all_values[:, 0].copy()
    several = np.flatnonzero(np.bincount(rows, minlength=size) > 1)
    if len(several):
        width = fanout * k
        out_ids[several], out_values[several] = merge_lists(k, [drop_repeated_ids(
            all_ids[several].reshape(-1, width), all_values[several].reshape(-1, width))])
    return out_ids, out_values


def _sampled_lists(block, positions):
    return block[0][positions]


def _listed(k, pieces):
    return np.concatenate(pieces, axis=0) if pieces else np.empty((0, k), np.int32)


def _hits_task(nearest, listed_distances, listed, rows, k, n, dim, metric):
    return recall_sample.row_hits(nearest, listed_distances, listed, rows, k, n, dim, metric)


def part_count(n, fanout, part_rows):
    """(parts, fanout) of n rows: parts of about ``part_rows`` rows each (besides the copies of rows near their
    boundaries), or one part of all rows (the single-machine build) when n is at most ``part_rows``."""
    parts = max(1, min(-(-n // part_rows), n))
    return (1, 1) if parts == 1 else (parts, fanout)


def _check_options(k, metric, target_recall, fanout, part_rows, caller):
    """The canonical metric, once every option is known good (before any row is scattered)."""
    # The native parser words a refusal, listing the supported metrics; the builder refuses, in its words, a
    # metric it cannot serve, when asked for the graph of no rows.
    metric = _native._canonical_metric(str(metric))
    _native.build_knn_graph_dense(np.empty((0, 1), np.float32), 0, method=_METHOD, metric=metric, target_recall=None)
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
        raise ValueError(f"{caller}: k must be a non-negative integer, got {k!r}")
    for name, value in (("fanout", fanout), ("part_rows", part_rows)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
            raise ValueError(f"{caller}: {name} must be a positive integer, got {value!r}")
    if target_recall is not None and (isinstance(target_recall, bool) or not isinstance(target_recall, (int, float))
                                      or not 0.0 < target_recall <= 1.0):
        raise ValueError(f"{caller}: target_recall must be a number in (0, 1] or None, got {target_recall!r}")
    return metric


def _check_rows(rows, caller):
    if rows.ndim != 2:
        raise ValueError(f"{caller}: rows must be 2-D (cells x dimensions), got {rows.ndim}-D")
    if any(np.isnan(c) for c in rows.chunks[0]):
        rows = rows.compute_chunk_sizes()
    if len(rows.chunks[1]) > 1:
        # A task needs whole rows: the column chunks of a row block are joined.
        rows = rows.rechunk({1: -1})
    return rows


def _plan(rows, k, metric, target_recall, fanout, part_rows, seed, num_threads, compute_kwargs, caller):
    """(build, block offsets, rows, scattered futures to hold, canonical metric), the arguments checked; ``build()``
    learns the routing (a computation on the cluster) and plans the rest: (merged blocks, (the recall sample's
    Delayed hits, the function that turns them into the recall fields) or (None, None))."""
    require("dask")
    metric = _check_options(k, metric, target_recall, fanout, part_rows, caller)
    k = int(k)
    rows, scattered = as_dask_rows(rows, caller, client=distributed_client(compute_kwargs))
    rows = _check_rows(rows, caller)
    n = int(rows.shape[0])
    _, offsets = chunk_rows(rows)

    def build():
        return _learn_and_plan(rows, k, metric, target_recall, fanout, part_rows, seed, num_threads, compute_kwargs)

    return build, offsets, n, scattered, metric


def _learn_and_plan(rows, k, metric, target_recall, fanout, part_rows, seed, num_threads, compute_kwargs):
    dask = require("dask")
    n, dim = int(rows.shape[0]), int(rows.shape[1])
    n_parts, fanout = part_count(n, fanout, part_rows)
    token = dask.base.tokenize(rows, k, metric, target_recall, fanout, part_rows, seed, num_threads)
    # First the routing's inputs, computed on their own: the centroids, and the recall sample's exact
    # neighbourhoods, whose k-th distances set the boundary margin and against which the estimate judges the
    # graph. Routes that wait on them inside one graph with the rest were observed to leave the pieces of most parts
    # on one worker, which then built them while the other idled.
    learn = TaskGraph(rows, token, "learn")
    sample = learn.gather_rows((ROUTE_TASK, "sample"), routing.sample_positions(n, n_parts, seed))
    wanted = [learn.add(learn.key(ROUTE_TASK, "centroids"), routing.learn_centroids, sample, n_parts, metric, seed,
                        fanout)]
    sampled = recall_sample.sample_rows(n, seed) if n > 0 and dim > 0 and k > 0 else None
    if sampled is not None:
        vectors = learn.gather_rows((ROUTE_TASK, "sampled"), sampled)
        wanted += [vectors, *_sample_nearest(learn, vectors, sampled, k, metric, (ROUTE_TASK,))]
    centroids, *found = dask.compute(*learn.delayed(wanted), **compute_kwargs)
    vectors, nearest = (found[0], found[1:]) if found else (None, None)
    margin = np.inf
    if nearest is not None and fanout > 1:
        margin = routing.boundary_margin(recall_sample.kth_distances(nearest, k, n), metric)

    plan = TaskGraph(rows, token)
    key, chunks, offsets, sizes = plan.key, plan.chunks, plan.offsets, plan.sizes
    bounds = np.array(offsets + [n], dtype=np.int64)
    routed = [plan.add(key(ROUTE_TASK, c), _route_task, chunk, offset, centroids, margin, fanout, metric)
              for c, (chunk, offset) in enumerate(zip(chunks, offsets))]
    parts = []
    for p in range(n_parts):
        pieces = [plan.add(key(ROUTE_TASK, c, p), operator.getitem, r, p) for c, r in enumerate(routed)]
        part = plan.add(key(PART_TASK, p), _part_task, pieces, k, metric, seed, num_threads, target_recall)
        parts.append(plan.add(key(PART_TASK, p, "split"), _split_part, part, bounds))
    blocks = []
    for b, (offset, size) in enumerate(zip(offsets, sizes)):
        pieces = [plan.add(key(MERGE_TASK, p, b), operator.getitem, s, b) for p, s in enumerate(parts)]
        blocks.append(plan.add(key(MERGE_TASK, b), _merge_task, k, offset, size, fanout, pieces))
    hits = grow = None
    # As the single-machine build, no estimate of a graph without rows, features or neighbours.
    if target_recall is not None and sampled is not None:
        owner = np.searchsorted(np.array(offsets) + np.array(sizes), sampled, side="right")
        extracts = [plan.add(key(ESTIMATE_TASK, "lists", b), _sampled_lists, blocks[b],
                             sampled[owner == b] - offsets[b]) for b in np.unique(owner)]
        listed = plan.add(key(ESTIMATE_TASK, "lists"), _listed, k, extracts)
        hits = _sample_hits(plan, vectors, sampled, listed, k, n, dim, metric, (ESTIMATE_TASK,), nearest)

        def grow(hits, listed_of, compute_kwargs):
            """The recall fields from the first sample's hits, the sample grown first (a second pass over the
            blocks) when its interval straddles the target; ``listed_of(rows)`` reads the built lists."""
            recall = recall_sample.summary(hits, k, n, target_recall)
            more = recall_sample.more_rows(n, seed, sampled) if recall_sample.straddles(recall) else []
            if len(more):
                again = TaskGraph(rows, token, "grown")
                grown = (ESTIMATE_TASK, "grown")
                more_vectors = again.gather_rows((*grown, "sampled"), more)
                more_hits = _sample_hits(again, more_vectors, more, np.asarray(listed_of(more)), k, n, dim, metric,
                                         grown)
                (more_hits,) = dask.compute(*again.delayed([more_hits]), **compute_kwargs)
                recall = recall_sample.summary(list(hits) + list(more_hits), k, n, target_recall)
            return recall

    wanted = plan.delayed(blocks + ([] if hits is None else [hits]))
    blocks, hits = wanted[:len(blocks)], (None if hits is None else wanted[-1])
    return blocks, (hits, grow)


def _sample_nearest(plan, vectors, sampled, k, metric, where):
    """Keys (``plan.key(*where, "nearest", c)``) of tasks giving, per row chunk, the ``sampled`` rows' (whose
    values are under the key ``vectors``) k nearest exact distances within it."""
    return [plan.add(plan.key(*where, "nearest", c), recall_sample.nearest_in_block, chunk, offset, vectors, sampled,
                     k, metric) for c, (chunk, offset) in enumerate(zip(plan.chunks, plan.offsets))]


def _sample_hits(plan, vectors, sampled, listed, k, n, dim, metric, where, nearest=None):
    """Key of the per-row hits of the ``sampled`` rows (values under the key ``vectors``), whose lists are
    ``listed`` (a key or an array): each sampled row's exact neighbourhood, chunk by chunk (the keys ``nearest``,
    when already planned), and the exact distances of what the graph lists for it."""
    if nearest is None:
        nearest = _sample_nearest(plan, vectors, sampled, k, metric, where)
    distances = [plan.add(plan.key(*where, "listed", c), recall_sample.listed_in_block, chunk, offset, vectors, listed,
                          metric) for c, (chunk, offset) in enumerate(zip(plan.chunks, plan.offsets))]
    return plan.add(plan.key(*where), _hits_task, nearest, distances, listed, sampled, k, n, dim, metric)


def _announce(recall, fanout):
    """RecallWarning when the estimate misses its target, naming fanout, the lever the caller holds."""
    if recall is not None:
        levers = [("fanout", f"now {fanout}", fanout + 1)]
        warn_below_target(_WARNS_AS, recall["estimate"], tuple(recall["interval"]), recall["target"], levers)


def _with_recall(graph, recall):
    """``graph`` carrying the recall fields, through its pickle state (the only way to set them)."""
    if recall is None:
        return graph
    state = list(graph.__getstate__())
    state[4:7] = recall["estimate"], tuple(recall["interval"]), recall["target"]
    out = type(graph).__new__(type(graph))
    out.__setstate__(tuple(state))
    return out


def approximate_knn_graph(rows, k, *, metric=COSINE, target_recall=_native._default_target_recall,
                          fanout=DEFAULT_FANOUT, part_rows=DEFAULT_PART_ROWS, seed=DEFAULT_SEED,
                          num_threads=DEFAULT_PART_THREADS, **compute_kwargs):
    """Approximate k-NN self-graph under `metric` of the rows of a dense Dask
    array (an embedding; an in-memory array is split into chunks of 4096
    rows), built in overlapping parts on the workers, as a ``KnnGraph`` of
    that metric carrying its recall estimate.

    The graph is the same, id for id and bit for bit, for any chunking,
    scheduler and worker count given the seed. Runs on the current Dask
    scheduler (a ``distributed.Client`` if one is active); ``compute_kwargs``
    go to ``dask.compute``. The whole graph comes back to this process; for
    graphs too large for that use ``approximate_knn_graph_to_npy``.

    Parameters
    ----------
    rows : dask.array.Array or array-like of shape (n_obs, n_dims)
        Dense row chunks (SciPy chunks are made dense in their tasks).
    k : int
        Neighbours per row, not counting the row itself.
    metric : str, default='cosine'
        'cosine', 'euclidean', 'sqeuclidean' or 'correlation'.
    target_recall : float or None, default=0.97
        Each part's NN-descent refines towards it as the single-machine
        build does (None: the parts' first pass). Then estimate the merged
        graph's recall on the seeded sample of up to 256 rows the
        single-machine build draws (grown to 1,024 as that build grows it
        when the interval straddles the target), each compared exactly with
        every row; a
        listed row counts when it is as near as the exact k-th. Below the
        target (the lower end of the 95 % interval, unless no sampled row
        missed a neighbour) a RecallWarning names ``fanout`` to raise. The
        graph keeps ``recall_estimate``, ``recall_interval`` and
        ``recall_target``; None skips the estimate.
    fanout : int, default=2
        Parts a row is built in at most: its nearest centroid's, and each
        of its next nearest whose boundary with that one lies within half
        the typical distance to a row's k-th neighbour (measured on the
        recall sample), so neighbours across a boundary meet in a part.
        More sees more of them where several parts meet, for more work.
    part_rows : int, default=100000
        Rows a part is built around: there are ceil(n_obs / part_rows)
        parts, each holding the rows nearest to it and copies of rows near
        its boundaries, each built on one worker thread (n_obs <=
        part_rows: one part, the single-machine NN-descent).
    seed : int, default=0
        Draws the centroid sample, the parts' NN-descent and the recall sample.
    num_threads : int, default=1
        Threads of one part's build (a worker thread runs one part).
    """
    dask = require("dask")
    caller = "approximate_knn_graph"
    # `scattered` holds an in-memory matrix on the workers until the graph is computed.
    build, _, _, scattered, metric = _plan(rows, k, metric, target_recall, fanout, part_rows, seed, num_threads,
                                           compute_kwargs, caller)
    blocks, (hits, grow) = build()
    *results, hits = dask.compute(*blocks, hits, **compute_kwargs)
    graph = graph_from_blocks(results, int(k), metric)
    recall = None if grow is None else grow(hits, lambda r: np.asarray(graph.ids)[r], compute_kwargs)
    graph = _with_recall(graph, recall)
    _announce(recall, fanout)
    return graph


def approximate_knn_graph_to_npy(rows, k, directory, *, metric=COSINE, target_recall=_native._default_target_recall,
                                 fanout=DEFAULT_FANOUT, part_rows=DEFAULT_PART_ROWS, seed=DEFAULT_SEED,
                                 num_threads=DEFAULT_PART_THREADS, **compute_kwargs):
    """Like ``approximate_knn_graph`` but writes ``neighbours.npy`` and
    ``similarities.npy`` into `directory` as ``exact_knn_graph_to_npy`` writes
    them (temporary names, the manifest last, one writer per folder) and
    returns them opened read-only as ``open_knn_graph_npy`` does; the manifest
    and the returned pair also keep the recall estimate.

    Parameters
    ----------
    rows, k, metric, target_recall, fanout, part_rows, seed, num_threads
        As for ``approximate_knn_graph``.
    directory : str or path
        The folder to write; another call writing it meanwhile raises
        RuntimeError naming the lock file.
    """
    caller = "approximate_knn_graph_to_npy"
    # `scattered` holds an in-memory matrix on the workers until the call returns.
    build, offsets, n, scattered, metric = _plan(rows, k, metric, target_recall, fanout, part_rows, seed,
                                                 num_threads, compute_kwargs, caller)

    def planned():
        # Under the folder's lock: a second writer is refused before the cluster learns anything.
        blocks, (hits, grow) = build()
        settle = None if grow is None else (lambda found, ids: grow(found, lambda r: ids[r], compute_kwargs))
        return blocks, hits, settle

    stored, recall = store_graph_blocks(directory, planned, offsets, n, int(k), metric, compute_kwargs, caller)
    _announce(recall, fanout)
    return stored
