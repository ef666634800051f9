"""Merging per-row top-k candidate lists computed in pieces.

The order is the one every producer in the package uses: stored value
(higher is better under every metric) descending, equal similarities by lower id; empty slots (id -1, similarity
0.0) come last. It is a strict total order on one row's candidates, so the k
best of a union are the k best of the parts' k bests, whatever the grouping:
merges may run in any tree shape and any order."""

import numpy as np

from .. import trelk_matrix_py as _native

_PAD_KEY = np.uint64(np.iinfo(np.uint64).max)


def empty_lists(n_rows, k):
    return np.full((n_rows, k), -1, dtype=np.int32), np.zeros((n_rows, k), dtype=np.float32)


def graph_from_blocks(results, k, metric="cosine"):
    """One KnnGraph of `metric` from the (ids, stored values) lists of consecutive row blocks."""
    if results:
        ids = np.concatenate([r[0] for r in results], axis=0)
        sims = np.concatenate([r[1] for r in results], axis=0)
    else:
        ids, sims = empty_lists(0, k)
    return _native._knn_graph_from_arrays(ids.ravel(), sims.ravel(), k, metric)


def _order_keys(ids, sims):
    """One uint64 per candidate whose ascending order is the candidate order:
    the high half orders the negated similarity, the low half the id; empty
    slots get the largest key. Subtracting from +0.0 negates exactly and makes
    both zeros +0.0, so they tie as they compare equal in the native order."""
    bits = (np.float32(0.0) - sims).view(np.uint32)
    ordered = np.where(bits & np.uint32(0x80000000), ~bits, bits | np.uint32(0x80000000))
    keys = (ordered.astype(np.uint64) << np.uint64(32)) | ids.astype(np.uint64)
    return np.where(ids < 0, _PAD_KEY, keys)


def merge_lists(k, parts):
    """The k best candidates per row of several (ids, similarities) pairs of
    (n, k_i) arrays over the same rows, whose ids are disjoint per row."""
    parts = [p for p in parts if p is not None]
    if not parts:
        raise ValueError("merge_lists: nothing to merge")
    n_rows = parts[0][0].shape[0]
    if len(parts) == 1 and parts[0][0].shape[1] == k:
        return parts[0]
    ids = np.concatenate([np.asarray(p[0], dtype=np.int32) for p in parts], axis=1)
    sims = np.concatenate([np.asarray(p[1], dtype=np.float32) for p in parts], axis=1)
    if n_rows == 0 or k == 0 or ids.shape[1] == 0:
        return empty_lists(n_rows, k)
    keys = _order_keys(ids, sims)
    if keys.shape[1] > k:
        keep = np.argpartition(keys, k - 1, axis=1)[:, :k]
        keys = np.take_along_axis(keys, keep, axis=1)
    else:
        keep = np.broadcast_to(np.arange(keys.shape[1]), keys.shape)
    order = np.take_along_axis(keep, np.argsort(keys, axis=1), axis=1)
    out_ids = np.take_along_axis(ids, order, axis=1)
    out_sims = np.take_along_axis(sims, order, axis=1)
    if out_ids.shape[1] < k:
        pad_ids, pad_sims = empty_lists(n_rows, k - out_ids.shape[1])
        out_ids = np.concatenate([out_ids, pad_ids], axis=1)
        out_sims = np.concatenate([out_sims, pad_sims], axis=1)
    filled = out_ids >= 0
    return np.ascontiguousarray(out_ids), np.ascontiguousarray(np.where(filled, out_sims, np.float32(0.0)))


def drop_repeated_ids(ids, sims):
    """(ids, similarities) with every repeat of an id within a row emptied (id -1), keeping its best-ordered
    listing: lists of the same row built in overlapping pieces may each name a neighbour, and merge_lists needs
    the ids of a row disjoint."""
    ids = np.asarray(ids, dtype=np.int32)
    by_order = np.argsort(_order_keys(ids, sims), axis=1)
    ordered = np.take_along_axis(ids, by_order, axis=1)
    # Stable by id, so the first of equal ids is the best-ordered one.
    by_id = np.argsort(ordered, axis=1, kind="stable")
    grouped = np.take_along_axis(ordered, by_id, axis=1)
    repeat = np.zeros(ids.shape, dtype=bool)
    repeat[:, 1:] = (grouped[:, 1:] == grouped[:, :-1]) & (grouped[:, 1:] >= 0)
    drop = np.zeros(ids.shape, dtype=bool)
    np.put_along_axis(drop, np.take_along_axis(by_order, by_id, axis=1), repeat, axis=1)
    return np.where(drop, np.int32(-1), ids), np.where(drop, np.float32(0.0), sims)
