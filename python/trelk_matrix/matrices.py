"""SciPy and NumPy matrices turned into the engine's ``BlockCSR``."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from .trelk_matrix_py import BlockCSR, to_aligned


# Value types the native ingestion reads as they are (float64 range-checked
# as it is narrowed to float32).
_FLOAT_VALUES = (np.dtype(np.float32), np.dtype(np.float64))


def with_float_values(matrix):
    """``matrix`` (sparse, or a dense array) with float values: integer, bool
    and half-precision values become float32, as scikit-learn's input
    validation converts them for the transformer, and before anything sums
    them in their own type (duplicate uint8 entries would wrap). float32 and
    float64 stay; other types are left for the native ingestion to refuse."""
    if matrix.dtype in _FLOAT_VALUES or matrix.dtype.kind not in "biuf":
        return matrix
    return matrix.astype(np.float32)


def canonical_csr(matrix) -> sp.csr_matrix:
    """``matrix`` as a SciPy CSR matrix with sorted, summed column indices and
    float values (``with_float_values``; the native ingestion narrows float64
    to float32 the same way for a row block and for the whole matrix). Dense
    input keeps only its non-zero entries, exactly as
    ``scipy.sparse.csr_matrix`` of the whole array would."""
    if sp.issparse(matrix):
        csr = sp.csr_matrix(with_float_values(matrix))
    else:
        dense = np.asarray(matrix)
        if dense.ndim != 2:
            raise ValueError(f"to_block_csr: rows must be 2-D, got {dense.ndim}-D")
        csr = sp.csr_matrix(with_float_values(dense))
    if not csr.has_canonical_format:
        # A copy: the input may be shared (with the caller, or with other tasks of a worker).
        csr = csr.copy()
        csr.sum_duplicates()
    return csr


def to_block_csr(matrix) -> BlockCSR:
    """A ``BlockCSR`` of a SciPy sparse matrix (any format) or a 2-D array, in one call.

    Parameters
    ----------
    matrix : scipy.sparse matrix or array, or array-like of shape (n_rows, n_cols)
        Cells by genes. Integer and bool values become float32 first;
        duplicate entries are summed and columns sorted; dense input keeps its
        non-zero entries.

    Returns
    -------
    BlockCSR of shape (n_rows, n_cols)
        A copy with float32 values and int32 indices; float64 values and int64
        indices are range-checked as ``BlockCSR.from_scipy_csr`` checks them.

    Raises
    ------
    ValueError
        For input that is not 2-D, a non-finite value, or a value or index
        that does not fit float32 or int32.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> import trelk_matrix as tm
    >>> m = tm.to_block_csr(sp.coo_matrix(np.eye(3)))
    >>> m.shape, m.nnz
    ((3, 3), 3)
    """
    csr = canonical_csr(matrix)
    return BlockCSR.from_scipy_csr(csr.data, csr.indices, csr.indptr, *csr.shape)


def aligned_block_csr(csr: sp.csr_matrix) -> BlockCSR:
    """A ``BlockCSR`` over a canonical float32 CSR matrix the package made itself: aligned read-only copies of its
    buffers are adopted without a second copy."""
    return BlockCSR.from_scipy_csr(to_aligned(csr.data), to_aligned(csr.indices), to_aligned(csr.indptr), *csr.shape)
