"""The transformers' docstrings, built from one set of pieces so the two classes cannot drift apart."""

from __future__ import annotations

import textwrap

_RECALL_SUMMARY = """\
The approximate searches check their own recall: ``target_recall=0.97``
(the default) estimates the recall of the graph on a sample of cells and
refines it while the estimate may be below the target. The refinement
runs only when the first graph falls short, and then costs up to several
times the search (2.6x on a 50,000-cell PCA of simulated counts, recall
0.959 to 0.995); ``target_recall=None`` skips the estimate and the
refinement, and ``recall_estimate_`` tells what a fit reached."""

_CONSTRUCTOR = "The constructor only stores its parameters; they are checked by ``fit``."

_MODE = """\
mode : {{'distance', 'connectivity'}}, default='distance'
    What the returned graph stores: {distance} or 1.0 for each neighbour."""

_N_NEIGHBORS = """\
n_neighbors : int, default=5
    Neighbours per cell. As in scikit-learn, each cell counts as its own
    neighbour: in 'distance' mode a row holds ``n_neighbors + 1`` entries,
    in 'connectivity' mode ``n_neighbors``."""

_METRIC = """\
metric : {'euclidean', 'sqeuclidean', 'cosine', 'correlation'}, default='euclidean'
    'correlation' is 1 - Pearson correlation, computed on sparse input
    without densifying it; scikit-learn's 'l2' is 'euclidean'.
    'inner_product' is refused: its distances can be negative, which
    graph consumers (scikit-learn, scanpy) refuse; use
    ``build_knn_graph`` or an ``HnswIndex`` for it."""

_ALGORITHM = """\
algorithm : {'auto', 'brute', 'hnsw', 'nndescent'}, default='auto'
    'brute' is the exact, deterministic search; 'hnsw' builds a persistable
    approximate index; 'nndescent' builds an approximate graph of dense
    data over itself. 'auto' is exact for sparse input and for fewer than
    4096 cells; for ``fit_transform`` of larger dense data, NN-descent when
    cheaper than the exact search by estimate (not so at many neighbours
    per cell), else exact; HNSW otherwise.
    A fit that ran NN-descent keeps no index: ``transform`` of new cells
    then searches exactly."""

_INDEX = """\
M, ef_construction, ef_search, max_index_bytes : int or None, default=None
    Parameters of the HNSW index (see ``HnswIndex``); None keeps the
    index's own default."""

_NNDESCENT = """\
n_trees, leaf_size, internal_degree, max_candidates, n_iters : int or None, default=None
    Parameters of NN-descent (``build_knn_graph_dense``'s n_trees,
    leaf_size, internal_degree, max_candidates and max_iterations); None
    derives them from the data. ``internal_degree`` (neighbours kept per
    cell while building) is the main recall lever, ``max_candidates``
    (candidates joined per cell and round) the second."""

_NNDESCENT_LEVERS = """\
internal_degree, max_candidates : int or None, default=None
    Parameters of NN-descent (see ``KNNTransformer``), the ones a
    :class:`RecallWarning` names; None derives them from the data."""

_RANDOM_STATE = """\
random_state : int, RandomState instance or None, default=None
    Seeds NN-descent's trees and sampling (an int or None gives the same
    graph on every run and thread count; None uses the builder's own
    fixed seed). The HNSW index draws its levels from its own fixed seed."""

_TARGET_RECALL = """\
target_recall : float or None, default=0.97
    For the approximate self-graph of ``fit_transform``: estimate its
    recall on a seeded sample of cells against their exact neighbours and
    refine while the lower end of the estimate's 95 % interval is below
    the target, within a fixed budget (NN-descent builds again at a larger
    internal degree; HNSW queries every cell again at a larger
    ``ef_search``, then restores the index's own). A
    :class:`RecallWarning` is emitted when the budget runs out below the
    target. None turns the estimate off. The estimate costs a few per
    cent of the search; a refinement, when the first graph falls short,
    up to several times it (see the README's performance section)."""

_N_JOBS = """\
n_jobs : int or None, default=None
    Threads for the search, with scikit-learn's meaning: None is 1 unless a
    ``joblib.parallel_config`` context says otherwise, -1 is every core."""

_PROGRESS = """\
progress : bool or callable, default=False
    Show the progress of the graph and index builds and searches: True
    draws a progress bar (tqdm when installed), a callable is called as
    ``progress(done, total)``. The exact search of new cells runs in
    NumPy and reports nothing."""

_ATTRIBUTES = """\
n_features_in_ : int
    Number of features (genes or components) seen by ``fit``.
n_samples_fit_ : int
    Number of cells indexed by ``fit``.{metric}
effective_algorithm_ : str
    The search ``fit`` chose: 'brute', 'hnsw' or 'nndescent'.
hnsw_index_ : HnswIndex or None
    The fitted index when ``effective_algorithm_`` is 'hnsw', else None.
recall_estimate_ : float or None
    The recall of the graph ``fit_transform`` returned, estimated towards
    ``target_recall`` (1.0 for the exact search); None after ``fit``
    alone or with ``target_recall=None``.
recall_interval_ : tuple of (float, float) or None
    The estimate's two-sided 95 % confidence interval (low, high)."""

_EFFECTIVE_METRIC = """
effective_metric_ : str
    The metric the distances are measured in."""

_SEE_ALSO_COMMON = """\
to_csr : a single ``KnnGraph`` as a CSR matrix.
build_knn_graph, build_knn_graph_dense : the graph functions underneath.
sklearn.neighbors.KNeighborsTransformer : the conventions followed here."""


def _section(title: str, *entries: str) -> str:
    return f"{title}\n{'-' * len(title)}\n" + "\n".join(entries)


def _docstring(summary: str, intro: str, parameters: list[str], attributes: str, see_also: str,
               examples: str) -> str:
    # Indented as a docstring written in a class body, so that help() and doctest read it alike.
    text = "\n\n".join([intro, _RECALL_SUMMARY, _section("Parameters", *parameters),
                        _section("Attributes", attributes), _section("See Also", see_also),
                        _section("Examples", examples)])
    return summary + "\n\n" + textwrap.indent(text, "    ", lambda line: bool(line.strip())) + "\n    "


KNN_TRANSFORMER = _docstring(
    "k-nearest-neighbour graph of cells under a metric, as a scikit-learn transformer.",
    """\
Works like :class:`sklearn.neighbors.KNeighborsTransformer` (euclidean by
default, as there and in scanpy), over this package's exact search and
approximate indexes, and plugs into scanpy as
``sc.pp.neighbors(adata, transformer=KNNTransformer(n_neighbors=15))``.
scanpy ignores its own ``metric`` argument when given a transformer, so
the metric is chosen here (``trelk_matrix.neighbors`` passes both). Like
scikit-learn's ``NearestNeighbors`` it also answers ``kneighbors`` and
``kneighbors_graph``. """ + _CONSTRUCTOR,
    [_MODE.format(distance="the distance in ``metric``'s units\n    (``1 - similarity`` clipped to [0, 2] for "
                           "cosine and correlation)"),
     _N_NEIGHBORS, _METRIC, _ALGORITHM, _INDEX, _NNDESCENT, _RANDOM_STATE, _TARGET_RECALL, _N_JOBS, _PROGRESS],
    _ATTRIBUTES.format(metric=_EFFECTIVE_METRIC),
    "CosineKNNTransformer : the cosine case, with the parameters it always had.\n" + _SEE_ALSO_COMMON,
    """\
>>> import numpy as np
>>> from trelk_matrix import KNNTransformer
>>> x = np.array([[0, 0], [3, 4], [0, 1], [6, 8]], dtype=np.float32)
>>> graph = KNNTransformer(n_neighbors=1).fit_transform(x)
>>> graph.indices.tolist(), graph.data.round(6).tolist()  # float32 distances, as float64
([0, 2, 1, 2, 2, 0, 3, 1], [0.0, 1.0, 0.0, 4.24264, 0.0, 1.0, 0.0, 5.0])
>>> dist, ind = KNNTransformer(n_neighbors=1).fit(x).kneighbors([[6, 7]])
>>> dist.tolist(), ind.tolist()
([[1.0]], [[3]])""")

COSINE_KNN_TRANSFORMER = _docstring(
    "Cosine k-nearest-neighbour graph of cells, as a scikit-learn transformer.",
    """\
Works like :class:`sklearn.neighbors.KNeighborsTransformer` with
``metric='cosine'``, over this package's exact search and approximate
indexes, and plugs into scanpy as
``sc.pp.neighbors(adata, transformer=CosineKNNTransformer(n_neighbors=15), metric='cosine')``
(the ``metric`` is what scanpy records in ``adata.uns['neighbors']['params']``).
""" + _CONSTRUCTOR,
    [_MODE.format(distance="the cosine distance ``1 - similarity``\n    (clipped to [0, 2])"),
     _N_NEIGHBORS, _ALGORITHM, _INDEX, _NNDESCENT_LEVERS, _TARGET_RECALL, _N_JOBS, _PROGRESS],
    _ATTRIBUTES.format(metric=""),
    "KNNTransformer : the same under any metric.\n" + _SEE_ALSO_COMMON,
    """\
>>> import numpy as np
>>> from trelk_matrix import CosineKNNTransformer
>>> x = np.array([[1, 0], [1, 1], [0, 1], [2, 1]], dtype=np.float32)
>>> graph = CosineKNNTransformer(n_neighbors=2).fit_transform(x)
>>> graph.shape, graph.getnnz(axis=1).tolist()
((4, 4), [3, 3, 3, 3])
>>> graph.indices[:3].tolist(), np.round(graph.data[:3], 4).tolist()
([0, 3, 1], [0.0, 0.1056, 0.2929])""")
