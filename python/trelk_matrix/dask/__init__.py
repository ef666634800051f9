"""Exact and approximate k-NN graphs and sharded reference indexes on a Dask cluster.

Needs the optional extra ``dask`` (dask and distributed); the rest of
trelk_matrix works without it. Everything runs on the current Dask scheduler:
a ``distributed.Client`` (a LocalCluster or any cluster) when one is active,
otherwise Dask's local schedulers."""

from ._requires import require as _require

_require("dask")

from .approximate_graph import approximate_knn_graph, approximate_knn_graph_to_npy  # noqa: E402
from .exact_graph import (  # noqa: E402
    exact_knn_graph,
    exact_knn_graph_blocks,
    exact_knn_graph_to_npy,
    open_knn_graph_npy,
)
from .row_blocks import to_block_csr  # noqa: E402
from .sharded_index import ShardedIndex, build_sharded_index, load_sharded_index  # noqa: E402

__all__ = [
    "approximate_knn_graph",
    "approximate_knn_graph_to_npy",
    "exact_knn_graph",
    "exact_knn_graph_blocks",
    "exact_knn_graph_to_npy",
    "open_knn_graph_npy",
    "to_block_csr",
    "ShardedIndex",
    "build_sharded_index",
    "load_sharded_index",
]
