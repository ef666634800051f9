"""Neighbour graphs as SciPy sparse matrices, in scikit-learn's ``kneighbors_graph`` conventions."""

from __future__ import annotations

from typing import Literal

import numpy as np
import scipy.sparse as sp

from .trelk_matrix_py import KnnGraph

Mode = Literal["distance", "connectivity"]
_MODES = ("connectivity", "distance")
_INT32_MAX = np.iinfo(np.int32).max


def to_csr(graph: KnnGraph, mode: Mode = "distance", *, include_self: bool = False,
           n_cols: int | None = None) -> sp.csr_matrix:
    """Convert a :class:`KnnGraph` into a SciPy CSR matrix, one row per graph row.

    The layout follows scikit-learn's ``kneighbors_graph``: row ``i`` holds the
    neighbours of row ``i`` in the columns named by their ids, stored nearest
    first. Rows are never re-sorted by column (``has_sorted_indices`` is False),
    because tools such as scanpy read the stored order as the neighbour order.
    Empty slots (id -1) are left out, so a row can hold fewer than ``k`` entries.

    Parameters
    ----------
    graph : KnnGraph
        A graph from ``build_knn_graph``, ``build_knn_graph_dense``,
        ``HnswIndex.query_dense`` or ``HnswIndex.query_csr``.
    mode : {'distance', 'connectivity'}, default='distance'
        'distance' stores ``graph.distances``, the distance in the graph's
        metric, in float64 (for cosine ``1 - similarity`` clipped to [0, 2]);
        'connectivity' stores 1.0 for every neighbour.
    include_self : bool, default=False
        Put row ``i`` itself first in row ``i``, at distance exactly 0.0 (1.0 in
        'connectivity' mode), in addition to its neighbours; an entry for ``i``
        that the graph already lists is dropped, so it appears once. Only for a
        graph over its own rows: requires ``n_rows <= n_cols``.
    n_cols : int, optional
        Number of columns: the size of the index a query graph was answered
        from. Defaults to ``n_rows``, as for a graph over a matrix's own rows.

    Returns
    -------
    scipy.sparse.csr_matrix of shape (n_rows, n_cols), dtype float64
        At most ``k`` entries per row, ``k + 1`` with ``include_self``.

    Raises
    ------
    ValueError
        For an unknown ``mode``, a negative ``n_cols``, an id not below
        ``n_cols``, or ``include_self`` with fewer columns than rows.

    See Also
    --------
    CosineKNNTransformer : the scikit-learn transformer built on these graphs.
    sklearn.neighbors.kneighbors_graph : the conventions followed here.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> import trelk_matrix as tm
    >>> x = sp.csr_matrix(np.array([[1, 0], [1, 1], [0, 1]], dtype=np.float32))
    >>> graph = tm.build_knn_graph(tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape), 1)
    >>> d = tm.to_csr(graph, include_self=True)
    >>> d.shape, d.indices.tolist()
    ((3, 3), [0, 1, 1, 0, 2, 1])
    >>> np.round(d.data, 4).tolist()
    [0.0, 0.2929, 0.0, 0.2929, 0.0, 0.2929]
    """
    return csr_from_neighbours(graph.ids, graph.distances, mode=mode, include_self=include_self,
                               n_cols=graph.n_rows if n_cols is None else n_cols)


def csr_from_neighbours(ids: np.ndarray, distances: np.ndarray, *, mode: Mode, include_self: bool,
                        n_cols: int) -> sp.csr_matrix:
    """The conversion behind :func:`to_csr`, over (n_rows, k) arrays of ids and distances."""
    if mode not in _MODES:
        raise ValueError(f'to_csr: unsupported mode, must be one of "connectivity" or "distance" but got '
                         f'{mode!r} instead')
    n_cols = int(n_cols)
    if n_cols < 0:
        raise ValueError(f"to_csr: n_cols must be non-negative, got {n_cols}")
    ids = np.asarray(ids)
    n_rows = ids.shape[0]
    keep = ids >= 0
    if np.any(ids[keep] >= n_cols):
        raise ValueError(f"to_csr: neighbour id {int(ids[keep].max())} is not below n_cols={n_cols}; pass the "
                         f"size of the index the graph was queried from")
    distance = np.asarray(distances, dtype=np.float64)
    if include_self:
        if n_rows > n_cols:
            raise ValueError(f"to_csr: include_self needs a column for every row, but the graph has {n_rows} "
                             f"rows and {n_cols} columns")
        own = np.arange(n_rows)[:, None]
        keep &= ids != own
        ids = np.hstack([own, ids])
        distance = np.hstack([np.zeros((n_rows, 1)), distance])
        keep = np.hstack([np.ones((n_rows, 1), dtype=bool), keep])
    # Boolean indexing walks row-major, so each row keeps its nearest-first order.
    counts = keep.sum(axis=1)
    index_dtype = np.int32 if max(n_cols, int(counts.sum())) <= _INT32_MAX else np.int64
    indptr = np.zeros(n_rows + 1, dtype=index_dtype)
    np.cumsum(counts, out=indptr[1:])
    data = distance[keep] if mode == "distance" else np.ones(int(indptr[-1]))
    matrix = sp.csr_matrix((data, ids[keep].astype(index_dtype), indptr), shape=(n_rows, n_cols))
    matrix.has_sorted_indices = False
    return matrix
