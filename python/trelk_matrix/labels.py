"""Names for neighbour ids, and label transfer from an atlas by neighbour vote.

A graph's ids are positions in the rows it was built or queried from, with -1
in an empty slot. NumPy's ``labels[ids]`` would read -1 as the last row's
label, so these helpers keep empty slots empty instead."""

from __future__ import annotations

import sys
import warnings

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


def _categorical_parts(labels):
    """(categories, codes) of a pandas Categorical or categorical Series, else None; read without importing pandas."""
    if getattr(getattr(labels, "dtype", None), "name", None) == "category" and hasattr(labels, "cat"):
        labels = labels.cat
    if hasattr(labels, "categories") and hasattr(labels, "codes"):
        return np.asarray(labels.categories), np.asarray(labels.codes)
    return None


def _missing(values: np.ndarray) -> np.ndarray:
    """Where a label is missing: NaN, NaT, or None / NaN / pandas' NA in an object array."""
    if values.dtype.kind in "fc":
        return np.isnan(values)
    if values.dtype.kind in "mM":
        return np.isnat(values)
    if values.dtype.kind == "O":
        # pandas' NA refuses to be compared; it can only be present when pandas is loaded.
        pandas = sys.modules.get("pandas")
        if pandas is not None:
            return np.asarray(pandas.isna(values), dtype=bool)
        return np.fromiter((v is None or v != v for v in values), dtype=bool, count=len(values))
    return np.zeros(len(values), dtype=bool)


def _label_table(labels) -> tuple[np.ndarray, np.ndarray]:
    """The labels as a 1-D array of their own dtype (a Categorical's categories' dtype), and where one is missing."""
    parts = _categorical_parts(labels)
    if parts is None:
        values = as_label_array(labels)
        return values, _missing(values)
    categories, codes = parts
    if codes.ndim != 1:
        raise ValueError(f"labels must be 1-D, one per indexed row, got shape {codes.shape}")
    missing = codes < 0
    values = categories[np.where(missing, 0, codes)] if len(categories) else np.zeros(len(codes), categories.dtype)
    return values, missing


class _EmptyValue:
    """What a slot or row without a label gets, as a value of the labels' dtype.

    Text labels (NumPy strings, or object arrays as pandas hands text out) default to ``text``, float labels to
    NaN, dates and durations to NaT. Integer and bool labels have no value that cannot also be a label, so they
    need one given; it is asked for only where a slot or row is actually left without a label. A given value
    must fit the dtype (the result never turns integer labels into text), and it must not be a label itself, or
    an empty slot would read as that label."""

    def __init__(self, values: np.ndarray, missing: np.ndarray, given, *, argument: str, text: str):
        self._values, self._missing, self._argument = values, missing, argument
        kind = values.dtype.kind
        if given is None:
            if kind in "USO":
                self.value = np.asarray(text.encode() if kind == "S" else text, dtype=object if kind == "O" else None)
            else:
                self.value = np.asarray(np.nan if kind in "fc" else "NaT", values.dtype) if kind in "fcmM" else None
        else:
            self.value = np.asarray(given, dtype=object if kind == "O" else None)
            if not _fits(self.value, values.dtype):
                raise ValueError(f"{argument}={given!r} does not fit labels of dtype {values.dtype}: the result keeps "
                                 f"the labels' dtype; pass a value of that dtype that no row carries"
                                 f"{_example(values.dtype, argument)}")
        text_width = kind in "US" and self.value is not None
        self.dtype = np.result_type(values.dtype, self.value.dtype) if text_width else values.dtype

    def checked(self, where: str):
        """The value, once it is known to be needed, after checking it can be told apart from every label."""
        if self.value is None:
            raise ValueError(f"{where}, and labels of dtype {self._values.dtype} have no empty value: pass "
                             f"{self._argument}= a value of that dtype that no row carries"
                             f"{_example(self._values.dtype, self._argument)}")
        if not _missing(self.value.reshape(1))[0] and np.any(self._values[~self._missing] == self.value):
            raise ValueError(f"{self._argument}={self.value.item()!r} is also a label, so {where} would read as "
                             f"that label; pass {self._argument}= a value that no row carries")
        return self.value


def _fits(value: np.ndarray, dtype: np.dtype) -> bool:
    """Whether ``value`` is a value of ``dtype``: of a compatible kind and kept exactly by a cast."""
    accepted = {"b": "b", "i": "iu", "u": "iu", "f": "iuf", "c": "iufc", "U": "U", "S": "S", "m": "m", "M": "M"}
    if dtype.kind == "O":
        return True
    if value.ndim != 0 or value.dtype.kind not in accepted.get(dtype.kind, ""):
        return False
    if dtype.kind in "USmM":
        return True
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cast = value.astype(dtype)
    return bool(cast == value) or bool(_missing(value.reshape(1))[0] and _missing(cast.reshape(1))[0])


def _example(dtype: np.dtype, argument: str) -> str:
    return f" (for example {argument}=-1 when every label is non-negative)" if dtype.kind in "iu" else ""


def label_names(graph_or_ids, labels, *, empty=None) -> np.ndarray:
    """The label of every neighbour, with empty slots (id -1) left empty.

    The result keeps the labels' dtype: integer labels give integers, so it can
    be compared with the labels themselves.

    Parameters
    ----------
    graph_or_ids : KnnGraph or array of int
        A graph, or any array of neighbour ids such as ``graph.ids[:, 0]``.
    labels : sequence, 1-D array or pandas Categorical
        One label per row the graph was built or queried from, for example
        ``index.labels`` or a column of cell types. Read once into an array;
        a Categorical gives its categories' dtype. A missing label (NaN,
        NaT, None, or a Categorical's missing code) reads as empty.
    empty : scalar of the labels' dtype, optional
        What an empty slot, or a neighbour whose label is missing, gets. By
        default ``''`` for text labels (NumPy strings or an object array),
        NaN for float labels and NaT for dates. Integer and bool labels have
        no such value: they need ``empty`` only when some slot is empty.

    Returns
    -------
    numpy.ndarray of the ids' shape
        ``labels[id]`` for each id, ``empty`` where the id is -1 or the label
        is missing; of the labels' dtype (a text dtype widened to hold
        ``empty``).

    Raises
    ------
    ValueError
        When an id is below -1 or not below ``len(labels)``; when ``empty``
        is not a value of the labels' dtype; when a slot is left without a
        label and ``empty`` is missing (integer or bool labels) or is itself
        a label.

    Examples
    --------
    >>> import numpy as np, trelk_matrix as tm
    >>> tm.label_names(np.array([[1, 0, -1]]), ["AAAC-1", "AAAG-1"]).tolist()
    [['AAAG-1', 'AAAC-1', '']]
    >>> tm.label_names(np.array([[1, 0, -1]]), np.array([4, 7]), empty=-1).tolist()
    [[7, 4, -1]]
    """
    ids = _neighbour_ids(graph_or_ids)
    values, missing = _label_table(labels)
    empty_value = _EmptyValue(values, missing, empty, argument="empty", text="")
    lookup = _checked_lookup(ids, len(values))
    labelled = ids >= 0
    if len(values):
        labelled &= ~missing[lookup]
    names = (values[lookup] if len(values) else np.zeros(ids.shape, values.dtype)).astype(empty_value.dtype)
    if not labelled.all():
        names[~labelled] = empty_value.checked("a slot without a label")
    return names


def transfer_labels(graph_or_ids, labels, *, unassigned=None) -> tuple[np.ndarray, np.ndarray]:
    """Each row's majority label among its neighbours, and the share of the vote it won.

    Empty slots (id -1) and neighbours whose label is missing do not vote. A
    tie goes to the label of the nearer neighbour (ids are stored nearest
    first). A row without any voting neighbour gets ``unassigned`` and a share
    of 0. The names keep the labels' dtype: integer cluster numbers give
    integers, so ``names == cluster`` compares as it reads.

    Parameters
    ----------
    graph_or_ids : KnnGraph or (n_rows, k) array of int
        Neighbours in the atlas, such as ``index.query_dense(new_cells, k=15)``.
    labels : sequence, 1-D array or pandas Categorical of length n_atlas
        The atlas' label of each of its rows (cell type, cluster, ...). A
        missing label (NaN, NaT, None, or a Categorical's missing code) is
        left out of the vote; a Categorical gives its categories' dtype.
    unassigned : scalar of the labels' dtype, optional
        The label of rows without a voting neighbour. By default
        ``'unassigned'`` for text labels (NumPy strings or an object array),
        NaN for float labels and NaT for dates. Integer and bool labels have
        no such value: they need ``unassigned`` only when some row has no
        voting neighbour.

    Returns
    -------
    names : numpy.ndarray of shape (n_rows,)
        The winning label of each row, of the labels' dtype (a text dtype
        widened to hold ``unassigned``).
    share : numpy.ndarray of shape (n_rows,), float64
        The fraction of the row's voting neighbours that carry the winning
        label, in (0, 1], or 0.0 for a row without any.

    Raises
    ------
    ValueError
        When the ids are not 2-D, or an id names no label; when
        ``unassigned`` is not a value of the labels' dtype; when a row has no
        voting neighbour and ``unassigned`` is missing (integer or bool
        labels) or is itself a label.

    Examples
    --------
    >>> import numpy as np, trelk_matrix as tm
    >>> ids = np.array([[0, 1, 2], [2, 1, -1], [-1, -1, -1]])
    >>> names, share = tm.transfer_labels(ids, ["T", "B", "B"])
    >>> names.tolist(), np.round(share, 3).tolist()
    (['B', 'B', 'unassigned'], [0.667, 1.0, 0.0])
    >>> tm.transfer_labels(ids[:2], np.array([3, 5, 5]))[0].tolist()
    [5, 5]
    """
    ids = _neighbour_ids(graph_or_ids)
    if ids.ndim != 2:
        raise ValueError(f"transfer_labels: expected (n_rows, k) neighbour ids, got shape {ids.shape}")
    values, missing = _label_table(labels)
    unassigned_value = _EmptyValue(values, missing, unassigned, argument="unassigned", text="unassigned")
    classes, present_codes = np.unique(values[~missing], return_inverse=True)
    codes = np.full(len(values), -1, dtype=np.intp)
    codes[~missing] = present_codes
    lookup = _checked_lookup(ids, len(codes))
    votes = np.where(ids >= 0, codes[lookup] if len(codes) else -1, -1)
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
    names = np.zeros(n_rows, dtype=unassigned_value.dtype)
    names[has_vote] = classes[winning_code[has_vote]]
    if not has_vote.all():
        names[~has_vote] = unassigned_value.checked("a row without a voting neighbour")
    share = np.divide(winner_count, voters, out=np.zeros(n_rows), where=has_vote)
    return names, share
