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

__all__ = ["as_dask_rows", "canonical_csr", "to_block_csr"]


# Rows per chunk when an in-memory matrix is split for the cluster: thousands of
# rows, so that a block pair of the exact graph takes seconds, not milliseconds.
IN_MEMORY_CHUNK_ROWS = 4096


def as_dask_rows(rows, caller, *, chunk_rows=IN_MEMORY_CHUNK_ROWS):
    """``rows`` as a Dask array of row chunks: a Dask array as it is; a SciPy
    sparse matrix (as CSR) or a NumPy array, such as an ordinary AnnData's
    ``adata.X`` or ``adata.obsm['X_pca']``, split into chunks of ``chunk_rows``."""
    from ._requires import require

    da = require("dask.array")
    if isinstance(rows, da.Array):
        return rows
    if sp.issparse(rows) or isinstance(rows, np.ndarray):
        if rows.ndim != 2:
            raise ValueError(f"{caller}: rows must be 2-D (cells x genes), got {rows.ndim}-D")
        if sp.issparse(rows):
            rows = sp.csr_matrix(rows)  # row slices of the chunks
        return da.from_array(rows, chunks=(max(1, chunk_rows), rows.shape[1]), asarray=False)
    raise TypeError(f"{caller}: rows must be a dask.array.Array, a SciPy sparse matrix or a NumPy array, got "
                    f"{type(rows).__name__}; make a Dask array of another array type with "
                    f"dask.array.from_array(x, chunks=({IN_MEMORY_CHUNK_ROWS}, -1))")
