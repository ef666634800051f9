"""Merging per-row top-k candidate lists computed in pieces.

The order is the one every producer in the package uses: similarity
descending, equal similarities by lower id; empty slots (id -1, similarity
0.0) come last. It is a strict total order on one row's candidates, so the k
best of a union are the k best of the parts' k bests, whatever the grouping:
merges may run in any tree shape and any order."""

import numpy as np

_NO_ID = np.iinfo(np.int64).max


def empty_lists(n_rows, k):
    return np.full((n_rows, k), -1, dtype=np.int32), np.zeros((n_rows, k), dtype=np.float32)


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
    if n_rows == 0 or k == 0:
        return empty_lists(n_rows, k)
    empty = ids < 0
    # Negating a float32 is exact, and the sort compares -0.0 equal to 0.0 as
    # the native order does; ties then fall to the id key.
    key_sim = np.where(empty, np.float32(np.inf), -sims)
    key_id = np.where(empty, _NO_ID, ids.astype(np.int64))
    order = np.lexsort((key_id, key_sim), axis=1)[:, :k]
    out_ids = np.take_along_axis(ids, order, axis=1)
    out_sims = np.take_along_axis(sims, order, axis=1)
    if out_ids.shape[1] < k:
        pad_ids, pad_sims = empty_lists(n_rows, k - out_ids.shape[1])
        out_ids = np.concatenate([out_ids, pad_ids], axis=1)
        out_sims = np.concatenate([out_sims, pad_sims], axis=1)
    filled = out_ids >= 0
    return np.ascontiguousarray(out_ids), np.ascontiguousarray(np.where(filled, out_sims, np.float32(0.0)))
