"""scanpy's neighbour graph built by this package, in one call whose recorded parameters are the ones used."""

from __future__ import annotations

import inspect

from ._default_metric import DEFAULT_METRIC


def neighbors(adata, n_neighbors: int = 15, n_pcs: int | None = None, *, metric: str = DEFAULT_METRIC, **params):
    """``sc.pp.neighbors`` over :class:`KNNTransformer`, with ``n_neighbors`` and ``metric`` given once.

    scanpy cannot pass its own arguments to a transformer instance: given
    ``transformer=KNNTransformer(...)``, it searches with the transformer's
    ``n_neighbors`` and metric and records its own ``n_neighbors`` and
    ``metric`` in ``adata.uns['neighbors']['params']``, whatever the search
    used. This call builds one transformer from the same arguments it hands
    scanpy, so what scanpy records is what was searched.

    Parameters
    ----------
    adata : anndata.AnnData
        Cells by genes; searched through ``use_rep`` and ``n_pcs`` as scanpy
        chooses (``obsm['X_pca']`` when present).
    n_neighbors : int, default=15
        Neighbours per cell, the cell itself counted, as in scanpy: the
        connectivities equal those of ``sc.pp.neighbors(adata, n_neighbors)``
        with scanpy's own exact search. ``obsp['distances']`` holds the cell
        itself at 0 and ``n_neighbors`` other cells (scanpy's own search keeps
        ``n_neighbors - 1``).
    n_pcs : int or None, default=None
        As for ``sc.pp.neighbors``.
    metric : str, default='euclidean'
        'euclidean', 'sqeuclidean', 'cosine' or 'correlation' (or
        scikit-learn's alias 'l2'), as scanpy's default.
    **params
        A parameter of :class:`KNNTransformer` goes to the transformer:
        ``algorithm`` (default 'auto': exact below 4096 cells), ``n_jobs``
        (scikit-learn's meaning: None is one thread, -1 every core),
        ``target_recall`` (default 0.97), ``internal_degree``, ``M``,
        ``ef_search``, ``random_state``, ``progress`` and the others. Any other
        goes to ``sc.pp.neighbors`` (``use_rep``, ``method``, ``key_added``,
        ...), and only when given, so scanpy warns of nothing it was not
        passed.

    Returns
    -------
    Whatever ``sc.pp.neighbors`` returns: None, after ``adata`` gained
    ``obsp['distances']``, ``obsp['connectivities']`` and
    ``uns['neighbors']``, unless scanpy's own arguments ask otherwise.

    See Also
    --------
    KNNTransformer : the search this runs; its fitted estimate is not kept here.
    knn_graph : the graph alone, as a ``KnnGraph``.

    Examples
    --------
    >>> import scanpy as sc, trelk_matrix as tm  # doctest: +SKIP
    >>> adata = sc.datasets.pbmc68k_reduced()  # doctest: +SKIP
    >>> tm.neighbors(adata, n_neighbors=15, metric="cosine")  # doctest: +SKIP
    >>> adata.uns["neighbors"]["params"]["metric"]  # doctest: +SKIP
    'cosine'
    """
    # Imported on use: scanpy and scikit-learn are optional extras.
    try:
        import scanpy as sc
    except ModuleNotFoundError as error:
        raise ImportError(f"neighbors needs {(error.name or 'scanpy').partition('.')[0]}: "
                          f"pip install 'trelk_matrix[scanpy]'") from error
    from .transformer import KNNTransformer

    if "transformer" in params:
        raise TypeError("neighbors builds the transformer itself from its arguments; pass the transformer's "
                        "parameters here, or pass a transformer to sc.pp.neighbors")
    own = inspect.signature(KNNTransformer).parameters
    transformer = KNNTransformer(n_neighbors=n_neighbors, metric=metric,
                                 **{name: value for name, value in params.items() if name in own})
    scanpys = {name: value for name, value in params.items() if name not in own}
    return sc.pp.neighbors(adata, n_neighbors, n_pcs, transformer=transformer, metric=metric, **scanpys)
