"""The exact cosine k-NN graph of a row-chunked Dask array.

Block pairs (I, J), I <= J, of the row chunks become tasks that run the
native pair sweep on the two blocks; each block's rows then merge the lists
their pairs produced, in a tree of bounded fan-in. Every pair is computed as
the single-machine search computes it and the merge order is a strict total
order, so the graph is bit for bit that of
``build_knn_graph(to_block_csr(rows), k, method='brute')`` for any chunking,
scheduler and worker count. Tasks are pure: re-running a lost one is safe."""

import os
import tempfile

import numpy as np

from .. import trelk_matrix_py as _native
from ._requires import require
from .row_blocks import as_dask_rows, to_block_csr
from .topk_merge import empty_lists, graph_from_blocks, merge_lists

PAIR_TASK = "trelk-knn-pair"
MERGE_TASK = "trelk-knn-merge"
DEFAULT_FAN_IN = 8


def _pair_task(chunk_i, offset_i, chunk_j, offset_j, k):
    """Candidate lists of the rows of block I (then block J) from the pairs
    inside I, or between I and J."""
    block_i = to_block_csr(chunk_i)
    block_j = None if chunk_j is None else to_block_csr(chunk_j)
    graph = _native.block_pair_knn(block_i, offset_i, k, block_j, offset_j)
    ids, sims, _ = graph.to_numpy()
    rows = block_i.shape[0] + (0 if block_j is None else block_j.shape[0])
    # Copies: small, and they free the native graph with the task.
    return ids.reshape(rows, k).copy(), sims.reshape(rows, k).copy()


def _merge_task(k, parts):
    """Merges (lists, first row, end row) pieces over the same rows of a block."""
    return merge_lists(k, [(ids[start:stop], sims[start:stop]) for (ids, sims), start, stop in parts])


def _check_arguments(rows, k):
    rows = as_dask_rows(rows, "exact_knn_graph")
    if rows.ndim != 2:
        raise ValueError(f"exact_knn_graph: rows must be 2-D (cells x genes), got {rows.ndim}-D")
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
        raise ValueError(f"exact_knn_graph: k must be a non-negative integer, got {k!r}")
    if any(np.isnan(c) for c in rows.chunks[0]):
        rows = rows.compute_chunk_sizes()
    if len(rows.chunks[1]) > 1:
        # A task needs whole rows: the column chunks of a row block are joined.
        rows = rows.rechunk({1: -1})
    return rows, int(k)


def exact_knn_graph_blocks(rows, k, *, fan_in=DEFAULT_FAN_IN):
    """The lazy form: one Delayed per row chunk yielding that chunk's (ids,
    similarities) arrays of shape (chunk rows, k), plus the chunks' first rows.
    Computing them all (in any grouping) computes each block pair once."""
    rows, k = _check_arguments(rows, k)
    if fan_in < 2:
        raise ValueError(f"exact_knn_graph: fan_in must be at least 2, got {fan_in}")
    dask = require("dask")
    delayed = dask.delayed
    sizes = [int(c) for c in rows.chunks[0]]
    offsets = [int(o) for o in np.concatenate([[0], np.cumsum(sizes)])[:-1]]
    token = dask.base.tokenize(rows, k, fan_in)
    chunks = rows.to_delayed().ravel()
    live = [b for b, size in enumerate(sizes) if size > 0]

    pairs = {}
    for x, bi in enumerate(live):
        for bj in live[x:]:
            other = None if bi == bj else chunks[bj]
            pairs[bi, bj] = delayed(_pair_task, pure=True)(
                chunks[bi], offsets[bi], other, offsets[bj], k, dask_key_name=(f"{PAIR_TASK}-{token}", bi, bj)
            )

    blocks = []
    for b, size in enumerate(sizes):
        if size == 0 or k == 0:
            blocks.append(delayed(empty_lists, pure=True)(size, k, dask_key_name=(f"{MERGE_TASK}-{token}", b, "empty")))
            continue
        pieces = [(pairs[b, j], 0, size) for j in live if j >= b]
        pieces += [(pairs[i, b], sizes[i], sizes[i] + size) for i in live if i < b]
        level = 0
        while True:
            groups = [pieces[s:s + fan_in] for s in range(0, len(pieces), fan_in)]
            merged = [
                delayed(_merge_task, pure=True)(k, group, dask_key_name=(f"{MERGE_TASK}-{token}", b, level, g))
                for g, group in enumerate(groups)
            ]
            if len(merged) == 1:
                blocks.append(merged[0])
                break
            pieces = [(m, 0, size) for m in merged]
            level += 1
    return blocks, offsets


def _client_or_none(compute_kwargs):
    if "scheduler" in compute_kwargs:
        return None
    try:
        distributed = require("distributed")
        return distributed.default_client()
    except (ImportError, ValueError):
        return None


def exact_knn_graph(rows, k, *, fan_in=DEFAULT_FAN_IN, **compute_kwargs):
    """Exact cosine k-NN graph of the rows of a Dask array (chunks along the
    rows, each a SciPy CSR matrix or a dense array; an in-memory SciPy or
    NumPy matrix is split into chunks of 4096 rows), as a ``KnnGraph`` equal,
    id for id and bit for bit, to ``build_knn_graph(to_block_csr(rows), k)``.

    Runs on the current Dask scheduler (a ``distributed.Client`` if one is
    active); ``compute_kwargs`` go to ``dask.compute`` (for example
    ``scheduler='threads'``). The whole graph comes back to this process; for
    graphs too large for that use ``exact_knn_graph_to_npy``."""
    dask = require("dask")
    blocks, _ = exact_knn_graph_blocks(rows, k, fan_in=fan_in)
    k = int(k)
    return graph_from_blocks(dask.compute(*blocks, **compute_kwargs), k)


def _replace_atomically(tmp, final):
    with open(tmp, "rb+") as f:
        os.fsync(f.fileno())
    os.replace(tmp, final)


def exact_knn_graph_to_npy(rows, k, directory, *, fan_in=DEFAULT_FAN_IN, **compute_kwargs):
    """Like ``exact_knn_graph`` but writes ``neighbours.npy`` (int32, n x k) and
    ``similarities.npy`` (float32, n x k) into `directory` and returns them
    opened read-only as memory maps.

    With a distributed client, block results are fetched one at a time as they
    finish and released, so neither this process nor the cluster holds the
    whole graph. The files are filled under temporary names and renamed into
    place only when complete: an interrupted run leaves any earlier graph
    there untouched."""
    blocks, offsets = exact_knn_graph_blocks(rows, k, fan_in=fan_in)
    k = int(k)
    n = int(rows.shape[0])
    os.makedirs(directory, exist_ok=True)
    finals = {name: os.path.join(directory, f"{name}.npy") for name in ("neighbours", "similarities")}
    tmps = {}
    try:
        for name, dtype in (("neighbours", np.int32), ("similarities", np.float32)):
            fd, tmps[name] = tempfile.mkstemp(prefix=f".{name}-", suffix=".npy.tmp", dir=directory)
            os.close(fd)
        ids_out = np.lib.format.open_memmap(tmps["neighbours"], mode="w+", dtype=np.int32, shape=(n, k))
        sims_out = np.lib.format.open_memmap(tmps["similarities"], mode="w+", dtype=np.float32, shape=(n, k))

        def store(b, result):
            stop = offsets[b] + result[0].shape[0]
            ids_out[offsets[b]:stop] = result[0]
            sims_out[offsets[b]:stop] = result[1]

        client = _client_or_none(compute_kwargs)
        if client is not None:
            distributed = require("distributed")
            futures = client.compute(blocks)
            where = {f.key: b for b, f in enumerate(futures)}
            for future in distributed.as_completed(futures):
                store(where[future.key], future.result())
                future.release()
        else:
            dask = require("dask")
            for b, result in enumerate(dask.compute(*blocks, **compute_kwargs)):
                store(b, result)
        ids_out.flush()
        sims_out.flush()
        del ids_out, sims_out
        for name in finals:
            _replace_atomically(tmps.pop(name), finals[name])
    finally:
        for tmp in tmps.values():
            if os.path.exists(tmp):
                os.unlink(tmp)
    return tuple(np.load(finals[name], mmap_mode="r") for name in ("neighbours", "similarities"))
