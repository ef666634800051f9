"""The search a graph of cells runs: the algorithm asked for, or what 'auto' stands for.

One rule for ``knn_graph`` and the transformers, so that a graph made by one is
the graph the other would make. Plain arithmetic: no scikit-learn needed.
"""

from __future__ import annotations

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


def nndescent_is_cheaper(n_samples: int, n_neighbors: int, n_features: int) -> bool:
    """Whether NN-descent's estimated work for the graph of ``n_samples`` cells over
    themselves is below the exact search's; it grows with ``n_neighbors`` squared,
    the exact search's with ``n_samples``."""
    candidates = 1.25 * max(n_neighbors + 5, 16)
    descent = n_samples * candidates**2 * _DESCENT_ROUNDS * (n_features + _DESCENT_OVERHEAD_FEATURES)
    exact = n_samples**2 / 2 * 2 * n_features
    return descent < exact


def choose_algorithm(algorithm: str, *, sparse: bool, n_samples: int, n_neighbors: int, n_features: int,
                     self_graph: bool, owner: str = "CosineKNNTransformer") -> str:
    """The search a fit runs: ``algorithm`` itself, or what 'auto' stands for.

    'auto' is exact ('brute') for sparse input, where the index would store
    every gene densely, and for fewer than ``EXACT_BELOW_SAMPLES`` cells. For
    the graph of dense data over itself it is NN-descent when its estimated
    work is below the exact search's (many neighbours per cell make it dearer
    than comparing every pair), else exact; otherwise HNSW, whose index can
    also answer later queries.
    """
    if algorithm not in ALGORITHMS:
        raise ValueError(f"{owner}: algorithm must be one of {ALGORITHMS}, got {algorithm!r}")
    if algorithm == "nndescent" and sparse:
        raise ValueError(f"{owner}: algorithm='nndescent' needs dense input, such as a PCA embedding; use "
                         f"'brute' or 'hnsw' for a sparse matrix")
    if algorithm != "auto":
        return algorithm
    if sparse or n_samples < EXACT_BELOW_SAMPLES:
        return "brute"
    if self_graph:
        return "nndescent" if nndescent_is_cheaper(n_samples, n_neighbors, n_features) else "brute"
    return "hnsw"
