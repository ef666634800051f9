"""Names for neighbour ids, and label transfer from an atlas by neighbour vote.

A graph's ids are positions in the rows it was built or queried from, with -1
in an empty slot. NumPy's ``labels[ids]`` would read -1 as the last row's
label, so these helpers keep empty slots empty instead."""

from __future__ import annotations

import numpy as np

from .trelk_matrix_py import KnnGraph

# Rows per block of the vote, so that its (rows, k, k) comparison stays small.
_VOTE_BLOCK_ROWS = 4096


def _neighbour_ids(graph_or_ids) -> np.ndarray:
    ids = graph_or_ids.ids if isinstance(graph_or_ids, KnnGraph) else np.asarray(graph_or_ids)
    if ids.dtype.kind not in "iu":
        raise TypeError(f"expected a KnnGraph or an integer id array, got an array of dtype {ids.dtype}")
    return ids


def _checked_lookup(ids: np.ndarray, n_labels: int) -> np.ndarray:
    """The ids with empty slots (-1) pointed at 0, after checking every id names a label."""
    if ids.size and (ids.min() < -1 or ids.max() >= n_labels):
        bad = ids[(ids < -1) | (ids >= n_labels)].flat[0]
        raise ValueError(f"neighbour id {int(bad)} names no label: ids must lie in [0, {n_labels}) or be -1 for "
                         f"an empty slot; pass the labels of the rows the graph was built or queried from")
    return np.where(ids >= 0, ids, 0)


def as_label_array(labels) -> np.ndarray:
    """``labels`` as a 1-D NumPy array, read once (``HnswIndex.labels`` builds a new list on each access)."""
    array = np.asarray(labels)
    if array.ndim != 1:
        raise ValueError(f"labels must be 1-D, one per indexed row, got shape {array.shape}")
    return array


def label_names(graph_or_ids, labels, *, empty="") -> np.ndarray:
    """The label of every neighbour, with empty slots (id -1) left empty.

    Parameters
    ----------
    graph_or_ids : KnnGraph or array of int
        A graph, or any array of neighbour ids such as ``graph.ids[:, 0]``.
    labels : sequence or 1-D array
        One label per row the graph was built or queried from, for example
        ``index.labels`` or a column of cell types. Read once into an array.
    empty : str or scalar, default=''
        What an empty slot gets.

    Returns
    -------
    numpy.ndarray of the ids' shape
        ``labels[id]`` for each id, ``empty`` where the id is -1.

    Raises
    ------
    ValueError
        When an id is below -1 or not below ``len(labels)``.

    Examples
    --------
    >>> import numpy as np, trelk_matrix as tm
    >>> tm.label_names(np.array([[1, 0, -1]]), ["AAAC-1", "AAAG-1"]).tolist()
    [['AAAG-1', 'AAAC-1', '']]
    """
    ids = _neighbour_ids(graph_or_ids)
    names = as_label_array(labels)
    lookup = _checked_lookup(ids, len(names))
    return np.where(ids >= 0, names[lookup] if len(names) else np.asarray(empty), empty)


def transfer_labels(graph_or_ids, labels, *, unassigned="unassigned") -> tuple[np.ndarray, np.ndarray]:
    """Each row's majority label among its neighbours, and the share of the vote it won.

    Empty slots (id -1) do not vote. A tie goes to the label of the nearer
    neighbour (ids are stored nearest first). A row without any neighbour gets
    ``unassigned`` and a share of 0.

    Parameters
    ----------
    graph_or_ids : KnnGraph or (n_rows, k) array of int
        Neighbours in the atlas, such as ``index.query_dense(new_cells, k=15)``.
    labels : sequence or 1-D array of length n_atlas
        The atlas' label of each of its rows (cell type, cluster, ...).
    unassigned : str or scalar, default='unassigned'
        The label of rows with no neighbour.

    Returns
    -------
    names : numpy.ndarray of shape (n_rows,)
        The winning label of each row.
    share : numpy.ndarray of shape (n_rows,), float64
        The fraction of the row's neighbours that carry the winning label, in
        (0, 1], or 0.0 for a row without neighbours.

    Raises
    ------
    ValueError
        When the ids are not 2-D, or an id names no label.

    Examples
    --------
    >>> import numpy as np, trelk_matrix as tm
    >>> ids = np.array([[0, 1, 2], [2, 1, -1], [-1, -1, -1]])
    >>> names, share = tm.transfer_labels(ids, ["T", "B", "B"])
    >>> names.tolist(), np.round(share, 3).tolist()
    (['B', 'B', 'unassigned'], [0.667, 1.0, 0.0])
    """
    ids = _neighbour_ids(graph_or_ids)
    if ids.ndim != 2:
        raise ValueError(f"transfer_labels: expected (n_rows, k) neighbour ids, got shape {ids.shape}")
    classes, codes = np.unique(as_label_array(labels), return_inverse=True)
    lookup = _checked_lookup(ids, len(codes))
    votes = np.where(ids >= 0, codes[lookup] if len(codes) else 0, -1)
    n_rows, k = votes.shape
    winner_slot = np.zeros(n_rows, dtype=np.intp)
    winner_count = np.zeros(n_rows, dtype=np.intp)
    for start in range(0, n_rows, _VOTE_BLOCK_ROWS):
        block = votes[start:start + _VOTE_BLOCK_ROWS]
        # For every slot, how many slots of its row carry the same label;
        # argmax takes the first (nearest) slot among equal counts.
        counts = (block[:, :, None] == block[:, None, :]).sum(axis=2)
        counts[block < 0] = 0
        winner_slot[start:start + len(block)] = counts.argmax(axis=1) if k else 0
        winner_count[start:start + len(block)] = counts.max(axis=1) if k else 0
    voters = (votes >= 0).sum(axis=1)
    has_vote = voters > 0
    winning_code = votes[np.arange(n_rows), winner_slot] if k else np.zeros(n_rows, dtype=np.intp)
    names = np.where(has_vote, classes[np.maximum(winning_code, 0)] if len(classes) else unassigned, unassigned)
    share = np.divide(winner_count, voters, out=np.zeros(n_rows), where=has_vote)
    return names, share
