"""Row chunks of a Dask array turned into the engine's matrices.

A chunk travels between workers as the array library gave it (SciPy CSR or a
dense NumPy block); it becomes a BlockCSR only inside the task that uses it,
because the native matrix does not pickle and the conversion costs one pass
over the stored entries, little next to a block pair's sweep. Each chunk goes
through the package's own conversion, so ``build_knn_graph(to_block_csr(x), k)``
is the single-machine graph the distributed one reproduces bit for bit."""

import numpy as np
import scipy.sparse as sp

from ..matrices import canonical_csr, to_block_csr
from ._requires import require

__all__ = ["as_dask_rows", "canonical_csr", "dense_rows", "to_block_csr"]


# Rows per chunk when an in-memory matrix is split for the cluster: thousands of
# rows, so that a block pair of the exact graph takes seconds, not milliseconds.
IN_MEMORY_CHUNK_ROWS = 4096


def dense_rows(chunk):
    """A chunk as a C-contiguous float32 array, whichever array type (SciPy or NumPy) the Dask array holds."""
    if sp.issparse(chunk):
        chunk = chunk.toarray()
    return np.ascontiguousarray(chunk, dtype=np.float32)


def distributed_client(compute_kwargs):
    """The active ``distributed.Client``, or None when there is none or the call names its own scheduler."""
    if "scheduler" in compute_kwargs:
        return None
    try:
        return require("distributed").default_client()
    except (ImportError, ValueError):
        return None


def in_memory_rows(rows, chunk_rows, client):
    """(Dask array, futures): an in-memory matrix (SciPy CSR or NumPy) in chunks of ``chunk_rows`` rows.

    With a distributed ``client`` the chunks are scattered to the workers first and the array refers to them,
    so the task graph the client sends stays small whatever the matrix' size (embedded, the matrix would travel
    inside the graph, which distributed warns about as a large graph). The graphs made from the array name the
    chunks by key only, so the caller holds the futures until their computation has finished: the cluster
    forgets a chunk whose last future is released."""
    da = require("dask.array")
    chunk_rows = max(1, int(chunk_rows))
    if client is None or rows.shape[0] == 0:
        return da.from_array(rows, chunks=(chunk_rows, rows.shape[1]), asarray=False), []
    pieces = [rows[start:start + chunk_rows] for start in range(0, rows.shape[0], chunk_rows)]
    # Keys of their own: a content-hashed key that an earlier call's futures are still releasing would be
    # released under this call too.
    futures = client.scatter(pieces, hash=False)
    array = da.concatenate([da.from_delayed(future, shape=piece.shape, dtype=rows.dtype, meta=rows[:0])
                            for future, piece in zip(futures, pieces)], axis=0)
    return array, futures


def as_dask_rows(rows, caller, *, chunk_rows=IN_MEMORY_CHUNK_ROWS, client=None):
    """(Dask array of row chunks, futures to hold while it is computed): a Dask array as it is; a SciPy sparse
    matrix (as CSR) or a NumPy array, such as an ordinary AnnData's ``adata.X`` or ``adata.obsm['X_pca']``, split
    into chunks of ``chunk_rows`` (scattered to the workers of ``client``, a distributed client or None:
    :func:`in_memory_rows`)."""
    da = require("dask.array")
    if isinstance(rows, da.Array):
        return rows, []
    if sp.issparse(rows) or isinstance(rows, np.ndarray):
        if rows.ndim != 2:
            raise ValueError(f"{caller}: rows must be 2-D (cells x genes), got {rows.ndim}-D")
        if sp.issparse(rows):
            rows = sp.csr_matrix(rows)  # row slices of the chunks
        return in_memory_rows(rows, chunk_rows, client)
    raise TypeError(f"{caller}: rows must be a dask.array.Array, a SciPy sparse matrix or a NumPy array, got "
                    f"{type(rows).__name__}; make a Dask array of another array type with "
                    f"dask.array.from_array(x, chunks=({IN_MEMORY_CHUNK_ROWS}, -1))")
