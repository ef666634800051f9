"""The exact neighbours of new rows among fitted ones, searched in blocks of query rows on a thread pool."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import trelk_matrix_py as _native
from .matrices import aligned_block_csr, canonical_csr

# Query rows per task at most: many rows per task amortise its copy of the
# fitted rows, and more tasks than threads keep the threads evenly busy.
_QUERY_BLOCK_ROWS = 4096


def exact_query(fitted, queries, k: int, metric: str = "cosine", threads: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """(ids, distances), each (n_queries, k): the k fitted rows nearest to each query
    row under ``metric``, nearest first, ties by lower id.

    The neighbours are the exact search's (``build_knn_graph(method='brute')``
    values every pair the same way, and close pairs directly in double rather
    than as norms minus a dot product); each listed pair's distance is then
    valued in float64. Blocks of query rows run on ``threads`` threads."""
    base = aligned_block_csr(canonical_csr(fitted))
    csr = canonical_csr(queries)
    n_fit, n_queries = base.shape[0], csr.shape[0]
    if n_queries == 0:
        return np.empty((0, k), dtype=np.int64), np.empty((0, k))
    n_blocks = min(n_queries, max(threads, -(-n_queries // _QUERY_BLOCK_ROWS)))
    bounds = np.linspace(0, n_queries, n_blocks + 1).astype(int)

    def search(start, stop):
        # The query block lies after the fitted rows; only the pairs between the two blocks are compared.
        graph = _native.block_pair_knn(base, 0, k, aligned_block_csr(csr[start:stop]), n_fit, metric=metric)
        return graph.ids[n_fit:].copy()

    pool = ThreadPoolExecutor(max_workers=min(threads, n_blocks))
    try:
        ids = np.vstack(list(pool.map(search, bounds[:-1], bounds[1:])))
    finally:
        pool.shutdown(cancel_futures=True)  # an interrupt does not wait for the blocks not yet started
    distances = _native._pair_distances(aligned_block_csr(csr), base, ids, metric)
    # Nearest first by the float64 values, which can part pairs the search's stored values tie.
    order = np.lexsort((ids, distances), axis=1)
    return np.take_along_axis(ids, order, axis=1).astype(np.int64), np.take_along_axis(distances, order, axis=1)
