"""One call from a SciPy matrix, a dense array or an AnnData to a k-NN graph."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from . import _knn_arguments
from . import trelk_matrix_py as _native
from ._default_metric import DEFAULT_METRIC
from ._auto_algorithm import choose_algorithm
from .matrices import to_block_csr
from ._wrapped import build_knn_graph, build_knn_graph_dense
from .trelk_matrix_py import KnnGraph

# Above this many variables, an AnnData without a PCA is not searched through
# adata.X unasked, as scanpy runs PCA above its default of 50 components.
_X_SEARCHED_UP_TO = 50


def _rows_of(X, use_rep):
    if type(X).__name__ != "AnnData":
        if use_rep is not None:
            raise ValueError("knn_graph: use_rep applies to an AnnData; pass the matrix itself otherwise")
        return X
    if use_rep is None:
        if "X_pca" not in X.obsm and X.n_vars > _X_SEARCHED_UP_TO:
            raise ValueError(f"knn_graph: adata has no obsm['X_pca'] and {X.n_vars} variables, too many to search "
                             f"unasked; run sc.pp.pca(adata) first, or pass use_rep='X' to search adata.X itself")
        use_rep = "X_pca" if "X_pca" in X.obsm else "X"
    if use_rep == "X":
        return _read_whole(X.X)
    if use_rep not in X.obsm:
        raise ValueError(f"knn_graph: adata.obsm has no {use_rep!r}; it has {sorted(X.obsm.keys())}, or pass "
                         f"use_rep='X' for adata.X")
    return X.obsm[use_rep]


def _read_whole(x):
    """A backed AnnData's ``X`` read into memory (a sparse dataset through its ``to_memory``, an HDF5 dataset
    whole); any other matrix as it is."""
    if hasattr(x, "to_memory"):
        return x.to_memory()
    if type(x).__module__.partition(".")[0] == "h5py":
        return x[()]
    return x


def knn_graph(X, k, *, algorithm="auto", use_rep=None, metric=DEFAULT_METRIC, num_threads=0, progress=None,
              **options) -> KnnGraph:
    """The k-NN graph of the rows of ``X`` among themselves, in one call (euclidean unless ``metric=`` says otherwise).

    Chooses the search as ``KNNTransformer`` does: exact for sparse input
    and for fewer than 4096 rows, otherwise NN-descent (where the module has
    it) or HNSW, and measures euclidean distance by default, as the
    transformer and scanpy do (the compiled calls default to cosine).

    Parameters
    ----------
    X : scipy.sparse matrix (any format), array-like or AnnData of shape (n_rows, n_cols)
        Cells by genes, or an embedding such as PCA. An AnnData is read
        through ``use_rep``.
    k : int
        Neighbours per row, not counting the row itself: 1 to ``n_rows - 1``.
    algorithm : {'auto', 'brute', 'hnsw', 'nndescent'}, default='auto'
        'brute' is exact and deterministic, O(n^2); 'hnsw' and 'nndescent'
        are approximate and scale to millions of rows; 'nndescent' needs dense
        input.
    use_rep : str, optional
        For an AnnData: the key of ``adata.obsm`` to use, or 'X' for
        ``adata.X``. Defaults to 'X_pca' when present, else 'X' when
        ``adata`` has at most 50 variables; with more and no 'X_pca' the call
        is refused (run ``sc.pp.pca(adata)``, or pass ``use_rep='X'``).
    metric : str, default='euclidean'
        'euclidean', 'sqeuclidean', 'cosine', 'correlation', or
        'inner_product' for 'brute'; scikit-learn's 'l2' is 'euclidean'.
    num_threads : int, default=0
        Threads; 0 uses every core (OpenMP's default, which OMP_NUM_THREADS
        lowers), as the compiled calls do. scikit-learn's ``n_jobs`` belongs
        to the transformers, which follow its meaning (None is one thread).
    progress : None, bool or callable, default=None
        As for the compiled long calls: True draws a progress bar.
    **options
        Passed on to the search chosen; an option of the other search is left
        out, as the transformer leaves out the parameters of a search it does
        not run. ``target_recall`` (default 0.97): the approximate searches
        estimate their recall, refine towards the target and warn with
        ``RecallWarning`` when they cannot reach it; None skips the estimate.
        NN-descent ('nndescent', dense input; ``build_knn_graph_dense``):
        ``internal_degree`` (neighbours kept per row while building, the main
        recall lever), ``max_candidates`` (candidates joined per row and
        round), ``n_trees``, ``leaf_size``, ``max_iterations``,
        ``random_seed``. HNSW ('hnsw'): ``M`` (links per row), ``ef_construction``
        (build breadth), ``ef_search`` (query breadth). Both:
        ``max_index_bytes``.

    Returns
    -------
    KnnGraph
        ``n_rows`` rows of ``k`` neighbours, nearest first, under ``metric``.
        ``to_csr(graph)`` gives scikit-learn's sparse form.

    Raises
    ------
    ValueError
        For an unknown algorithm or metric, 'nndescent' on sparse input, a
        missing ``use_rep`` (or an AnnData with many variables and no PCA),
        input that is not 2-D, ``k`` that is not between 1 and ``n_rows - 1``,
        or a non-finite value (naming its row).
    TypeError
        For ``k`` that is not an integer, complex input, or a keyword that
        is no option of either search (naming the right one where another
        library spells it differently: ``algorithm=`` for ``method=``,
        ``num_threads=`` for ``n_jobs=``).

    Examples
    --------
    >>> import numpy as np, trelk_matrix as tm
    >>> x = np.array([[0, 0], [1, 0], [0, 2], [3, 0]], dtype=np.float32)
    >>> graph = tm.knn_graph(x, 1)
    >>> graph.ids.ravel().tolist(), graph.distances.ravel().tolist()
    ([1, 0, 0, 1], [1.0, 1.0, 2.0, 2.0])
    """
    metric = _native._canonical_metric(metric)
    rows = _rows_of(X, use_rep)
    sparse = sp.issparse(rows)
    if not sparse:
        rows = np.asarray(rows)
        _knn_arguments.check_real(rows)
        rows = np.asarray(rows, dtype=np.float32)
        if rows.ndim != 2:
            raise ValueError(f"knn_graph: X must be 2-D (n_rows, n_cols), got shape {rows.shape}")
    else:
        _knn_arguments.check_real(rows)
    _knn_arguments.check_finite(rows)
    k = _knn_arguments.check_k(k, rows.shape[0])
    method = choose_algorithm(algorithm, sparse=sparse, n_samples=rows.shape[0], n_neighbors=k,
                              n_features=rows.shape[1], self_graph=True, owner="knn_graph")
    if method == "nndescent" or (method == "hnsw" and not sparse):
        return build_knn_graph_dense(rows, k, method=method, metric=metric, num_threads=num_threads,
                                     progress=progress,
                                     **_knn_arguments.options_for(options, _native.build_knn_graph_dense))
    matrix = to_block_csr(rows)
    return build_knn_graph(matrix, k, method=method, metric=metric, num_threads=num_threads, progress=progress,
                           **_knn_arguments.options_for(options, _native.build_knn_graph))
