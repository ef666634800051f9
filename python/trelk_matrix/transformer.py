"""scikit-learn transformers over the package's k-NN graphs, usable as scanpy's ``transformer``."""

from __future__ import annotations

from numbers import Integral, Real

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, validate_data
from threadpoolctl import threadpool_limits

from . import _transformer_docs
from . import trelk_matrix_py as _native
from ._auto_algorithm import ALGORITHMS, choose_algorithm
from ._default_metric import DEFAULT_METRIC
from ._estimator_support import (NNDESCENT_NAMES, SKLEARN_WRAPPERS, check_index_parameter, known_metric,
                                 resolve_threads)
from ._wrapped import build_knn_graph
from .exact_query import exact_query
from .graphs import csr_from_neighbours
from .matrices import aligned_block_csr, canonical_csr
from .recall import announce_recall
from .trelk_matrix_py import HnswIndex, build_knn_graph_dense


class KNNTransformer(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    __doc__ = _transformer_docs.KNN_TRANSFORMER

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
                graph = build_knn_graph(aligned_block_csr(canonical_csr(x)), others,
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
                    announce_recall(graph, "nndescent", n=n, k=others,
                                    given={**self._nndescent_kwargs(), **self._ceiling_kwargs(),
                                           "num_threads": threads},
                                    skip=SKLEARN_WRAPPERS, dim=x.shape[1])
                return graph.ids, graph.distances
            return self._hnsw_self_neighbours_to_target(x, others, threads, target)

    def _fit(self, X, *, self_graph):
        self._check_params()
        x = self._validated(X, reset=True)
        self.effective_algorithm_ = choose_algorithm(
            self.algorithm, sparse=sp.issparse(x), n_samples=x.shape[0], n_neighbors=self.n_neighbors,
            n_features=x.shape[1], self_graph=self_graph,
            owner=type(self).__name__)
        self.effective_metric_ = known_metric(self.metric)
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
        metric = known_metric(self.metric)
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
            check_index_parameter(name, value, owner)
        for name, value in self._nndescent_kwargs().items():
            if not isinstance(value, Integral) or isinstance(value, bool) or value < 1:
                raise ValueError(f"{owner}: {NNDESCENT_NAMES.get(name, name)} must be None or a positive "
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
            index.add_csr(aligned_block_csr(x), num_threads=threads, progress=self._progress())
        else:
            index.add_dense(x, num_threads=threads, progress=self._progress())
        return index

    def _hnsw_self_neighbours_to_target(self, x, others, threads, target):
        """Each fitted row's `others` nearest other rows from the fitted index, queried again at doubled breadths
        while the recall estimate falls short of ``target`` (the compiled builds' refinement)."""
        rows = aligned_block_csr(x) if sp.issparse(x) else x
        graph = _native._hnsw_self_graph(self.hnsw_index_, rows, others, target_recall=target, num_threads=threads,
                                         progress=self._progress())
        if target is not None:
            self.recall_estimate_, self.recall_interval_ = graph.recall_estimate, graph.recall_interval
            announce_recall(graph, "hnsw", n=x.shape[0], k=others,
                            given={"ef_search": self.ef_search, "M": self.hnsw_index_.M}, skip=SKLEARN_WRAPPERS)
        return graph.ids, graph.distances

    def _query_index(self, x, k, threads):
        if sp.issparse(x):
            return self.hnsw_index_.query_csr(aligned_block_csr(x), k, num_threads=threads, progress=self._progress())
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
        return self._validated(X, reset=False)

    def _validated(self, X, *, reset):
        # scikit-learn's checks (float32, C order, feature count), then the package's one canonical CSR form.
        x = validate_data(self, X, accept_sparse="csr", dtype=np.float32, order="C", reset=reset)
        return canonical_csr(x) if sp.issparse(x) else x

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


class CosineKNNTransformer(KNNTransformer):
    __doc__ = _transformer_docs.COSINE_KNN_TRANSFORMER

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
