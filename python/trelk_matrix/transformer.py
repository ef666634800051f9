"""scikit-learn transformers over the package's k-NN graphs, usable as scanpy's ``transformer``."""

from __future__ import annotations

import functools
import inspect
import os
from concurrent.futures import ThreadPoolExecutor
from numbers import Integral, Real

import numpy as np
import scipy.sparse as sp
from joblib import effective_n_jobs
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils import _set_output
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, validate_data
from threadpoolctl import threadpool_limits

from . import trelk_matrix_py as _native
from ._default_metric import DEFAULT_METRIC
from .errors import build_knn_graph
from .trelk_matrix_py import build_knn_graph_dense
from .graphs import csr_from_neighbours
from .recall import announce_recall
from .trelk_matrix_py import BlockCSR, HnswIndex, to_aligned

# scikit-learn wraps fit_transform in a file of its own: a warning names the
# line that called it, not that wrapper. The prefix stops short of the file's
# suffix, as CPython 3.13.0 compares a file name without its last character.
_SKLEARN_WRAPPERS = (os.path.splitext(inspect.getsourcefile(_set_output) or _set_output.__file__)[0],)

ALGORITHMS = ("auto", "brute", "hnsw", "nndescent")
# Below this many fitted cells 'auto' runs the exact search: it costs little
# there, and an exact graph is reproducible.
EXACT_BELOW_SAMPLES = 4096
# 'auto' weighs NN-descent against the exact search by their work. NN-descent
# compares each cell with the square of its candidate list (a quarter more
# than its working list of k + 5, at least 16 neighbours) over about this
# many rounds' worth of joins, each comparison carrying work worth this many
# features besides its products; the exact search compares every pair once,
# as sparse products that cost about twice a dense one per feature.
_DESCENT_ROUNDS = 16
_DESCENT_OVERHEAD_FEATURES = 16
# Query rows per task of the exact query search at most: many rows per task
# amortise its copy of the fitted rows, and more tasks than threads keep the
# threads evenly busy.
_QUERY_BLOCK_ROWS = 4096


@functools.cache
def has_nndescent() -> bool:
    """Whether the compiled module offers ``build_knn_graph_dense(method='nndescent')``."""
    try:
        build_knn_graph_dense(np.ones((2, 1), dtype=np.float32), 1, method="nndescent")
    except ValueError:
        return False
    return True


def nndescent_is_cheaper(n_samples: int, n_neighbors: int, n_features: int) -> bool:
    """Whether NN-descent's estimated work for the graph of ``n_samples`` cells over
    themselves is below the exact search's; it grows with ``n_neighbors`` squared,
    the exact search's with ``n_samples``."""
    candidates = 1.25 * max(n_neighbors + 5, 16)
    descent = n_samples * candidates**2 * _DESCENT_ROUNDS * (n_features + _DESCENT_OVERHEAD_FEATURES)
    exact = n_samples**2 / 2 * 2 * n_features
    return descent < exact


def choose_algorithm(algorithm: str, *, sparse: bool, n_samples: int, n_neighbors: int, n_features: int,
                     self_graph: bool, nndescent_available: bool, owner: str = "CosineKNNTransformer") -> str:
    """The search a fit runs: ``algorithm`` itself, or what 'auto' stands for.

    'auto' is exact ('brute') for sparse input, where the index would store
    every gene densely, and for fewer than ``EXACT_BELOW_SAMPLES`` cells. For
    the graph of dense data over itself it is NN-descent when the module has
    it and its estimated work is below the exact search's (many neighbours
    per cell make it dearer than comparing every pair), else exact; otherwise
    HNSW, whose index can also answer later queries.
    """
    if algorithm not in ALGORITHMS:
        raise ValueError(f"{owner}: algorithm must be one of {ALGORITHMS}, got {algorithm!r}")
    if algorithm == "nndescent":
        if not nndescent_available:
            raise ValueError(f"{owner}: algorithm='nndescent' is not available in this build; use 'hnsw' or 'auto'")
        if sparse:
            raise ValueError(f"{owner}: algorithm='nndescent' needs dense input, such as a PCA embedding; use "
                             f"'brute' or 'hnsw' for a sparse matrix")
    if algorithm != "auto":
        return algorithm
    if sparse or n_samples < EXACT_BELOW_SAMPLES:
        return "brute"
    if self_graph and nndescent_available:
        return "nndescent" if nndescent_is_cheaper(n_samples, n_neighbors, n_features) else "brute"
    return "hnsw"


def resolve_threads(n_jobs: int | None) -> int:
    """scikit-learn's meaning of ``n_jobs``: None is 1 unless a joblib context
    (``parallel_config``) says otherwise, -1 is every core."""
    return max(1, int(effective_n_jobs(n_jobs)))


def _block_csr(x: sp.csr_matrix) -> BlockCSR:
    # Aligned read-only copies are adopted without a second copy.
    return BlockCSR.from_scipy_csr(to_aligned(x.data), to_aligned(x.indices), to_aligned(x.indptr), *x.shape)


def _as_csr(x) -> sp.csr_matrix:
    """A fitted or query matrix (canonical float32 CSR, or a dense float32 array) as the exact search reads it."""
    return x if sp.issparse(x) else sp.csr_matrix(x)


def exact_query(fitted, queries, k: int, metric: str = "cosine", threads: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """(ids, distances), each (n_queries, k): the k fitted rows nearest to each query
    row under ``metric``, nearest first, ties by lower id.

    The neighbours are the exact search's (``build_knn_graph(method='brute')``
    values every pair the same way, and close pairs directly in double rather
    than as norms minus a dot product); each listed pair's distance is then
    valued in float64. Blocks of query rows run on ``threads`` threads."""
    base = _block_csr(_as_csr(fitted))
    csr = _as_csr(queries)
    n_fit, n_queries = base.shape[0], csr.shape[0]
    if n_queries == 0:
        return np.empty((0, k), dtype=np.int64), np.empty((0, k))
    n_blocks = min(n_queries, max(threads, -(-n_queries // _QUERY_BLOCK_ROWS)))
    bounds = np.linspace(0, n_queries, n_blocks + 1).astype(int)

    def search(start, stop):
        # The query block lies after the fitted rows; only the pairs between the two blocks are compared.
        graph = _native.block_pair_knn(base, 0, k, _block_csr(csr[start:stop]), n_fit, metric=metric)
        return graph.ids[n_fit:].copy()

    pool = ThreadPoolExecutor(max_workers=min(threads, n_blocks))
    try:
        ids = np.vstack(list(pool.map(search, bounds[:-1], bounds[1:])))
    finally:
        pool.shutdown(cancel_futures=True)  # an interrupt does not wait for the blocks not yet started
    distances = _native._pair_distances(_block_csr(csr), base, ids, metric)
    # Nearest first by the float64 values, which can part pairs the search's stored values tie.
    order = np.lexsort((ids, distances), axis=1)
    return np.take_along_axis(ids, order, axis=1).astype(np.int64), np.take_along_axis(distances, order, axis=1)


def _known_metric(name) -> str | None:
    """The name the compiled layer records for the metric called ``name`` ('l2' is 'euclidean'), or None."""
    try:
        return _native._canonical_metric(name) if isinstance(name, str) else None
    except ValueError:
        return None


def _check_index_parameter(name: str, value, owner: str = "CosineKNNTransformer") -> None:
    """Refuses an index parameter the index would not take, whatever the search.

    The limits are the compiled index's own: a one-point index is built with
    the parameter alone and its refusal is passed on under the parameter's
    name. A ceiling too small for that tiny index is not a fault here, only one
    too small for the data, which the search itself reports."""
    problem = None
    if not isinstance(value, Integral) or isinstance(value, bool) or value < 0:
        problem = "a non-negative integer"
    else:
        try:
            HnswIndex(1, 1, **{name: int(value)})
        except (TypeError, OverflowError):  # beyond the native integer type
            problem = "an integer the index can store"
        except ValueError as error:
            if name != "max_index_bytes":
                problem = f"a value the index accepts ({error})"
    if problem is not None:
        raise ValueError(f"{owner}: {name} must be None or {problem}, got {value!r}")


class KNNTransformer(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    """k-nearest-neighbour graph of cells under a metric, as a scikit-learn transformer.

    Works like :class:`sklearn.neighbors.KNeighborsTransformer` (euclidean by
    default, as there and in scanpy), over this package's exact search and
    approximate indexes, and plugs into scanpy as
    ``sc.pp.neighbors(adata, transformer=KNNTransformer(n_neighbors=15))``.
    scanpy ignores its own ``metric`` argument when given a transformer, so
    the metric is chosen here (``trelk_matrix.neighbors`` passes both). Like
    scikit-learn's ``NearestNeighbors`` it also answers ``kneighbors`` and
    ``kneighbors_graph``. The constructor only stores its parameters; they
    are checked by ``fit``.

    The approximate searches check their own recall: ``target_recall=0.97``
    (the default) estimates the recall of the graph on a sample of cells and
    refines it while the estimate may be below the target. The refinement
    runs only when the first graph falls short, and then costs up to several
    times the search (2.6x on a 50,000-cell PCA of simulated counts, recall
    0.959 to 0.995); ``target_recall=None`` skips the estimate and the
    refinement, and ``recall_estimate_`` tells what a fit reached.

    Parameters
    ----------
    mode : {'distance', 'connectivity'}, default='distance'
        What the returned graph stores: the distance in ``metric``'s units
        (``1 - similarity`` clipped to [0, 2] for cosine and correlation) or
        1.0 for each neighbour.
    n_neighbors : int, default=5
        Neighbours per cell. As in scikit-learn, each cell counts as its own
        neighbour: in 'distance' mode a row holds ``n_neighbors + 1`` entries,
        in 'connectivity' mode ``n_neighbors``.
    metric : {'euclidean', 'sqeuclidean', 'cosine', 'correlation'}, default='euclidean'
        'correlation' is 1 - Pearson correlation, computed on sparse input
        without densifying it; scikit-learn's 'l2' is 'euclidean'.
        'inner_product' is refused: its distances can be negative, which
        graph consumers (scikit-learn, scanpy) refuse; use
        ``build_knn_graph`` or an ``HnswIndex`` for it.
    algorithm : {'auto', 'brute', 'hnsw', 'nndescent'}, default='auto'
        'brute' is the exact, deterministic search; 'hnsw' builds a persistable
        approximate index; 'nndescent' builds an approximate graph of dense
        data over itself. 'auto' is exact for sparse input and for fewer than
        4096 cells; for ``fit_transform`` of larger dense data, NN-descent when
        cheaper than the exact search by estimate, else exact; HNSW otherwise.
        A fit that ran NN-descent keeps no index: ``transform`` of new cells
        then searches exactly.
    M, ef_construction, ef_search, max_index_bytes : int or None, default=None
        Parameters of the HNSW index (see ``HnswIndex``); None keeps the
        index's own default.
    n_trees, leaf_size, internal_degree, max_candidates, n_iters : int or None, default=None
        Parameters of NN-descent (``build_knn_graph_dense``'s n_trees,
        leaf_size, internal_degree, max_candidates and max_iterations); None
        derives them from the data. ``internal_degree`` (neighbours kept per
        cell while building) is the main recall lever, ``max_candidates``
        (candidates joined per cell and round) the second.
    random_state : int, RandomState instance or None, default=None
        Seeds NN-descent's trees and sampling (an int or None gives the same
        graph on every run and thread count; None uses the builder's own
        fixed seed). The HNSW index draws its levels from its own fixed seed.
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
        up to several times it (see the README's performance section).
    n_jobs : int or None, default=None
        Threads for the search, with scikit-learn's meaning: None is 1 unless a
        ``joblib.parallel_config`` context says otherwise, -1 is every core.
    progress : bool or callable, default=False
        Show the progress of the graph and index builds and searches: True
        draws a progress bar (tqdm when installed), a callable is called as
        ``progress(done, total)``. The exact search of new cells runs in
        NumPy and reports nothing.

    Attributes
    ----------
    n_features_in_ : int
        Number of features (genes or components) seen by ``fit``.
    n_samples_fit_ : int
        Number of cells indexed by ``fit``.
    effective_metric_ : str
        The metric the distances are measured in.
    effective_algorithm_ : str
        The search ``fit`` chose: 'brute', 'hnsw' or 'nndescent'.
    hnsw_index_ : HnswIndex or None
        The fitted index when ``effective_algorithm_`` is 'hnsw', else None.
    recall_estimate_ : float or None
        The recall of the graph ``fit_transform`` returned, estimated towards
        ``target_recall`` (1.0 for the exact search); None after ``fit``
        alone or with ``target_recall=None``.
    recall_interval_ : tuple of (float, float) or None
        The estimate's two-sided 95 % confidence interval (low, high).

    See Also
    --------
    CosineKNNTransformer : the cosine case, with the parameters it always had.
    to_csr : a single ``KnnGraph`` as a CSR matrix.
    build_knn_graph, build_knn_graph_dense : the graph functions underneath.
    sklearn.neighbors.KNeighborsTransformer : the conventions followed here.

    Examples
    --------
    >>> import numpy as np
    >>> from trelk_matrix import KNNTransformer
    >>> x = np.array([[0, 0], [3, 4], [0, 1], [6, 8]], dtype=np.float32)
    >>> graph = KNNTransformer(n_neighbors=1).fit_transform(x)
    >>> graph.indices.tolist(), graph.data.round(6).tolist()  # float32 distances, as float64
    ([0, 2, 1, 2, 2, 0, 3, 1], [0.0, 1.0, 0.0, 4.24264, 0.0, 1.0, 0.0, 5.0])
    >>> dist, ind = KNNTransformer(n_neighbors=1).fit(x).kneighbors([[6, 7]])
    >>> dist.tolist(), ind.tolist()
    ([[1.0]], [[3]])
    """

    def __init__(self, *, mode="distance", n_neighbors=5, metric=DEFAULT_METRIC, algorithm="auto", M=None,
                 ef_construction=None, ef_search=None, max_index_bytes=None, n_trees=None, leaf_size=None,
                 internal_degree=None, max_candidates=None, n_iters=None, random_state=None,
                 target_recall=_native._default_target_recall, n_jobs=None, progress=False):
        self.mode = mode
        self.n_neighbors = n_neighbors
        self.metric = metric
        self.algorithm = algorithm
        self.M = M
        self.ef_construction = ef_construction
        self.ef_search = ef_search
        self.max_index_bytes = max_index_bytes
        self.n_trees = n_trees
        self.leaf_size = leaf_size
        self.internal_degree = internal_degree
        self.max_candidates = max_candidates
        self.n_iters = n_iters
        self.random_state = random_state
        self.target_recall = target_recall
        self.n_jobs = n_jobs
        self.progress = progress

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # NN-descent searches dense data only, and refuses a sparse matrix.
        tags.input_tags.sparse = self.algorithm != "nndescent"
        return tags

    # ---- fitting ---------------------------------------------------------------

    def fit(self, X, y=None):
        """Index the rows of ``X``.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Cells by genes (CSR, or any SciPy sparse format) or a dense
            embedding; converted to float32.
        y : None
            Ignored.

        Returns
        -------
        self
            The fitted transformer.
        """
        self._fit(X, self_graph=False)
        return self

    def fit_transform(self, X, y=None):
        """Fit on ``X`` and return the neighbour graph of its rows among themselves.

        Each row lists the cell itself first, at distance exactly 0.0, then its
        nearest other cells, nearest first.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            As for ``fit``.
        y : None
            Ignored.

        Returns
        -------
        graph : scipy.sparse.csr_matrix of shape (n_samples, n_samples)
            ``n_neighbors + 1`` entries per row in 'distance' mode,
            ``n_neighbors`` in 'connectivity' mode; float64.
        """
        x = self._fit(X, self_graph=True)
        n = x.shape[0]
        k = self._neighbours_per_row()
        self._check_k(k, n)
        ids, distances = self._self_neighbours(x, k - 1, estimate=True)
        return csr_from_neighbours(ids, distances, mode=self.mode, include_self=True, n_cols=n)

    def _self_neighbours(self, x, others, *, estimate):
        """(ids, distances) of each fitted row's `others` nearest other rows, by the fitted search."""
        n = x.shape[0]
        threads = resolve_threads(self.n_jobs)
        target = self.target_recall if estimate else None
        # The exact search needs no estimate: its recall is 1.
        exact = (1.0, (1.0, 1.0)) if target is not None else (None, None)
        if estimate:
            self.recall_estimate_, self.recall_interval_ = None, None
        with threadpool_limits(limits=threads, user_api="openmp"):
            if others == 0:  # 'connectivity' with one neighbour: the cell itself
                if estimate:
                    self.recall_estimate_, self.recall_interval_ = exact
                return np.empty((n, 0), dtype=np.int32), np.empty((n, 0))
            if self.effective_algorithm_ == "brute":
                graph = build_knn_graph(_block_csr(_as_csr(x)), others,
                                        metric=self.effective_metric_, progress=self._progress(),
                                        **self._ceiling_kwargs())
                if estimate:
                    self.recall_estimate_, self.recall_interval_ = exact
                return graph.ids, graph.distances
            if self.effective_algorithm_ == "nndescent":
                graph = build_knn_graph_dense(x, others, method="nndescent", metric=self.effective_metric_,
                                              num_threads=threads, target_recall=target,
                                              progress=self._progress(), **self._nndescent_kwargs(),
                                              **self._ceiling_kwargs())
                if estimate:
                    self.recall_estimate_, self.recall_interval_ = graph.recall_estimate, graph.recall_interval
                    announce_recall(graph, "nndescent", n=n, k=others, given=self._nndescent_kwargs(),
                                    skip=_SKLEARN_WRAPPERS)
                return graph.ids, graph.distances
            return self._hnsw_self_neighbours_to_target(x, others, threads, target)

    def _fit(self, X, *, self_graph):
        self._check_params()
        x = validate_data(self, X, accept_sparse="csr", dtype=np.float32, order="C")
        if sp.issparse(x):
            x = sp.csr_matrix(x)
            if not x.has_canonical_format:
                x = x.copy()
                x.sum_duplicates()
        self.effective_algorithm_ = choose_algorithm(
            self.algorithm, sparse=sp.issparse(x), n_samples=x.shape[0], n_neighbors=self.n_neighbors,
            n_features=x.shape[1], self_graph=self_graph,
            nndescent_available=self.algorithm in ("auto", "nndescent") and has_nndescent(),
            owner=type(self).__name__)
        self.effective_metric_ = _known_metric(self.metric)
        self.n_samples_fit_ = x.shape[0]
        self._n_features_out = x.shape[0]
        self.hnsw_index_ = None
        self.recall_estimate_, self.recall_interval_ = None, None
        self._fit_X = x
        # None keeps the builder's own fixed seed: the default graph is reproducible.
        self._seed = (None if self.random_state is None
                      else int(check_random_state(self.random_state).randint(np.iinfo(np.int32).max)))
        if self.effective_algorithm_ == "hnsw":
            self.hnsw_index_ = self._build_index(x)
        return x

    def _check_params(self):
        owner = type(self).__name__
        if self.mode not in ("distance", "connectivity"):
            raise ValueError(f"{owner}: mode must be 'distance' or 'connectivity', got {self.mode!r}")
        if not isinstance(self.n_neighbors, Integral) or isinstance(self.n_neighbors, bool) or self.n_neighbors < 1:
            raise ValueError(f"{owner}: n_neighbors must be a positive integer, got {self.n_neighbors!r}")
        metric = _known_metric(self.metric)
        if metric == "inner_product":
            raise ValueError(f"{owner} cannot serve metric 'inner_product': its distances (1 - inner product) can "
                             f"be negative, which scikit-learn's and scanpy's graph consumers refuse; use "
                             f"build_knn_graph(metric='inner_product') or an HnswIndex queried with new rows")
        if metric is None:
            raise ValueError(f"{owner}: unknown metric {self.metric!r}: the supported metrics are "
                             + ", ".join(repr(m) for m in _native._metrics if m != "inner_product"))
        if self.algorithm not in ALGORITHMS:
            raise ValueError(f"{owner}: algorithm must be one of {ALGORITHMS}, got {self.algorithm!r}")
        if self.n_jobs is not None and (not isinstance(self.n_jobs, Integral) or self.n_jobs == 0):
            raise ValueError(f"{owner}: n_jobs must be None or a non-zero integer, got {self.n_jobs!r}")
        for name, value in self._index_kwargs().items():
            _check_index_parameter(name, value, owner)
        for name, value in self._nndescent_kwargs().items():
            if not isinstance(value, Integral) or isinstance(value, bool) or value < 1:
                raise ValueError(f"{owner}: {_NNDESCENT_NAMES.get(name, name)} must be None or a positive "
                                 f"integer, got {value!r}")
        target = self.target_recall
        if target is not None and (isinstance(target, bool) or not isinstance(target, Real) or not 0 < target <= 1):
            raise ValueError(f"{owner}: target_recall must be None or a number in (0, 1], got {target!r}")

    def _index_kwargs(self):
        given = {"M": self.M, "ef_construction": self.ef_construction, "ef_search": self.ef_search,
                 "max_index_bytes": self.max_index_bytes}
        return {name: value for name, value in given.items() if value is not None}

    def _nndescent_kwargs(self):
        given = {"n_trees": self.n_trees, "leaf_size": self.leaf_size, "internal_degree": self.internal_degree,
                 "max_candidates": self.max_candidates, "max_iterations": self.n_iters}
        kwargs = {name: value for name, value in given.items() if value is not None}
        if getattr(self, "_seed", None) is not None:
            kwargs["random_seed"] = self._seed
        return kwargs

    def _ceiling_kwargs(self):
        # The memory ceiling holds for every method, not only the index.
        return {} if self.max_index_bytes is None else {"max_index_bytes": self.max_index_bytes}

    def _build_index(self, x):
        index = HnswIndex(x.shape[1], x.shape[0], metric=self.effective_metric_, **self._index_kwargs())
        threads = resolve_threads(self.n_jobs)
        if sp.issparse(x):
            index.add_csr(_block_csr(x), num_threads=threads, progress=self._progress())
        else:
            index.add_dense(x, num_threads=threads, progress=self._progress())
        return index

    def _hnsw_self_neighbours_to_target(self, x, others, threads, target):
        """Each fitted row's `others` nearest other rows from the fitted index, queried again at doubled breadths
        while the recall estimate falls short of ``target`` (the compiled builds' refinement)."""
        rows = _block_csr(x) if sp.issparse(x) else x
        graph = _native._hnsw_self_graph(self.hnsw_index_, rows, others, target_recall=target, num_threads=threads,
                                         progress=self._progress())
        if target is not None:
            self.recall_estimate_, self.recall_interval_ = graph.recall_estimate, graph.recall_interval
            announce_recall(graph, "hnsw", n=x.shape[0], k=others,
                            given={"ef_search": self.ef_search, "M": self.hnsw_index_.M}, skip=_SKLEARN_WRAPPERS)
        return graph.ids, graph.distances

    def _query_index(self, x, k, threads):
        if sp.issparse(x):
            return self.hnsw_index_.query_csr(_block_csr(x), k, num_threads=threads, progress=self._progress())
        return self.hnsw_index_.query_dense(x, k, num_threads=threads, progress=self._progress())

    def _progress(self):
        # The compiled calls take None, a bool or a callable; False is off.
        return self.progress or None

    # ---- transforming ------------------------------------------------------------

    def transform(self, X):
        """Neighbour graph of new cells against the fitted ones.

        Query rows are foreign to the fit: a cell that was also fitted finds
        itself as its nearest neighbour, at a distance of (nearly) 0.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Cells with the features seen by ``fit``.

        Returns
        -------
        graph : scipy.sparse.csr_matrix of shape (n_queries, n_samples_fit_)
            ``n_neighbors + 1`` entries per row in 'distance' mode,
            ``n_neighbors`` in 'connectivity' mode, nearest first; float64.

        Raises
        ------
        ValueError
            When a row needs more neighbours than there are fitted cells.
        """
        k = self._neighbours_per_row()
        x = self._queries(X)
        self._check_k(k, x.shape[0])
        ids, distances = self._query_neighbours(x, k)
        return csr_from_neighbours(ids, distances, mode=self.mode, include_self=False, n_cols=self.n_samples_fit_)

    def kneighbors(self, X=None, n_neighbors=None, return_distance=True):
        """Nearest fitted cells of each row, as scikit-learn's ``NearestNeighbors.kneighbors``.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features), default=None
            New cells. None asks for the neighbours of each fitted cell among
            the others (a cell is not its own neighbour then).
        n_neighbors : int, default=None
            Neighbours per row; None is the ``n_neighbors`` of the constructor.
        return_distance : bool, default=True
            Whether to return the distances too.

        Returns
        -------
        neigh_dist : numpy.ndarray of shape (n_queries, n_neighbors), float64
            Distances in the metric's units, nearest first (only with
            ``return_distance``).
        neigh_ind : numpy.ndarray of shape (n_queries, n_neighbors), int64
            Indices of the fitted cells.
        """
        ids, distances = self._kneighbors(X, n_neighbors)
        return (distances, ids) if return_distance else ids

    def kneighbors_graph(self, X=None, n_neighbors=None, mode="connectivity"):
        """The neighbours of ``kneighbors`` as a CSR matrix, as scikit-learn's ``kneighbors_graph``.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features), default=None
            New cells; None for the fitted cells among themselves, without
            themselves.
        n_neighbors : int, default=None
            Neighbours per row; None is the ``n_neighbors`` of the constructor.
        mode : {'connectivity', 'distance'}, default='connectivity'
            1.0 per neighbour, or its distance.

        Returns
        -------
        scipy.sparse.csr_matrix of shape (n_queries, n_samples_fit_)
            ``n_neighbors`` entries per row, nearest first; float64.
        """
        ids, distances = self._kneighbors(X, n_neighbors)
        return csr_from_neighbours(ids, distances, mode=mode, include_self=False, n_cols=self.n_samples_fit_)

    def _kneighbors(self, X, n_neighbors):
        check_is_fitted(self)
        owner = type(self).__name__
        k = self.n_neighbors if n_neighbors is None else n_neighbors
        if not isinstance(k, Integral) or isinstance(k, bool) or k < 1:
            raise ValueError(f"{owner}: n_neighbors must be a positive integer, got {k!r}")
        if X is None:
            n = self.n_samples_fit_
            if k >= n:
                raise ValueError(f"Expected n_neighbors < n_samples_fit, but n_neighbors = {k}, n_samples_fit = "
                                 f"{n}, n_samples = {n}")
            ids, distances = self._self_neighbours(self._fit_X, int(k), estimate=False)
        else:
            x = self._queries(X)
            if k > self.n_samples_fit_:
                raise ValueError(f"Expected n_neighbors <= n_samples_fit, but n_neighbors = {k}, n_samples_fit = "
                                 f"{self.n_samples_fit_}, n_samples = {x.shape[0]}")
            ids, distances = self._query_neighbours(x, int(k))
        return np.asarray(ids, dtype=np.int64), np.asarray(distances, dtype=np.float64)

    def _queries(self, X):
        check_is_fitted(self)
        x = validate_data(self, X, accept_sparse="csr", dtype=np.float32, order="C", reset=False)
        if sp.issparse(x):
            x = sp.csr_matrix(x)
            if not x.has_canonical_format:
                x = x.copy()
                x.sum_duplicates()
        return x

    def _query_neighbours(self, x, k):
        threads = resolve_threads(self.n_jobs)
        if self.hnsw_index_ is not None:
            graph = self._query_index(x, k, threads)
            return graph.ids, graph.distances
        return exact_query(self._fit_X, x, k, self.effective_metric_, threads)

    def _neighbours_per_row(self):
        # scikit-learn counts the cell itself among its neighbours in
        # 'connectivity' mode and adds it on top in 'distance' mode.
        return self.n_neighbors + (self.mode == "distance")

    def _check_k(self, k, n_queries):
        # Spoken in the caller's n_neighbors: in 'distance' mode each cell is
        # also its own neighbour, so one fitted cell more is needed.
        if k > self.n_samples_fit_:
            own = k - self.n_neighbors
            condition = "n_neighbors < n_samples_fit in 'distance' mode" if own else "n_neighbors <= n_samples_fit"
            largest = self.n_samples_fit_ - own
            raise ValueError(f"Expected {condition}, but n_neighbors = {self.n_neighbors}, n_samples_fit = "
                             f"{self.n_samples_fit_}, n_samples = {n_queries}"
                             + (f"; use n_neighbors <= {largest}" if largest > 0 else ""))


_NNDESCENT_NAMES = {"max_iterations": "n_iters"}


class CosineKNNTransformer(KNNTransformer):
    """Cosine k-nearest-neighbour graph of cells, as a scikit-learn transformer.

    Works like :class:`sklearn.neighbors.KNeighborsTransformer` with
    ``metric='cosine'``, over this package's exact search and approximate
    indexes, and plugs into scanpy as
    ``sc.pp.neighbors(adata, transformer=CosineKNNTransformer(n_neighbors=15), metric='cosine')``
    (the ``metric`` is what scanpy records in ``adata.uns['neighbors']['params']``).
    The constructor only stores its parameters; they are checked by ``fit``.

    As for ``KNNTransformer``, the approximate searches estimate their recall
    and refine towards ``target_recall=0.97`` when the first graph falls
    short, which can cost several times the search; ``target_recall=None``
    skips both.

    Parameters
    ----------
    mode : {'distance', 'connectivity'}, default='distance'
        What the returned graph stores: the cosine distance ``1 - similarity``
        (clipped to [0, 2]) or 1.0 for each neighbour.
    n_neighbors : int, default=5
        Neighbours per cell. As in scikit-learn, each cell counts as its own
        neighbour: in 'distance' mode a row holds ``n_neighbors + 1`` entries,
        in 'connectivity' mode ``n_neighbors``.
    algorithm : {'auto', 'brute', 'hnsw', 'nndescent'}, default='auto'
        'brute' is the exact, deterministic search; 'hnsw' builds a persistable
        approximate index; 'nndescent' builds an approximate graph of dense
        data over itself (where the module offers it). 'auto' is exact for
        sparse input and for fewer than 4096 cells; for ``fit_transform`` of
        larger dense data, NN-descent when available and cheaper than the
        exact search by estimate (not so at many neighbours per cell), else
        exact; HNSW otherwise.
        A fit that ran NN-descent keeps no index: ``transform`` of new cells
        then searches exactly.
    M, ef_construction, ef_search, max_index_bytes : int or None, default=None
        Parameters of the HNSW index (see ``HnswIndex``); None keeps the
        index's own default.
    internal_degree, max_candidates : int or None, default=None
        Parameters of NN-descent (see ``KNNTransformer``), the ones a
        :class:`RecallWarning` names; None derives them from the data.
    target_recall : float or None, default=0.97
        For the approximate self-graph of ``fit_transform``: estimate its
        recall on a seeded sample of cells against their exact neighbours and
        refine while the lower end of the estimate's 95 % interval is below
        the target, within a fixed budget (NN-descent builds again at a larger
        internal degree; HNSW queries every cell again at a larger
        ``ef_search``, then restores the index's own). A
        :class:`RecallWarning` is emitted when the budget runs out below the
        target. None turns the estimate off.
    n_jobs : int or None, default=None
        Threads for the search, with scikit-learn's meaning: None is 1 unless a
        ``joblib.parallel_config`` context says otherwise, -1 is every core.
    progress : bool or callable, default=False
        Show the progress of the graph and index builds and searches: True
        draws a progress bar (tqdm when installed), a callable is called as
        ``progress(done, total)``. The exact search of ``transform`` runs in
        NumPy and reports nothing.

    Attributes
    ----------
    n_features_in_ : int
        Number of features (genes or components) seen by ``fit``.
    n_samples_fit_ : int
        Number of cells indexed by ``fit``.
    effective_algorithm_ : str
        The search ``fit`` chose: 'brute', 'hnsw' or 'nndescent'.
    hnsw_index_ : HnswIndex or None
        The fitted index when ``effective_algorithm_`` is 'hnsw', else None.
    recall_estimate_ : float or None
        The recall of the graph ``fit_transform`` returned, estimated towards
        ``target_recall`` (1.0 for the exact search); None after ``fit``
        alone or with ``target_recall=None``.
    recall_interval_ : tuple of (float, float) or None
        The estimate's two-sided 95 % confidence interval (low, high).

    See Also
    --------
    KNNTransformer : the same under any metric, with ``kneighbors``.
    to_csr : a single ``KnnGraph`` as a CSR matrix.
    build_knn_graph, build_knn_graph_dense : the graph functions underneath.
    sklearn.neighbors.KNeighborsTransformer : the conventions followed here.

    Examples
    --------
    >>> import numpy as np
    >>> from trelk_matrix import CosineKNNTransformer
    >>> x = np.array([[1, 0], [1, 1], [0, 1], [2, 1]], dtype=np.float32)
    >>> graph = CosineKNNTransformer(n_neighbors=2).fit_transform(x)
    >>> graph.shape, graph.getnnz(axis=1).tolist()
    ((4, 4), [3, 3, 3, 3])
    >>> graph.indices[:3].tolist(), np.round(graph.data[:3], 4).tolist()
    ([0, 3, 1], [0.0, 0.1056, 0.2929])
    """

    # The metric is this class's identity, not a parameter.
    metric = "cosine"
    n_trees = leaf_size = n_iters = random_state = None

    def __init__(self, *, mode="distance", n_neighbors=5, algorithm="auto", M=None, ef_construction=None,
                 ef_search=None, max_index_bytes=None, internal_degree=None, max_candidates=None,
                 target_recall=_native._default_target_recall, n_jobs=None, progress=False):
        self.mode = mode
        self.n_neighbors = n_neighbors
        self.algorithm = algorithm
        self.M = M
        self.ef_construction = ef_construction
        self.ef_search = ef_search
        self.max_index_bytes = max_index_bytes
        self.internal_degree = internal_degree
        self.max_candidates = max_candidates
        self.target_recall = target_recall
        self.n_jobs = n_jobs
        self.progress = progress
