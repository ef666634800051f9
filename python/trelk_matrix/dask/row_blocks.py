"""Row chunks of a Dask array turned into the engine's matrices.

A chunk travels between workers as the array library gave it (SciPy CSR or a
dense NumPy block); it becomes a BlockCSR only inside the task that uses it,
because the native matrix does not pickle and the conversion costs one pass
over the stored entries, little next to a block pair's sweep."""

import numpy as np
import scipy.sparse as sp

from .. import trelk_matrix_py as _native


def canonical_csr(chunk):
    """`chunk` as a SciPy CSR matrix with sorted, summed column indices, values
    in their original dtype (the native ingestion narrows them to float32 the
    same way for a chunk and for the whole matrix). Dense input keeps only its
    non-zero entries, exactly as ``scipy.sparse.csr_matrix`` of the whole array
    would."""
    if sp.issparse(chunk):
        csr = sp.csr_matrix(chunk)
    else:
        dense = np.asarray(chunk)
        if dense.ndim != 2:
            raise ValueError(f"trelk_matrix.dask: row chunks must be 2-D, got {dense.ndim}-D")
        csr = sp.csr_matrix(dense)
    if not csr.has_canonical_format:
        # A copy: the chunk may be shared with other tasks of the same worker.
        csr = csr.copy()
        csr.sum_duplicates()
    return csr


def to_block_csr(rows):
    """A BlockCSR of `rows` (a SciPy sparse matrix or a 2-D array) through the
    conversion every task applies to its chunks, so that
    ``build_knn_graph(to_block_csr(x), k)`` is the single-machine graph the
    distributed one reproduces bit for bit."""
    csr = canonical_csr(rows)
    return _native.BlockCSR.from_scipy_csr(csr.data, csr.indices, csr.indptr, *csr.shape)
